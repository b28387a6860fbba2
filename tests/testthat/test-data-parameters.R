# Data items placed in the parameter list, which TMB then reads as variables of the tape (as its
# one-step-ahead residuals do with y, and as a user who wants derivatives in the data does): y where
# the exact pair marginal and the Gaussian MSPL penalty keep copies of it, the copies themselves,
# the row weights and offsets. A tape recorded at one value must be the tape of another; an item
# whose use cannot follow the tape is refused by name.

# lists L with the data items `items` moved to the parameter list.
dp_move <- function(L, items) {
  for (it in items) {
    L$parameters <- c(stats::setNames(list(L$data[[it]]), it), L$parameters)
    L$data[[it]] <- NULL
  }
  L
}

dp_obj <- function(L, items = character(0), random = L$random) {
  L <- dp_move(L, items)
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle", silent = TRUE)
}

dp_refusal <- function(L, items) {
  tryCatch({ suppressWarnings(dp_obj(L, items)); NA_character_ }, error = function(e) conditionMessage(e))
}

dp_close <- function(a, b, tol, label) {
  scale <- pmax(1, abs(b))
  expect_true(length(a) == length(b) && all(is.finite(a)) && all(abs(a - b) <= tol * scale),
              label = paste0(label, ": max rel diff ", format(max(abs(a - b) / scale))))
}

# Two Gaussian traits at four kernel levels, a kernel tier and an identity tier, both with
# per-trait variances; the exact pair marginal by `route` over every row. y: the response.
dp_exact <- function(route = "dense", y = NULL) {
  l <- kernel_rows(2, 4)
  if (!is.null(y)) l$data$y <- y
  l <- trv_kernel_tiers(l, list(exp_kernel(4), base::diag(4)), level = l$data$site_id, rank = c(1, 1),
                        diag = c(TRUE, TRUE))
  l <- kernel_jitter(l, c("b_fix", "theta_rr_kernel"), seed = 5)
  e <- trv_exact_pair(l, route)
  e$parameters$psi_kernel_variance <- c(0.5, 0.8, 0.4, 0.6)
  e
}

# Two Gaussian traits at six sites, one site factor and unique effects, under MSPL; S_diag NULL is
# the builder's per-trait variances of y.
dp_mspl <- function(y = NULL, S_diag = NULL, estimator = "mspl") {
  set.seed(8)
  trait <- rep(0:1, 6); site <- rep(0:5, each = 2)
  x <- rnorm(6)[site + 1]
  I <- outer(trait, 0:1, `==`) * 1
  if (is.null(y)) y <- rnorm(12, 1 + trait, 1 + trait)
  L <- trv_lists(y = y, X_fix = cbind(I, I * x), trait_id = trait, site_id = site)
  L <- trv_site_blocks(L, d_B = 1, diag_B = TRUE)
  L$parameters$theta_diag_B <- c(-0.4, 0.3)
  trv_mspl(L, estimator = estimator, S_diag = S_diag)
}

# Four traits (Gaussian, Poisson, nbinom2, binomial of 3 trials) at three sites with a site factor
# and unique site effects, row weights and offsets.
dp_mixed <- function(weights = NULL, offset = NULL) {
  set.seed(9)
  trait <- rep(0:3, 3); site <- rep(0:2, each = 4)
  fam <- c("gaussian", "poisson", "nbinom2", "binomial")[trait + 1]
  y <- c(0.4, 3, 1, 2, -1.2, 0, 5, 1, 2.1, 1, 2, 3)
  if (is.null(weights)) weights <- c(1, 0.5, 2, 1.5, 1, 0.8, 1.2, 1, 0.3, 1.7, 1, 2)
  if (is.null(offset)) offset <- round(rnorm(12, sd = 0.3), 2)
  L <- trv_lists(y, cbind(outer(trait, 0:3, `==`) * 1, rnorm(12)), trait, site, family = fam,
                 weights = weights, offset = offset, n_trials = ifelse(trait == 3, 3, 1))
  L <- trv_map_unused(trv_site_blocks(L, d_B = 1, diag_B = TRUE))
  L$parameters$b_fix <- c(0.2, 0.5, 0.1, -0.3, 0.4)
  L$parameters$log_phi_nbinom2 <- c(0, 0, 0.6, 0)
  L
}

