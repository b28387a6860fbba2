# The R builders as a new user meets them: ids as factors and characters, ids numbered from 1,
# responses outside their family's support, and the site-block arguments, all refused in R with
# messages that name the argument (or the row) before the template sees them.

builder_obj <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                           DLL = "Tarvelle", silent = TRUE)

# Two traits at three sites, Poisson and Gaussian.
builder_rows <- function() {
  list(y = c(2, 0.5, 0, -1.2, 5, 0.3), trait = rep(0:1, 3), site = rep(0:2, each = 2),
       family = rep(c("poisson", "gaussian"), 3))
}

test_that("factor and character ids give the model of their 0-based codes and keep their levels", {
  r <- builder_rows()
  X <- cbind(r$trait == 0, r$trait == 1) * 1
  num <- trv_lists(r$y, X, r$trait, r$site, family = r$family)
  tr <- factor(c("moss", "lichen")[r$trait + 1], levels = c("moss", "lichen"))
  st <- c("north", "east", "west")[r$site + 1]  # sorted levels: east, north, west
  fac <- trv_lists(r$y, X, tr, st, family = r$family, site_species_id = paste(st, tr))
  expect_equal(fac$levels$trait, c("moss", "lichen"))
  expect_equal(fac$levels$site, c("east", "north", "west"))
  expect_equal(fac$data$trait_id, num$data$trait_id)
  expect_equal(fac$data$site_id, c(1, 1, 0, 0, 2, 2))
  expect_equal(fac$data$n_traits, 2)
  expect_equal(fac$data$n_sites, 3)
  expect_equal(fac$data$n_site_species, 6)
  expect_equal(sort(unique(fac$data$site_species_id)), 0:5)
  expect_null(num$levels$trait)
  num$parameters$b_fix <- fac$parameters$b_fix <- c(0.3, -0.2)
  f_num <- builder_obj(num)$fn()
  expect_true(is.finite(f_num))
  expect_equal(builder_obj(fac)$fn(), f_num)  # sites relabelled: no site block, same value
})

test_that("bad ids and responses are refused in R, naming the argument or the first row", {
  r <- builder_rows()
  X <- matrix(1, 6, 1)
  lists <- function(y = r$y, trait = r$trait, family = r$family, ...)
    trv_lists(y, X, trait, r$site, family = family, ...)
  cases <- list(
    list(quote(lists(trait = r$trait + 1)),
         "trait_id: trait(s) 0 of 0 .. 2 have no rows; ids are 0-based (the first trait is 0)"),
    list(quote(lists(trait = factor(r$trait, levels = 0:2))), "level(s) '2' have no rows"),
    list(quote(lists(trait = r$trait - 1)), "trait_id must hold whole numbers >= 0 (ids are 0-based)"),
    list(quote(lists(trait = r$trait + 0.5)), "trait_id must hold whole numbers >= 0"),
    list(quote(trv_lists(r$y, X, r$trait, c(0, 1, NA, 1, 2, 2), family = r$family)),
         "site_id must hold whole numbers >= 0"),
    list(quote(lists(y = replace(r$y, 3, -1))),
         "y: row 3 (poisson) must be a whole number >= 0 (a count), got -1"),
    list(quote(lists(y = replace(r$y, 5, 2.5))), "y: row 5 (poisson) must be a whole number >= 0"),
    list(quote(lists(y = c(2, 0.5, 1, 1, 0, 0.3), family = rep(c("binomial", "gaussian"), 3))),
         "y: row 1 (binomial) must be a whole number between 0 and n_trials (0 or 1 for Bernoulli rows), got 2"),
    list(quote(lists(y = c(2, 0.5, 8, 1, 0, 0.3), family = rep(c("binomial", "gaussian"), 3),
                     n_trials = 5)), "y: row 3 (binomial)"),
    list(quote(lists(y = c(0.2, 1, 1, 1, 0.1, 0.3), family = rep(c("beta", "gaussian"), 3))),
         "y: row 3 (beta) must lie strictly between 0 and 1, got 1"),
    list(quote(lists(y = c(1, 0, 2, 1, 3, 0.3), family = rep(c("gamma", "lognormal"), 3))),
         "y: row 2 (lognormal) must be positive, got 0"),
    list(quote(lists(y = c(0, 1, 2, 1, 3, 0.3), family = rep(c("gamma", "gaussian"), 3))),
         "y: row 1 (gamma) must be positive, got 0"),
    list(quote(lists(y = c(0, 1, 2, 1, 3, 0.3), family = rep(c("truncated_poisson", "gaussian"), 3))),
         "y: row 1 (truncated_poisson) must be a whole number >= 1"),
    list(quote(lists(y = replace(r$y, 4, Inf))), "y: row 4 must be finite"),
    # the first offending row among several families
    list(quote(lists(y = c(2, 0.5, -3, -1.2, 5, 0.3), family = c("poisson", "gaussian", "nbinom1",
                                                                  "gaussian", "beta", "gaussian"))),
         "y: row 3 (nbinom1)"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])
  # R is still here; valid responses of the same families pass, NA marks an unobserved row
  expect_silent(lists(y = c(2, 0.5, 5, 1, 0, NA), family = rep(c("binomial", "gaussian"), 3),
                      n_trials = 5))
  expect_silent(lists(y = c(0.2, 1, 0.99, 1, 1e-9, 0.3), family = rep(c("beta", "gaussian"), 3)))
})

