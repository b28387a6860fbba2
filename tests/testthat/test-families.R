# Each response family against a log-likelihood from R's own densities, row by row.

family_cases <- function() {
  set.seed(11)
  rows <- list(
    list(family = "gaussian", y = 1.3, eta = 0.4),
    list(family = "gaussian", y = -2.1, eta = 0.3),
    list(family = "binomial", y = 1, eta = 0.8, link = "logit"),
    list(family = "binomial", y = 0, eta = -1.7, link = "logit"),
    list(family = "binomial", y = 3, n = 7, eta = 0.2, link = "logit"),
    list(family = "binomial", y = 1, eta = -0.6, link = "probit"),
    list(family = "binomial", y = 2, n = 5, eta = -0.3, link = "probit"),
    list(family = "binomial", y = 2, n = 4, eta = -0.9, link = "cloglog"),
    list(family = "binomial", y = 0, n = 1, eta = 1.1, link = "cloglog"),
    list(family = "poisson", y = 0, eta = 0.5),
    list(family = "poisson", y = 7, eta = 1.9),
    list(family = "lognormal", y = 2.2, eta = 0.5),
    list(family = "gamma", y = 0.8, eta = 0.1, shape = 2.5),
    list(family = "gamma", y = 3.1, eta = 1.2, shape = 80),     # Stirling branch of the shape term
    list(family = "nbinom2", y = 4, eta = 1.1, size = 1.7),
    list(family = "nbinom2", y = 0, eta = 2.0, size = 200),
    list(family = "tweedie", y = 0, eta = 0.3, phi = 1.2, lp = 0.4),
    list(family = "tweedie", y = 2.5, eta = 0.6, phi = 0.9, lp = -0.7),
    list(family = "beta", y = 0.35, eta = -0.4, phi = 6),
    list(family = "betabinom", y = 3, n = 9, eta = 0.3, phi = 4),
    list(family = "betabinom", y = 9, n = 9, eta = 1.5, phi = 300),
    list(family = "student", y = 2.4, eta = 0.1, sigma = 1.3, df = 4.5),
    list(family = "truncated_poisson", y = 2, eta = 0.2),
    list(family = "truncnb2", y = 1, eta = -0.5, size = 2.2),
    list(family = "lognormal_delta", y = 0, eta = 0.3, sigma = 0.8),
    list(family = "lognormal_delta", y = 1.7, eta = 0.3, sigma = 0.8),
    list(family = "gamma_delta", y = 0, eta = -0.2, cv = 0.6),
    list(family = "gamma_delta", y = 2.2, eta = 0.7, cv = 0.6),
    list(family = "ordinal_probit", y = 1, eta = 0.4, inc = c(0.2, -0.5)),
    list(family = "ordinal_probit", y = 2.7, eta = 0.4, inc = c(0.2, -0.5)),
    list(family = "ordinal_probit", y = 4, eta = 0.4, inc = c(0.2, -0.5)),
    list(family = "ordinal_probit", y = 2, eta = -1, inc = numeric(0)),   # K = 0: split at 0
    list(family = "nbinom1", y = 6, eta = 1.4, phi = 0.8),
    list(family = "zi_poisson", y = 0, eta = 0.9, zi = 0.3),
    list(family = "zi_poisson", y = 3, eta = 0.9, zi = 0.3),
    list(family = "zi_nbinom2", y = 0, eta = 1.2, zi = 0.2, size = 3),
    list(family = "zi_nbinom2", y = 5, eta = 1.2, zi = 0.2, size = 3),
    list(family = "zi_binomial", y = 0, n = 6, eta = -0.4, zi = 0.25),
    list(family = "zi_binomial", y = 4, n = 6, eta = -0.4, zi = 0.25),
    list(family = "ordinal_logit", y = 3, eta = -0.2, inc = c(0.1, 0.3, -1)),
    list(family = "ordinal_logit", y = 5, eta = 2.5, inc = c(0.1, 0.3, -1)),
    list(family = "censored_poisson", y = 4, eta = 1.0, cens = 3),
    list(family = "censored_poisson", y = 4, eta = 1.0, cens = 0)
  )
  rows
}

