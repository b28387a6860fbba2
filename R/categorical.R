# Ordinal and categorical responses in trv_lists(): their categories, the ordinal cut-point
# items, the check of grouped categorical rows given in the template's layout, and the expansion
# of categorical observations given one row each into one row per non-reference category.

trv_ordinal_families <- c("ordinal_probit", "ordinal_logit")

# Label of each trait in messages and names: its level, or its 0-based number.
trv_trait_labels <- function(traits, n_traits) {
  lab <- as.character(seq_len(n_traits) - 1)
  if (!is.null(traits$levels)) lab[seq_along(traits$levels)] <- traits$levels
  lab
}

# Categories of the ordinal traits and of the categorical traits given one row per observation:
# the response as category codes 1 .. C of each row's trait, the number of categories C of each
# trait (NA for the other traits) and the labels of the categories.
trv_response_categories <- function(y, family_id, traits, n_traits, n_categories, layout) {
  fam <- trv_family_names(family_id)
  rows <- fam %in% trv_ordinal_families | (fam == "multinomial" & !layout)
  labels <- NULL
  # labels without an order of their own: their level order (sorted, for strings) is taken
  unordered <- if (is.character(y)) "a character vector" else if (is.factor(y) && !is.ordered(y)) "an unordered factor"
  if (is.character(y)) y <- factor(y)
  if (is.factor(y)) {
    labels <- levels(y)
    y <- as.double(as.integer(y))
  }
  tr <- traits$code
  lab <- trv_trait_labels(traits, n_traits)
  used <- sort(unique(tr[rows]))
  C <- trv_category_counts(n_categories, lab, n_traits, used)
  declared <- !is.na(C)
  observed <- !is.na(y)
  # codes: whole numbers from 1, below the trait's count
  at <- which(rows & observed)
  bad <- at[!is.finite(y[at]) | y[at] != round(y[at]) | y[at] < 1]
  if (length(bad)) {
    i <- bad[1]
    hint <- if (fam[i] == "multinomial") paste0(" (rows already in the grouped layout, with 0/1 indicators, ",
                                                "need their multinom_group_id)")
            else if (is.finite(y[i]) && y[i] == 0) " (categories start at 1: give y + 1)"
            else ""
    stop(sprintf("y: row %d (%s) must be a whole category number 1, 2, ...%s, got %s; number the categories 1 .. C or give a factor",
                 i, fam[i], hint, format(y[i])))
  }
  for (t in used) {
    on <- which(rows & tr == t)
    top <- if (length(on) && any(observed[on])) max(y[on][observed[on]]) else NA
    if (is.na(C[t + 1])) {
      if (!is.null(labels)) C[t + 1] <- length(labels)
      else if (!is.na(top)) C[t + 1] <- top
      else stop(sprintf("n_categories: trait %s has no observed categories; give its number of categories", lab[t + 1]))
    }
    if (!is.na(top) && top > C[t + 1]) {
      i <- on[observed[on] & y[on] == top][1]
      stop(sprintf("y: row %d is category %s of trait %s, which has %d categories (n_categories); give n_categories = %s or more for it",
                   i, format(top), lab[t + 1], C[t + 1], format(top)))
    }
    if (!is.null(labels) && C[t + 1] > length(labels))
      stop(sprintf("n_categories: trait %s has %d categories, but y has %d levels; give y every category as a level (factor(y, levels = ...))",
                   lab[t + 1], C[t + 1], length(labels)))
    if (C[t + 1] < 2)
      stop(sprintf("y: trait %s (%s) has %d category; an ordinal or categorical response needs two or more (give n_categories when some are unobserved)",
                   lab[t + 1], fam[on[1]], C[t + 1]))
  }
  trv_warn_empty_categories(y, rows & observed, tr, used, C, declared, lab, fam, labels)
  ordinal <- rows & fam %in% trv_ordinal_families
  if (!is.null(unordered) && any(ordinal))
    warning(sprintf("y is %s: the ordinal rows (trait %s) take its %s (%s) as their categories in order; if that is not their order, give y as factor(y, levels = c(...), ordered = TRUE)",
                    unordered, lab[tr[which(ordinal)[1]] + 1],
                    if (unordered == "a character vector") "sorted values" else "levels", trv_quote_some(labels)),
            call. = FALSE)
  names(C) <- lab
  categories <- lapply(used, function(t) {
    j <- seq_len(C[t + 1])
    if (is.null(labels)) as.character(j) else labels[j]
  })
  names(categories) <- lab[used + 1]
  list(y = y, n_categories = C, labels = labels, rows = rows, categories = categories)
}