# A grouped categorical trait: three observations of three categories, with row weights.
dp_multinomial <- function(weights = c(1.5, 1.5, 0.5, 0.5, 2, 2)) {
  L <- trv_lists(y = c(1, 0, 0, 0, 0, 1), X_fix = cbind(1, c(-0.4, 0.9, 0.3, -1.2, 0.6, 0.1)),
                 trait_id = rep(0, 6), site_id = c(0, 0, 1, 1, 2, 2), family = "multinomial",
                 multinom_group_id = c(0, 0, 1, 1, 2, 2), weights = weights)
  L$data$multinom_K_per_trait <- 2
  L$parameters$b_fix <- c(0.3, -0.5)
  L
}

# Bernoulli and Poisson traits at four sites, integrated over one site factor by a three-node
# rule built once from a Laplace fit; weights: the row weights.
dp_aghq_base <- local({
  site <- rep(0:3, c(2, 3, 2, 3)); trait <- rep(0:1, 5)
  L <- trv_lists(c(1, 2, 0, 1, 1, 0, 0, 3, 1, 2), outer(trait, 0:1, `==`) * 1, trait, site,
                 family = ifelse(trait == 0, "binomial", "poisson"))
  L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
  L$parameters$b_fix <- c(0.2, 0.4)
  L$parameters$theta_rr_B <- c(0.8, 0.3)
  lap <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  trv_aghq(L, lap, order = 3, par = lap$par)
})
dp_aghq <- function(weights = c(1, 2, 0.5, 1, 1.5, 1, 0.7, 1, 1, 2)) {
  L <- dp_aghq_base
  L$data$weights_i <- weights
  L
}

y_exact <- kernel_rows(2, 4)$data$y
y_mspl <- dp_mspl()$data$y
# case: the item, make(v) the lists with the item as data at v, its values v0 and v1, a Laplace
# case (no numerical gradient), and reports that must follow the item.
dp_cases <- list(
  list(name = "y, exact pair dense", item = "y", make = function(v) dp_exact("dense", v),
       v0 = y_exact, v1 = y_exact + c(0.7, -0.4, 1.1, 0.2, -0.9, 0.5, 0.3, -1.3), rep = "residual_exact"),
  list(name = "y, exact pair Woodbury", item = "y", make = function(v) dp_exact("woodbury", v),
       v0 = y_exact, v1 = y_exact + c(0.7, -0.4, 1.1, 0.2, -0.9, 0.5, 0.3, -1.3), rep = "quadratic"),
  list(name = "y, exact pair eigenmodes", item = "y", make = function(v) dp_exact("eigenmodes", v),
       v0 = y_exact, v1 = y_exact + c(0.7, -0.4, 1.1, 0.2, -0.9, 0.5, 0.3, -1.3), rep = "residual_exact"),
  list(name = "exact_y, exact pair dense", item = "exact_y",
       make = function(v) { e <- dp_exact("dense"); e$data$exact_y <- v; e },
       v0 = y_exact, v1 = y_exact + c(-0.5, 0.2, 0.9, -1.1, 0.4, 0.6, -0.3, 0.8), rep = "residual_exact"),
  list(name = "y, Gaussian MSPL", item = "y", make = function(v) dp_mspl(v), random = FALSE,
       v0 = y_mspl, v1 = y_mspl * c(1.2, 0.7) + seq(-1, 1, length.out = 12), rep = "mspl_V_hirose"),
  list(name = "y, Gaussian MSPL, Laplace", item = "y", make = function(v) dp_mspl(v), random = TRUE,
       v0 = y_mspl, v1 = y_mspl * c(1.2, 0.7) + seq(-1, 1, length.out = 12), rep = "mspl_V_hirose"),
  list(name = "mspl_S_diag, Gaussian MSPL", item = "mspl_S_diag",
       make = function(v) dp_mspl(S_diag = v), random = FALSE,
       v0 = dp_mspl()$data$mspl_S_diag, v1 = c(0.6, 4.2), rep = "mspl_V_hirose"),
  list(name = "weights_i, four families", item = "weights_i", make = function(v) dp_mixed(weights = v),
       random = FALSE, v0 = dp_mixed()$data$weights_i, v1 = c(2, 1, 0.5, 1, 0.2, 1.4, 1, 3, 1, 0.6, 2.5, 1)),
  list(name = "weights_i, four families, Laplace", item = "weights_i", make = function(v) dp_mixed(weights = v),
       random = TRUE, v0 = dp_mixed()$data$weights_i, v1 = c(2, 1, 0.5, 1, 0.2, 1.4, 1, 3, 1, 0.6, 2.5, 1)),
  list(name = "weights_i, quadrature over the site scores", item = "weights_i", make = function(v) dp_aghq(v),
       v0 = dp_aghq()$data$weights_i, v1 = c(0.4, 1, 2, 1.2, 1, 3, 1, 0.6, 1.5, 1)),
  list(name = "weights_i, grouped categorical", item = "weights_i", make = function(v) dp_multinomial(v),
       v0 = dp_multinomial()$data$weights_i, v1 = c(0.5, 0.5, 2, 2, 1, 1)),
  list(name = "offset_vec, four families", item = "offset_vec", make = function(v) dp_mixed(offset = v),
       random = FALSE, v0 = dp_mixed()$data$offset_vec, v1 = seq(-0.6, 0.5, length.out = 12)),
  list(name = "offset_vec, four families, Laplace", item = "offset_vec", make = function(v) dp_mixed(offset = v),
       random = TRUE, v0 = dp_mixed()$data$offset_vec, v1 = seq(-0.6, 0.5, length.out = 12))
)