# One trait per case, so that every case carries its own family parameters.
family_fixture <- function(cases) {
  n <- length(cases)
  get <- function(k, d) vapply(cases, function(r) if (is.null(r[[k]])) d else r[[k]], numeric(1))
  fam <- vapply(cases, `[[`, "", "family")
  link <- vapply(cases, function(r) if (is.null(r$link)) "standard" else r$link, "")
  inc <- lapply(cases, function(r) if (is.null(r$inc)) NULL else r$inc)
  K <- vapply(inc, length, 0L)
  ordinal <- grepl("^ordinal", fam)
  # The builder takes whole categories only; the template's truncation of y = 2.7 is set by hand.
  L <- trv_lists(y = ifelse(ordinal, trunc(get("y", 0)), get("y", 0)), X_fix = diag(n),
                 trait_id = seq_len(n) - 1L, site_id = rep(0L, n), family = fam, link = link,
                 n_trials = get("n", 1), cens_limit = get("cens", 0),
                 n_categories = ifelse(ordinal, K + 2, NA))
  d <- L$data; p <- L$parameters
  d$y <- get("y", 0)
  d$n_trials <- get("n", 1)
  d$cens_limit <- get("cens", 0)
  d$report_obs_nll <- 1
  p$b_fix <- get("eta", 0)
  p$log_sigma_eps <- log(c(0.7, 0.45))
  p$log_phi_gamma <- log(get("shape", 1))
  p$log_phi_nbinom2 <- log(get("size", 1))
  p$log_phi_truncnb2 <- log(get("size", 1))
  p$log_phi_tweedie <- log(get("phi", 1))
  p$logit_p_tweedie <- get("lp", 0)
  p$log_phi_beta <- log(get("phi", 1))
  p$log_phi_betabinom <- log(get("phi", 1))
  p$log_phi_nbinom1 <- log(get("phi", 1))
  p$log_sigma_student <- log(get("sigma", 1))
  p$log_df_student <- log(get("df", 2) - 1)
  p$log_sigma_lognormal_delta <- log(get("sigma", 1))
  p$log_phi_gamma_delta <- log(get("cv", 1))
  p$logit_zi <- qlogis(get("zi", 0.5))
  d$n_ordinal_cuts_per_trait <- K
  d$ordinal_offset_per_trait <- c(0, cumsum(K))[seq_len(n)]
  p$ordinal_log_increments <- unlist(inc)
  list(data = d, parameters = p)
}

family_expected <- function(cases) {
  vapply(cases, function(r) {
    par <- list(sigma = if (r$family == "gaussian") 0.7 else if (r$family == "lognormal") 0.45 else r$sigma,
                shape = r$shape, size = r$size, phi = r$phi, df = r$df, zi = r$zi, cv = r$cv,
                p = if (!is.null(r$lp)) tweedie_power(r$lp), cuts = if (is.null(r$inc)) 0 else c(0, cumsum(exp(r$inc))))
    family_oracle(r$family, r$y, r$eta, par, n = if (is.null(r$n)) 1 else r$n,
                  cens = if (is.null(r$cens)) 0 else r$cens,
                  link = if (is.null(r$link)) "logit" else r$link)
  }, numeric(1))
}

make_obj <- function(L, ...) {
  TMB::MakeADFun(L$data, L$parameters, DLL = "Tarvelle", silent = TRUE, ...)
}

test_that("every family's row log-likelihood matches R's densities", {
  cases <- family_cases()
  L <- family_fixture(cases)
  obj <- make_obj(L)
  rep <- obj$report()
  want <- -family_expected(cases)
  got <- rep$observation_nll
  label <- vapply(cases, function(r) paste(r$family, r$y, r$link), "")
  for (i in seq_along(cases)) expect_equal(got[i], want[i], tolerance = 1e-7, label = label[i])
  expect_equal(obj$fn(obj$par), sum(want), tolerance = 1e-7)
})

