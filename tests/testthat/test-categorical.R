# Ordinal and categorical responses through the builders, as a user gives them (an ordered
# factor, category numbers, a factor with one row per observation), against MASS::polr,
# nnet::multinom and plain-R likelihoods with site effects integrated by integrate().

cat_obj <- function(L, ...) TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                                           DLL = "Tarvelle", silent = TRUE, ...)

cat_fit <- function(obj) {
  fit <- nlminb(obj$par, obj$fn, obj$gr, control = list(eval.max = 2000, iter.max = 1000))
  expect_equal(fit$convergence, 0)
  fit
}

# Entries of a named parameter vector.
par_of <- function(par, name) unname(par[names(par) == name])

# Cumulative-model log-likelihood of each row, vectorised over rows; cuts c0 = 0 .. cK.
ordinal_rows <- function(y, eta, cuts, cdf) vapply(seq_along(y), function(i) ordinal_loglik(y[i], eta[i], cuts, cdf), 0)

# Categorical log-likelihood of each observation: eta has one column per non-reference category.
categorical_rows <- function(y, eta) {
  full <- cbind(0, eta)
  full[cbind(seq_along(y), y)] - log(rowSums(exp(full)))
}

ordinal_data <- function(n = 240, seed = 7) {
  set.seed(seed)
  x <- rnorm(n); w <- rbinom(n, 1, 0.4)
  lat <- 0.9 * x - 0.6 * w + rlogis(n)
  y <- cut(lat, c(-Inf, -1.2, -0.2, 0.7, 1.8, Inf), labels = c("v1", "v2", "v3", "v4", "v5"),
           ordered_result = TRUE)
  data.frame(y = y, x = x, w = w)
}

test_that("ordinal logit and probit fits through the builders reach polr's optimum", {
  skip_if_not_installed("MASS")
  dat <- ordinal_data()
  for (method in c("logistic", "probit")) {
    fam <- c(logistic = "ordinal_logit", probit = "ordinal_probit")[[method]]
    L <- trv_map_unused(trv_lists(dat$y, model.matrix(~ x + w, dat), trait_id = 0, site_id = 0,
                                  family = fam))
    expect_equal(L$data$n_ordinal_cuts_per_trait, 3, label = method)
    expect_equal(L$levels$ordinal_cutpoints, c("0:v2|v3", "0:v3|v4", "0:v4|v5"), label = method)
    obj <- cat_obj(L)
    fit <- cat_fit(obj)
    ref <- MASS::polr(y ~ x + w, data = dat, method = method)
    expect_equal(fit$objective, -as.numeric(logLik(ref)), tolerance = 1e-7, label = method)
    b <- par_of(fit$par, "b_fix")
    # c0 = 0 is polr's first cut point, so the intercept is minus it, the slopes are polr's and
    # cut point c_j, named by the categories it separates, is polr's cut point of that name
    # minus its first
    expect_equal(b, unname(c(-ref$zeta[1], coef(ref))), tolerance = 1e-4, label = method)
    cuts <- setNames(obj$report(fit$par)$ordinal_cutpoints, sub("^0:", "", L$levels$ordinal_cutpoints))
    expect_equal(cuts, ref$zeta[names(cuts)] - ref$zeta[[1]], tolerance = 1e-4, label = method)
  }
})

