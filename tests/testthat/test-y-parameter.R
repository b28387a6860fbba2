# The response placed in the parameter list (as TMB's one-step-ahead residuals place it, or a user
# who wants derivatives in the data): a tape recorded at one y must give, at another y, the value
# and gradient of a tape recorded there, and the gradient in y must be that of the density.

# Six rows, two traits (rows 1, 2 and 5 of trait 0; one trait for the grouped categorical rows).
# y0 -> y1 moves rows across 0, off the value of another row of the trait and onto it, and across
# categories.
cnt0 <- c(2, 2, 1, 1, 0, 3); cnt1 <- c(2, 0, 4, 1, 3, 5)
pos0 <- c(1.2, 1.2, 3.1, 3.1, 0.8, 2.0); pos1 <- c(1.2, 2.5, 0.7, 3.1, 0.4, 0.3)
mix0 <- c(1.5, 1.5, 0.3, 0.3, 0, 2.2); mix1 <- c(1.5, 0, 2.0, 0.3, 0.8, 1.1)
real0 <- c(1.3, 1.3, 0.5, 0.5, 2.0, -1.1); real1 <- c(1.3, 2.2, -0.7, 0.5, 0.4, 3.0)
ord0 <- c(2, 2, 4, 4, 1, 2.7); ord1 <- c(2, 3, 1, 4, 3.5, 4)
y_cases <- list(
  list(family = "gaussian", y0 = real0, y1 = real1),
  list(family = "binomial", n = c(5, 5, 4, 4, 1, 3), y0 = c(2, 2, 3, 3, 0, 1), y1 = c(2, 4, 0, 3, 1, 3),
       link = c("logit", "logit", "cloglog", "cloglog", "probit", "logit")),
  list(family = "poisson", y0 = cnt0, y1 = cnt1),
  list(family = "lognormal", y0 = pos0, y1 = pos1),
  list(family = "gamma", y0 = pos0, y1 = pos1),
  list(family = "nbinom2", y0 = cnt0, y1 = cnt1),
  list(family = "tweedie", y0 = mix0, y1 = mix1),
  list(family = "beta", y0 = c(0.3, 0.3, 0.9, 0.9, 0.2, 0.5), y1 = c(0.3, 0.1, 0.6, 0.9, 0.7, 0.45)),
  list(family = "betabinom", n = c(6, 6, 9, 9, 3, 2), y0 = c(2, 2, 9, 9, 0, 2), y1 = c(2, 5, 1, 9, 3, 0)),
  list(family = "student", y0 = real0, y1 = real1),
  list(family = "truncated_poisson", y0 = c(2, 2, 1, 1, 4, 3), y1 = c(2, 1, 4, 1, 3, 5)),
  list(family = "truncnb2", y0 = c(2, 2, 1, 1, 4, 3), y1 = c(2, 1, 4, 1, 3, 5)),
  list(family = "lognormal_delta", y0 = mix0, y1 = mix1),
  list(family = "gamma_delta", y0 = mix0, y1 = mix1),
  list(family = "ordinal_probit", y0 = ord0, y1 = ord1),
  list(family = "nbinom1", y0 = cnt0, y1 = cnt1),
  list(family = "multinomial", y0 = c(1, 0, 0, 0, 0, 1), y1 = c(0, 1, 1, 0, 0, 0)),
  list(family = "zi_poisson", y0 = cnt0, y1 = cnt1),
  list(family = "zi_nbinom2", y0 = cnt0, y1 = cnt1),
  list(family = "zi_binomial", n = c(6, 6, 3, 3, 9, 2), y0 = c(2, 2, 1, 1, 0, 2), y1 = c(2, 0, 3, 1, 4, 2)),
  list(family = "ordinal_logit", y0 = ord0, y1 = ord1),
  list(family = "censored_poisson", cens = c(0, 0, 3, 0, 2, 0), y0 = cnt0, y1 = cnt1)
)

# Families with a density in y (the gradient in y checked against numDeriv on fresh objects),
# and rows where y sits at a switch of the density (a point mass at 0), left out of that check.
y_continuous <- c("gaussian", "lognormal", "gamma", "tweedie", "beta", "student", "lognormal_delta",
                  "gamma_delta", "poisson", "nbinom2", "binomial", "betabinom", "truncated_poisson",
                  "truncnb2", "nbinom1", "zi_poisson", "zi_nbinom2", "zi_binomial", "censored_poisson",
                  "multinomial")
