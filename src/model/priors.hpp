// Priors shared by the random-effect blocks.
#ifndef TARVELLE_MODEL_PRIORS_HPP
#define TARVELLE_MODEL_PRIORS_HPP

// Non-centred latent scores: every column (one site or cell) of standard normal scores.
template <class Type>
Type trv_std_normal_columns_nll(const matrix<Type>& z) {
  Type nll(0);
  for (int s = 0; s < z.cols(); ++s) nll -= dnorm(vector<Type>(z.col(s)), Type(0), Type(1), true).sum();
  return nll;
}

// Unique effects u(t, c) ~ N(0, sd[t]^2) for every column c and every trait t whose skip mark is
// not 1; a skipped trait's effects still enter eta, only their prior is removed.
template <class Type>
Type trv_unique_effects_nll(const matrix<Type>& u, const vector<Type>& sd, const vector<int>& skip) {
  Type nll(0);
  for (int c = 0; c < u.cols(); ++c)
    for (int t = 0; t < u.rows(); ++t)
      if (skip[t] != 1) nll -= dnorm(u(t, c), Type(0), sd[t], true);
  return nll;
}

// Hand-written Gaussian field prior: a field on n nodes whose covariance has log-determinant
// log_det_cov and whose quadratic form in the precision is quad adds 0.5 (n log 2pi + L + Q). The
// log-determinant always comes from the data or from eigenvalues, never from a factorization at
// evaluation time.
template <class Type>
Type trv_gaussian_field_nll(int n, Type log_det_cov, Type quad) {
  return Type(0.5) * (Type(n) * Type(TRV_LOG_2PI) + log_det_cov + quad);
}

// x' M x for a dense square M of x's size.
template <class Type>
Type trv_quadform(const matrix<Type>& M, const vector<Type>& x) {
  vector<Type> Mx = (M * x.matrix()).array();
  return (x * Mx).sum();
}

// x' Q x over the stored entries of a sparse square Q of x's size: cost O(non-zeros).
template <class Type>
Type trv_quadform(const Eigen::SparseMatrix<Type>& Q, const vector<Type>& x) {
  Type q(0);
  for (int k = 0; k < Q.outerSize(); ++k)
    for (typename Eigen::SparseMatrix<Type>::InnerIterator it(Q, k); it; ++it)
      q += x[it.row()] * it.value() * x[it.col()];
  return q;
}

#endif
