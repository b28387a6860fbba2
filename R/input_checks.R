# Checks and conversions of the row inputs of trv_lists(), in R, so that most mistakes are
# named before the template sees them.

# A per-row id as 0-based codes: factors and character vectors give their level index (the levels
# are kept for naming), numbers must be whole and non-negative.
trv_id_codes <- function(id, what) {
  if (is.character(id)) id <- factor(id)
  if (is.factor(id)) {
    if (anyNA(id))
      stop(sprintf("%s has missing values (row %d is NA); every row needs its id: drop the rows without one, or give them their own",
                   what, which(is.na(id))[1]))
    return(list(code = as.integer(id) - 1L, levels = levels(id)))
  }
  if (!is.numeric(id)) stop(what, " must be 0-based numbers, a factor or a character vector")
  if (anyNA(id))
    stop(sprintf("%s must hold whole numbers >= 0 (ids are 0-based), but row %d is NA; every row needs its id: drop the rows without one, or give them their own",
                 what, which(is.na(id))[1]))
  if (any(!is.finite(id)) || any(id < 0) || any(id != round(id)))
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
    gamma_delta = list(ok = y >= 0, says = "must be >= 0"),
    multinomial = list(ok = y == 0 | y == 1,
                       says = "must be 0 or 1 (the indicator of its row's category in the grouped layout)"))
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

# A builder's table of argument checks: each row is a check function followed by its arguments,
# run in order; the first failing check stops with its message.
trv_check_args <- function(...) {
  # Errors show the builder's call, not the check's arguments.
  call <- sys.call(-1)
  for (row in list(...))
    tryCatch(do.call(row[[1]], row[-1]), error = function(e) stop(simpleError(conditionMessage(e), call)))
  invisible()
}

# Where each index of a vector or matrix sits, for messages: "row 3" or "row 3, column 2".
trv_where <- function(x, k) {
  if (is.null(dim(x))) return(sprintf("row %d", k))
  rc <- arrayInd(k, dim(x))
  sprintf("row %d, column %d", rc[1], rc[2])
}

# Stops at the first non-finite entry of a numeric per-row input.
trv_check_finite <- function(x, what, fix) {
  if (!is.numeric(x) && !is.logical(x)) stop(what, " must be numeric, got ", class(x)[1])
  bad <- which(!is.finite(x))
  if (length(bad))
    stop(sprintf("%s: %s is %s; %s", what, trv_where(x, bad[1]), format(x[bad[1]]), fix))
  invisible()
}

# The response as numbers. A factor (or a character vector) is taken only where every row is
# ordinal or categorical: its level codes are the categories, numbered from 1. Elsewhere the codes
# would be scored as values, so it is refused with the conversion that fits the family. (Ordinal
# rows of labels without an order are warned about in trv_response_categories().)
trv_check_response_class <- function(y, what = "y", family_id = integer(0), layout = FALSE) {
  if (is.factor(y) || is.character(y)) {
    kind <- if (is.factor(y)) "factor" else "character vector"
    fam <- trv_family_names(family_id)
    other <- which(!(fam %in% c(trv_ordinal_families, "multinomial")))
    if (!length(fam) || length(other)) {
      f <- if (length(other)) fam[other[1]] else "gaussian"
      values <- if (is.factor(y)) "as.numeric(as.character(y)) gives the values the labels show (as.numeric(y) would give the level codes 1, 2, ...)"
                else "as.numeric(y) gives the numbers the strings show"
      if (f == "binomial")
        stop(what, " is a ", kind, "; give the response as numbers (0/1 for a Bernoulli trait, e.g. as.numeric(y == \"",
             if (is.factor(y)) levels(y)[nlevels(y)] else "yes", "\")); for counts of successes ", values)
      stop(sprintf("%s is a %s, but row %d is of family %s, which needs numbers: %s%s",
                   what, kind, if (length(other)) other[1] else 1L, f, values,
                   if (f == "gaussian") paste0("; for categories give family = \"ordinal_logit\" or ",
                                               "\"ordinal_probit\" (ordered) or \"multinomial\" (unordered)") else ""))
    }
    if (layout)
      stop(what, " is a ", kind, ", but multinom_group_id is given: rows in the grouped layout hold 0/1 ",
           "indicators; a factor response (one row per observation) is expanded by trv_lists(), so leave ",
           "multinom_group_id out")
    return(invisible())
  }
  if (!is.numeric(y) && !is.logical(y)) stop(what, " must be numeric, got ", class(y)[1])
  invisible()
}