test_that("the site-block builder checks its arguments in R", {
  r <- builder_rows()
  L <- trv_lists(r$y, cbind(r$trait == 0, r$trait == 1) * 1, r$trait, r$site, family = r$family)
  Z <- cbind(1, seq(-1, 1, length.out = 6))
  cases <- list(
    list(quote(trv_site_blocks(L, d_B = 3)), "d_B must be at most the number of traits (2)"),
    list(quote(trv_site_blocks(L, d_B = 1.5)), "d_B must be one whole number >= 0"),
    list(quote(trv_site_blocks(L, d_W = 1)), "d_W: site-by-species factors need cells"),
    list(quote(trv_site_blocks(L, diag_W = TRUE)), "diag_W: site-by-species effects need cells"),
    list(quote(trv_site_blocks(L, diag_B = TRUE, diag_B_skip = 2)),
         "diag_B_skip must hold 0-based traits between 0 and 1"),
    list(quote(trv_site_blocks(L, d_B = 1, X_lv_B = matrix(1, 2, 1))),
         "X_lv_B must have one row per site (n_sites = 3) or one per row of the data (6), not 2"),
    list(quote(trv_site_blocks(L, X_lv_B = matrix(1, 3, 1))),
         "X_lv_B: the latent-score means need site factors (d_B >= 1)"),
    list(quote(trv_site_blocks(L, Z_B_lat = Z[-1, ])), "Z_B_lat must have one row per row of y (6), not 5"),
    list(quote(trv_site_blocks(L, Z_B_lat = Z, d_B_slope = 0)),
         "d_B_slope must be at least 1 when Z_B_lat is given"),
    list(quote(trv_site_blocks(L, Z_B_lat = Z, d_B_slope = 3)),
         "d_B_slope must be at most ncol(Z_B_lat) (2)"),
    list(quote(trv_site_blocks(L, Z_B_lat = Z[, 1, drop = FALSE], Z_B_diag = Z)),
         "Z_B_diag: needs at most as many columns as Z_B_lat"),
    list(quote(trv_site_blocks(L, Z_B_diag = matrix(NA_real_, 6, 1))), "Z_B_diag must be finite"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])

  # latent slopes with the default rank build a model the template accepts
  S <- trv_site_blocks(L, Z_B_lat = Z)
  expect_equal(S$data$d_B_slope, 1)
  expect_true(is.finite(builder_obj(S)$fn()))
  # site predictors added to lists that already hold site factors take the lists' rank
  B <- trv_site_blocks(trv_site_blocks(L, d_B = 2), X_lv_B = cbind(c(0.5, 2, 1), c(-1, 0, 1)))
  expect_equal(dim(B$parameters$alpha_lv_B), c(2, 2))
  expect_true(is.finite(builder_obj(B)$fn()))
})