# A category without observed rows has probability 0 at the optimum: its cut points or log-odds
# run off without bound, and the optimizer may still report convergence. Warned about, naming the
# first trait that has one, unless `n_categories` gives the trait's count (then they are meant).
trv_warn_empty_categories <- function(y, on, tr, used, C, declared, lab, fam, labels) {
  empty <- lapply(used, function(t) {
    mine <- on & tr == t
    if (declared[t + 1] || !any(mine)) return(integer(0))
    which(tabulate(y[mine], C[t + 1]) == 0)
  })
  has <- which(lengths(empty) > 0)
  if (!length(has)) return(invisible())
  t <- used[has[1]]
  k <- empty[[has[1]]]
  said <- if (is.null(labels)) format(k) else sprintf("\"%s\"", labels[k])
  elsewhere <- !is.null(labels) && any(k %in% y[on & tr != t])
  fix <- if (elsewhere) "every trait takes all levels of y as its categories; give the categories of each trait as whole numbers 1 .. C of its own"
         else if (!is.null(labels)) "drop unused levels (droplevels(y))"
         else "number the categories without gaps (e.g. match(y, sort(unique(y))) on the trait's rows)"
  one <- length(k) == 1
  fix <- sprintf("%s; or, if %s meant to stay without rows, give the trait's n_categories", fix, if (one) "it is" else "they are")
  more <- length(has) - 1
  f <- fam[which(on & tr == t)[1]]
  warning(sprintf("y: trait %s (%s) has no rows in categor%s %s, so the fit gives %s probability 0 and the %s that set %s run off without bound (the optimizer may still report convergence): %s%s",
                  lab[t + 1], f, if (one) "y" else "ies", paste(utils::head(said, 5), collapse = ", "),
                  if (one) "it" else "them", if (f == "multinomial") "log-odds" else "cut points", if (one) "it" else "them",
                  fix, if (more) sprintf(" (%d more trait%s empty categories)", more, if (more > 1) "s have" else " has") else ""),
          call. = FALSE)
  invisible()
}

# Number of categories per trait from `n_categories`: one number for every ordinal or categorical
# trait, one entry per trait (NA for the others), or entries named by trait. NA: from the data.
trv_category_counts <- function(n_categories, lab, n_traits, used) {
  C <- rep(NA_real_, n_traits)
  if (is.null(n_categories)) return(C)
  if (!is.numeric(n_categories) && !all(is.na(n_categories)))
    stop("n_categories must be numbers (whole numbers >= 2)")
  given <- as.double(n_categories)
  if (!is.null(names(n_categories))) {
    at <- match(names(n_categories), lab)
    if (anyNA(at))
      stop(sprintf("n_categories: \"%s\" is not a trait; name the entries by trait (%s)",
                   names(n_categories)[is.na(at)][1], paste(utils::head(lab, 6), collapse = ", ")))
    C[at] <- given
  } else if (length(given) == 1) {
    C[used + 1] <- given
  } else if (length(given) == n_traits) {
    C <- given
  } else {
    stop(sprintf("n_categories must have one entry, one per trait (%d) or entries named by trait", n_traits))
  }
  extra <- setdiff(which(!is.na(C)) - 1, used)
  if (length(extra))
    stop(sprintf("n_categories: trait %s has no ordinal or categorical rows; give NA for it", lab[extra[1] + 1]))
  bad <- which(!is.na(C) & (!is.finite(C) | C < 2 | C != round(C)))
  if (length(bad))
    stop(sprintf("n_categories: trait %s has %s; give a whole number >= 2", lab[bad[1]], format(C[bad[1]])))
  C
}

