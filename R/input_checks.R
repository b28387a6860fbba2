# Checks and conversions of the row inputs of trv_lists(), in R, so that most mistakes are
# named before the template sees them.

# A per-row id as 0-based codes: factors and character vectors give their level index (the levels
# are kept for naming), numbers must be whole and non-negative.
trv_id_codes <- function(id, what) {
  if (is.character(id)) id <- factor(id)
  if (is.factor(id)) {
    if (anyNA(id)) stop(what, " has missing values")
    return(list(code = as.integer(id) - 1L, levels = levels(id)))
  }
  if (!is.numeric(id)) stop(what, " must be 0-based numbers, a factor or a character vector")
  if (anyNA(id) || any(!is.finite(id)) || any(id < 0) || any(id != round(id)))
    stop(what, " must hold whole numbers >= 0 (ids are 0-based)")
  list(code = id, levels = NULL)
}

# Number of levels of converted ids: the levels given, else the largest code plus one.
trv_id_count <- function(ids) {
  if (!is.null(ids$levels)) return(length(ids$levels))
  trv_count(ids$code)
}

# Every trait needs rows: a trait without rows has unidentified loadings and family parameters.
trv_require_trait_rows <- function(ids, n_traits) {
  # A model without rows (priors only) declares its sizes on purpose.
  if (!length(ids$code)) return(invisible())
  empty <- setdiff(seq_len(n_traits) - 1, ids$code)
  if (!length(empty)) return(invisible())
  if (!is.null(ids$levels))
    stop("trait_id: level(s) ", paste(shQuote(ids$levels[head(empty, 5) + 1]), collapse = ", "),
         " have no rows; drop unused levels (droplevels())")
  stop("trait_id: trait(s) ", paste(head(empty, 5), collapse = ", "), " of 0 .. ", n_traits - 1,
       " have no rows; ids are 0-based (the first trait is 0)")
}

# The support of each family's response, for observed rows: a rule and its words.
trv_response_rules <- function(y, n_trials) {
  whole <- y == round(y)
  count <- list(ok = y >= 0 & whole, says = "must be a whole number >= 0 (a count)")
  list(
    poisson = count, nbinom2 = count, nbinom1 = count, zi_poisson = count, zi_nbinom2 = count,
    censored_poisson = count,
    truncated_poisson = list(ok = y >= 1 & whole, says = "must be a whole number >= 1 (a zero-truncated count)"),
    truncnb2 = list(ok = y >= 1 & whole, says = "must be a whole number >= 1 (a zero-truncated count)"),
    binomial = list(ok = y >= 0 & y <= n_trials & whole,
                    says = "must be a whole number between 0 and n_trials (0 or 1 for Bernoulli rows)"),
    zi_binomial = list(ok = y >= 0 & y <= n_trials & whole,
                       says = "must be a whole number between 0 and n_trials"),
    betabinom = list(ok = y >= 0 & y <= n_trials & whole,
                     says = "must be a whole number between 0 and n_trials"),
    beta = list(ok = y > 0 & y < 1, says = "must lie strictly between 0 and 1"),
    gamma = list(ok = y > 0, says = "must be positive"),
    lognormal = list(ok = y > 0, says = "must be positive"),
    tweedie = list(ok = y >= 0, says = "must be >= 0"),
    lognormal_delta = list(ok = y >= 0, says = "must be >= 0"),
    gamma_delta = list(ok = y >= 0, says = "must be >= 0"))
}

# Stops at the first observed row whose response lies outside its family's support.
trv_check_response <- function(y, observed, family_id, n_trials) {
  if (!length(y)) return(invisible())
  bad <- observed & !is.finite(y)
  if (any(bad)) {
    i <- which(bad)[1]
    stop(sprintf("y: row %d must be finite (NA marks an unobserved row), got %s", i, format(y[i])))
  }
  rules <- trv_response_rules(y, n_trials)
  first <- NA_integer_
  says <- ""
  for (nm in names(rules)) {
    bad <- observed & family_id == trv_family_ids[[nm]] & !rules[[nm]]$ok
    if (any(bad) && (is.na(first) || which(bad)[1] < first)) {
      first <- which(bad)[1]
      says <- paste0("(", nm, ") ", rules[[nm]]$says)
    }
  }
  if (!is.na(first))
    stop(sprintf("y: row %d %s, got %s", first, says, format(y[first])))
  invisible()
}
