# Dense Gaussian oracles: with Gaussian rows the Laplace approximation is exact, so a model's
# marginal negative log-likelihood is that of a multivariate normal computed here in plain R.

# -log N(y; mu, S), from a Cholesky factor.
gp_mvn_nll <- function(y, mu, S) dense_mvn_nll(y - mu, S)

# The Laplace-approximated objective of lists, and a fresh one at the parameters of `par`.
gp_laplace_obj <- function(L, ...) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                 silent = TRUE, ...)
}

# A fresh object built with the parameter list of obj at the full parameter vector `full`.
gp_rebuilt_at <- function(L, obj, full) {
  pl <- obj$env$parList(par = full)
  L$parameters[names(pl)] <- pl
  gp_laplace_obj(L)
}

# Every trait at every species, `reps` times, Gaussian, an intercept per trait.
gp_species_rows <- function(n_traits, n_species, reps, seed = 1) {
  set.seed(seed)
  g <- expand.grid(trait = seq_len(n_traits) - 1, species = seq_len(n_species) - 1, rep = seq_len(reps))
  n <- nrow(g)
  X <- outer(g$trait, seq_len(n_traits) - 1, `==`) * 1
  L <- trv_lists(y = rnorm(n), X_fix = X, trait_id = g$trait, site_id = seq_len(n) - 1)
  L$rows <- g
  L
}

# Run f(L) and return its error message, or NA.
gp_refusal <- function(f) tryCatch({ f(); NA_character_ }, error = function(e) conditionMessage(e))
