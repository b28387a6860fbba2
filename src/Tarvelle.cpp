// Tarvelle's one translation unit: TMB, then the package's sections, then the model template.

// Boost's headers come before TMB's: R's headers define macros (length, error, ...) that break
// Boost when it is included after them. The basis engine itself comes after TMB, so that its Eigen
// is TMB's, with TMB's bounds checks in force.
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>

// Registers TMB's routines and C-callables under the package's name, with dynamic lookup off.
#define TMB_LIB_INIT R_init_Tarvelle
#include <TMB.hpp>

// TMB's DATA_*/PARAMETER_*/REPORT macros act on `obj`, so that the sections can use them outside
// operator(); every function that uses them takes `objective_function<Type>* obj`.
#undef TMB_OBJECTIVE_PTR
#define TMB_OBJECTIVE_PTR obj

#include "mspl/basis/basis_engine.hpp"

#include "model/ids.hpp"
#include "kernels/kernels.hpp"
#include "mspl/scalar.hpp"
#include "mspl/logdet_atomic.hpp"
#include "model/intake.hpp"
#include "model/checks.hpp"
#include "mspl/rules.hpp"
#include "model/estimator.hpp"
#include "model/loadings.hpp"
#include "model/priors.hpp"
#include "model/site_blocks.hpp"
#include "model/blocks.hpp"
#include "model/linear_predictor.hpp"
#include "model/cell_integration.hpp"
#include "model/families.hpp"
#include "model/aghq.hpp"
#include "model/missing_predictor.hpp"
#include "model/observation.hpp"
#include "mspl/penalty.hpp"

// One evaluation of the model: the joint negative log-likelihood of all rows of all traits.
template <class Type>
Type objective_function<Type>::operator()() {
  objective_function<Type>* obj = this;

  // Intake: every data item, then every parameter, in the one read order.
  trv_intake<Type> in;
  trv_read_inputs(obj, in);

  // Estimator, composition and shapes.
  trv_check_estimator(in);
  Type cloglog_lik_count(0);
  trv_check_cell_integration(obj, in);
  trv_check_rows(in);
  // Before the refusal of unbuilt blocks, so that an MSPL model outside the estimator's class is
  // told so by the estimator's own rule.
  const trv_mspl_model mspl = trv_mspl_rules(in);
  trv_refuse_unbuilt(in);
  trv_check_mi_composition(in);

  // Fixed part of the linear predictor.
  vector<Type> Xb;
  vector<Type> eta = trv_fixed_part(in, Xb);

  // Random-effect blocks, in their order: each adds its prior and leaves what its per-row term
  // needs in the aggregate.
  Type nll(0);
  // A continuous missing predictor: its own model, and its column rebuilt before any block.
  trv_continuous_missing_predictor(obj, in, eta, nll);
  trv_blocks<Type> blocks;
  // temporal processes
  blocks.site = trv_build_site_blocks(obj, in, nll);
  // structured-correlation set-up; known-correlation, species and second-cluster effects
  // phylogenetic latent and per-trait effects
  // kernel tiers
  // phylogenetic slopes and column coefficients, latent phylogenetic slopes
  // spatial fields, spatial column slope, spatial slopes, latent spatial slopes
  // random intercepts, observation-level effect with known covariance
  // projections of the spatial fields onto the rows

  // One pass over the rows adds every block's term to eta.
  vector<Type> observation_nll(in.y.size());
  observation_nll.setZero();
  trv_row_pass(in, blocks, eta);

  // Residual scale and the per-row likelihood.
  trv_residual_scale<Type> scale = trv_residual_scale_rule(obj, in);
  trv_check_families(in);
  const trv_obs_loglik<Type> obs_loglik(in, scale.sigma_G, scale.sigma_L, cloglog_lik_count);

  // A discrete missing predictor: prior state probabilities, which the loop's mixed rows extend.
  trv_mi_mixture<Type> mi = trv_discrete_state_prior(in);

  // Quadrature over the site scores: checks, node table, site-by-node table.
  trv_aghq<Type> aghq = trv_build_aghq(in, blocks.site);

  // Observation loop.
  trv_observation_loop(obj, in, eta, obs_loglik, mi, aghq, nll, observation_nll);

  // Replicated temporal likelihood, else the quadrature site likelihoods.
  if (in.use_aghq == 1) trv_aghq_site_likelihood(obj, in, aghq, nll);

  // Discrete missing-predictor mixtures.
  trv_discrete_unit_mixture(obj, in, mi, nll);

  // MSPL penalty (estimator 1) and its reports (every evaluation).
  trv_mspl_penalty(obj, in, mspl, Xb, blocks.site.Lambda_B, cloglog_lik_count, nll);

  // Reports.
  vector<Type> b_fix = in.b_fix;
  ADREPORT(b_fix);
  trv_cell_conditional_reports(obj, in, scale.sigma_G, eta);
  REPORT(eta);
  trv_report_families(obj, in);
  return nll;
}