test_that("the categories come from factor levels, category numbers or n_categories", {
  dat <- ordinal_data(60)
  X <- matrix(1, 60, 1)
  items <- function(L) c(L$data$n_ordinal_cuts_per_trait, length(L$parameters$ordinal_log_increments))
  empty <- factor(as.character(dat$y), levels = c("v1", "v2", "v2b", "v3", "v4", "v5"), ordered = TRUE)
  cases <- list(
    list(y = dat$y, cuts = 3),
    list(y = empty, cuts = 4, warns = "no rows in category \"v2b\""),   # a level without rows counts
    list(y = as.numeric(dat$y), cuts = 3),                       # C from the data
    list(y = as.numeric(dat$y), n_categories = 7, cuts = 5),     # two top categories unobserved
    list(y = replace(as.numeric(dat$y), 1:3, NA), cuts = 3))     # unobserved rows
  for (cs in cases) {
    make <- function() trv_lists(cs$y, X, trait_id = 0, site_id = 0, family = "ordinal_probit",
                                 n_categories = cs$n_categories)
    L <- if (is.null(cs$warns)) expect_silent(make()) else expect_warning(make(), cs$warns, fixed = TRUE)
    expect_equal(items(L), rep(cs$cuts, 2), label = paste(cs$cuts))
    obj <- cat_obj(trv_map_unused(L))
    expect_true(is.finite(obj$fn()), label = paste(cs$cuts))
  }
  # the starting cut points are finite and increasing even for a category without rows
  L <- trv_map_unused(expect_warning(trv_lists(empty, X, trait_id = 0, site_id = 0, family = "ordinal_logit"),
                                     "no rows in category \"v2b\"", fixed = TRUE))
  expect_true(all(is.finite(L$parameters$ordinal_log_increments)))
})

test_that("two ordinal traits with different category counts fit in one model, each as polr", {
  skip_if_not_installed("MASS")
  a <- ordinal_data(200, seed = 1)
  set.seed(2)
  x <- rnorm(150)
  b <- data.frame(y = cut(-0.5 * x + rnorm(150), c(-Inf, -0.3, 0.6, Inf), labels = FALSE), x = x)
  d <- rbind(data.frame(trait = "taste", y = as.numeric(a$y), x = a$x),
             data.frame(trait = "smell", y = b$y, x = b$x))
  d$trait <- factor(d$trait, levels = c("taste", "smell"))
  fam <- ifelse(d$trait == "taste", "ordinal_logit", "ordinal_probit")
  L <- trv_map_unused(trv_lists(d$y, model.matrix(~ 0 + trait + trait:x, d), trait_id = d$trait,
                                site_id = 0, family = fam))
  expect_equal(L$data$n_ordinal_cuts_per_trait, c(3, 1))
  expect_equal(L$data$ordinal_offset_per_trait, c(0, 3))
  expect_equal(L$levels$ordinal_cutpoints, c("taste:2|3", "taste:3|4", "taste:4|5", "smell:2|3"))
  obj <- cat_obj(L)
  fit <- cat_fit(obj)
  ra <- MASS::polr(factor(y) ~ x, data = data.frame(y = as.numeric(a$y), x = a$x), method = "logistic")
  rb <- MASS::polr(factor(y) ~ x, data = b, method = "probit")
  expect_equal(fit$objective, -as.numeric(logLik(ra)) - as.numeric(logLik(rb)), tolerance = 1e-7)
  beta <- setNames(par_of(fit$par, "b_fix"), L$levels$b_fix)
  expect_equal(unname(beta[c("traittaste", "traittaste:x")]), unname(c(-ra$zeta[1], coef(ra))), tolerance = 1e-4)
  expect_equal(unname(beta[c("traitsmell", "traitsmell:x")]), unname(c(-rb$zeta[1], coef(rb))), tolerance = 1e-4)
  cuts <- obj$report(fit$par)$ordinal_cutpoints
  expect_equal(cuts, unname(c(ra$zeta[-1] - ra$zeta[1], rb$zeta[-1] - rb$zeta[1])), tolerance = 1e-4)
})

# Laplace over one random effect per site, computed in plain R: the mode of each site's joint
# log-density, its curvature by numDeriv, and the Gaussian integral around it.
plain_laplace <- function(site_joint, sites) {
  sum(vapply(sites, function(s) {
    f <- function(u) -site_joint(s, u)
    m <- optimize(f, c(-10, 10), tol = 1e-12)$minimum
    h <- numDeriv::hessian(f, m)
    f(m) + 0.5 * log(h) - 0.5 * log(2 * pi)
  }, 0))
}

# The exact marginal: one integral per site.
plain_integral <- function(site_joint, sites) {
  -sum(vapply(sites, function(s) {
    m <- optimize(function(u) -site_joint(s, u), c(-10, 10))$minimum
    top <- site_joint(s, m)
    log(integrate(function(u) vapply(u, function(v) exp(site_joint(s, v) - top), 0), -Inf, Inf,
                  rel.tol = 1e-10)$value) + top
  }, 0))
}