# Cut-point items of the ordinal traits: K = C - 2 cuts each, flat in trait order. The starting
# increments put the cut points where the smoothed cumulative proportions of the trait's
# categories put them, relative to the first one (c0 = 0); the location is left to the trait's
# intercept.
trv_ordinal_items <- function(y, observed, family_id, trait_id, C, lab, categories) {
  n_traits <- length(C)
  fam <- trv_family_names(family_id)
  n_cuts <- numeric(n_traits)
  start <- list()
  names_ <- list()
  for (t in sort(unique(trait_id[fam %in% trv_ordinal_families]))) {
    on <- which(trait_id == t & fam %in% trv_ordinal_families)
    Ct <- C[t + 1]
    K <- Ct - 2
    n_cuts[t + 1] <- K
    q <- if (fam[on[1]] == "ordinal_probit") stats::qnorm else stats::qlogis
    n <- tabulate(y[on][observed[on]], Ct) + 0.5
    z <- q(cumsum(n)[-Ct] / sum(n))
    start[[t + 1]] <- log(diff(z))
    cat <- categories[[lab[t + 1]]]
    # c_j, j = 1 .. K, is the boundary between categories j + 1 and j + 2 (c0 = 0 between 1 and 2)
    names_[[t + 1]] <- if (K > 0) sprintf("%s:%s|%s", lab[t + 1], cat[seq_len(K) + 1], cat[seq_len(K) + 2])
  }
  list(n_cuts = n_cuts, offset = c(0, cumsum(n_cuts))[seq_len(n_traits)],
       start = as.double(unlist(start)), names = unlist(names_))
}

# Grouped categorical rows given in the template's layout: each run of consecutive rows with one
# group id holds one observation, one row per non-reference category, with 0/1 indicators of which
# at most one is 1. Its rows may belong to several traits (one per category, for per-category
# loadings); the group size is read from the trait of its first row, so the groups a trait opens
# must have one size. Anything else would be scored as something else, or not at all: refused.
trv_multinom_layout <- function(gid, family_id, trait_id, y, observed, lab) {
  n <- length(gid)
  K <- numeric(length(lab))
  multi <- family_id == trv_family_ids[["multinomial"]]
  if (!any(multi)) return(K)
  run <- cumsum(c(TRUE, gid[-1] != gid[-n]))
  fam <- trv_family_names(family_id)
  span <- function(r) sprintf("rows %d .. %d", min(which(run == r)), max(which(run == r)))
  opened <- rep(NA_real_, length(lab))    # size of the groups each trait opens
  first_of <- rep(NA_integer_, length(lab))
  inside <- rep(NA_real_, length(lab))    # size of the groups each trait appears in, when one
  seen <- list()
  for (r in unique(run[multi])) {
    at <- which(run == r)
    g <- format(gid[at[1]])
    other <- at[!multi[at]]
    if (length(other))
      stop(sprintf("multinom_group_id: row %d (%s) shares group %s with multinomial rows; a group holds the rows of one observation of a multinomial trait only (give each observation its own group id)",
                   other[1], fam[other[1]], g))
    if (!is.null(seen[[g]]))
      stop(sprintf("multinom_group_id: group %s is split (%s and %s); the rows of one group must be consecutive",
                   g, seen[[g]], span(r)))
    seen[[g]] <- span(r)
    if (length(unique(observed[at])) > 1)
      stop(sprintf("y: group %s (%s) is NA in some rows and observed in others; mark the whole observation NA",
                   g, span(r)))
    if (sum(y[at] == 1) > 1)
      stop(sprintf("y: group %s (%s) has %d indicators equal to 1; one group is one observation: at most one row is 1 (all 0 for the reference category)",
                   g, span(r), sum(y[at] == 1)))
    t <- trait_id[at[1]]
    if (is.na(opened[t + 1])) {
      opened[t + 1] <- length(at); first_of[t + 1] <- r
    } else if (opened[t + 1] != length(at)) {
      stop(sprintf("multinom_group_id: group %s (%s) has %d rows, but group %s (%s) of trait %s has %d; every observation of a trait needs one row per non-reference category",
                   g, span(r), length(at), format(gid[which(run == first_of[t + 1])[1]]), span(first_of[t + 1]),
                   lab[t + 1], opened[t + 1]))
    }
    for (u in unique(trait_id[at]))
      inside[u + 1] <- if (is.na(inside[u + 1]) || inside[u + 1] == length(at)) length(at) else -1
  }
  # a trait that opens no group is never read; it gets the size of its groups all the same
  K <- ifelse(!is.na(opened), opened, ifelse(!is.na(inside) & inside > 0, inside, 0))
  K
}

