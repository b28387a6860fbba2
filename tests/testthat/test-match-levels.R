# Inputs given per site, per level, per species or per unit: matched by their names, taken from
# per-row columns when constant within each site, and refused where their order cannot be known.
# The oracle of every accepted form is the model built from numeric ids with the input in id
# order: the same model up to a relabelling of the sites, so the same Laplace objective.

match_obj <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                         DLL = "Tarvelle", silent = TRUE)

# Twelve plots, two Gaussian traits each, two rows per trait and plot. Plot k (1-based) is site
# k - 1 in numeric order; as labels, "plot10" sorts before "plot2".
plot_rows <- function(seed = 1) {
  set.seed(seed)
  g <- expand.grid(trait = 0:1, rep = 1:2, site = 0:11)
  x_site <- round(rnorm(12), 3)
  list(g = g, y = rnorm(nrow(g), 0.5 * x_site[g$site + 1]), X = outer(g$trait, 0:1, `==`) * 1,
       label = paste0("plot", g$site + 1), x_site = x_site,
       m = matrix(x_site, 12, 1, dimnames = list(paste0("plot", 1:12), "x")))
}

refusal <- function(call) tryCatch({ eval(call, parent.frame()); NA_character_ }, error = conditionMessage)

test_that("per-site inputs are matched by name, in site order when unnamed, and from per-row columns", {
  r <- plot_rows()
  num <- trv_lists(r$y, r$X, r$g$trait, r$g$site)
  chr <- trv_lists(r$y, r$X, r$g$trait, r$label)
  fac <- trv_lists(r$y, r$X, r$g$trait, factor(r$label, levels = rownames(r$m)))
  expect_equal(chr$levels$site[1:5], c("plot1", "plot10", "plot11", "plot12", "plot2"))
  expect_identical(chr$id_kind, list(trait = "numeric", site = "character", site_species = "numeric"))
  ref <- trv_site_blocks(num, d_B = 1, X_lv_B = unname(r$m))
  f_ref <- match_obj(ref)$fn()
  per_row <- r$m[r$label, , drop = FALSE]
  shuffled <- sample(12)
  cases <- list(
    list("numeric ids, names 0 .. 11 shuffled", num,
         `rownames<-`(unname(r$m), 0:11)[shuffled, , drop = FALSE]),
    list("numeric ids, automatic row names 1 .. 12", num, `rownames<-`(unname(r$m), 1:12)),
    list("character ids, rows named by plot in numeric order", chr, r$m),
    list("character ids, rows named and shuffled", chr, r$m[shuffled, , drop = FALSE]),
    list("factor ids, unnamed rows in level order", fac, unname(r$m)),
    list("character ids, one row per row of the data", chr, unname(per_row)),
    list("numeric ids, one row per row of the data", num, per_row),
    list("a data frame with automatic row names", num, data.frame(x = r$x_site)))
  for (cs in cases) {
    B <- trv_site_blocks(cs[[2]], d_B = 1, X_lv_B = cs[[3]])
    site <- if (is.null(B$levels$site)) seq_len(12) else match(B$levels$site, rownames(r$m))
    expect_equal(as.numeric(B$data$X_lv_B), r$x_site[site], label = cs[[1]])
    expect_equal(match_obj(B)$fn(), f_ref, label = cs[[1]])
  }
  # Valid input as before: unnamed rows with numeric ids, and names that are the levels in order,
  # give the lists of today, dimnames and all.
  expect_identical(ref$data$X_lv_B, unname(r$m))
  expect_identical(trv_site_blocks(chr, d_B = 1, X_lv_B = r$m[chr$levels$site, , drop = FALSE])$data$X_lv_B,
                   r$m[chr$levels$site, , drop = FALSE])
  # The occasion AR(1): per-site vectors by name, or the columns of long-format data.
  S <- trv_site_blocks(chr, d_B = 1)
  year <- c(rep(2001:2006, 2))
  series <- rep(c("north", "south"), each = 6)
  names(year) <- names(series) <- rownames(r$m)
  want <- trv_temporal(trv_site_blocks(num, d_B = 1), series = unname(series), occasion = unname(year))
  idx <- match(chr$levels$site, rownames(r$m))
  for (form in list(list(series, year), list(series[shuffled], year[shuffled]),
                    list(series[r$label], year[r$label]), list(unname(series[r$label]), unname(year[r$label])))) {
    got <- trv_temporal(S, series = form[[1]], occasion = form[[2]])
    expect_equal(got$data$temporal_time_index, want$data$temporal_time_index[idx])
    expect_equal(got$data$temporal_series_id, c(0, 1)[match(series[idx], c("north", "south"))])
  }
})

