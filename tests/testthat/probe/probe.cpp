// Test-only template: exposes one of the package's scalar functions, chosen by name, with its
// Type arguments as parameters, so that R can check values in the double build, values and
// derivatives of the recorded tape, and tapes re-evaluated at other inputs.
//
// Each row of the parameter matrix `args` is one call; `values` holds one result per row and the
// objective is their sum (each row's value depends on its own row only, so the gradient holds the
// partial derivatives row by row).
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/multiprecision/cpp_dec_float.hpp>
#include <TMB.hpp>
#include "mspl/basis/basis_engine.hpp"
#include "model/ids.hpp"
#include "kernels/kernels.hpp"
#include "mspl/scalar.hpp"
#include "mspl/logdet_atomic.hpp"

template <class Type>
Type probe_unary(const std::string& fn, Type x, const vector<int>& iarg) {
  if (fn == "log1mexp") return trv_log1mexp(x);
  if (fn == "log1p_series") return trv_log1p_series(x);
  if (fn == "log1p_pos") return trv_log1p_pos(x);
  if (fn == "log1p_ratio") return trv_log1p_ratio(x);
  if (fn == "one_minus_exp_neg") return trv_one_minus_exp_neg(x);
  if (fn == "log1mexp_neg_exp") return trv_log1mexp_neg_exp(x);
  if (fn == "log_cloglog_p") return trv_log_cloglog_p(x);
  if (fn == "log_inv_logit") return trv_log_inv_logit(x);
  if (fn == "tweedie_p_frac") return trv_tweedie_p_frac(x);
  if (fn == "tweedie_p") return trv_tweedie_p(x);
  if (fn == "capped_tanh") return trv_capped_tanh(x);
  if (fn == "log1m_capped_tanh2") return trv_log1m_capped_tanh2(x);
  if (fn == "log_pnorm") return trv_log_pnorm(x);
  if (fn == "log_pnorm_atomic") return trv_log_pnorm_atomic(x);
  if (fn == "mspl_digamma") return trv_mspl_digamma(x);
  if (fn == "mspl_trigamma") return trv_mspl_trigamma(x);
  if (fn == "mspl_pseudohuber") return trv_mspl_pseudohuber(x);
  if (fn == "mspl_log_weight") return trv_mspl_log_weight(x, iarg[0]);
  if (fn == "log1p_ratio_atomic") return trv_log1p_ratio_atomic(x);
  if (fn == "log1mexp_neg_exp_atomic") return trv_log1mexp_neg_exp_atomic(x);
  if (fn == "fuse") return x;
  Rf_error("probe: unknown function %s", fn.c_str());
  return x;
}