test_that("a tape recorded at one value of a data item is the tape of another value", {
  for (cs in dp_cases) {
    random <- if (isTRUE(cs$random)) cs$make(cs$v0)$random else NULL
    obj0 <- dp_obj(cs$make(cs$v0), cs$item, random = random)
    obj1 <- dp_obj(cs$make(cs$v1), cs$item, random = random)
    isv <- names(obj1$par) == cs$item
    p1 <- obj1$par
    p1[!isv] <- p1[!isv] + 0.05 * sin(seq_len(sum(!isv)))
    f0 <- obj0$fn(p1); g0 <- obj0$gr(p1)
    dp_close(f0, obj1$fn(p1), 1e-10, paste(cs$name, "value against a fresh tape"))
    dp_close(g0, obj1$gr(p1), 1e-8, paste(cs$name, "gradient against a fresh tape"))
    # the model built with the item as data at the new value
    Ld <- cs$make(cs$v1)
    objd <- TMB::MakeADFun(Ld$data, Ld$parameters, map = Ld$map, random = random, DLL = "Tarvelle",
                           silent = TRUE)
    pd <- p1[!isv]
    dp_close(f0, objd$fn(pd), 1e-10, paste(cs$name, "value against the item as data"))
    dp_close(g0[!isv], objd$gr(pd), 1e-8, paste(cs$name, "gradient against the item as data"))
    if (!is.null(cs$rep))
      dp_close(obj0$report(obj0$env$last.par)[[cs$rep]], objd$report(objd$env$last.par)[[cs$rep]], 1e-10,
               paste(cs$name, cs$rep))
    # the gradient in the item: numerical derivatives of the model built with the item as data
    if (!isTRUE(cs$random)) {
      fv <- function(v) {
        Lv <- cs$make(v)
        TMB::MakeADFun(Lv$data, Lv$parameters, map = Lv$map, DLL = "Tarvelle", silent = TRUE)$fn(pd)
      }
      expect_equal(g0[isv], numDeriv::grad(fv, cs$v1), tolerance = 1e-6,
                   label = paste(cs$name, "gradient in the item"))
    }
  }
})

test_that("one-step residuals of an exact pair model are the whitened residuals of its dense normal", {
  for (route in c("dense", "woodbury", "eigenmodes")) {
    e <- dp_exact(route)
    obj <- kernel_obj(e)
    obj$fn(obj$par)
    d <- e$data
    V <- kernel_cov(d, tier_sigmas(d, e$parameters, exact = TRUE), d$exact_trait_id, d$exact_unit_id)
    r <- d$y - as.numeric(d$X_fix %*% e$parameters$b_fix)
    want <- as.numeric(forwardsolve(t(chol(V)), r))
    for (name in c("y", "exact_y")) {
      osa <- TMB::oneStepPredict(obj, observation.name = name, method = "fullGaussian", discrete = FALSE,
                                 trace = FALSE)
      expect_equal(osa$residual, want, tolerance = 1e-8, label = paste(route, name))
    }
  }
})

