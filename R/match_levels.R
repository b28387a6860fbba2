# Inputs given per site, per level, per species or per unit, matched to the ids of the rows.
#
# One convention in every builder: numeric ids are 0-based, factor ids are numbered by their
# levels in order, character ids by their sorted distinct values. An input with one entry per
# level is matched by its names (vector names, row names, dimnames); unnamed, it is taken in the
# order of the levels, except where that order is one the user never wrote down (character ids,
# numbered in sorted order): there it is refused, naming that order. An input with one entry per
# row of the data, constant within each level, is taken where a per-level one is meant. Where
# every level has exactly one row, the two lengths are one: such an input is read per row (a
# column of long-format data), unless its names are the levels.
#
# Rows are the rows given to trv_lists(): where categorical observations were expanded to one
# row per category, one entry per observation; one per row of the lists is taken as well.

# How an id vector is read: "numeric" (0-based), "factor" (its levels) or "character" (sorted).
trv_id_kind <- function(id) if (is.factor(id)) "factor" else if (is.character(id)) "character" else "numeric"

# One kind of id as the matching helpers read it: the rows' 0-based codes, the labels of the
# levels (NULL for numeric ids), the number of levels, how the ids were given, and the words of
# the messages (the id argument, the unit, where the user finds the levels).
trv_level_ids <- function(code, levels, n, kind, id, unit, where = NULL) {
  list(code = as.double(code), levels = levels, n = n, kind = kind, id = id, unit = unit, where = where)
}

# The sites, traits or site-by-species cells of lists made by trv_lists().
trv_lists_ids <- function(lists, which = c("site", "trait", "site_species")) {
  which <- match.arg(which)
  d <- lists$data
  code <- switch(which, site = d$site_id, trait = d$trait_id, site_species = d$site_species_id)
  n <- switch(which, site = d$n_sites, trait = d$n_traits, site_species = d$n_site_species)
  levels <- lists$levels[[which]]
  kind <- lists$id_kind[[which]]
  # Lists put together by hand: labels of unknown origin are taken as sorted ones.
  if (is.null(kind) || (is.null(levels) && kind != "numeric")) kind <- if (is.null(levels)) "numeric" else "character"
  unit <- switch(which, site = "site", trait = "trait", site_species = "site-by-species cell")
  ids <- trv_level_ids(code, levels, n, kind, paste0(which, "_id"), unit, sprintf("lists$levels$%s", which))
  trv_ids_given_rows(ids, lists)
}

# Ids of lists whose categorical observations became one row per category: `code` follows the
# rows given to trv_lists() (the first row of each observation), `code_lists` the rows of the
# lists.
trv_ids_given_rows <- function(ids, lists) {
  obs <- lists$rows$obs
  if (is.null(obs) || !length(obs) || max(obs) == length(obs)) return(ids)
  ids$code_lists <- ids$code
  ids$code <- ids$code[match(seq_len(max(obs)), obs)]
  ids
}

# An input with one entry (or row) per level, in level order: matched by its names, or collapsed
# from one entry per row of the data (`per_row`). Valid unnamed input in level order comes back
# unchanged, as does named input whose names are the levels in order.
trv_match_per_level <- function(x, ids, what, per_row = TRUE) {
  n_in <- NROW(x)
  rows <- if (per_row && n_in > 0) trv_row_reading(n_in, ids)
  if (n_in == ids$n && (is.null(rows) || !trv_per_row_first(x, rows))) return(trv_match_names(x, ids, what))
  if (!is.null(rows)) return(trv_collapse_rows(x, rows, what))
  entry <- trv_entry_word(x)
  stop(sprintf("%s must have one %s per %s (%s)%s, not %d", what, entry, ids$unit,
               trv_count_words(ids), if (per_row) sprintf(" or one per row of the data (%d)", length(ids$code)) else "",
               n_in), call. = FALSE)
}