# The fixed design: numbers only, one row per row of y, finite. A factor column would become its
# codes and a character column NA.
trv_check_design <- function(X, what, n_obs) {
  fix <- "build the design with model.matrix() (e.g. model.matrix(~ habitat + depth, data))"
  if (is.data.frame(X)) {
    for (k in seq_along(X)) {
      v <- X[[k]]
      if (!is.numeric(v) && !is.logical(v)) {
        nm <- names(X)[k]
        stop(sprintf("%s: column %d%s is %s; %s", what, k,
                     if (!is.null(nm) && nzchar(nm)) sprintf(" (\"%s\")", nm) else "",
                     if (is.factor(v)) "a factor" else paste("of class", class(v)[1]), fix))
      }
    }
  } else if (is.factor(X) || is.character(X)) {
    stop(what, " is ", if (is.factor(X)) "a factor" else "a character matrix", "; ", fix)
  } else if (!is.numeric(X) && !is.logical(X) && !inherits(X, "Matrix")) {
    stop(what, " must be a numeric matrix or data frame; ", fix)
  }
  X <- as.matrix(X)
  if (nrow(X) != n_obs) stop(what, " must have one row per entry of y")
  trv_check_finite(X, what, "the design must be finite (a predictor missing for some units: 0 there, then trv_missing_predictor())")
}

# Row weights: finite and >= 0 (a negative weight turns the likelihood into its reciprocal).
trv_check_weights <- function(w, what = "weights") {
  trv_check_finite(w, what, "weights must be finite and >= 0 (0 leaves a row out)")
  bad <- which(w < 0)
  if (length(bad))
    stop(sprintf("%s: %s is %s; weights must be finite and >= 0 (0 leaves a row out)",
                 what, trv_where(w, bad[1]), format(w[bad[1]])))
  invisible()
}

# A count given with its ids: one whole number >= 0 that covers the largest id.
trv_check_count <- function(n, what, ids, id_what) {
  if (!is.numeric(n) || length(n) != 1 || !is.finite(n) || n < 0 || n != round(n))
    stop(what, " must be one whole number >= 0, got ", paste(format(n), collapse = " "))
  if (!length(ids$code)) return(invisible())
  top <- max(ids$code)
  if (top < n) return(invisible())
  if (!is.null(ids$levels))
    stop(sprintf("%s = %s is smaller than the %d levels of %s; leave %s at its default (the number of levels)",
                 what, format(n), length(ids$levels), id_what, what))
  stop(sprintf("%s = %s, but %s reaches %s: its ids must lie in 0 .. %s (0-based); give %s = %s or more",
               what, format(n), id_what, format(top), format(n - 1), what, format(top + 1)))
}

# Family names, codes or a family object (stats::poisson(), a glmmTMB family, ...) as codes.
trv_family_codes <- function(family) {
  if (is.function(family)) family <- tryCatch(family(), error = function(e) family)
  if (inherits(family, "family") || (is.list(family) && is.character(family$family)))
    return(trv_family_object_code(family))
  trv_check_codes(family, trv_family_ids, "family")
}

# Family objects whose name and link mean what a family of this package means.
trv_family_objects <- list(
  gaussian = c("gaussian", "identity"), binomial = c("binomial", "logit"), poisson = c("poisson", "log"),
  Gamma = c("gamma", "log"), nbinom2 = c("nbinom2", "log"), nbinom1 = c("nbinom1", "log"),
  tweedie = c("tweedie", "log"), beta = c("beta", "logit"), betabinomial = c("betabinom", "logit"),
  truncated_poisson = c("truncated_poisson", "log"), truncated_nbinom2 = c("truncnb2", "log"),
  t = c("student", "identity"))

trv_family_object_code <- function(family) {
  name <- family$family[1]
  link <- if (is.character(family$link)) family$link[1] else NA
  valid <- paste(names(trv_family_ids), collapse = ", ")
  hit <- trv_family_objects[[name]]
  if (is.null(hit))
    stop(sprintf("family: the family object %s() has no counterpart here; give a name: %s", name, valid))
  ok <- is.na(link) || link == hit[2] || (hit[1] == "binomial" && link %in% c("probit", "cloglog"))
  if (!ok)
    stop(sprintf("family: %s(link = \"%s\") is not supported: %s rows use the %s link%s; give family = \"%s\"",
                 name, link, hit[1], hit[2],
                 if (hit[1] == "binomial") " (or link = \"probit\" or \"cloglog\")" else "", hit[1]))
  code <- unname(trv_family_ids[hit[1]])
  attr(code, "link") <- if (!is.na(link) && link %in% c("probit", "cloglog")) link
  code
}