test_that("an ordinal trait with a site random intercept matches the plain-R likelihood", {
  set.seed(21)
  n_sites <- 8
  site <- rep(seq_len(n_sites) - 1, each = 25)
  x <- rnorm(length(site))
  u <- rnorm(n_sites, sd = 0.8)
  y <- as.numeric(cut(0.7 * x + u[site + 1] + rnorm(length(site)), c(-Inf, -1, 0, 1.1, Inf)))
  for (fam in c("ordinal_logit", "ordinal_probit")) {
    cdf <- if (fam == "ordinal_logit") plogis else pnorm
    L <- trv_map_unused(trv_site_blocks(trv_lists(y, model.matrix(~ x), trait_id = 0, site_id = site,
                                                  family = fam), diag_B = TRUE))
    b <- c(0.3, 0.6); inc <- c(-0.1, 0.2); lsd <- log(0.7)
    L$parameters$b_fix <- b; L$parameters$ordinal_log_increments <- inc
    L$parameters$theta_diag_B <- lsd
    cuts <- c(0, cumsum(exp(inc)))
    joint <- function(s, v) {
      on <- site == s
      sum(ordinal_rows(y[on], b[1] + b[2] * x[on] + v, cuts, cdf)) + dnorm(v, 0, exp(lsd), log = TRUE)
    }
    # the joint density at given site effects
    u0 <- seq(-0.8, 0.9, length.out = n_sites)
    L0 <- L; L0$parameters$s_B <- matrix(u0, 1); L0$random <- NULL
    expect_equal(cat_obj(L0)$fn(), -sum(vapply(seq_len(n_sites) - 1, function(s) joint(s, u0[s + 1]), 0)),
                 tolerance = 1e-10, label = fam)
    # the Laplace marginal, beside the plain-R Laplace and the exact integral
    obj <- cat_obj(L)
    lap <- as.numeric(obj$fn(obj$par))
    expect_equal(lap, plain_laplace(joint, seq_len(n_sites) - 1), tolerance = 1e-7, label = fam)
    # (the Laplace error, a few hundredths here, is the approximation's own)
    expect_lt(abs(lap - plain_integral(joint, seq_len(n_sites) - 1)), 0.05, label = fam)
  }
})

categorical_data <- function(n = 300, seed = 5) {
  set.seed(seed)
  x1 <- rnorm(n); x2 <- runif(n)
  eta <- cbind(0, 0.4 + 0.8 * x1, -0.3 - 0.5 * x1 + 1.2 * x2, 0.2 + 0.3 * x2)
  p <- exp(eta) / rowSums(exp(eta))
  k <- apply(p, 1, function(q) sample.int(4, 1, prob = q))
  data.frame(y = factor(c("ash", "beech", "birch", "oak")[k]), x1 = x1, x2 = x2,
             w = sample(1:3, n, replace = TRUE))
}

test_that("a categorical response through the builders reaches nnet::multinom's optimum", {
  skip_if_not_installed("nnet")
  dat <- categorical_data()
  for (weighted in c(FALSE, TRUE)) {
    dat$wt <- if (weighted) dat$w else 1
    L <- trv_map_unused(trv_lists(dat$y, model.matrix(~ x1 + x2, dat), trait_id = 0, site_id = 0,
                                  family = "multinomial", weights = dat$wt))
    expect_equal(L$data$multinom_K_per_trait, 3)
    expect_equal(nrow(L$rows), 3 * nrow(dat))
    expect_equal(L$levels$reference, c("0" = "ash"))
    expect_equal(L$levels$b_fix[1:4], c("(Intercept):beech", "(Intercept):birch", "(Intercept):oak", "x1:beech"))
    fit <- cat_fit(cat_obj(L))
    ref <- nnet::multinom(y ~ x1 + x2, data = dat, weights = wt, trace = FALSE, reltol = 1e-14,
                          abstol = 1e-14, maxit = 2000)
    expect_equal(fit$objective, -as.numeric(logLik(ref)), tolerance = 1e-7, label = paste(weighted))
    b <- matrix(par_of(fit$par, "b_fix"), 3, dimnames = list(L$levels$categories[[1]][-1], colnames(coef(ref))))
    expect_equal(b, coef(ref), tolerance = 1e-4, label = paste(weighted))
  }
})