# The ids of the rows an input of `n_in` entries is given per: the rows given to trv_lists(), or
# the rows of the lists; NULL for neither.
trv_row_reading <- function(n_in, ids) {
  if (n_in == length(ids$code)) return(ids)
  if (!is.null(ids$code_lists) && n_in == length(ids$code_lists)) {
    ids$code <- ids$code_lists
    return(ids)
  }
  NULL
}

# One row per level, so one entry per level is also one per row. Read per row, as the help
# documents the columns of long-format data, unless named by the levels; per level where a level
# has no rows (the per-row reading has no value for it). Where both readings give the same
# values, the input is kept as given (the per-level reading, as before).
trv_per_row_first <- function(x, ids) {
  if (any(tabulate(ids$code + 1, ids$n) != 1)) return(FALSE)
  nm <- trv_given_names(x, ids)
  if (!is.null(nm)) {
    lev <- trv_level_names(ids)
    # labels are the levels' own names; numbers name all of them or are something else (row numbers)
    if (if (identical(ids$kind, "numeric")) all(nm %in% lev) else any(nm %in% lev)) return(FALSE)
    return(TRUE)
  }
  agree <- all(trv_same_rows(x, trv_take(x, match(seq_len(ids$n) - 1, ids$code))))
  !(agree && (ids$kind != "character" || trv_all_same(x)))
}

# Per-row ids into the entries of a table whose names, where it has them, are the levels (the
# rows of a kernel, the species of a correlation matrix, the tips of a tree, whose names cannot
# be dropped: `names_fixed`). Numbers are 0-based positions, factors their levels in order,
# labels are matched by name.
trv_codes_by_names <- function(id, names, n, what, table_what, names_fixed = FALSE) {
  kind <- trv_id_kind(id)
  if (anyNA(id)) stop(what, " must not contain NA", call. = FALSE)
  if (kind == "numeric") {
    if (!is.numeric(id)) stop(what, " must be 0-based numbers, a factor or a character vector", call. = FALSE)
    positions <- as.character(seq_len(n) - 1)
    if (!is.null(names) && !setequal(names, positions))
      stop(sprintf("%s holds numbers (0-based positions), but %s is named (%s); give %s as those names (a character vector or factor)%s",
                   what, table_what, trv_quote_some(names), what,
                   if (names_fixed) "" else ", or drop the names to take the numbers as positions"), call. = FALSE)
    whole <- all(id == round(id) & id >= 0)
    if (whole && length(id) && min(id) == 1)
      stop(sprintf("%s: the numbers start at 1, but they are 0-based (the first row of %s is 0), so every row would be shifted by one; give %s - 1, or, if row 0 is meant to have no rows of the data, name the rows of %s and give %s as those names",
                   what, table_what, what, table_what, what), call. = FALSE)
    if (!whole || any(id >= n))
      stop(sprintf("%s must hold whole numbers from 0 to %d (0-based rows of %s)", what, n - 1, table_what),
           call. = FALSE)
    return(if (is.null(names)) as.double(id) else match(as.character(id), names) - 1)
  }
  if (is.null(names)) {
    if (kind == "character")
      stop(sprintf("%s holds character labels (sorted: %s), but %s is unnamed, so which of its rows is which label cannot be known; name its rows by the labels, or give %s as a factor whose levels are in the order of its rows",
                   what, trv_quote_some(sort(unique(id))), table_what, what), call. = FALSE)
    if (nlevels(id) != n)
      stop(sprintf("%s is a factor of %d levels, but %s has %d rows; its levels in order are the rows (give the factor one level per row, or name the rows)",
                   what, nlevels(id), table_what, n), call. = FALSE)
    return(as.double(as.integer(id) - 1L))
  }
  lab <- as.character(id)
  code <- match(lab, names) - 1
  if (anyNA(code))
    stop(what, " not in ", table_what, ": ", paste(unique(lab[is.na(code)]), collapse = ", "), call. = FALSE)
  code
}

