# Inputs the builders used to take quietly into another model: refused by name, or warned where
# they can be meant (an empty site, a constant site predictor), each naming the fix.

quiet_rows <- function() {
  list(y = c(1, 0, 3, 1, 2, 0), trait = rep(0:1, 3), site = rep(0:2, each = 2))
}

# Each case: a call, the kind of condition it raises ("warning" or "error") and how its message
# starts.
expect_condition_table <- function(cases, env = parent.frame()) {
  for (cs in cases) {
    got <- tryCatch({ eval(cs[[1]], env); NULL }, warning = function(w) list("warning", conditionMessage(w)),
                    error = function(e) list("error", conditionMessage(e)))
    expect_identical(got[[1]], cs[[2]], label = cs[[3]])
    expect_true(startsWith(got[[2]], cs[[3]]), label = paste0(cs[[3]], " <- ", got[[2]]))
  }
}

test_that("quiet mistakes are refused or warned, naming the argument and the fix", {
  r <- quiet_rows()
  X <- outer(r$trait, 0:1, `==`) * 1
  lists <- function(y = r$y, ...) trv_lists(y, X, r$trait, r$site, ...)
  sites <- data.frame(x = c(-1, 0.5, 2))
  S <- trv_site_blocks(lists(), d_B = 1)
  cases <- list(
    list(quote(trv_lists(r$y, X, r$trait, r$site + 1)), "warning",
         "site_id: site 0 has no rows (the ids start at 1); ids are 0-based, so an empty site 0 is added: give site_id - 1 to number the sites from 0, or leave it if an empty site 0 is meant"),
    list(quote(lists(site_species_id = r$site + 1, n_site_species = 4)), "warning",
         "site_species_id: cell 0 has no rows (the ids start at 1)"),
    list(quote(trv_lists(r$y, X, factor(c("moss", "lichen"))[r$trait + 1], r$site, n_traits = 3)), "error",
         "n_traits = 3 is larger than the 2 levels of trait_id (\"lichen\", \"moss\"); the other traits would have neither a label nor rows: leave n_traits at its default (the number of levels), or give trait_id as a factor with every level (factor(x, levels = ...))"),
    list(quote(trv_lists(r$y, X, r$trait, c("a", "a", "b", "b", "c", "c"), n_sites = 4)), "error",
         "n_sites = 4 is larger than the 3 levels of site_id"),
    list(quote(lists(family = "binomial", y = pmin(r$y, 1), n_trials = NA)), "error",
         "n_trials: row 1 (binomial) is NA; give each binomial row its number of trials, a whole number >= 0 (1 for a Bernoulli row)"),
    list(quote(lists(family = rep(c("gaussian", "betabinom"), 3), n_trials = c(1, 3, 1, 2.5, 1, 3))), "error",
         "n_trials: row 4 (betabinom) is 2.5"),
    list(quote(lists(family = "censored_poisson", cens_limit = c(0, NA, 0, 2, 0, 0))), "error",
         "cens_limit: row 2 (censored_poisson) is NA; give each censored_poisson row its censoring limit, a whole number >= 0 (the count is at least the limit; 0: not censored)"),
    list(quote(lists(family = "censored_poisson", cens_limit = c(0, 0, -1, 2, 0, 0))), "error",
         "cens_limit: row 3 (censored_poisson) is -1"),
    list(quote(trv_site_blocks(S, X_lv_B = model.matrix(~ x, sites))), "warning",
         "X_lv_B: column 1 (\"(Intercept)\") is constant (1 at every site); it shifts the latent scores of every site alike, as the trait intercepts of X_fix do, so its coefficients are not identified (the Hessian is singular): drop it, e.g. build the design with model.matrix(~ 0 + ..., sites) or take X_lv_B[, -1]"))
  expect_condition_table(cases)
  # What is not a mistake passes silently: 0-based sites, limits and trials on rows that do not
  # read them, a site design without the intercept.
  expect_silent(lists(family = rep(c("poisson", "censored_poisson"), 3), cens_limit = c(NA, 0, NA, 2, NA, 0)))
  expect_silent(lists(family = rep(c("gaussian", "binomial"), 3), y = c(0.3, 1, -1, 0, 2, 1),
                      n_trials = c(NA, 1, NA, 1, NA, 1)))
  expect_silent(trv_site_blocks(S, X_lv_B = model.matrix(~ 0 + x, sites)))
  expect_silent(trv_lists(r$y, X, factor(c("moss", "lichen"))[r$trait + 1], r$site, n_traits = 2))
})