# Codes from the names of `table` or from codes given directly; anything else stops in one line
# that lists the valid names.
trv_check_codes <- function(x, table, what) {
  valid <- unique(names(table))
  if (is.numeric(x)) {
    bad <- which(is.na(x) | !(x %in% table))
    if (length(bad))
      stop(sprintf("%s: %s is not a %s code; give one of %s, or a %s name: %s", what,
                   format(x[bad[1]]), what, paste(range(table), collapse = " .. "), what,
                   paste(valid, collapse = ", ")))
    return(as.integer(x))
  }
  if (!is.character(x) && !is.factor(x))
    stop(sprintf("%s must be names or codes, got %s; valid names: %s", what, class(x)[1],
                 paste(valid, collapse = ", ")))
  x <- as.character(x)
  bad <- setdiff(unique(x), names(table))
  if (length(bad)) {
    near <- valid[match(tolower(bad[1]), tolower(valid))]
    stop(sprintf("%s: unknown %s \"%s\"%s; valid names: %s", what, what, bad[1],
                 if (!is.na(near)) sprintf(" (did you mean \"%s\"?)", near) else "",
                 paste(valid, collapse = ", ")))
  }
  unname(table[x])
}

# Only binomial rows read the link; a link named or coded for any other family would be ignored.
# "logit" is the standard link of the families with a logit mean.
trv_check_links <- function(link, link_id, family_id) {
  if (!length(link_id)) return(invisible())
  fam <- trv_family_names(family_id)
  if (is.numeric(link)) {
    ok <- link_id == 0 | fam == "binomial"
    got <- format(link_id)
  } else {
    named <- rep_len(as.character(link), length(link_id))
    ok <- named == "standard" | (named == "logit" & fam %in% c("binomial", "beta", "betabinom", "zi_binomial")) |
      (named %in% c("probit", "cloglog") & fam == "binomial")
    got <- sprintf("\"%s\"", named)
  }
  if (all(ok)) return(invisible())
  i <- which(!ok)[1]
  stop(sprintf("link: row %d (%s) has link %s, which %s rows do not use; probit and cloglog are for binomial rows (leave link at 0, the standard link)",
               i, fam[i], got[i], fam[i]))
}

# Each site is one visit: two sites at the same occasion of a series would both be the other's
# predecessor candidate. Sites are named by their labels, or by their 0-based numbers.
trv_check_unique_visits <- function(series, sid, occasion, labels = NULL) {
  key <- paste(sid, occasion)
  dup <- which(duplicated(key))
  if (!length(dup)) return(invisible())
  first <- match(key[dup[1]], key)
  two <- if (is.null(labels)) sprintf("%d and %d (0-based)", first - 1, dup[1] - 1)
         else sprintf("\"%s\" and \"%s\"", labels[first], labels[dup[1]])
  stop(sprintf("series and occasion: sites %s are both occasion %s of series %s; give each (series, occasion) pair to one site (repeated rows of one visit share its site_id)",
               two, format(occasion[dup[1]]), format(series[dup[1]])))
}

# The replicated likelihood integrates each site's unique effects itself (its variance from
# theta_diag_B); unique effects that also enter eta would count them twice. Integrated ones
# (trv_site_blocks(diag_B = TRUE, integrate_gaussian = TRUE)) stay out of eta and are accepted.
trv_check_replicated_unique <- function(diag_B, integrated) {
  if (diag_B && !integrated)
    stop("replicated: the replicated likelihood integrates the unique site effects itself, and ",
         "diag_B = TRUE adds them to eta as well; set integrate_gaussian = TRUE in trv_site_blocks() ",
         "(or leave diag_B off)")
  invisible()
}

# Branch lengths of a tree: each is a step variance of the Brownian motion, so a zero length gives
# the child the parent's value and the augmented tree no precision. Names the branches and the fix.
trv_check_branch_lengths <- function(bl, edge, tips) {
  bad <- which(is.na(bl) | bl <= 0)
  if (!length(bad)) return(invisible())
  node <- function(v) ifelse(v <= length(tips), sprintf("tip \"%s\"", tips[pmin(v, length(tips))]),
                             sprintf("node %d", v))
  shown <- utils::head(bad, 5)
  which_ <- paste(sprintf("%d (%s to %s, length %s)", shown, node(edge[shown, 1]), node(edge[shown, 2]),
                          format(bl[shown])), collapse = ", ")
  more <- if (length(bad) > 5) sprintf(" and %d more", length(bad) - 5) else ""
  tip <- edge[bad, 2] <= length(tips)
  zero <- !is.na(bl[bad]) & bl[bad] == 0
  fix <- c(if (any(zero & !tip))
             "collapse zero-length internal branches (ape::multi2di() adds them) into polytomies with ape::di2multi(tree)",
           if (any(zero & tip)) "give zero-length tip branches a small positive length",
           if (any(!zero)) "replace negative or missing lengths")
  stop(sprintf("tree: every branch length must be positive; branch%s %s%s (rows of tree$edge); %s",
               if (length(bad) > 1) "es" else "", which_, more, paste(fix, collapse = "; ")))
}