test_that("grouped rows given in the template's layout score as the expanded observations", {
  dat <- categorical_data(60, seed = 9)
  X <- model.matrix(~ x1, dat)
  long <- trv_map_unused(trv_lists(dat$y, X, trait_id = 0, site_id = 0, family = "multinomial"))
  # the same rows built by hand: one row per non-reference category, indicator y
  k <- rep(2:4, 60); obs <- rep(seq_len(60), each = 3)
  Xg <- do.call(cbind, lapply(1:2, function(j) sapply(2:4, function(c) X[obs, j] * (k == c))))
  grouped <- trv_map_unused(trv_lists(as.numeric(as.integer(dat$y)[obs] == k), Xg, trait_id = 0, site_id = 0,
                                      family = "multinomial", multinom_group_id = obs))
  expect_equal(grouped$data$multinom_K_per_trait, 3)
  expect_equal(unname(grouped$data$X_fix), unname(long$data$X_fix))
  b <- seq(-0.5, 0.6, length.out = 6)
  long$parameters$b_fix <- grouped$parameters$b_fix <- b
  want <- -sum(categorical_rows(as.integer(dat$y), cbind(1, dat$x1) %*% t(matrix(b, 3))))
  expect_equal(cat_obj(long)$fn(), want, tolerance = 1e-10)
  expect_equal(cat_obj(grouped)$fn(), want, tolerance = 1e-10)
})

test_that("a categorical trait beside other traits keeps every per-row input on its rows", {
  set.seed(13)
  n <- 40
  d <- data.frame(trait = rep(c("size", "colour"), each = n), site = rep(0:3, n / 2),
                  x = rnorm(2 * n))
  colour <- sample(1:3, n, replace = TRUE)
  d$y <- c(rnorm(n, 1 + d$x[1:n]), colour)
  d$y[n + 5] <- NA                                               # one unobserved observation
  off <- rep(c(0, 0.25), each = n); w <- runif(2 * n, 0.5, 2)
  X <- model.matrix(~ 0 + trait + trait:x, d)
  fam <- ifelse(d$trait == "size", "gaussian", "multinomial")
  L <- trv_map_unused(trv_lists(d$y, X, trait_id = d$trait, site_id = d$site, family = fam,
                                offset = off, weights = w))
  # the colour trait's observations became two rows each, in place
  expect_equal(nrow(L$rows), n + 2 * n)
  expect_equal(L$rows$obs, c(1:n, rep(n + 1:n, each = 2)))
  expect_equal(L$data$site_id, d$site[L$rows$obs])
  expect_equal(L$data$weights_i, w[L$rows$obs])
  expect_equal(L$data$is_y_observed, as.double(!is.na(d$y))[L$rows$obs])
  expect_equal(L$data$multinom_K_per_trait, c(2, 0))
  expect_equal(L$levels$b_fix, c("traitcolour:2", "traitcolour:3", "traitsize", "traitcolour:x:2",
                                 "traitcolour:x:3", "traitsize:x"))
  b <- c(0.2, -0.4, 1.1, 0.5, -0.3, 0.9)
  L$parameters$b_fix <- b; L$parameters$log_sigma_eps <- log(0.8)
  L$data$report_obs_nll <- 1
  size <- 1:n; col <- setdiff(n + 1:n, n + 5)
  eta_col <- cbind(b[1] + b[4] * d$x[col], b[2] + b[5] * d$x[col]) + 0.25
  ll_col <- categorical_rows(d$y[col], eta_col)
  ll_size <- dnorm(d$y[size], b[3] + b[6] * d$x[size], 0.8, log = TRUE)
  obj <- cat_obj(L)
  expect_equal(obj$fn(), -sum(w[size] * ll_size) - sum(w[col] * ll_col), tolerance = 1e-10)
  # the reports follow the rows of the lists: log-odds per category row, the term on the first row
  rep <- obj$report()
  first <- match(col, L$rows$obs)
  expect_equal(rep$eta[first], eta_col[, 1], tolerance = 1e-12)
  expect_equal(rep$eta[first + 1], eta_col[, 2], tolerance = 1e-12)
  expect_equal(rep$observation_nll[first], -w[col] * ll_col, tolerance = 1e-10)
  expect_true(all(rep$observation_nll[first + 1] == 0))
})