test_that("per-site inputs whose order cannot be known, or that vary within a site, are refused", {
  r <- plot_rows()
  num <- trv_lists(r$y, r$X, r$g$trait, r$g$site)
  chr <- trv_lists(r$y, r$X, r$g$trait, r$label)
  S <- trv_site_blocks(chr, d_B = 1)
  per_row <- r$m[r$label, , drop = FALSE]
  varying <- replace(unname(per_row), 2, 5)
  cases <- list(
    list(quote(trv_site_blocks(chr, d_B = 1, X_lv_B = unname(r$m))),
         "X_lv_B: site_id holds character labels, numbered in sorted order (lists$levels$site: \"plot1\", \"plot10\", \"plot11\", \"plot12\", \"plot2\", ...), so the order of unnamed rows cannot be known; name them by their sites (rownames(X_lv_B) <- the labels), or give site_id as a factor whose levels are in the order of the rows"),
    list(quote(trv_site_blocks(chr, d_B = 1, X_lv_B = `rownames<-`(r$m, c(rownames(r$m)[-12], "plot13")))),
         "X_lv_B: \"plot13\" is not a site of site_id (lists$levels$site: \"plot1\", \"plot10\", \"plot11\", \"plot12\", \"plot2\", ...); name the rows by the sites"),
    list(quote(trv_site_blocks(chr, d_B = 1, X_lv_B = `rownames<-`(r$m, c(rownames(r$m)[-12], "plot1")))),
         "X_lv_B: the name \"plot1\" is given to more than one row; give each site once"),
    list(quote(trv_site_blocks(num, d_B = 1, X_lv_B = r$m)),
         "X_lv_B: the name \"plot1\" is not a site: site_id holds 0-based numbers, so the names must be 0 .. 11 (in any order); drop the names (rownames(X_lv_B) <- NULL) to take the rows in id order, or give site_id as labels"),
    list(quote(trv_site_blocks(chr, d_B = 1, X_lv_B = varying)),
         "X_lv_B: one row per row of the data must hold its site's value on every row of it, but site \"plot1\" has different values on rows 1 and 2"),
    list(quote(trv_site_blocks(chr, d_B = 1, X_lv_B = r$m[1:5, , drop = FALSE])),
         "X_lv_B must have one row per site (n_sites = 12) or one per row of the data (48), not 5"),
    list(quote(trv_temporal(S, series = rep(c("a", "b"), 6), occasion = rep(1:6, each = 2))),
         "series: site_id holds character labels, numbered in sorted order"),
    list(quote(trv_temporal(S, series = rep("a", 48), occasion = seq_len(48))),
         "occasion: one entry per row of the data must hold its site's value on every row of it, but site \"plot1\" has different values on rows 1 and 2"),
    list(quote(trv_temporal(trv_site_blocks(trv_lists(r$y, r$X, r$g$trait, r$g$site, n_sites = 13), d_B = 1),
                      series = rep("a", 48), occasion = r$g$site)),
         "series: site 12 has no rows of the data, so one entry per row gives it no value; give one entry per site"),
    # vectors are entries, and a per-row column with a stale factor level is told of droplevels()
    list(quote(trv_temporal(S, series = rep(c("a", "b"), 6), occasion = rep(1:6, each = 2))),
         "series: site_id holds character labels, numbered in sorted order (lists$levels$site: \"plot1\", \"plot10\", \"plot11\", \"plot12\", \"plot2\", ...), so the order of unnamed entries cannot be known; name them by their sites (names(series) <- the labels), or give site_id as a factor whose levels are in the order of the entries"),
    list(quote(trv_temporal(trv_site_blocks(num, d_B = 1), series = setNames(rep("a", 12), 1:12 + 1), occasion = 1:12)),
         "series: the name \"12\" is not a site: site_id holds 0-based numbers, so the names must be 0 .. 11 (in any order); drop the names (names(series) <- NULL) to take the entries in id order, or give site_id as labels"),
    list(quote(trv_temporal(S, series = setNames(rep("a", 12), paste0("p", 1:12)), occasion = 1:12)),
         "series: \"p1\" is not a site of site_id (lists$levels$site: \"plot1\", \"plot10\", \"plot11\", \"plot12\", \"plot2\", ...); name the entries by the sites"),
    list(quote(trv_site_blocks(trv_lists(r$y, r$X, r$g$trait, factor(r$label, levels = c(rownames(r$m), "plot13"))),
                               d_B = 1, X_lv_B = per_row)),
         "X_lv_B: site \"plot13\" has no rows of the data, so one row per row gives it no value; give one row per site, or drop the unused level from site_id (droplevels())"),
    # two visits of one occasion are named by the sites' labels
    list(quote(trv_temporal(S, series = setNames(rep("a", 12), rownames(r$m)), occasion = setNames(c(1, 1:11), rownames(r$m)))),
         "series and occasion: sites \"plot1\" and \"plot2\" are both occasion 1 of series a; give each (series, occasion) pair to one site"),
    # one row per site: names that are partly the sites' labels are matched by them, not dropped
    list(quote(trv_site_blocks(trv_lists(r$x_site, matrix(1, 12, 1), 0, paste0("plot", 12:1)), d_B = 1,
                               X_lv_B = `rownames<-`(r$m, c(rownames(r$m)[-12], "plot13")))),
         "X_lv_B: \"plot13\" is not a site of site_id"))
  for (cs in cases) {
    msg <- refusal(cs[[1]])
    expect_true(!is.na(msg) && startsWith(msg, cs[[2]]), label = paste0(cs[[2]], " <- ", msg))
  }
  # An input whose entries are all the same has no order to lose.
  expect_silent(trv_missing_predictor(trv_lists(r$y, cbind(1, numeric(48)), r$g$trait, r$label),
                                      x = r$x_site[r$g$site + 1], unit = r$label, col = 2))
})

