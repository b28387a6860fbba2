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

// Gaussian field g on n nodes with precision Q and covariance log-determinant log_det (both from
// the data, never factorized here): 0.5 (n log 2 pi + log_det + g' Q g). The caller has checked
// that Q is n x n with n the length of g.
template <class Type>
Type trv_gaussian_field_nll(const vector<Type>& g, const Eigen::SparseMatrix<Type>& Q, Type log_det) {
  Type quad(0);
  for (int k = 0; k < Q.outerSize(); ++k)
    for (typename Eigen::SparseMatrix<Type>::InnerIterator it(Q, k); it; ++it)
      quad += g[it.row()] * it.value() * g[it.col()];
  return Type(0.5) * ((Type(g.size() * TRV_LOG_2PI) + log_det) + quad);
}

#endif