test_that("after the expansion, per-site inputs given per observation are read per observation", {
  set.seed(19)
  n <- 36
  d <- data.frame(trait = rep(c("size", "colour"), each = n), site = rep(0:11, 6), x = rnorm(2 * n))
  d$y <- c(rnorm(n, 1 + d$x[1:n]), sample(1:3, n, replace = TRUE))
  fam <- ifelse(d$trait == "size", "gaussian", "multinomial")
  L <- trv_lists(d$y, model.matrix(~ 0 + trait + trait:x, d), trait_id = d$trait, site_id = d$site, family = fam)
  expect_equal(length(L$data$y), 3 * n)
  soil <- round(rnorm(12), 2)
  series <- rep(c("a", "b"), each = 6); year <- rep(2001:2006, 2)
  S <- trv_site_blocks(L, d_B = 1, X_lv_B = cbind(soil = soil))
  T <- trv_temporal(S, series = series, occasion = year)
  obs <- L$rows$obs
  forms <- list(per_observation = function(v) v[d$site + 1], per_row_of_lists = function(v) v[d$site[obs] + 1])
  for (nm in names(forms)) {
    f <- forms[[nm]]
    got <- trv_temporal(trv_site_blocks(L, d_B = 1, X_lv_B = cbind(soil = f(soil))), series = f(series), occasion = f(year))
    expect_identical(unname(got$data$X_lv_B), unname(S$data$X_lv_B), label = nm)
    expect_identical(got$data[c("temporal_series_id", "temporal_time_index")],
                     T$data[c("temporal_series_id", "temporal_time_index")], label = nm)
  }
  # the messages count the rows given to trv_lists()
  Z <- outer(L$rows$category, c("2", "3"), `==`) * 1              # NA on the rows of size
  cases <- list(
    list(quote(trv_site_blocks(L, d_B = 1, X_lv_B = cbind(soil[d$site + 1])[-1, , drop = FALSE])),
         "X_lv_B must have one row per site (n_sites = 12) or one per row of the data (72), not 71"),
    list(quote(trv_site_blocks(L, d_B = 1, X_lv_B = cbind(replace(soil[d$site + 1], 72, 9)))),
         "X_lv_B: one row per row of the data must hold its site's value on every row of it, but site 11 has different values on rows 12 and 72"),
    list(quote(trv_temporal(S, series = series[-1], occasion = year[-1])),
         "series must have one entry per site (n_sites = 12) or one per row of the data (72), not 11"),
    list(quote(trv_site_blocks(L, Z_B_lat = matrix(1, 71, 1))),
         "Z_B_lat must have one row per row of y given to trv_lists() (72) or one per row of the lists (108), not 71"),
    list(quote(trv_site_blocks(L, Z_B_diag = Z)),
         "Z_B_diag must be finite, but row 1, column 1 is NA (not finite on rows 1, 2, 3, 4, 5 and 31 more); lists$rows$category is NA on the rows of traits that are not categorical, so columns built from it are NA there: give those rows 0 (Z_B_diag[is.na(Z_B_diag)] <- 0)"),
    list(quote(trv_site_blocks(L, Z_B_diag = replace(Z, is.na(Z), 0) + c(NaN, rep(0, 3 * n - 1)))),
         "Z_B_diag must be finite, but row 1, column 1 is NaN; give every row a number (0 where the slope does not apply)"))
  for (cs in cases) {
    msg <- tryCatch({ eval(cs[[1]]); "" }, error = conditionMessage)
    expect_true(startsWith(msg, cs[[2]]), label = paste0(cs[[2]], " <- ", msg))
  }
  expect_equal(trv_site_blocks(L, Z_B_diag = replace(Z, is.na(Z), 0))$data$n_lhs_cols_B_diag, 2)

  # A missing predictor on expanded categorical rows would get one coefficient for every category:
  # refused (the issue's reproducer, whose per-observation X_mi also made 60 units of 20).
  set.seed(3); site <- rep(0:19, each = 3); elev <- round(rnorm(20), 2)[site + 1]
  x <- rnorm(20)[site + 1]; x[site %in% c(2, 5)] <- NA
  Lc <- trv_lists(factor(sample(c("a", "b", "c"), 60, TRUE)), cbind(int = 1, x = rep(0, 60)), 0, site, family = "multinomial")
  expect_error(trv_missing_predictor(Lc, x = x, unit = site, col = "x", X_mi = cbind(1, elev)),
               "x: a missing predictor on categorical rows is not supported", fixed = TRUE)
})