test_that("mistakes the template would take silently stop in the builders, naming the fix", {
  r <- builder_rows()
  X <- matrix(1, 6, 1)
  counts <- c(2, 0, 0, 1, 5, 3)
  lists <- function(y = r$y, X_fix = X, trait = r$trait, site = r$site, family = r$family, ...)
    trv_lists(y, X_fix, trait, site, family = family, ...)
  habitat <- factor(rep(c("reef", "sand"), 3))
  valid <- paste(names(trv_family_ids), collapse = ", ")
  cases <- list(
    # links the family does not read
    list(quote(lists(link = "probit")),
         "link: row 1 (poisson) has link \"probit\", which poisson rows do not use; probit and cloglog are for binomial rows (leave link at 0, the standard link)"),
    list(quote(lists(link = c(0, 0, 2, 0, 0, 0))), "link: row 3 (poisson) has link 2, which poisson rows do not use"),
    list(quote(lists(link = "logit")), "link: row 1 (poisson) has link \"logit\""),
    # the design: factors, characters and non-finite values
    list(quote(lists(X_fix = data.frame(one = 1, habitat = habitat))),
         "X_fix: column 2 (\"habitat\") is a factor; build the design with model.matrix() (e.g. model.matrix(~ habitat + depth, data))"),
    list(quote(lists(X_fix = data.frame(one = 1, habitat = as.character(habitat)))),
         "X_fix: column 2 (\"habitat\") is of class character; build the design with model.matrix()"),
    list(quote(lists(X_fix = cbind(1, as.character(habitat)))), "X_fix is a character matrix; build the design with model.matrix()"),
    list(quote(lists(X_fix = cbind(1, c(0.1, 0.2, NA, 0.4, 0.5, 0.6)))),
         "X_fix: row 3, column 2 is NA; the design must be finite"),
    list(quote(lists(offset = c(0, Inf, 0, 0, 0, 0))), "offset: row 2 is Inf; offsets must be finite"),
    list(quote(lists(weights = c(1, 1, 1, -1, 1, 1))),
         "weights: row 4 is -1; weights must be finite and >= 0 (0 leaves a row out)"),
    list(quote(lists(weights = c(1, NaN, 1, 1, 1, 1))), "weights: row 2 is NaN; weights must be finite and >= 0"),
    # a factor response would be scored as its codes
    list(quote(lists(y = factor(c("absent", "present")[c(1, 2, 2, 1, 2, 1)]), family = "binomial")),
         "y is a factor; give the response as numbers (0/1 for a Bernoulli trait, e.g. as.numeric(y == \"present\"))"),
    # counts that do not cover the ids
    list(quote(lists(n_sites = 2)),
         "n_sites = 2, but site_id reaches 2: its ids must lie in 0 .. 1 (0-based); give n_sites = 3 or more"),
    list(quote(lists(n_traits = 1)), "n_traits = 1, but trait_id reaches 1"),
    list(quote(lists(site = c("n", "n", "e", "e", "w", "w"), n_sites = 2)),
         "n_sites = 2 is smaller than the 3 levels of site_id; leave n_sites at its default (the number of levels)"),
    list(quote(lists(site_species_id = 0:5, n_site_species = 5)), "n_site_species = 5, but site_species_id reaches 5"),
    list(quote(lists(n_sites = 2.5)), "n_sites must be one whole number >= 0, got 2.5"),
    # families: objects by their name, unknown names in one line with the valid ones
    list(quote(lists(y = counts, family = Gamma())),
         "family: Gamma(link = \"inverse\") is not supported: gamma rows use the log link; give family = \"gamma\""),
    list(quote(lists(y = counts, family = quasipoisson())),
         paste0("family: the family object quasipoisson() has no counterpart here; give a name: ", valid)),
    list(quote(lists(family = rep(c("Poisson", "gaussian"), 3))),
         paste0("family: unknown family \"Poisson\" (did you mean \"poisson\"?); valid names: ", valid)),
    list(quote(lists(family = "normal")), paste0("family: unknown family \"normal\"; valid names: ", valid)),
    list(quote(lists(family = 30)), "family: 30 is not a family code; give one of 0 .. 21, or a family name"),
    list(quote(lists(y = counts, family = binomial(link = "probit"), link = "logit")),
         "link: the family object asks for the probit link; give the link in one place"))
  for (cs in cases) {
    msg <- tryCatch({ eval(cs[[1]]); "" }, error = conditionMessage)
    expect_true(startsWith(msg, cs[[2]]), label = paste0(cs[[2]], " <- ", msg))
    expect_false(grepl("\n", msg), label = cs[[2]])
  }

  # a family object is its name: the same lists
  expect_identical(lists(y = counts, family = poisson()), lists(y = counts, family = "poisson"))
  expect_identical(lists(y = counts, family = poisson), lists(y = counts, family = "poisson"))
  B <- lists(y = pmin(counts, 1), family = binomial(link = "probit"))
  expect_identical(B, lists(y = pmin(counts, 1), family = "binomial", link = "probit"))
  expect_equal(B$data$link_id_vec, rep(1, 6))
  # logical columns, a numeric data frame and logit on binomial rows pass
  expect_silent(lists(X_fix = data.frame(one = 1, reef = habitat == "reef")))
  expect_silent(lists(y = pmin(counts, 1), family = "binomial", link = "logit"))
})

