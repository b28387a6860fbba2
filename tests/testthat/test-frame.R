# The evaluation frame: weights, unobserved rows, grouped categorical groups, the residual-scale
# rule, and the messages of the frame and the families.

# The parameter vector of obj with b_fix replaced.
with_b_fix <- function(obj, b) {
  p <- obj$par
  p[names(p) == "b_fix"] <- b
  p
}

frame_obj <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)

# Poisson and Gaussian rows of two traits at three sites, with an intercept per trait.
small_lists <- function(family = rep(c("poisson", "gaussian"), 3), y = c(2, 0.5, 0, -1.2, 5, 0.3)) {
  trait <- rep(0:1, 3)
  X <- cbind(trait == 0, trait == 1) * 1
  L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = rep(0:2, each = 2), family = family)
  L$parameters$b_fix <- c(0.4, -0.2)
  L$parameters$log_sigma_eps <- log(0.8)
  L$data$report_obs_nll <- 1
  L
}

test_that("weights scale each row and unobserved rows add nothing", {
  L <- small_lists()
  base <- frame_obj(L)$report()$observation_nll
  L2 <- L
  L2$data$weights_i <- c(1, 2, 0, 1, 1, 2)
  L2$data$is_y_observed[5] <- 0
  rep2 <- frame_obj(L2)$report()
  expect_equal(rep2$observation_nll, base * c(1, 2, 0, 1, 0, 2))
  expect_equal(frame_obj(L2)$fn(), sum(base * c(1, 2, 0, 1, 0, 2)))
  # the oracle of the first row
  expect_equal(base[1], -dpois(2, exp(0.4), log = TRUE))
  expect_equal(base[2], -dnorm(0.5, -0.2, 0.8, log = TRUE))
})

test_that("with every row unobserved, or no rows, the objective is 0", {
  L <- small_lists()
  L$data$is_y_observed[] <- 0
  expect_equal(frame_obj(L)$fn(), 0)
  expect_equal(frame_obj(L)$report()$observation_nll, rep(0, 6))
  E <- trv_lists(numeric(0), matrix(0, 0, 1), numeric(0), numeric(0))
  expect_equal(frame_obj(E)$fn(), 0)
  expect_length(frame_obj(E)$report()$eta, 0)
})

test_that("the residual-scale rule: one entry for one family, two for Gaussian and lognormal", {
  fam2 <- c("gaussian", "lognormal", "gaussian", "lognormal")
  y <- c(0.3, 1.5, -0.4, 0.7)
  L <- trv_lists(y = y, X_fix = matrix(1, 4, 1), trait_id = c(0, 1, 0, 1), site_id = 0:3, family = fam2)
  expect_length(L$parameters$log_sigma_eps, 2)
  L$parameters$b_fix <- 0.1
  L$parameters$log_sigma_eps <- log(c(0.6, 1.4))
  L$data$report_obs_nll <- 1
  rep <- frame_obj(L)$report()
  expect_equal(rep$sigma_eps, c(0.6, 1.4))
  want <- -c(dnorm(0.3, 0.1, 0.6, log = TRUE), dlnorm(1.5, 0.1, 1.4, log = TRUE),
             dnorm(-0.4, 0.1, 0.6, log = TRUE), dlnorm(0.7, 0.1, 1.4, log = TRUE))
  expect_equal(rep$observation_nll, want)
  # an unobserved lognormal row still counts for the rule
  L$data$is_y_observed[c(2, 4)] <- 0
  expect_silent(frame_obj(L))
  # lognormal rows alone: one entry, used by them
  L1 <- trv_lists(y = c(1.5, 0.7), X_fix = matrix(1, 2, 1), trait_id = c(0, 0), site_id = 0:1,
                  family = "lognormal")
  L1$parameters$log_sigma_eps <- log(1.4)
  L1$data$report_obs_nll <- 1
  expect_equal(frame_obj(L1)$report()$observation_nll,
               -dlnorm(c(1.5, 0.7), 0, 1.4, log = TRUE))
  bad <- L1
  bad$parameters$log_sigma_eps <- c(0, 0)
  expect_error(frame_obj(bad),
               "Tarvelle_multi: log_sigma_eps shape does not match active Gaussian/lognormal families",
               fixed = TRUE)
})