test_that("site effects on a categorical response match the plain-R likelihood", {
  skip_if_not_installed("nnet")
  set.seed(17)
  n_sites <- 6
  site <- rep(seq_len(n_sites) - 1, each = 30)
  x <- rnorm(length(site))
  y <- factor(sample(c("low", "mid", "high"), length(site), replace = TRUE), levels = c("low", "mid", "high"))
  b <- c(0.1, -0.3, 0.5, 0.2)      # (Intercept):mid, (Intercept):high, x:mid, x:high
  L <- trv_lists(y, model.matrix(~ x), trait_id = 0, site_id = site, family = "multinomial")
  eta_fix <- function(on) cbind(b[1] + b[3] * x[on], b[2] + b[4] * x[on])
  k <- as.integer(y)
  sites <- seq_len(n_sites) - 1

  # one site effect on both categories' log-odds (trv_site_blocks), integrated per site
  S <- trv_map_unused(trv_site_blocks(L, diag_B = TRUE))
  S$parameters$b_fix <- b; S$parameters$theta_diag_B <- log(0.6)
  joint <- function(s, v) {
    on <- site == s
    sum(categorical_rows(k[on], eta_fix(on) + v)) + dnorm(v, 0, 0.6, log = TRUE)
  }
  lap <- as.numeric(cat_obj(S)$fn())
  expect_equal(lap, plain_laplace(joint, sites), tolerance = 1e-7)
  expect_lt(abs(lap - plain_integral(joint, sites)), 0.05)

  # a site factor in the design: one coefficient per site and category, against multinom
  Fs <- trv_map_unused(trv_lists(y, model.matrix(~ x + factor(site)), trait_id = 0, site_id = site,
                                 family = "multinomial"))
  fit <- cat_fit(cat_obj(Fs))
  ref <- nnet::multinom(y ~ x + factor(site), trace = FALSE, reltol = 1e-14, abstol = 1e-14, maxit = 2000)
  expect_equal(fit$objective, -as.numeric(logLik(ref)), tolerance = 1e-7)

  # per-category site effects: random intercepts over site x category, the grouping factor given
  # per row of the lists; and per-observation inputs of later builders follow the expansion
  G <- trv_grouping_effects(L, re_int = list(cell = interaction(L$data$site_id, L$rows$category)))
  expect_identical(trv_grouping_effects(L, re_int = list(site = site))$data$re_int_group_id,
                   matrix(as.double(site[L$rows$obs]), ncol = 1))
  G <- trv_map_unused(G)
  G$parameters$b_fix <- b; G$parameters$log_sigma_re_int <- log(0.5)
  cells <- levels(interaction(L$data$site_id, L$rows$category))
  u <- seq(-0.6, 0.7, length.out = length(cells))
  G0 <- G; G0$parameters$u_re_int <- u; G0$random <- NULL
  ucell <- matrix(u[match(paste(rep(sites, 2), rep(c("mid", "high"), each = n_sites), sep = "."), cells)], n_sites)
  want <- -sum(vapply(sites, function(s) {
    on <- site == s
    sum(categorical_rows(k[on], eta_fix(on) + rep(ucell[s + 1, ], each = sum(on))))
  }, 0)) - sum(dnorm(u, 0, 0.5, log = TRUE))
  expect_equal(cat_obj(G0)$fn(), want, tolerance = 1e-10)
  # Laplace over each site's two effects, in plain R
  lap2 <- sum(vapply(sites, function(s) {
    on <- site == s
    f <- function(v) -sum(categorical_rows(k[on], eta_fix(on) + rep(v, each = sum(on)))) -
      sum(dnorm(v, 0, 0.5, log = TRUE))
    m <- optim(c(0, 0), f, method = "BFGS", control = list(reltol = 1e-14))$par
    f(m) + 0.5 * as.numeric(determinant(numDeriv::hessian(f, m))$modulus) - log(2 * pi)
  }, 0))
  expect_equal(as.numeric(cat_obj(G)$fn()), lap2, tolerance = 1e-7)
  # with category indicators as unique site slopes each category has its own variance
  Z <- outer(L$rows$category, c("mid", "high"), `==`) * 1
  B <- trv_site_blocks(L, Z_B_diag = Z)
  expect_equal(B$data$n_lhs_cols_B_diag, 2)
  expect_true(is.finite(cat_obj(trv_map_unused(B))$fn()))
  expect_error(trv_grouping_effects(L, V = diag(length(site))),
               "V: has one row per observation (180), but the categorical observations were expanded", fixed = TRUE)
})