test_that("factor and label levels of the other builders are ids as in trv_lists()", {
  set.seed(3)
  L6 <- trv_lists(rnorm(12), outer(rep(0:1, 6), 0:1, `==`) * 1, rep(0:1, 6), site_id = 0)
  lev <- rep(0:5, each = 2)
  K <- exp(-abs(outer(1:6, 1:6, "-")) / 2)
  num <- trv_kernel_tiers(L6, K, level = lev, diag = TRUE)
  f_num <- match_obj(num)$fn()
  perm <- c(3, 1, 6, 2, 5, 4)
  named <- K[perm, perm]
  dimnames(named) <- list(letters[perm], letters[perm])
  K7 <- exp(-abs(outer(1:7, 1:7, "-")) / 3)
  lev7 <- rep(c(0:5, 6), length.out = 12)
  cases <- list(
    list("factor(0:5) against a 6 x 6 kernel", trv_kernel_tiers(L6, K, level = factor(lev), diag = TRUE), num),
    list("factor(level + 10) against a 7 x 7 kernel",
         trv_kernel_tiers(L6, K7, level = factor(lev7 + 10), diag = TRUE),
         trv_kernel_tiers(L6, K7, level = lev7, diag = TRUE)),
    list("labels matched to a kernel's shuffled dimnames",
         trv_kernel_tiers(L6, named, level = letters[lev + 1], diag = TRUE), num),
    list("numbers matched to dimnames 0 .. 5",
         trv_kernel_tiers(L6, `dimnames<-`(K[perm, perm], list(perm - 1, perm - 1)), level = lev, diag = TRUE), num),
    list("two tiers named in different orders",
         trv_kernel_tiers(L6, list(named, `dimnames<-`(K, list(letters[1:6], letters[1:6]))), level = letters[lev + 1]),
         trv_kernel_tiers(L6, list(K, K), level = lev)))
  for (cs in cases) {
    expect_equal(match_obj(cs[[2]])$fn(), match_obj(cs[[3]])$fn(), label = cs[[1]])
    expect_equal(cs[[2]]$data$Ainv_kernel[, cs[[2]]$data$kernel_group_id + 1, cs[[2]]$data$kernel_group_id + 1],
                 cs[[3]]$data$Ainv_kernel[, cs[[3]]$data$kernel_group_id + 1, cs[[3]]$data$kernel_group_id + 1],
                 label = cs[[1]])
  }
  expect_equal(cases[[3]][[2]]$levels$kernel, letters[perm])
  expect_identical(num$data, trv_kernel_tiers(L6, K, level = factor(lev), diag = TRUE)$data)

  # Species: factors of an unnamed correlation matrix by their levels; labels and numbers.
  C <- 0.6^abs(outer(1:4, 1:4, "-"))
  Lsp <- trv_lists(rnorm(8), matrix(1, 8, 1), trait_id = 0, site_id = 0:7)
  sp <- rep(0:3, 2)
  by_num <- trv_phylo_blocks(Lsp, C, species = sp, diag = TRUE)
  expect_identical(trv_phylo_blocks(Lsp, C, species = factor(sp + 1), diag = TRUE)$data, by_num$data)
  Cn <- `dimnames<-`(C, list(paste0("sp", 1:4), paste0("sp", 1:4)))
  expect_identical(trv_phylo_blocks(Lsp, Cn, species = paste0("sp", sp + 1), diag = TRUE)$data, by_num$data)

  refused <- list(
    list(quote(trv_kernel_tiers(L6, K, level = letters[lev + 1])),
         "level holds character labels (sorted: \"a\", \"b\", \"c\", \"d\", \"e\", ...), but kernels[[1]] is unnamed, so which of its rows is which label cannot be known; name its rows by the labels, or give level as a factor whose levels are in the order of its rows"),
    list(quote(trv_kernel_tiers(L6, named, level = lev)),
         "level holds numbers (0-based positions), but kernels[[1]] is named (\"c\", \"a\", \"f\", \"b\", \"e\", ...); give level as those names"),
    list(quote(trv_kernel_tiers(L6, named, level = replace(letters[lev + 1], 3, "z"))), "level not in kernels[[1]]: z"),
    list(quote(trv_kernel_tiers(L6, K7, level = factor(lev))),
         "level is a factor of 6 levels, but kernels[[1]] has 7 rows"),
    list(quote(trv_kernel_tiers(L6, list(named, K), level = letters[lev + 1])),
         "kernels[[2]] is unnamed while kernels[[1]] names its levels; name every kernel's levels (dimnames) or none"),
    list(quote(trv_kernel_tiers(L6, list(named, `dimnames<-`(K, list(LETTERS[1:6], LETTERS[1:6]))), level = letters[lev + 1])),
         "kernels[[2]]: its levels (\"A\", \"B\", \"C\", \"D\", \"E\", ...) differ from those of kernels[[1]]"),
    list(quote(trv_phylo_blocks(Lsp, C, species = sp + 1, diag = TRUE)),
         "species: the numbers start at 1, but they are 0-based (the first row of tree is 0), so every row would be shifted by one; give species - 1"),
    list(quote(trv_phylo_blocks(Lsp, Cn, species = sp, diag = TRUE)),
         "species holds numbers (0-based positions), but tree is named (\"sp1\", \"sp2\", \"sp3\", \"sp4\")"),
    list(quote(trv_phylo_slopes(Lsp, C, species = sp + 1, x = rnorm(8))), "species: the numbers start at 1"))
  for (cs in refused) {
    msg <- refusal(cs[[1]])
    expect_true(!is.na(msg) && startsWith(msg, cs[[2]]), label = paste0(cs[[2]], " <- ", msg))
  }
})