y_point_mass <- c("tweedie", "lognormal_delta", "gamma_delta", "zi_poisson", "zi_nbinom2", "zi_binomial")

y_lists <- function(case, y, random = FALSE) {
  grouped <- case$family == "multinomial"
  trait <- if (grouped) rep(0, 6) else c(0, 0, 1, 1, 0, 1)
  site <- c(0, 0, 1, 1, 2, 2)
  x <- c(-0.4, 0.9, 0.3, -1.2, 0.6, 0.1)
  ordinal <- case$family %in% c("ordinal_probit", "ordinal_logit")
  L <- trv_lists(y = if (ordinal) trunc(y) else y, X_fix = cbind(1, x), trait_id = trait, site_id = site,
                 family = case$family, link = if (is.null(case$link)) 0L else case$link,
                 n_trials = if (is.null(case$n)) 1 else case$n,
                 cens_limit = if (is.null(case$cens)) 0 else case$cens,
                 multinom_group_id = if (grouped) c(0, 0, 1, 1, 2, 2) else 0,
                 n_categories = if (ordinal) 4)
  # the builder takes whole categories; the template reads the integer part of y = 2.7
  if (ordinal) L$data$y <- y
  p <- L$parameters
  nt <- if (grouped) 1 else 2
  p$b_fix <- c(0.3, -0.5)
  two <- function(a, b) c(a, b)[seq_len(nt)]
  p$log_sigma_eps <- log(0.8)
  p$log_phi_gamma <- two(0.9, 2.1)
  p$log_phi_nbinom2 <- two(0.4, -0.3)
  p$log_phi_truncnb2 <- two(0.2, 0.7)
  p$log_phi_tweedie <- two(0.1, -0.4)
  p$logit_p_tweedie <- two(0.3, -0.6)
  p$log_phi_beta <- two(1.5, 2.2)
  p$log_phi_betabinom <- two(1.1, 0.2)
  p$log_phi_nbinom1 <- two(-0.2, 0.5)
  p$log_sigma_student <- two(0.1, -0.3)
  p$log_df_student <- two(1.2, 0.4)
  p$log_sigma_lognormal_delta <- two(-0.2, 0.3)
  p$log_phi_gamma_delta <- two(-0.5, -0.1)
  p$logit_zi <- two(-0.4, 0.6)
  if (ordinal) p$ordinal_log_increments <- c(0.2, -0.5, 0.1, 0.3)
  L$parameters <- p
  if (random) L <- trv_site_blocks(L, diag_B = TRUE)
  L
}

# MakeADFun with y in the parameter list (yfree: which entries are free, the others mapped to
# their values), or with y as data.
y_obj <- function(L, y_in_par = TRUE, yfree = rep(TRUE, length(L$data$y))) {
  d <- L$data; p <- L$parameters; map <- L$map
  if (y_in_par) {
    p <- c(list(y = d$y), p)
    d$y <- NULL
    if (!all(yfree)) map$y <- factor(ifelse(yfree, cumsum(yfree), NA))
  }
  TMB::MakeADFun(d, p, map = map, random = L$random, DLL = "Tarvelle", silent = TRUE)
}

# The parameter vector of obj with y at y (its free entries) and the rest moved off the recording
# point by dtheta.
y_par <- function(obj, y, dtheta = 0) {
  par <- obj$par
  isy <- names(par) == "y"
  par[isy] <- y[seq_len(sum(isy))]
  par[!isy] <- par[!isy] + dtheta * sin(seq_len(sum(!isy)))
  par
}

rel_close <- function(a, b, tol, label) {
  scale <- pmax(1, abs(b))
  testthat::expect_true(all(is.finite(a)) && all(abs(a - b) <= tol * scale),
                        label = paste0(label, ": max rel diff ", format(max(abs(a - b) / scale))))
}