test_that("a parameter list out of the template's order is taken, and its bad variances still refused", {
  # TMB learns the order by a run that fills each item with another item's values (the list is
  # reversed here, as oneStepPredict appends y); the variance refusals wait for the real values.
  rev_obj <- function(e) {
    e$parameters <- rev(e$parameters)
    kernel_obj(e)
  }
  for (route in c("dense", "woodbury")) {
    e <- dp_exact(route)
    expect_equal(rev_obj(e)$fn(), kernel_obj(e)$fn(), label = route)
    bad <- e
    bad$parameters$psi_kernel_variance[2] <- -0.1
    want <- "Tarvelle_multi: exact marginal Psi variances must be finite and nonnegative"
    expect_identical(kernel_refusal(bad), want, label = route)
    expect_error(rev_obj(bad), want, fixed = TRUE, label = route)
  }
  # y after the parameters, where oneStepPredict appends it: the Hirose term's variances too
  g <- dp_mspl()
  last <- g
  last$parameters <- c(g$parameters, list(y = g$data$y))
  last$data$y <- NULL
  f_last <- TMB::MakeADFun(last$data, last$parameters, map = last$map, DLL = "Tarvelle", silent = TRUE)$fn()
  expect_equal(f_last, dp_obj(g, "y", random = NULL)$fn())
  zero <- dp_exact("woodbury")
  zero$parameters$psi_kernel_variance[c(1, 3)] <- 0
  want <- "Tarvelle_multi: exact paired-kernel Woodbury mode variance d must be positive"
  expect_identical(kernel_refusal(zero), want)
  expect_error(rev_obj(zero), want, fixed = TRUE)
})

test_that("data items whose use cannot follow the tape are refused by name", {
  m <- function(x) paste0("Tarvelle_multi: ", x)
  binom <- trv_lists(y = c(1, 2, 0, 3), X_fix = matrix(1, 4, 1), trait_id = 0, site_id = 0:3,
                     family = "binomial", n_trials = 3)
  cens <- trv_lists(y = c(1, 2, 0, 3), X_fix = matrix(1, 4, 1), trait_id = 0, site_id = 0:3,
                    family = "censored_poisson", cens_limit = c(0, 2, 0, 3))
  bern <- trv_mspl(trv_site_blocks(trv_lists(y = rep(0:1, 6), X_fix = outer(rep(0:1, 6), 0:1, `==`) * 1,
                                             trait_id = rep(0:1, 6), site_id = rep(0:5, each = 2),
                                             family = "binomial"), d_B = 1))
  set.seed(5)
  temporal <- trv_temporal(trv_lists(y = rnorm(8), X_fix = matrix(1, 8, 1), trait_id = 0,
                                     site_id = rep(0:1, each = 4)),
                           series = c(0, 0), occasion = c(0, 1), replicated = TRUE)
  cell <- trv_site_blocks(trv_lists(y = rnorm(6), X_fix = outer(rep(0:1, 3), 0:1, `==`) * 1,
                                    trait_id = rep(0:1, 3), site_id = rep(0:2, each = 2)),
                          diag_B = TRUE, integrate_gaussian = TRUE)
  exact <- dp_exact()
  gaus <- dp_mspl()
  off_by <- function(L, item, i, by) { L$data[[item]][i] <- L$data[[item]][i] + by; L }
  weights_msg <- function(route) m(paste0("weights_i cannot be read from the parameter list under ", route,
                                          ", which takes unit weights only"))
  cases <- list(
    list(binom, "n_trials",
         m("n_trials cannot be read from the parameter list: a number of trials is a whole number")),
    list(cens, "cens_limit",
         m("cens_limit cannot be read from the parameter list: a censoring limit is a whole number")),
    list(bern, "weights_i", weights_msg("MSPL")),
    list(dp_mspl(estimator = "mspl_no_penalty"), "weights_i", weights_msg("MSPL")),
    list(exact, "weights_i", weights_msg("the exact pair marginal")),
    list(temporal, "weights_i", weights_msg("the replicated temporal likelihood")),
    list(cell, "weights_i", weights_msg("Gaussian cell integration")),
    list(bern, "offset_vec",
         m("offset_vec cannot be read from the parameter list under MSPL, which takes zero offsets only")),
    list(exact, c("y", "exact_y"), m("exact_y and y cannot both be read from the parameter list")),
    list(gaus, c("y", "mspl_S_diag"), m("mspl_S_diag and y cannot both be read from the parameter list")),
    # a copy that is not y: the records' own responses, or variances of the caller's choosing
    list(off_by(exact, "exact_y", 3, 1e-9), "y",
         m("exact_y must equal y at exact_eta_index when y is read from the parameter list")),
    list(dp_mspl(S_diag = c(1, 1)), "y",
         m(paste("mspl_S_diag must hold each trait's mean squared deviation of y from its mean when y is",
                 "read from the parameter list")))
  )
  if (requireNamespace("ape", quietly = TRUE)) {
    set.seed(7)
    g <- expand.grid(trait = 0:1, site = 0:9)
    std <- trv_lists(y = rnorm(20), X_fix = outer(g$trait, 0:1, `==`) * 1, trait_id = g$trait,
                     site_id = g$site)
    tree <- ape::read.tree(text = "((a:0.4,b:0.9):0.6,(c:0.3,(d:0.2,e:0.5):0.4):0.7);")
    std <- trv_map_unused(trv_phylo_slopes(std, tree, letters[g$site %% 5 + 1], cbind(1, rnorm(20)),
                                           type = "dependent", standardize = TRUE))
    cases <- c(cases, list(list(std, "weights_i", weights_msg("coefficient standardization"))))
  }
  for (cs in cases)
    expect_identical(dp_refusal(cs[[1]], cs[[2]]), cs[[3]], label = paste(cs[[2]], collapse = " + "))
  # the same items are taken where the tape reads them
  expect_identical(dp_refusal(dp_mixed(), c("weights_i", "offset_vec")), NA_character_)
  expect_identical(dp_refusal(exact, "y"), NA_character_)
  expect_identical(dp_refusal(gaus, "y"), NA_character_)
  # TMB reads a data matrix from the data list only: in the parameter list it would be dropped
  L <- dp_mixed()
  L$parameters$X_fix <- L$data$X_fix
  expect_identical(dp_refusal(L, character(0)),
                   m("X_fix cannot be read from the parameter list: TMB reads a data matrix from the data list only"))
})

