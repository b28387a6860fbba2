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

#endif