test_that("a tape recorded at one y is the tape of another y, for every family", {
  for (case in y_cases) {
    L0 <- y_lists(case, case$y0)
    L1 <- y_lists(case, case$y1)
    obj0 <- y_obj(L0)
    obj1 <- y_obj(L1)
    p1 <- y_par(obj1, case$y1, 0.05)
    f_rec <- obj0$fn(p1)
    g_rec <- obj0$gr(p1)
    rel_close(f_rec, obj1$fn(p1), 1e-10, paste(case$family, "value"))
    rel_close(g_rec, obj1$gr(p1), 1e-10, paste(case$family, "gradient"))
    # the same as y given as data there: the value, and the gradient in the other parameters
    objd <- y_obj(L1, y_in_par = FALSE)
    isy <- names(p1) == "y"
    pd <- p1[!isy]
    rel_close(f_rec, objd$fn(pd), 1e-10, paste(case$family, "value against y as data"))
    rel_close(g_rec[!isy], objd$gr(pd), 1e-10, paste(case$family, "gradient against y as data"))
    # the gradient in y: numDeriv over y as data (fresh objects), away from point masses; the
    # ordinal categories are steps, whose derivative is 0
    gy <- g_rec[isy]
    if (case$family %in% y_continuous) {
      free <- if (case$family %in% y_point_mass) case$y1 > 0 else rep(TRUE, 6)
      if (case$family == "censored_poisson") free <- case$cens == 0
      fy <- function(yy) {
        y <- case$y1; y[free] <- yy
        Ly <- L1; Ly$data$y <- y
        y_obj(Ly, y_in_par = FALSE)$fn(pd)
      }
      nd <- numDeriv::grad(fy, case$y1[free])
      expect_equal(gy[free], nd, tolerance = 1e-6, label = paste(case$family, "gradient in y"))
      # a zero of a point mass, or a censored row, does not move with y
      expect_equal(gy[!free], rep(0, sum(!free)), label = paste(case$family, "gradient in y at 0"))
    } else {
      expect_equal(gy, rep(0, 6), label = paste(case$family, "gradient in y"))
    }
  }
})

test_that("rows whose y is mapped keep their data form beside free rows", {
  yfree <- c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)
  for (case in y_cases[vapply(y_cases, function(r) r$family %in% c("nbinom2", "tweedie", "zi_binomial",
                                                                  "ordinal_logit", "gamma_delta"), TRUE)]) {
    y1 <- ifelse(yfree, case$y1, case$y0)
    obj0 <- y_obj(y_lists(case, case$y0), yfree = yfree)
    obj1 <- y_obj(y_lists(case, y1), yfree = yfree)
    p1 <- y_par(obj1, y1[yfree], 0.05)
    rel_close(obj0$fn(p1), obj1$fn(p1), 1e-10, paste(case$family, "value, y partly mapped"))
    rel_close(obj0$gr(p1), obj1$gr(p1), 1e-10, paste(case$family, "gradient, y partly mapped"))
  }
})

test_that("under the Laplace approximation a tape recorded at one y serves another", {
  fams <- c("nbinom2", "tweedie", "student", "gamma_delta", "zi_poisson", "ordinal_logit", "beta")
  for (case in y_cases[vapply(y_cases, function(r) r$family %in% fams, TRUE)]) {
    obj0 <- y_obj(y_lists(case, case$y0, random = TRUE))
    obj1 <- y_obj(y_lists(case, case$y1, random = TRUE))
    p1 <- y_par(obj1, case$y1, 0.05)
    rel_close(obj0$fn(p1), obj1$fn(p1), 1e-9, paste(case$family, "Laplace value"))
    rel_close(obj0$gr(p1), obj1$gr(p1), 1e-7, paste(case$family, "Laplace gradient"))
  }
})

test_that("the MSPL Poisson penalty, scaled by the count total, follows y on the tape", {
  trait <- rep(0:1, 5); site <- rep(0:4, each = 2)
  x <- c(-0.8, 0.3, 1.1, -0.2, 0.5)[site + 1]
  I <- outer(trait, 0:1, `==`) * 1
  mk <- function(y) {
    L <- trv_lists(y = y, X_fix = cbind(I, I * x), trait_id = trait, site_id = site, family = "poisson")
    L <- trv_mspl(trv_site_blocks(L, d_B = 1), estimator = "mspl")
    L$random <- NULL  # the scores as parameters: one plain tape
    L
  }
  y0 <- c(2, 0, 1, 3, 0, 1, 4, 2, 1, 0); y1 <- c(5, 1, 1, 0, 2, 6, 4, 2, 3, 1)
  obj0 <- y_obj(mk(y0)); obj1 <- y_obj(mk(y1))
  p1 <- y_par(obj1, y1, 0.05)
  rel_close(obj0$fn(p1), obj1$fn(p1), 1e-10, "MSPL Poisson value")
  rel_close(obj0$gr(p1), obj1$gr(p1), 1e-10, "MSPL Poisson gradient")
  isy <- names(p1) == "y"
  objd <- y_obj(mk(y1), y_in_par = FALSE)
  rel_close(obj0$fn(p1), objd$fn(p1[!isy]), 1e-10, "MSPL Poisson value against y as data")
})