test_that("a constant column of X_lv_B is a flat direction of the objective beside the trait intercepts", {
  set.seed(8)
  n_sites <- 10
  g <- expand.grid(trait = 0:1, site = seq_len(n_sites) - 1)
  sites <- data.frame(x = rnorm(n_sites))
  y <- rnorm(nrow(g), c(0.5, -0.5)[g$trait + 1] + sites$x[g$site + 1])
  L <- trv_lists(y, outer(g$trait, 0:1, `==`) * 1, g$trait, g$site)
  L <- suppressWarnings(trv_site_blocks(L, d_B = 1, X_lv_B = model.matrix(~ x, sites)))
  L$parameters$theta_rr_B <- c(0.8, -0.4)
  L$parameters$alpha_lv_B[] <- c(0.2, 0.6)
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  at <- obj$par
  shift <- at
  a <- 0.7
  # Moving the intercept's coefficient by a and each trait's intercept by -Lambda_t a.
  shift[names(at) == "alpha_lv_B"][1] <- at[names(at) == "alpha_lv_B"][1] + a
  shift[names(at) == "b_fix"] <- at[names(at) == "b_fix"] - c(0.8, -0.4) * a
  expect_equal(obj$fn(shift), obj$fn(at), tolerance = 1e-8)
})

test_that("categories without rows and labels without an order are warned about, naming trait, category and fix", {
  X <- matrix(1, 6, 1)
  one <- function(y, family = "ordinal_logit", ...) trv_lists(y, X, trait_id = 0, site_id = 0, family = family, ...)
  abc <- c("a", "b", "a", "b", "a", "b")
  grade <- factor(c("lo", "mid", "lo", "mid", "mid", "lo"), levels = c("lo", "mid", "hi"), ordered = TRUE)
  cases <- list(
    list(quote(one(factor(abc, levels = c("a", "b", "c")), family = "multinomial")), "warning",
         "y: trait 0 (multinomial) has no rows in category \"c\", so the fit gives it probability 0 and the log-odds that set it run off without bound (the optimizer may still report convergence): drop unused levels (droplevels(y)); or, if it is meant to stay without rows, give the trait's n_categories"),
    list(quote(one(c(1, 2, 4, 1, 2, 4))), "warning",
         "y: trait 0 (ordinal_logit) has no rows in category 3, so the fit gives it probability 0 and the cut points that set it run off without bound (the optimizer may still report convergence): number the categories without gaps (e.g. match(y, sort(unique(y))) on the trait's rows); or, if it is meant to stay without rows, give the trait's n_categories"),
    list(quote(one(grade)), "warning",
         "y: trait 0 (ordinal_logit) has no rows in category \"hi\", so the fit gives it probability 0"),
    list(quote(one(factor(c("d", "a", "b", "d", "a", "b"), levels = c("a", "b", "c", "d", "e")), family = "ordinal_probit")), "warning",
         "y: trait 0 (ordinal_probit) has no rows in categories \"c\", \"e\", so the fit gives them probability 0 and the cut points that set them run off without bound (the optimizer may still report convergence): drop unused levels (droplevels(y))"),
    list(quote(trv_lists(factor(c("a", "b", "a", "c", "b", "c")), X, trait_id = rep(c("tree", "bird"), each = 3),
                         site_id = 0, family = "multinomial")), "warning",
         "y: trait bird (multinomial) has no rows in category \"a\", so the fit gives it probability 0 and the log-odds that set it run off without bound (the optimizer may still report convergence): every trait takes all levels of y as its categories; give the categories of each trait as whole numbers 1 .. C of its own; or, if it is meant to stay without rows, give the trait's n_categories (1 more trait has empty categories)"),
    list(quote(one(factor(c("lo", "hi", "lo", "hi", "lo", "hi"), levels = c("lo", "hi")))), "warning",
         "y is an unordered factor: the ordinal rows (trait 0) take its levels (\"lo\", \"hi\") as their categories in order; if that is not their order, give y as factor(y, levels = c(...), ordered = TRUE)"),
    list(quote(one(c("lo", "hi", "lo", "hi", "lo", "hi"), family = "ordinal_probit")), "warning",
         "y is a character vector: the ordinal rows (trait 0) take its sorted values (\"hi\", \"lo\") as their categories in order"),
    list(quote(trv_lists(c(1, 0, 3, 1, 2, 0), cbind(1, 1:6), 0, c(0, 1, NA, 1, 2, 2))), "error",
         "site_id must hold whole numbers >= 0 (ids are 0-based), but row 3 is NA; every row needs its id: drop the rows without one, or give them their own"),
    list(quote(trv_lists(c(1, 0, 3, 1, 2, 0), cbind(1, 1:6), 0, c("a", "b", NA, "b", "c", "c"))), "error",
         "site_id has missing values (row 3 is NA); every row needs its id"))
  expect_condition_table(cases)
  # The warned lists are the lists of today: the same as those of the input made explicit.
  expect_identical(suppressWarnings(one(grade))$data, one(grade, n_categories = 3)$data)
  expect_identical(suppressWarnings(one(factor(abc)))$data, one(factor(abc, ordered = TRUE))$data)
  # What is not a mistake passes silently: every category used, categories that n_categories
  # declares, labels for a categorical trait, whose reference is the first level.
  expect_silent(one(factor(abc, ordered = TRUE)))
  expect_silent(one(grade, n_categories = 3))
  expect_silent(one(c(1, 2, 3, 1, 2, 2), n_categories = 5))
  expect_silent(one(c(1, 2, 4, 1, 2, 4), n_categories = 4))
  expect_silent(one(abc, family = "multinomial"))
})