test_that("category responses the model would misread are refused, naming the row and the fix", {
  X <- matrix(1, 6, 1)
  f6 <- factor(c("a", "b", "c", "a", "b", "c"))
  one <- function(y, family = "ordinal_logit", ...) trv_lists(y, X, trait_id = 0, site_id = 0, family = family, ...)
  # grouped layout: two traits of three observations each, two rows per observation
  gid <- c(0, 0, 1, 1, 2, 2)
  ind <- c(1, 0, 0, 0, 0, 1)
  grp <- function(y = ind, g = gid, trait = 0, family = "multinomial")
    trv_lists(y, X, trait_id = trait, site_id = 0, family = family, multinom_group_id = g)
  cases <- list(
    list(quote(one(c(1, 2, 2.5, 3, 1, 2))),
         "y: row 3 (ordinal_logit) must be a whole category number 1, 2, ..., got 2.5; number the categories 1 .. C or give a factor"),
    list(quote(one(c(0, 1, 2, 3, 1, 2))), "y: row 1 (ordinal_logit) must be a whole category number 1, 2, ... (categories start at 1: give y + 1), got 0"),
    list(quote(one(c(1, 2, 4, 3, 1, 2), n_categories = 3)),
         "y: row 3 is category 4 of trait 0, which has 3 categories (n_categories); give n_categories = 4 or more for it"),
    list(quote(one(f6, n_categories = 4)), "n_categories: trait 0 has 4 categories, but y has 3 levels; give y every category as a level"),
    list(quote(one(c(1, 1, 1, 1, NA, 1))), "y: trait 0 (ordinal_logit) has 1 category; an ordinal or categorical response needs two or more"),
    list(quote(one(c(1, 2, 3, 1, 2, 3), n_categories = c(a = 3))), "n_categories: \"a\" is not a trait"),
    list(quote(one(c(1, 2, 3, 1, 2, 3), n_categories = 1.5)), "n_categories: trait 0 has 1.5; give a whole number >= 2"),
    list(quote(trv_lists(c(1, 2, 3, 1, 2, 3), X, trait_id = c(0, 0, 0, 1, 1, 1), site_id = 0,
                         family = rep(c("ordinal_logit", "gaussian"), each = 3), n_categories = c(3, 4))),
         "n_categories: trait 1 has no ordinal or categorical rows; give NA for it"),
    list(quote(one(c(1, 0, 0, 1, 0, 0), family = "multinomial")),
         "y: row 2 (multinomial) must be a whole category number 1, 2, ... (rows already in the grouped layout, with 0/1 indicators, need their multinom_group_id), got 0"),
    # factors for other families: the conversion that fits the family
    list(quote(one(factor(c(0, 4, 2, 4, 1, 0)), family = "poisson")),
         "y is a factor, but row 1 is of family poisson, which needs numbers: as.numeric(as.character(y)) gives the values the labels show (as.numeric(y) would give the level codes 1, 2, ...)"),
    list(quote(one(f6, family = "gaussian")),
         "y is a factor, but row 1 is of family gaussian, which needs numbers: as.numeric(as.character(y)) gives the values the labels show (as.numeric(y) would give the level codes 1, 2, ...); for categories give family = \"ordinal_logit\" or \"ordinal_probit\" (ordered) or \"multinomial\" (unordered)"),
    list(quote(one(f6, family = rep(c("multinomial", "nbinom2"), 3))),
         "y is a factor, but row 2 is of family nbinom2"),
    list(quote(one(f6, family = "multinomial", multinom_group_id = gid)),
         "y is a factor, but multinom_group_id is given: rows in the grouped layout hold 0/1 indicators"),
    # the grouped layout
    list(quote(grp(g = c(0, 0, 1, 1, 1, 2))),
         "multinom_group_id: group 1 (rows 3 .. 5) has 3 rows, but group 0 (rows 1 .. 2) of trait 0 has 2; every observation of a trait needs one row per non-reference category"),
    list(quote(grp(g = c(0, 0, 1, 1, 0, 0))), "multinom_group_id: group 0 is split (rows 1 .. 2 and rows 5 .. 6); the rows of one group must be consecutive"),
    list(quote(grp(family = c("gaussian", rep("multinomial", 5)))),
         "multinom_group_id: row 1 (gaussian) shares group 0 with multinomial rows; a group holds the rows of one observation of a multinomial trait only"),
    list(quote(grp(y = c(1, 1, 0, 0, 0, 1))), "y: group 0 (rows 1 .. 2) has 2 indicators equal to 1; one group is one observation: at most one row is 1"),
    list(quote(grp(y = c(1, 0, NA, 0, 0, 1))), "y: group 1 (rows 3 .. 4) is NA in some rows and observed in others; mark the whole observation NA"),
    list(quote(grp(y = c(1, 0, 2, 0, 0, 1))), "y: row 3 (multinomial) must be 0 or 1 (the indicator of its row's category in the grouped layout), got 2"))
  for (cs in cases) {
    msg <- tryCatch({ eval(cs[[1]]); "" }, error = conditionMessage)
    expect_true(startsWith(msg, cs[[2]]), label = paste0(cs[[2]], " <- ", msg))
  }
  # labels without an order are taken in their level order, with a warning, as factors are
  lohi <- c("lo", "hi", "lo", "hi", "lo", "hi")
  expect_identical(expect_warning(one(lohi), "y is a character vector: the ordinal rows (trait 0) take its sorted values (\"hi\", \"lo\")",
                                  fixed = TRUE)$data,
                   one(factor(lohi, ordered = TRUE))$data)
  # what passes: a valid layout gets its group size, NA observations as whole groups
  ok <- grp(y = c(1, 0, NA, NA, 0, 1))
  expect_equal(ok$data$multinom_K_per_trait, 2)
  expect_equal(ok$data$is_y_observed, c(1, 1, 0, 0, 1, 1))
  expect_equal(grp(trait = c(0, 0, 1, 1, 1, 1), g = c(0, 0, 1, 1, 1, 1))$data$multinom_K_per_trait, c(2, 4))
  # a group may hold one trait per category; its size is that of its first row's trait
  expect_equal(grp(trait = c(0, 1, 0, 1, 0, 1))$data$multinom_K_per_trait, c(2, 2))
  # other families keep their lists when groups are given, and a factor count's advised
  # conversion is the count
  counts <- c(0, 4, 2, 4, 1, 0)
  expect_identical(one(counts, family = "poisson", multinom_group_id = 0)$data, one(counts, family = "poisson")$data)
  expect_equal(one(as.numeric(as.character(factor(counts))), family = "poisson")$data$y, counts)
})