test_that("the other builders refuse what their template would take silently", {
  r <- builder_rows()
  L <- trv_lists(r$y, cbind(r$trait == 0, r$trait == 1) * 1, r$trait, r$site, family = r$family)
  S <- trv_site_blocks(L, d_B = 1)
  # two sites at the same occasion of one series
  expect_error(trv_temporal(S, series = c("a", "a", "b"), occasion = c(1, 1, 1)),
               paste("series and occasion: sites 0 and 1 (0-based) are both occasion 1 of series a;",
                     "give each (series, occasion) pair to one site"), fixed = TRUE)

  # the missing predictor takes the units trv_lists takes, coded by their sorted levels
  unit <- c("u1", "u1", "u0", "u0", "u2", "u2")
  x <- c(0.4, 0.4, NA, NA, -1, -1)
  Lx <- trv_lists(r$y, cbind(1, numeric(6)), r$trait, unit, family = r$family)
  num <- trv_missing_predictor(Lx, x, match(unit, sort(unique(unit))) - 1, col = 2)
  expect_identical(trv_missing_predictor(Lx, x, unit, col = 2), num)
  expect_identical(trv_missing_predictor(Lx, x, factor(unit), col = 2), num)
  expect_error(trv_missing_predictor(Lx, x, unit, col = 2, X_mi = matrix(1, 2, 1)),
               "X_mi must have one row per unit (3) or one per row of the data (6), not 2", fixed = TRUE)
})

test_that("a tree with zero-length branches names them and the fix", {
  skip_if_not_installed("ape")
  r <- builder_rows()
  L <- trv_lists(r$y, matrix(1, 6, 1), r$trait, r$site, family = r$family)
  tr <- ape::read.tree(text = "((a:1,b:1,c:1):1,d:2);")
  bin <- ape::multi2di(tr, random = FALSE)
  sp <- c("a", "b", "c", "d", "a", "b")
  zero <- which(bin$edge.length == 0)
  expect_length(zero, 1)
  msg <- tryCatch(trv_phylo_blocks(L, bin, sp, diag = TRUE), error = conditionMessage)
  expect_identical(msg, sprintf(paste0(
    "tree: every branch length must be positive; branch %d (node %d to node %d, length 0) (rows of tree$edge); ",
    "collapse zero-length internal branches (ape::multi2di() adds them) into polytomies with ape::di2multi(tree)"),
    zero, bin$edge[zero, 1], bin$edge[zero, 2]))
  # the suggested fix gives the polytomy's model
  fixed <- trv_phylo_blocks(L, ape::di2multi(bin), sp, diag = TRUE)
  expect_equal(fixed$data$Ainv_phy_rr, trv_phylo_blocks(L, tr, sp, diag = TRUE)$data$Ainv_phy_rr)
  tip <- tr; tip$edge.length[tip$edge[, 2] == 4] <- 0
  expect_error(trv_phylo_blocks(L, tip, sp, diag = TRUE),
               "(node 5 to tip \"d\", length 0) (rows of tree$edge); give zero-length tip branches a small positive length",
               fixed = TRUE)
})

test_that("replicated occasions take integrated unique effects in either order of the builders", {
  set.seed(3)
  trait <- rep(0:1, 6); site <- rep(0:2, each = 4)
  L <- trv_lists(rnorm(12), cbind(trait == 0, trait == 1) * 1, trait, site)
  series <- c("a", "a", "b"); occasion <- c(0, 1, 0)
  A <- trv_temporal(trv_site_blocks(L, diag_B = TRUE, integrate_gaussian = TRUE), series = series,
                    occasion = occasion, replicated = TRUE)
  B <- trv_site_blocks(trv_temporal(L, series = series, occasion = occasion, replicated = TRUE),
                       diag_B = TRUE, integrate_gaussian = TRUE)
  expect_identical(A$data[names(B$data)], B$data)
  expect_identical(A$parameters, B$parameters)
  expect_identical(A$map[sort(names(A$map))], B$map[sort(names(B$map))])
  expect_identical(A$random, B$random)
  expect_true(is.finite(builder_obj(A)$fn()))
  expect_equal(builder_obj(A)$fn(), builder_obj(B)$fn())
  # what is refused: unique effects in eta beside the replicated likelihood, in either order
  refusal <- paste("replicated: the replicated likelihood integrates the unique site effects itself, and",
                   "diag_B = TRUE adds them to eta as well; set integrate_gaussian = TRUE in trv_site_blocks()")
  expect_error(trv_temporal(trv_site_blocks(L, diag_B = TRUE), series = series, occasion = occasion,
                            replicated = TRUE), refusal, fixed = TRUE)
  expect_error(trv_site_blocks(trv_temporal(L, series = series, occasion = occasion, replicated = TRUE),
                               diag_B = TRUE), refusal, fixed = TRUE)
})