# Categorical observations given one row each become one row per non-reference category, in
# place: indicator y, the observation's other per-row inputs repeated, one group id per
# observation, and the design columns the trait uses split into one column per category (the
# coefficients of category k are its log-odds against the reference). Returns the expanded rows,
# the design, the map back to the given rows and the category of each row.
trv_expand_categorical <- function(y, observed, X, per_row, cat_rows, trait_id, C, lab, categories) {
  n <- length(y)
  K <- ifelse(cat_rows, C[trait_id + 1] - 1, 1)
  obs <- rep(seq_len(n), times = K)
  # category of each expanded row: 2 .. C of a categorical observation, NA elsewhere
  k <- sequence(K) + 1
  k[!cat_rows[obs]] <- NA
  yy <- ifelse(is.na(k), y[obs], as.double(y[obs] == k))
  yy[!observed[obs]] <- 0
  label_of <- function(t, j) categories[[lab[t + 1]]][j]
  cn <- colnames(X)
  if (is.null(cn)) cn <- paste0("X", seq_len(ncol(X)))
  cat_traits <- sort(unique(trait_id[cat_rows]))
  cols <- list()
  names_ <- character(0)
  Xo <- X[obs, , drop = FALSE]
  on_cat <- cat_rows[obs]
  for (j in seq_len(ncol(X))) {
    users <- cat_traits[vapply(cat_traits, function(t) any(X[cat_rows & trait_id == t, j] != 0), logical(1))]
    if (!length(users)) {
      cols[[length(cols) + 1]] <- Xo[, j]; names_ <- c(names_, cn[j])
      next
    }
    rest <- ifelse(on_cat, 0, Xo[, j])
    if (any(rest != 0)) {
      cols[[length(cols) + 1]] <- rest; names_ <- c(names_, cn[j])
    }
    for (t in users) {
      mine <- on_cat & trait_id[obs] == t
      for (cat in seq(2, C[t + 1])) {
        cols[[length(cols) + 1]] <- ifelse(mine & k == cat, Xo[, j], 0)
        names_ <- c(names_, paste0(cn[j], ":", if (length(users) > 1) paste0(lab[t + 1], ":"), label_of(t, cat)))
      }
    }
  }
  Xe <- matrix(unlist(cols), length(obs), length(cols), dimnames = list(NULL, names_))
  per_row <- lapply(per_row, function(v) v[obs])
  per_row$multinom_group_id <- as.double(obs - 1)
  reference <- vapply(lab[cat_traits + 1], function(t) categories[[t]][1], "")
  category <- rep(NA_character_, length(obs))
  for (t in cat_traits) {
    at <- which(!is.na(k) & trait_id[obs] == t)
    category[at] <- label_of(t, k[at])
  }
  list(y = yy, observed = observed[obs], X = Xe, per_row = per_row,
       K = ifelse((seq_along(C) - 1) %in% cat_traits, C - 1, 0),
       rows = data.frame(obs = obs, category = category, stringsAsFactors = FALSE),
       reference = reference)
}

# A per-row input of a builder called after trv_lists(). On lists whose categorical observations
# became one row per category, an input given per observation (one entry per row given to
# trv_lists()) is repeated on each observation's rows; one given per row of the lists is kept.
trv_expand_rows <- function(lists, x) {
  obs <- lists$rows$obs
  if (is.null(obs) || is.null(x)) return(x)
  n_in <- if (length(obs)) max(obs) else 0L
  if (n_in == length(obs)) return(x)
  if (is.data.frame(x)) return(if (nrow(x) == n_in) x[obs, , drop = FALSE] else x)
  if (is.list(x)) return(lapply(x, function(v) trv_expand_rows(lists, v)))
  d <- dim(x)
  if (is.null(d)) return(if (length(x) == n_in) x[obs] else x)
  if (d[1] != n_in) return(x)
  if (length(d) == 2) return(x[obs, , drop = FALSE])
  idx <- c(list(obs), rep(list(TRUE), length(d) - 1))
  do.call(`[`, c(list(x), idx, list(drop = FALSE)))
}

# The observation-level effect has one value per row of the lists; a covariance given per
# observation would make the rows of one categorical observation perfectly correlated.
trv_check_rows_V <- function(lists, V) {
  obs <- lists$rows$obs
  if (is.null(V) || is.null(obs) || !length(obs)) return(invisible())
  n_in <- max(obs)
  if (n_in != length(obs) && NROW(V) == n_in)
    stop(sprintf("V: has one row per observation (%d), but the categorical observations were expanded to one row per category (%d rows, lists$rows); give V per row of the lists",
                 n_in, length(obs)))
  invisible()
}
