// Tarvelle's one translation unit: TMB, then the package's sections, then the model template.

// Boost's headers come before TMB's: R's headers define macros (length, error, ...) that break
// Boost when it is included after them. The basis engine itself comes after TMB, so that its Eigen
// is TMB's, with TMB's bounds checks in force.
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>

// A failed bounds check (TMB_SAFEBOUNDS, Makevars) or a failed internal check of TMB's AD library
// stops the evaluation with an R error instead of aborting the R session. The checks stay: without
// them a bad index would read or write past a vector's storage.
[[noreturn]] static void trv_tmb_abort();
#define TMB_ABORT trv_tmb_abort()
#define ASSERT(x)                                \
  if (!(x)) {                                    \
    Rcerr << "ASSERTION FAILED: " << #x << "\n"; \
    TMB_ABORT;                                   \
  }
#define ASSERT2(x, msg)                          \
  if (!(x)) {                                    \
    Rcerr << "ASSERTION FAILED: " << #x << "\n"; \
    Rcerr << "POSSIBLE REASON: " << msg << "\n"; \
    TMB_ABORT;                                   \
  }
#include <TMB.hpp>
#include <R_ext/Rdynload.h>

#include "model/refusal.hpp"

static void trv_tmb_abort() {
  trv_stop("Tarvelle_multi: an index or size check of TMB failed (the condition is printed above)");
}

// TMB's DATA_*/PARAMETER_*/REPORT macros act on `obj`, so that the sections can use them outside
// operator(); every function that uses them takes `objective_function<Type>* obj`.
#undef TMB_OBJECTIVE_PTR
#define TMB_OBJECTIVE_PTR obj

#include "mspl/basis/basis_engine.hpp"

// The basis engine's counters on the calling thread, for the benchmarks: calls, first
// evaluations at new input (each an exact selection), the stage of the latest one (0 long
// double, 1 100 digits, -1 none or failed).
extern "C" SEXP trv_basis_counters() {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = static_cast<double>(basis_stats_counters.calls);
  REAL(out)[1] = static_cast<double>(basis_stats_counters.selections);
  REAL(out)[2] = basis_stats_counters.last_stage;
  UNPROTECT(1);
  return out;
}

// Depth of template evaluations whose refusals are thrown, on the calling thread: 0 between
// evaluations, whatever ended the last one (for the tests).
extern "C" SEXP trv_refusal_depth_now() { return Rf_ScalarInteger(trv_refusal_depth()); }

// TMB's routines and C-callables under the package's name, and the counters; dynamic lookup off.
static const R_CallMethodDef trv_call_entries[] = {
    TMB_CALLDEFS,
    {"trv_basis_counters", (DL_FUNC)&trv_basis_counters, 0},
    {"trv_refusal_depth_now", (DL_FUNC)&trv_refusal_depth_now, 0},
    {NULL, NULL, 0}};
extern "C" void R_init_Tarvelle(DllInfo* dll) {
  R_registerRoutines(dll, NULL, trv_call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, (Rboolean)FALSE);
  TMB_CCALLABLES("Tarvelle");
}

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
#include "model/temporal.hpp"
#include "model/structured_corr.hpp"
#include "model/grouping_effects.hpp"
#include "model/phylo_effects.hpp"
#include "model/standardize.hpp"
#include "model/phylo_slopes.hpp"
#include "model/kernel_tiers.hpp"
#include "model/spde_fields.hpp"
#include "model/spde_slopes.hpp"
#include "model/blocks.hpp"
#include "model/linear_predictor.hpp"
#include "model/cell_integration.hpp"
#include "model/families.hpp"
#include "model/aghq.hpp"
#include "model/missing_predictor.hpp"
#include "model/observation.hpp"
#include "model/exact_pair.hpp"
#include "mspl/penalty.hpp"

// One evaluation of the model: the joint negative log-likelihood of all rows of all traits.
template <class Type>
Type trv_model(objective_function<Type>* obj) {
  // Intake: every data item, then every parameter, in the one read order.
  trv_intake<Type> in;
  trv_read_inputs(obj, in);

  // Estimator, composition and shapes.
  trv_check_estimator(in);
  trv_check_data_in_parameters(obj, in);
  Type cloglog_lik_count(0);
  trv_check_standardization(obj, in);
  trv_check_cell_integration(obj, in);
  trv_check_rows(in);
  const trv_mspl_model mspl = trv_mspl_rules(in);
  trv_check_mi_composition(in);
  trv_check_switches(in);
  trv_check_row_values(obj, in);

  // Fixed part of the linear predictor.
  vector<Type> Xb;
  vector<Type> eta = trv_fixed_part(in, Xb);

  // Random-effect blocks, in their order: each adds its prior and leaves what its per-row term
  // needs in the aggregate.
  Type nll(0);
  // A continuous missing predictor: its own model, and its column rebuilt before any block.
  trv_continuous_missing_predictor(obj, in, eta, nll);
  trv_blocks<Type> blocks;
  blocks.temporal = trv_build_temporal(obj, in, nll);
  blocks.site = trv_build_site_blocks(obj, in, nll);
  blocks.structured = trv_build_structured_corr(obj, in);
  blocks.grouping = trv_build_grouping_effects(obj, in, blocks.structured, nll);
  blocks.phylo = trv_build_phylo_effects(obj, in, blocks.structured, nll);
  blocks.kernel = trv_build_kernel_tiers(obj, in, nll);
  blocks.slopes = trv_build_phylo_slopes(obj, in, nll);
  blocks.spde = trv_build_spde_fields(obj, in, nll);
  blocks.spde_slopes = trv_build_spde_slopes(obj, in, blocks.spde.prec, nll);
  trv_build_late_grouping_effects(obj, in, nll);
  trv_project_spde_fields(in, blocks.structured, blocks.spde);
  trv_project_spde_slopes(in, blocks.spde_slopes);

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

  // The exact pair marginal owns its records; the loop then scores no ordinary row.
  trv_exact_pair_marginal(obj, in, blocks.kernel, eta, nll);

  // Observation loop.
  trv_observation_loop(obj, in, eta, obs_loglik, mi, aghq, nll, observation_nll);

  // Replicated temporal likelihood (which refuses quadrature), else the quadrature site
  // likelihoods.
  if (in.use_temporal_B == 1 && in.temporal_iid_total == 0)
    trv_replicated_temporal_likelihood(in, eta, scale.sigma_G, nll);
  else if (in.use_aghq == 1)
    trv_aghq_site_likelihood(obj, in, aghq, nll);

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

// The template: one evaluation, with its refusals unwinding the evaluation before R sees them.
template <class Type>
Type objective_function<Type>::operator()() {
  return trv_run_guarded(this, [](objective_function<Type>* obj) { return trv_model(obj); });
}