test_that("a grouped categorical group is scored once, at its observed anchor row", {
  # Two observations of a 3-category trait (K = 2 non-reference rows each), then a Poisson row.
  fam <- c("multinomial", "multinomial", "multinomial", "multinomial", "poisson")
  y <- c(0, 0, 0, 1, 3)
  L <- trv_lists(y = y, X_fix = diag(5), trait_id = c(0, 0, 0, 0, 1), site_id = c(0, 0, 1, 1, 1),
                 family = fam, multinom_group_id = c(7, 7, 8, 8, 9))
  L$data$multinom_K_per_trait <- c(2, 0)
  L$data$report_obs_nll <- 1
  eta <- c(0, 0, 0.5, -1.1, 0.2)
  L$parameters$b_fix <- eta
  L$data$weights_i <- c(2, 5, 1, 1, 1)
  rep <- frame_obj(L)$report()
  softmax_ll <- function(e, yy) sum(yy * e) - log(1 + sum(exp(e)))
  want <- c(-2 * softmax_ll(eta[1:2], y[1:2]), 0, -softmax_ll(eta[3:4], y[3:4]), 0,
            -dpois(3, exp(0.2), log = TRUE))
  expect_equal(rep$observation_nll, want)
  expect_equal(want[1], 2 * log(3))   # reference category at eta = (0, 0)
  # gradient of the grouped term through the tape, at another parameter value
  obj <- frame_obj(L)
  b1 <- c(2.5, -40, 1, 3, 0)        # the running maximum switches branch
  p1 <- with_b_fix(obj, b1)
  expect_equal(obj$fn(p1), -2 * softmax_ll(b1[1:2], y[1:2]) - softmax_ll(b1[3:4], y[3:4]) -
                 dpois(3, exp(0), log = TRUE))
  expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(obj$fn, p1), tolerance = 1e-7)
  # first row of a group unobserved: the whole group adds nothing
  L$data$is_y_observed[3] <- 0
  expect_equal(frame_obj(L)$report()$observation_nll[3:4], c(0, 0))
  # a trait with K = 0 adds nothing
  L$data$multinom_K_per_trait <- c(0, 0)
  expect_equal(frame_obj(L)$report()$observation_nll[1:4], rep(0, 4))
})

test_that("family reports give natural-scale parameters and the ordinal cut points", {
  L <- small_lists()
  L$data$n_traits <- 3
  L$data$n_ordinal_cuts_per_trait <- c(0, 0, 2)
  L$data$ordinal_offset_per_trait <- c(0, 0, 3)
  L$data$multinom_K_per_trait <- c(0, 0, 0)
  L$parameters$ordinal_log_increments <- c(0.5, 0.5, 0.5, 0, 0)
  L$parameters$log_phi_nbinom2 <- log(c(2, 3, 4))
  L$parameters$logit_p_tweedie <- c(0, 1e308, -1e308)
  L$parameters$logit_zi <- c(0, 2, -1)
  L$parameters$log_df_student <- c(0, log(3), 1)
  rep <- frame_obj(L)$report()
  expect_equal(rep$ordinal_cutpoints, c(0, 0, 0, 1, 2))
  expect_equal(rep$phi_nbinom2, c(2, 3, 4))
  expect_equal(rep$p_tweedie, c(1.5, 1.9999938558253978, 1.0000061441746022))
  expect_equal(rep$zi, plogis(c(0, 2, -1)))
  expect_equal(rep$df_student, exp(c(0, log(3), 1)) + 1)
  sd <- TMB::sdreport(frame_obj(L))
  expect_equal(unname(sd$value[names(sd$value) == "ordinal_cutpoints"]), c(0, 0, 0, 1, 2))
  expect_equal(unname(sd$value[names(sd$value) == "b_fix"]), c(0.4, -0.2))
})

