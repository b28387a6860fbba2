# Checks of per-row counts and limits that the template reads only on some families' rows.

# Binomial, zero-inflated binomial and beta-binomial rows read their number of trials.
trv_check_trials <- function(n_trials, family_id, observed) {
  reads <- observed & family_id %in% trv_family_ids[c("binomial", "zi_binomial", "betabinom")]
  trv_check_row_count(n_trials, family_id, reads, "n_trials",
                      "give each %s row its number of trials, a whole number >= 0 (1 for a Bernoulli row)")
}

# A right-censored Poisson row with limit c > 0 scores P(count >= c): NA would score it as an
# uncensored count instead.
trv_check_cens_limit <- function(cens_limit, family_id, observed) {
  reads <- observed & family_id == trv_family_ids[["censored_poisson"]]
  trv_check_row_count(cens_limit, family_id, reads, "cens_limit",
                      "give each %s row its censoring limit, a whole number >= 0 (the count is at least the limit; 0: not censored)")
}

trv_check_row_count <- function(x, family_id, reads, what, fix) {
  bad <- which(reads & (!is.finite(x) | x < 0 | x != round(x)))
  if (!length(bad)) return(invisible())
  i <- bad[1]
  fam <- trv_family_names(family_id[i])
  stop(sprintf(paste0("%s: row %d (%s) is %s; ", fix), what, i, fam, format(x[i]), fam))
}

# A constant column of a site design shifts every site's latent scores alike, which the trait
# intercepts of the fixed design already do: its coefficients are not identified and the fit's
# Hessian is singular. Warned, not refused, since a fixed design without trait intercepts could
# mean it.
trv_warn_constant_columns <- function(X, what) {
  if (is.null(X) || nrow(X) < 2) return(invisible())
  same <- apply(X, 2, function(v) all(v == v[1]))
  if (!any(same)) return(invisible())
  k <- which(same)[1]
  nm <- colnames(X)[k]
  warning(sprintf("%s: column %d%s is constant (%s at every site); it shifts the latent scores of every site alike, as the trait intercepts of X_fix do, so its coefficients are not identified (the Hessian is singular): drop it, e.g. build the design with model.matrix(~ 0 + ..., sites) or take %s[, -%d]",
                  what, k, if (!is.null(nm) && nzchar(nm)) sprintf(" (\"%s\")", nm) else "", format(X[1, k]), what, k),
          call. = FALSE)
}