# Ids given by the user for some levels (traits to skip, traits to penalize): 0-based numbers, or
# the labels of the levels.
trv_codes_of_levels <- function(x, ids, what) {
  if (!length(x)) return(numeric(0))
  # Numbers, and anything that is not a label, go to the caller's own check.
  if (!is.character(x) && !is.factor(x)) return(x)
  if (is.null(ids$levels))
    stop(sprintf("%s: the %ss are numbered (%s holds 0-based numbers); give %s as 0-based numbers",
                 what, ids$unit, ids$id, what), call. = FALSE)
  lab <- as.character(x)
  code <- match(lab, ids$levels) - 1
  if (anyNA(code))
    stop(sprintf("%s: \"%s\" is not a %s of %s (%s)", what, lab[is.na(code)][1], ids$unit, ids$id,
                 trv_levels_said(ids)), call. = FALSE)
  code
}

trv_match_names <- function(x, ids, what) {
  nm <- trv_given_names(x, ids)
  numeric_ids <- identical(ids$kind, "numeric")
  lev <- trv_level_names(ids)
  entry <- trv_entry_word(x)
  if (is.null(nm)) {
    if (ids$kind != "character" || trv_all_same(x)) return(x)
    stop(sprintf("%s: %s holds character labels, numbered in sorted order (%s), so the order of unnamed %s cannot be known; name them by their %ss (%s(%s) <- the labels), or give %s as a factor whose levels are in the order of the %s",
                 what, ids$id, trv_levels_said(ids), trv_entries_word(x), ids$unit, trv_names_fn(x), what, ids$id,
                 trv_entries_word(x)),
         call. = FALSE)
  }
  dup <- unique(nm[duplicated(nm)])
  if (length(dup))
    stop(sprintf("%s: the name \"%s\" is given to more than one %s; give each %s once", what, dup[1], entry,
                 ids$unit), call. = FALSE)
  unknown <- setdiff(nm, lev)
  if (length(unknown)) {
    if (numeric_ids)
      stop(sprintf("%s: the name \"%s\" is not a %s: %s holds 0-based numbers, so the names must be 0 .. %d (in any order); drop the names (%s(%s) <- NULL) to take the %s in id order, or give %s as labels",
                   what, unknown[1], ids$unit, ids$id, ids$n - 1, trv_names_fn(x), what, trv_entries_word(x), ids$id),
           call. = FALSE)
    stop(sprintf("%s: \"%s\" is not a %s of %s (%s); name the %s by the %ss",
                 what, unknown[1], ids$unit, ids$id, trv_levels_said(ids), trv_entries_word(x), ids$unit), call. = FALSE)
  }
  idx <- match(lev, nm)
  if (identical(idx, seq_along(idx))) return(x)
  trv_take(x, idx)
}

trv_collapse_rows <- function(x, ids, what) {
  first <- match(seq_len(ids$n) - 1, ids$code)
  entry <- trv_entry_word(x)
  if (anyNA(first)) {
    k <- which(is.na(first))[1] - 1
    stop(sprintf("%s: %s %s has no rows of the data, so one %s per row gives it no value; give one %s per %s%s",
                 what, ids$unit, trv_level_label(ids, k), entry, entry, ids$unit,
                 if (identical(ids$kind, "factor")) sprintf(", or drop the unused level from %s (droplevels())", ids$id) else ""),
         call. = FALSE)
  }
  differ <- !trv_same_rows(x, trv_take(x, first[ids$code + 1]))
  if (any(differ)) {
    i <- which(differ)[1]
    k <- ids$code[i]
    stop(sprintf("%s: one %s per row of the data must hold its %s's value on every row of it, but %s %s has different values on rows %d and %d",
                 what, entry, ids$unit, ids$unit, trv_level_label(ids, k), first[k + 1], i), call. = FALSE)
  }
  out <- trv_take(x, first)
  trv_set_entry_names(out, if (identical(ids$kind, "numeric")) NULL else ids$levels)
}

# --- small tools of the helpers above --------------------------------------------------------

trv_entry_word <- function(x) if (is.null(dim(x))) "entry" else "row"

trv_entries_word <- function(x) if (is.null(dim(x))) "entries" else "rows"