test_that("kernel items whose zero entries stay off the tape are refused rather than read wrong", {
  # A tape recorded with a zero entry would not follow it elsewhere (its gradient there was 0).
  why <- paste("the model reads it as fixed data (the data items read as variables of the tape are y, exact_y,",
               "mspl_S_diag, offset_vec, weights_i, aghq_mode, aghq_Lt and aghq_logdet)")
  dense <- dp_exact("dense")
  expect_true(any(dense$data$K_kernel_raw == 0))
  woodbury <- dp_exact("woodbury")
  for (cs in list(list(dense, "K_kernel_raw"), list(woodbury, "exact_woodbury_rotated_factor")))
    expect_identical(dp_refusal(cs[[1]], cs[[2]]),
                     sprintf("Tarvelle_multi: %s cannot be read from the parameter list: %s", cs[[2]], why))
})

test_that("row values of items in the parameter list are tested in double evaluations, never on the tape", {
  L <- dp_mixed()
  obj <- dp_obj(L, c("y", "offset_vec", "weights_i"), random = NULL)
  p <- obj$par
  at <- function(item, i, v) { q <- p; q[which(names(q) == item)[i]] <- v; q }
  m <- function(x) paste0("Tarvelle_multi: ", x)
  cases <- list(
    list(at("y", 2, NaN), m("y row 2 is NaN on an observed row; y must be finite where is_y_observed is 1")),
    list(at("offset_vec", 5, Inf), m("offset_vec row 5 is Inf; offsets must be finite")),
    list(at("weights_i", 3, -1),
         m("weights_i row 3 is -1; weights must be finite and >= 0 (0 leaves a row out)")))
  for (cs in cases) {
    # the tape evaluates wherever it is asked; the double template refuses the point
    expect_no_error(obj$fn(cs[[1]]))
    expect_error(obj$report(cs[[1]]), cs[[2]], fixed = TRUE)
  }
  expect_true(is.finite(obj$fn(p)))
  # a tape is not recorded at such a point: the double run before it refuses
  bad <- L
  bad$data$weights_i[3] <- -1
  expect_identical(dp_refusal(bad, "weights_i"), cases[[3]][[2]])
})