test_that("per-unit inputs of the missing predictor, and traits given by label, follow the same rules", {
  set.seed(5)
  unit <- rep(c("u2", "u10", "u1"), each = 4)
  z <- c(u1 = 0.3, u10 = -1.2, u2 = 0.8)
  x <- rep(c(0.5, NA, -0.4), each = 4)
  y <- rnorm(12, x %in% NA)
  trait <- rep(0:1, 6)
  L <- trv_lists(y, cbind(outer(trait, 0:1, `==`) * 1, 0), trait, unit)
  X_unit <- cbind(1, z)
  want <- trv_missing_predictor(L, x, unit, col = 3, X_mi = X_unit)
  expect_equal(unname(want$data$X_mi[, 2]), unname(z[sort(unique(unit))]))
  cases <- list(
    list("rows named and shuffled", X_unit[c(3, 1, 2), ]),
    list("one row per row of the data", unname(X_unit[unit, ])),
    list("a factor with unnamed rows in level order", unname(X_unit[c("u2", "u10", "u1"), ]),
         factor(unit, levels = c("u2", "u10", "u1"))))
  for (cs in cases) {
    u <- if (length(cs) > 2) cs[[3]] else unit
    Lu <- if (length(cs) > 2) trv_lists(y, cbind(outer(trait, 0:1, `==`) * 1, 0), trait, u) else L
    got <- trv_missing_predictor(Lu, x, u, col = 3, X_mi = cs[[2]])
    units <- if (length(cs) > 2) levels(u) else sort(unique(unit))
    expect_equal(unname(got$data$X_mi[, 2]), unname(z[units]), label = cs[[1]])
    expect_equal(match_obj(got)$fn(), match_obj(want)$fn(), label = cs[[1]])
  }
  msg <- refusal(quote(trv_missing_predictor(L, x, unit, col = 3, X_mi = unname(X_unit))))
  expect_true(startsWith(msg, "X_mi: unit holds character labels, numbered in sorted order"), label = msg)

  # Traits by label where 0-based traits are taken.
  tl <- trv_lists(y, outer(trait, 0:1, `==`) * 1, c("moss", "lichen")[trait + 1], unit)
  expect_identical(trv_site_blocks(tl, diag_B = TRUE, diag_B_skip = "moss")$data$diag_B_skip, c(0, 1))
  expect_error(trv_site_blocks(tl, diag_B = TRUE, diag_B_skip = "fern"),
               "diag_B_skip: \"fern\" is not a trait of trait_id (lists$levels$trait: \"lichen\", \"moss\")", fixed = TRUE)
})