# The names of an input's entries as the levels' names; R's automatic row names (model.matrix()
# of a data frame) say nothing about numbered levels.
trv_given_names <- function(x, ids) {
  nm <- trv_entry_names(x)
  if (identical(ids$kind, "numeric") && identical(nm, as.character(seq_len(NROW(x))))) NULL else nm
}

# The names by which entries are matched to the levels: the labels, or 0 .. n - 1.
trv_level_names <- function(ids) if (identical(ids$kind, "numeric")) as.character(seq_len(ids$n) - 1) else ids$levels

trv_names_fn <- function(x) if (is.null(dim(x))) "names" else "rownames"

trv_count_words <- function(ids) {
  count <- switch(ids$unit, site = "n_sites", trait = "n_traits", "site-by-species cell" = "n_site_species", NULL)
  if (is.null(count)) format(ids$n) else sprintf("%s = %s", count, format(ids$n))
}

trv_entry_names <- function(x) {
  if (is.data.frame(x)) return(if (.row_names_info(x) < 0) NULL else rownames(x))
  if (is.null(dim(x))) names(x) else rownames(x)
}

trv_set_entry_names <- function(x, nm) {
  if (is.data.frame(x)) { rownames(x) <- nm; return(x) }
  if (is.null(dim(x))) names(x) <- nm else rownames(x) <- nm
  x
}

trv_take <- function(x, idx) if (is.null(dim(x))) x[idx] else x[idx, , drop = FALSE]

# Entry by entry (row by row), equal values or both missing.
trv_same_rows <- function(a, b) {
  same <- function(u, v) {
    if (is.factor(u)) u <- as.character(u)
    if (is.factor(v)) v <- as.character(v)
    eq <- u == v
    eq[is.na(eq)] <- FALSE
    eq | (is.na(u) & is.na(v))
  }
  if (is.null(dim(a))) return(same(a, b))
  if (is.data.frame(a)) {
    ok <- rep(TRUE, nrow(a))
    for (k in seq_along(a)) ok <- ok & same(a[[k]], b[[k]])
    return(ok)
  }
  rowSums(!matrix(same(as.vector(a), as.vector(b)), nrow(a))) == 0
}

trv_all_same <- function(x) NROW(x) < 2 || all(trv_same_rows(x, trv_take(x, rep(1L, NROW(x)))))

trv_level_label <- function(ids, k) {
  if (identical(ids$kind, "numeric") || is.null(ids$levels)) format(k) else sprintf("\"%s\"", ids$levels[k + 1])
}

# The levels in a message, with where the caller finds them.
trv_levels_said <- function(ids) {
  said <- trv_quote_some(ids$levels)
  if (is.null(ids$where)) said else sprintf("%s: %s", ids$where, said)
}

trv_quote_some <- function(x, most = 5) {
  x <- as.character(x)
  paste0(paste(sprintf("\"%s\"", utils::head(x, most)), collapse = ", "), if (length(x) > most) ", ..." else "")
}

# Labels name every level: a count above the number of levels would add levels without a label
# and without rows (a trait without rows has unidentified loadings).
trv_check_level_count <- function(n, what, ids, id_what, units) {
  if (is.null(ids$levels) || n <= length(ids$levels)) return(invisible())
  stop(sprintf("%s = %s is larger than the %d levels of %s (%s); the other %s would have neither a label nor rows: leave %s at its default (the number of levels), or give %s as a factor with every level (factor(x, levels = ...))",
               what, format(n), length(ids$levels), id_what, trv_quote_some(ids$levels), units, what, id_what))
}

# Numeric ids are 0-based: ids that start at 1 add an empty first level. An empty site can be
# meant (a site of the design without data), so this warns where the trait ids refuse.
trv_warn_empty_first <- function(ids, what, unit) {
  if (!is.null(ids$levels) || !length(ids$code) || any(ids$code == 0)) return(invisible())
  low <- min(ids$code)
  warning(sprintf("%s: %s 0 has no rows (the ids start at %s); ids are 0-based, so an empty %s 0 is added: give %s - %s to number the %ss from 0, or leave it if an empty %s 0 is meant",
                  what, unit, format(low), unit, what, format(low), unit, unit), call. = FALSE)
}