template <class Type>
Type probe_row(const std::string& fn, const matrix<Type>& a, int i, const vector<int>& iarg) {
  if (fn == "log_inv_logit_diff") return trv_log_inv_logit_diff(a(i, 0), a(i, 1));
  if (fn == "log_pnorm_diff") return trv_log_pnorm_diff(a(i, 0), a(i, 1));
  if (fn == "lgamma_shift") return trv_lgamma_shift(a(i, 0), a(i, 1));
  if (fn == "dnbinom_mu_size") return trv_dnbinom_mu_size(a(i, 0), a(i, 1), a(i, 2));
  if (fn == "dgamma_mean_shape") return trv_dgamma_mean_shape(a(i, 0), a(i, 1), a(i, 2));
  if (fn == "dbinom_cloglog") return trv_dbinom_cloglog(a(i, 0), a(i, 1), a(i, 2));
  // the row densities: the kernel's formula and its atomic operator, with the same arguments
  if (fn == "dnbinom_from_shift") return trv_dnbinom_from_shift(a(i, 0), a(i, 1), a(i, 2), a(i, 3), a(i, 4));
  if (fn == "dnbinom_from_shift_atomic")
    return trv_dnbinom_from_shift_atomic(a(i, 0), a(i, 1), a(i, 2), a(i, 3), a(i, 4));
  if (fn == "dnbinom1_mu_phi") return trv_dnbinom1_mu_phi(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  if (fn == "dnbinom1_mu_phi_atomic") return trv_dnbinom1_mu_phi_atomic(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  if (fn == "log1m_nbinom_p0") return trv_log1m_nbinom_p0(a(i, 0), a(i, 1));
  if (fn == "log1m_nbinom_p0_atomic") return trv_log1m_nbinom_p0_atomic(a(i, 0), a(i, 1));
  if (fn == "dgamma_deviance") return trv_dgamma_deviance(a(i, 0), a(i, 1));
  if (fn == "dgamma_deviance_atomic") return trv_dgamma_deviance_atomic(a(i, 0), a(i, 1));
  if (fn == "dbeta_logit") return trv_dbeta_logit(a(i, 0), a(i, 1), a(i, 2));
  if (fn == "dbeta_logit_atomic") return trv_dbeta_logit_atomic(a(i, 0), a(i, 1), a(i, 2));
  // TMB's own logspace_add (its atomic with its own derivatives) and the closed-form operator
  if (fn == "logspace_add") return logspace_add(a(i, 0), a(i, 1));
  if (fn == "logspace_add_atomic") return trv_logspace_add_atomic(a(i, 0), a(i, 1));
  // the same two log-space sums as the row operators form them in double
  if (fn == "logspace_add_value") return trv_logspace_add_value(a(i, 0), a(i, 1));
  if (fn == "logspace_sub") return logspace_sub(a(i, 0), a(i, 1));
  if (fn == "logspace_sub_value") return trv_logspace_sub_value(a(i, 0), a(i, 1));
  if (fn == "dbinom_logit") return trv_dbinom_logit_row(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  if (fn == "dbinom_logit_atomic") return trv_dbinom_logit_atomic(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  // TMB's dbinom_robust (y, n, eta) and its operator
  if (fn == "dbinom_robust") return dbinom_robust(a(i, 0), a(i, 1), a(i, 2), true);
  if (fn == "dbinom_robust_atomic") return trv_dbinom_robust_atomic(a(i, 0), a(i, 1), a(i, 2));
  // log P(Y >= lim) (lim, eta): through TMB's pgamma, and the operator
  if (fn == "log_ppois_upper") return log(pgamma(Type(exp(a(i, 1))), a(i, 0), Type(1)));
  if (fn == "log_ppois_upper_atomic") return trv_log_ppois_upper_atomic(a(i, 0), a(i, 1));
  // Ordinal rows, (eta, c_hi, c_lo) of a middle category and (s, eta, c) of an end one (s data):
  // the kernels' formulas recorded operation by operation with the floor after them, and the rows'
  // operators
  if (fn == "ordinal_probit_mid" || fn == "ordinal_logit_mid") {
    Type hi = a(i, 1) - a(i, 0), lo = a(i, 2) - a(i, 0);
    Type lp = fn == "ordinal_probit_mid" ? trv_log_pnorm_diff(hi, lo) : trv_log_inv_logit_diff(hi, lo);
    return CppAD::CondExpLt(lp, Type(TRV_LOG_1E_300), Type(TRV_LOG_1E_300), lp);
  }
  if (fn == "ordinal_probit_end" || fn == "ordinal_logit_end") {
    Type x = asDouble(a(i, 0)) > 0 ? Type(a(i, 2) - a(i, 1)) : Type(a(i, 1) - a(i, 2));
    Type lp = fn == "ordinal_probit_end" ? trv_log_pnorm(x) : trv_log_inv_logit(x);
    return CppAD::CondExpLt(lp, Type(TRV_LOG_1E_300), Type(TRV_LOG_1E_300), lp);
  }
  // Hurdle rows with y > 0: (log y, eta, sd) and (y, eta, log shape), the binary part and the
  // positive part as the families recorded them before, and the rows' operators (which take the
  // trait's terms formed outside, as obs_loglik forms them)
  if (fn == "lognormal_delta_pos")
    return dbinom_robust(Type(1), Type(1), a(i, 1), true) + (dnorm(a(i, 0), a(i, 1), a(i, 2), true) - a(i, 0));
  if (fn == "lognormal_delta_pos_atomic")
    return trv_lognormal_delta_pos_atomic(a(i, 0), Type(log(a(i, 2))), a(i, 1), a(i, 2));
  if (fn == "gamma_delta_pos")
    return dbinom_robust(Type(1), Type(1), a(i, 1), true) + trv_dgamma_mean_shape(a(i, 0), a(i, 1), a(i, 2));
  if (fn == "gamma_delta_pos_atomic")
    return trv_gamma_delta_pos_atomic(a(i, 0), a(i, 1), trv_dgamma_shape_capped(a(i, 2)),
                                      trv_dgamma_shape_term(a(i, 2)));
  // Gaussian and lognormal rows (x, eta, sd), x = log y for the lognormal: TMB's dnorm as the
  // families recorded it before, and the rows' operators
  if (fn == "gaussian_row") return dnorm(a(i, 0), a(i, 1), a(i, 2), true);
  if (fn == "gaussian_row_atomic") return trv_gaussian_row_atomic<false>(a(i, 0), Type(log(a(i, 2))), a(i, 1), a(i, 2));
  if (fn == "lognormal_row") return dnorm(a(i, 0), a(i, 1), a(i, 2), true) - a(i, 0);
  if (fn == "lognormal_row_atomic") return trv_gaussian_row_atomic<true>(a(i, 0), Type(log(a(i, 2))), a(i, 1), a(i, 2));
  // A zero of the zero-inflated Poisson family (eta, log pi, log(1 - pi)): as the family recorded
  // it before, and its operator
  if (fn == "zi_poisson_zero") return trv_logspace_add_atomic(a(i, 1), Type(a(i, 2) - exp(a(i, 0))));
  if (fn == "zi_poisson_zero_atomic") return trv_zi_poisson_zero_atomic(a(i, 0), a(i, 1), a(i, 2));
  if (fn == "ordinal_probit_mid_atomic") return trv_ordinal_mid_atomic(true, a(i, 0), a(i, 1), a(i, 2));
  if (fn == "ordinal_logit_mid_atomic") return trv_ordinal_mid_atomic(false, a(i, 0), a(i, 1), a(i, 2));
  if (fn == "ordinal_probit_end_atomic") return trv_ordinal_end_atomic(true, asDouble(a(i, 0)), a(i, 1), a(i, 2));
  if (fn == "ordinal_logit_end_atomic") return trv_ordinal_end_atomic(false, asDouble(a(i, 0)), a(i, 1), a(i, 2));
  if (fn == "dbetabinom_logit_head")
    return trv_dbetabinom_logit_head(a(i, 0), a(i, 1), a(i, 2), a(i, 3), a(i, 4));
  if (fn == "dbetabinom_logit_head_atomic")
    return trv_dbetabinom_logit_head_atomic(a(i, 0), a(i, 1), a(i, 2), a(i, 3), a(i, 4));
  // Tweedie rows over (y, eta, log phi, logit p), y a constant as data are: TMB's dtweedie, and the
  // series and mean-dependent operators as obs_loglik joins them
  if (fn == "dtweedie" || fn == "dtweedie_atomic") {
    Type y = asDouble(a(i, 0)), eta = a(i, 1), phi = exp(a(i, 2)), p = trv_tweedie_p(a(i, 3));
    if (fn == "dtweedie") return dtweedie(y, Type(exp(eta)), phi, p, true);
    static std::shared_ptr<trv_tweedie_gamma_terms> terms;  // shared by the rows, as in obs_loglik
    Type lw = asDouble(y) > 0 ? trv_tweedie_log_series_atomic(y, phi, p, terms) : Type(0);
    return trv_dtweedie_from_series_atomic(y, lw, eta, phi, p);
  }
  if (fn == "dt_log1p_term") return trv_dt_log1p_term(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  if (fn == "dt_log1p_term_atomic") return trv_dt_log1p_term_atomic(a(i, 0), a(i, 1), a(i, 2), a(i, 3));
  if (fn == "mspl_bernoulli_loglik") return trv_mspl_bernoulli_loglik(a(i, 0), a(i, 1), iarg[0]);
  // eta, c, d as arguments; family and link as integers
  if (fn == "mspl_log_weight_glm")
    return trv_mspl_log_weight_glm(a(i, 0), iarg[0], iarg[1], a(i, 1), a(i, 2));
  // eta, c as arguments
  if (fn == "mspl_nb1_information") return trv_mspl_nb1_information(a(i, 0), a(i, 1));
  return probe_unary(fn, a(i, 0), iarg);
}

// Operator fusion of the log-Phi atomic, exercised directly on a scratch tape (TMB's own replay
// does not fuse atomic operators): self_fuse of the shared operator, other_fuse with the shared
// operator and with a foreign one, and a double forward of the fused operator over x.
// Result: n after self_fuse, name is "Rep", n after other_fuse, other_fuse returned the fused
// operator itself, other_fuse of a foreign operator is null, then log Phi(x[i]) from the fused op.
vector<double> probe_fuse(const vector<double>& x) {
  typedef atomic::trv_logpnorm1Op<void> OP;
  vector<double> out(5 + x.size());
  TMBad::global glob;
  glob.ad_start();
  TMBad::global::OperatorPure* op = glob.getOperator<OP>();
  TMBad::global::OperatorPure* rep = op->self_fuse();
  out[0] = rep->input_size();
  out[1] = std::string(rep->op_name()) == "Rep";
  TMBad::global::OperatorPure* rep2 = rep->other_fuse(op);
  out[2] = rep->input_size();
  out[3] = rep2 == rep;
  TMBad::global::OperatorPure* foreign = glob.getOperator<atomic::pnorm1Op<void> >();
  out[4] = rep->other_fuse(foreign) == NULL && rep->input_size() == 3;
  rep->deallocate();
  // n consecutive uses
  TMBad::global::OperatorPure* f = op;
  for (int i = 1; i < x.size(); ++i) f = (i == 1) ? op->self_fuse() : f->other_fuse(op);
  TMBad::IndexVector inputs(x.size());
  std::vector<double> values(2 * x.size());
  for (int i = 0; i < x.size(); ++i) { inputs[i] = i; values[i] = x[i]; }
  TMBad::ForwardArgs<double> args(inputs, values, &glob);
  args.ptr = TMBad::IndexPair(0, x.size());
  f->forward(args);
  for (int i = 0; i < x.size(); ++i) out[5 + i] = values[x.size() + i];
  if (f != op) f->deallocate();
  glob.ad_stop();
  return out;
}

// The half log-determinant through scratch tapes: F(v) = f(v), G = F' recorded by the value
// operator's AD reverse, Hs = G' recorded by the gradient operator's AD reverse (Hessian-vector
// operators, one per sweep). Hs is then swept in reverse with output weights w (n * n, row-major
// like Hs's outputs): all zero passes through every Hessian-vector operator with zero adjoints
// and must contribute nothing; any nonzero weight is a third-order request.
// Result: the number of Hessian-vector operators on Hs, then the n input adjoints.
vector<double> probe_hessian_tape_sweep(const vector<double>& v, const matrix<double>& X,
                                        const vector<double>& w) {
  typedef TMBad::ad_aug ad;
  std::vector<double> v0(v.data(), v.data() + v.size());
  matrix<ad> Xa = X.cast<ad>();
  auto f = [&Xa](const std::vector<ad>& x) {
    vector<ad> va(x.size());
    for (size_t i = 0; i < x.size(); ++i) va[i] = x[i];
    return std::vector<ad>(1, trv_mspl_atomic_half_logdet(va, Xa)[0]);
  };
  TMBad::ADFun<> F(f, v0);
  TMBad::ADFun<> G = F.JacFun();
  TMBad::ADFun<> Hs = G.JacFun();
  int n_hvp = 0;
  for (size_t k = 0; k < Hs.glob.opstack.size(); ++k)
    n_hvp += std::string(Hs.glob.opstack[k]->op_name()) == "lb_basis_hvp";
  std::vector<double> wv(w.data(), w.data() + w.size());
  std::vector<double> adj = Hs.Jacobian(v0, wv);
  vector<double> out(1 + adj.size());
  out[0] = n_hvp;
  for (size_t i = 0; i < adj.size(); ++i) out[1 + i] = adj[i];
  return out;
}

// Third derivatives of row function `fn` at x0 (all arguments as inputs), through scratch tapes:
// F, its gradient tape G = F', Hessian tape H = G' and T = H', as the Laplace approximation
// builds them; T's forward sweep asks the row's operators for their third order. Result: the
// k^3 entries of T(x0), the last index fastest.
vector<double> probe_third_derivs(const std::string& fn, const std::vector<double>& x0,
                                  const vector<int>& iarg) {
  typedef TMBad::ad_aug ad;
  auto f = [&fn, &iarg](const std::vector<ad>& x) {
    matrix<ad> a(1, x.size());
    for (size_t j = 0; j < x.size(); ++j) a(0, j) = x[j];
    return std::vector<ad>(1, probe_row(fn, a, 0, iarg));
  };
  TMBad::ADFun<> F(f, x0);
  TMBad::ADFun<> G = F.JacFun();
  TMBad::ADFun<> H = G.JacFun();
  TMBad::ADFun<> T = H.JacFun();
  std::vector<double> t = T(x0);
  vector<double> out(t.size());
  for (size_t k = 0; k < t.size(); ++k) out[k] = t[k];
  return out;
}

template <class Type>
Type objective_function<Type>::operator()() {
  DATA_STRING(fn);
  // "third:<function>" also reports the third derivatives of <function> at the first row
  const bool third = fn.rfind("third:", 0) == 0;
  if (third) fn = fn.substr(6);
  DATA_IVECTOR(iarg);
  DATA_IVECTOR(ivec);
  DATA_VECTOR(dvec);
  DATA_MATRIX(X);
  PARAMETER_MATRIX(args);
  PARAMETER_VECTOR(theta);

  vector<Type> values;
  if (fn == "half_logdet") {
    // v = the first column of args, X data; a nonempty theta adds the ridge
    // 1/2 sum (v_i - theta_0)^2, which makes v a proper random effect with theta fixed.
    vector<Type> v = args.col(0);
    vector<Type> hl = trv_mspl_atomic_half_logdet(v, X);
    values.resize(1);
    values[0] = hl[0];
    if (theta.size() > 0) values[0] += Type(0.5) * (v - theta[0]).square().sum();
    Type mspl_atom_status = hl[1];
    REPORT(mspl_atom_status);
    ADREPORT(mspl_atom_status);
    if (iarg[0] == 1 && isDouble<Type>::value) {
      vector<double> vd(v.size()), wd(dvec.size());
      matrix<double> Xd(X.rows(), X.cols());
      for (int i = 0; i < v.size(); ++i) vd[i] = asDouble(v[i]);
      for (int i = 0; i < dvec.size(); ++i) wd[i] = asDouble(dvec[i]);
      for (int j = 0; j < X.cols(); ++j)
        for (int i = 0; i < X.rows(); ++i) Xd(i, j) = asDouble(X(i, j));
      vector<double> hessian_tape_sweep = probe_hessian_tape_sweep(vd, Xd, wd);
      REPORT(hessian_tape_sweep);
    }
  } else if (fn == "mspl_row_radial_penalty") {
    values.resize(1);
    values[0] = trv_mspl_row_radial_penalty(args, iarg[0]);
  } else if (fn == "mspl_poisson_event_radial_penalty") {
    values.resize(1);
    values[0] = trv_mspl_poisson_event_radial_penalty(args, vector<Type>(dvec.template cast<Type>()),
                                                      ivec, iarg[0], iarg[1]);
  } else if (fn == "log_pnorm_atomic_const") {
    // the atomic on a constant input (dvec[0]) added to the parameter: nothing of the atomic
    // should reach the tape
    values.resize(args.rows());
    for (int i = 0; i < args.rows(); ++i)
      values[i] = args(i, 0) + trv_log_pnorm_atomic(Type(dvec[0]));
  } else if (fn == "mspl_hirose_atom") {
    values.resize(1);
    // iarg[0] > 0 drops that many entries of psi (length mismatch)
    vector<Type> s = args.col(0), p = args.col(1).head(args.rows() - iarg[0]);
    values[0] = trv_mspl_hirose_atom(s, p);
  } else {
    values.resize(args.rows());
    for (int i = 0; i < args.rows(); ++i) values[i] = probe_row(fn, args, i, iarg);
    // a nonempty theta adds the ridge 1/2 sum (args - theta_0)^2 to the first value, which makes
    // args a proper random effect with theta fixed
    if (theta.size() > 0) values[0] += Type(0.5) * (args.array() - theta[0]).square().sum();
  }
  if (third && isDouble<Type>::value) {
    // third derivatives of the first row
    std::vector<double> x0(args.cols());
    for (int j = 0; j < args.cols(); ++j) x0[j] = asDouble(args(0, j));
    vector<double> third = probe_third_derivs(fn, x0, iarg);
    REPORT(third);
  }
  if (fn == "fuse" && isDouble<Type>::value) {
    vector<double> xd(dvec.size());
    for (int i = 0; i < dvec.size(); ++i) xd[i] = asDouble(dvec[i]);
    vector<double> fuse = probe_fuse(xd);
    REPORT(fuse);
  }
  REPORT(values);
  ADREPORT(values);
  return values.sum();
}