test_that("gradients match numDeriv and a tape serves other parameter values", {
  cases <- family_cases()
  L <- family_fixture(cases)
  obj <- make_obj(L)
  set.seed(3)
  p0 <- obj$par
  p1 <- p0 + rnorm(length(p0), sd = 0.1)
  # the tape was recorded at p0; evaluate at p1 against a fresh evaluation at p1
  L1 <- L
  L1$parameters <- obj$env$parList(p1)
  fresh <- make_obj(L1)
  expect_equal(obj$fn(p1), fresh$fn(fresh$par), tolerance = 1e-10)
  g <- obj$gr(p1)
  g_num <- numDeriv::grad(function(p) obj$fn(p), p1, method.args = list(r = 6))
  expect_equal(as.numeric(g), g_num, tolerance = 1e-6)
})

test_that("Student t rows of traits alternating take each trait's scale and df, at any point", {
  # Two traits, rows alternating, residuals on both sides of the small-ratio series' switch. The
  # tapes are recorded with both traits at the same scale and df; evaluated where they differ
  # (against R's dt), and where the log scales differ by one ulp (against tapes recorded there).
  set.seed(5)
  n_sites <- 6
  trait <- rep(0:1, n_sites); site <- rep(seq_len(n_sites) - 1L, each = 2)
  y <- c(0.01, 3.2, -0.02, -2.5, 0.4, 1.1, 0.003, 0, -1.7, 0.2, 5, -0.05)
  X <- outer(trait, 0:1, `==`) * 1
  lst <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = "student")
  base <- trv_map_unused(lst)
  laplace <- trv_map_unused(trv_site_blocks(lst, d_B = 1))
  fixed_at <- function(L, ls, lnu, b = c(0.1, -0.2)) {
    L$parameters$log_sigma_student <- ls; L$parameters$log_df_student <- lnu; L$parameters$b_fix <- b
    L
  }
  make <- function(L) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                     DLL = "Tarvelle", silent = TRUE)
  obj <- make(fixed_at(base, c(0, 0), c(1, 1)))
  vals <- list(b_fix = c(0.3, -0.6), log_sigma_student = c(-0.7, 0.9), log_df_student = c(0.3, 2.5))
  p1 <- obj$par
  for (k in names(vals)) p1[names(p1) == k] <- vals[[k]]
  at <- function(k) which(names(p1) == k)
  nll <- function(p) {
    b <- p[at("b_fix")]; sg <- exp(p[at("log_sigma_student")]); df <- 1 + exp(p[at("log_df_student")])
    k <- trait + 1
    -sum(dt((y - b[k]) / sg[k], df[k], log = TRUE) - log(sg[k]))
  }
  expect_equal(obj$fn(p1), nll(p1), tolerance = 1e-12)
  expect_equal(as.numeric(obj$gr(p1)), numDeriv::grad(nll, p1, method.args = list(r = 6)), tolerance = 1e-8)

  ls1 <- -0.31
  ulp <- c(ls1, ls1 * (1 - .Machine$double.eps / 2))
  expect_false(ulp[1] == ulp[2])
  lnu <- c(0.8, 0.8 + 2 * .Machine$double.eps)
  for (L in list(base, laplace)) {
    rec <- make(fixed_at(L, c(0, 0), c(1, 1)))
    fresh <- make(fixed_at(L, ulp, lnu))
    full <- fresh$env$par
    lab <- if (is.null(L$random)) "fixed" else "Laplace"
    expect_identical(rec$env$f(full, order = 0), fresh$env$f(full, order = 0), label = lab)
    expect_identical(rec$env$f(full, order = 1), fresh$env$f(full, order = 1), label = lab)
    if (!is.null(L$random)) {
      expect_identical(rec$env$spHess(full, random = TRUE), fresh$env$spHess(full, random = TRUE), label = lab)
      expect_equal(rec$fn(fresh$par), fresh$fn(fresh$par), tolerance = 1e-12, label = lab)
      expect_equal(rec$gr(fresh$par), fresh$gr(fresh$par), tolerance = 1e-9, label = lab)
    }
  }
})