test_that("frame and family errors stop with their messages, and R stays alive", {
  L <- small_lists()
  set_row <- function(item, value, what = "data") {
    function(L) { L[[what]][[item]][1] <- value; L }
  }
  cases <- list(
    list(function(L) { L$data$estimator_id <- 3; L },
         "Tarvelle_multi: estimator_id must be 0 (ML), 1 (MSPL), or 2 (internal penalty-off MSPL)"),
    list(function(L) { L$data$estimator_id <- -1; L },
         "Tarvelle_multi: estimator_id must be 0 (ML), 1 (MSPL), or 2 (internal penalty-off MSPL)"),
    list(set_row("family_id_vec", 22), "Tarvelle_multi: unknown family_id"),
    list(set_row("family_id_vec", -1), "Tarvelle_multi: unknown family_id"),
    list(function(L) { L$data$family_id_vec[1] <- 1; L$data$link_id_vec[1] <- 3; L },
         "Tarvelle_multi: unknown link_id for binomial family"),
    # ordinal categories must lie in 1..K+2 of the trait (K = 1 here)
    list(function(L) {
      L$data$family_id_vec[1] <- 14; L$data$n_ordinal_cuts_per_trait[1] <- 1
      L$parameters$ordinal_log_increments <- 0; L$data$y[1] <- 4; L },
      "Tarvelle_multi: ordinal y must be a category in 1..K+2 of its trait"),
    list(function(L) {
      L$data$family_id_vec[1] <- 20; L$data$y[1] <- 0; L },
      "Tarvelle_multi: ordinal y must be a category in 1..K+2 of its trait"),
    list(function(L) {
      L$data$n_ordinal_cuts_per_trait[2] <- 2; L$data$ordinal_offset_per_trait[2] <- 1
      L$parameters$ordinal_log_increments <- c(0, 0); L },
      "Tarvelle_multi: ordinal_offset_per_trait out of range of ordinal_log_increments"),
    list(function(L) { L$data$n_ordinal_cuts_per_trait <- 0; L },
         "Tarvelle_multi: n_ordinal_cuts_per_trait must have n_traits entries"),
    list(function(L) { L$data$multinom_K_per_trait <- c(0, 0, 0); L },
         "Tarvelle_multi: multinom_K_per_trait must have n_traits entries"),
    list(function(L) {
      L$data$family_id_vec[5:6] <- 16; L$data$multinom_group_id <- c(0, 1, 2, 3, 4, 4)
      L$data$multinom_K_per_trait <- c(3, 0); L },
      "Tarvelle_multi: multinomial group runs past the last row (multinom_K_per_trait)"),
    list(function(L) { L$data$family_id_vec[1] <- 5; L$parameters$log_phi_nbinom2 <- numeric(0); L },
         "Tarvelle_multi: log_phi_nbinom2 must have an entry for every trait that uses it"),
    list(function(L) { L$data$family_id_vec[3] <- 17; L$parameters$logit_zi <- numeric(0); L },
         "Tarvelle_multi: logit_zi must have an entry for every trait that uses it"),
    list(function(L) { L$data$family_id_vec[2] <- 9; L$parameters$log_df_student <- 0; L },
         "Tarvelle_multi: log_df_student must have an entry for every trait that uses it")
  )
  for (case in cases) {
    bad <- case[[1]](L)
    expect_error(frame_obj(bad), case[[2]], fixed = TRUE, label = case[[2]])
  }
  # after all of them R still evaluates a valid model
  expect_true(is.finite(frame_obj(L)$fn()))
})

test_that("the recorded tape serves other parameter values across families and weights", {
  L <- small_lists()
  L$data$weights_i <- c(1, 0.5, 2, 1, 0, 3)
  obj <- frame_obj(L)
  p1 <- with_b_fix(obj, c(-1.3, 2.2))
  p1[names(p1) == "log_sigma_eps"] <- log(1.7)
  L1 <- L
  L1$parameters <- obj$env$parList(p1)
  expect_equal(obj$fn(p1), frame_obj(L1)$fn(), tolerance = 1e-12)
  expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(obj$fn, p1), tolerance = 1e-7)
})
