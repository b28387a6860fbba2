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
         "X_lv_B must have n_sites rows (3), not 2"),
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
  B <- trv_site_blocks(trv_site_blocks(L, d_B = 2), X_lv_B = cbind(1, c(-1, 0, 1)))
  expect_equal(dim(B$parameters$alpha_lv_B), c(2, 2))
  expect_true(is.finite(builder_obj(B)$fn()))
})