test_that("with one row per site, an unnamed per-row column is read per row", {
  # The issue's reproducer: a Poisson trait, one row per site, the rows not in site order. The
  # site predictor of the latent means, read per row, is the glm's covariate: the loading goes to
  # 0 and its product with the coefficient to the glm's slope.
  set.seed(1); n <- 40; site <- sample(n) - 1; x <- rnorm(n); y <- rpois(n, exp(0.5 + 0.8 * x))
  L <- trv_lists(y, matrix(1, n, 1), 0, site, family = "poisson")
  B <- trv_map_unused(trv_site_blocks(L, d_B = 1, X_lv_B = cbind(x = x)))
  expect_identical(B$data$X_lv_B[site + 1, 1], x)
  obj <- match_obj(B)
  fit <- nlminb(obj$par, obj$fn, obj$gr)
  ref <- glm(y ~ x, family = poisson)
  expect_lt(abs(fit$objective + as.numeric(logLik(ref))), 2e-3)
  expect_lt(abs(obj$report(obj$env$last.par.best)$B_lv_unit[1, 1] - coef(ref)[[2]]), 2e-3)

  # Every form against the model from numeric ids with the input in site order (the same model
  # up to a relabelling of the sites).
  set.seed(4)
  ns <- 10
  z <- round(rnorm(ns), 2)
  g <- data.frame(trait = rep(0, ns), site = sample(ns) - 1)
  g$y <- rnorm(ns, z[g$site + 1])
  g$label <- sprintf("s%02d", g$site)
  want <- match_obj(trv_site_blocks(trv_lists(g$y, matrix(1, ns, 1), 0, seq_len(ns) - 1), d_B = 1,
                                    X_lv_B = cbind(z = z)))$fn()
  col <- cbind(z = z[g$site + 1])                                   # the column of the data
  frame <- model.matrix(~ 0 + z, data.frame(z = col[, 1], row.names = sample(ns)))
  named <- cbind(z = z); rownames(named) <- sprintf("s%02d", 0:(ns - 1))
  by_id <- `rownames<-`(cbind(z = z), 0:(ns - 1))[sample(ns), , drop = FALSE]
  cases <- list(
    list("numeric ids, unnamed per-row column", g$site, col),
    list("numeric ids, a design with a shuffled frame's row names", g$site, frame),
    list("numeric ids, rows named by the ids, shuffled", g$site, by_id),
    list("factor ids, unnamed per-row column", factor(g$label), col),
    list("character ids, unnamed per-row column", g$label, col),
    list("character ids, rows named by the labels", g$label, named[sample(ns), , drop = FALSE]),
    list("a data frame column", g$site, data.frame(z = col[, 1])))
  for (cs in cases) {
    Bc <- trv_site_blocks(trv_lists(g$y, matrix(1, ns, 1), 0, cs[[2]]), d_B = 1, X_lv_B = cs[[3]])
    expect_equal(match_obj(Bc)$fn(), want, label = cs[[1]])
    expect_equal(as.numeric(Bc$data$X_lv_B), z, label = cs[[1]])   # "s00" .. "s09" sort as the ids
  }
  # Rows in site order: both readings agree, the input is kept as given (as before).
  inorder <- trv_lists(g$y[order(g$site)], matrix(1, ns, 1), 0, seq_len(ns) - 1)
  m <- `rownames<-`(cbind(z = z), seq_len(ns))
  expect_identical(trv_site_blocks(inorder, d_B = 1, X_lv_B = m)$data$X_lv_B, m)
  # A site without rows: the input cannot be one per row, so it is one per site.
  gap <- trv_lists(rnorm(3), matrix(1, 3, 1), 0, c(2, 0, 0))
  expect_identical(trv_site_blocks(gap, d_B = 1, X_lv_B = cbind(c(1, 2, 3)))$data$X_lv_B, cbind(c(1, 2, 3)))

  # The missing predictor: one row per unit, X_mi and group given per row.
  set.seed(6)
  u <- sample(ns) - 1
  xs <- rnorm(ns); xs[c(2, 7)] <- NA
  elev <- round(rnorm(ns), 2)
  grp <- rep(0:1, 5)
  Lu <- trv_lists(rnorm(ns), cbind(1, numeric(ns)), 0, u)
  got <- trv_missing_predictor(Lu, x = xs, unit = u, col = 2, X_mi = cbind(1, elev), group = grp)
  # per unit, named by the units (unnamed, they would be read per row too)
  ref_mi <- trv_missing_predictor(Lu, x = xs, unit = u, col = 2,
                                  X_mi = `rownames<-`(cbind(1, elev)[order(u), ], 0:(ns - 1)),
                                  group = setNames(grp[order(u)], 0:(ns - 1)))
  expect_identical(unname(got$data$X_mi), unname(ref_mi$data$X_mi))
  expect_identical(got$data$mi_group_index, ref_mi$data$mi_group_index)
  expect_equal(got$data$X_mi[u + 1, 2], elev)
})

test_that("the occasion AR(1) of shuffled one-visit sites is that of the sorted rows (MASS::epil)", {
  skip_if_not_installed("MASS")
  e <- MASS::epil
  e$visit <- seq_len(nrow(e)) - 1
  fit_ar1 <- function(d, site) {
    L <- trv_lists(d$y, model.matrix(~ lbase * trt + lage + V4, d), 0, site, family = "poisson")
    L <- trv_map_unused(trv_temporal(trv_site_blocks(L, d_B = 1), series = d$subject, occasion = d$period))
    obj <- match_obj(L)
    fit <- nlminb(obj$par, obj$fn, obj$gr)
    c(nll = fit$objective, phi = obj$report(obj$env$last.par.best)$phi)
  }
  sorted <- fit_ar1(e, e$visit)
  set.seed(2)
  s <- e[sample(nrow(e)), ]
  # glmmTMB's poisson fit with ar1(period + 0 | subject) gives these on sorted and shuffled rows
  expect_equal(unname(sorted), c(625.588, 0.6753), tolerance = 1e-4)
  expect_equal(fit_ar1(s, s$visit), sorted, tolerance = 1e-6)
  expect_equal(fit_ar1(s, factor(s$visit)), sorted, tolerance = 1e-6)
})
