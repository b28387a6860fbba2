# Species, second-cluster, random-intercept, observation-level and propto effects.

# Two traits at six species, three rows each; a second cluster, two grouping factors, a known
# row covariance and a known species correlation, every effect on at random parameter values.
grouping_fixture <- function() {
  L <- gp_species_rows(2, 6, 3, seed = 11)
  g <- L$rows
  n <- nrow(g)
  set.seed(3)
  c2 <- rep(c("u", "v", "w", "x"), length.out = n)
  f1 <- sample(letters[1:5], n, TRUE)
  f2 <- rep(1:3, each = 12)
  V <- 0.3 * exp(-abs(outer(seq_len(n), seq_len(n), `-`)) / 4)
  L <- trv_grouping_effects(L, species = g$species, cluster2 = c2, re_int = list(f1, f2), V = V)
  C <- 0.6^abs(outer(1:6, 1:6, `-`))
  L$data$use_propto <- 1
  L$data$Cphy_inv <- solve(C); L$data$log_det_Cphy <- as.numeric(determinant(C)$modulus)
  L$parameters$p_phy <- matrix(0, 6, 2)
  L$map$loglambda_phy <- NULL
  L$random <- c(L$random, "p_phy")
  L$data$is_y_observed[c(2, 17)] <- 0
  P <- L$parameters
  P$b_fix <- c(0.4, -0.2); P$log_sigma_eps <- log(0.5)
  P$theta_diag_species <- log(c(0.7, 0.4)); P$theta_diag_cluster2 <- log(c(0.3, 0.6))
  P$log_sigma_re_int <- log(c(0.5, 0.8)); P$loglambda_phy <- log(0.9)
  L$parameters <- P
  list(L = L, C = C, V = V, c2 = c2, f = list(f1, f2))
}

# The marginal covariance of all rows, term by term.
grouping_cov <- function(fx, P) {
  g <- fx$L$rows
  same <- function(a) outer(a, a, `==`)
  tr <- g$trait + 1
  sdq <- exp(P$theta_diag_species); sdc <- exp(P$theta_diag_cluster2); sr <- exp(P$log_sigma_re_int)
  S <- exp(P$loglambda_phy) * fx$C[g$species + 1, g$species + 1] * same(tr) +
    same(tr) * same(g$species) * outer(sdq[tr], sdq[tr]) +
    same(tr) * same(fx$c2) * outer(sdc[tr], sdc[tr]) +
    sr[1]^2 * same(fx$f[[1]]) + sr[2]^2 * same(fx$f[[2]]) + fx$V
  S + diag(exp(2 * P$log_sigma_eps), nrow(S))
}

grouping_oracle <- function(fx, P) {
  d <- fx$L$data
  o <- d$is_y_observed == 1
  S <- grouping_cov(fx, P)
  gp_mvn_nll(d$y[o], P$b_fix[d$trait_id[o] + 1], S[o, o])
}

test_that("the Laplace marginal of all five effects is the dense normal density, at any tape point", {
  fx <- grouping_fixture()
  L <- fx$L
  obj <- gp_laplace_obj(L)
  expect_equal(as.numeric(obj$fn(obj$par)), grouping_oracle(fx, L$parameters), tolerance = 1e-8)
  # recorded at one point, evaluated at another
  par2 <- obj$par + seq(-0.3, 0.3, length.out = length(obj$par))
  f2 <- as.numeric(obj$fn(par2))
  P2 <- obj$env$parList(par2)
  expect_equal(f2, grouping_oracle(fx, P2), tolerance = 1e-8)
  expect_equal(f2, as.numeric(gp_rebuilt_at(L, obj, obj$env$last.par)$fn()), tolerance = 1e-8)
  # the gradient in the fixed parameters against numerical differences of the marginal
  g_num <- numDeriv::grad(function(x) grouping_oracle(fx, obj$env$parList(x)), par2)
  expect_equal(as.numeric(obj$gr(par2)), g_num, tolerance = 1e-6)
})

test_that("crossed species, second-cluster and random-intercept effects match lme4 at the optimum", {
  skip_if_not_installed("lme4")
  set.seed(21)
  n_sp <- 12; n_c <- 8; n_g <- 5; n <- 300
  sp <- sample(n_sp, n, TRUE); cl <- sample(n_c, n, TRUE); gr <- sample(n_g, n, TRUE)
  y <- 1 + rnorm(n_sp, sd = 0.8)[sp] + rnorm(n_c, sd = 0.5)[cl] + rnorm(n_g, sd = 1.1)[gr] + rnorm(n, sd = 0.7)
  L <- trv_lists(y = y, X_fix = matrix(1, n, 1), trait_id = rep(0, n), site_id = seq_len(n) - 1)
  L <- trv_grouping_effects(L, species = sp, cluster2 = cl, re_int = list(gr))
  obj <- gp_laplace_obj(L)
  opt <- nlminb(obj$par, obj$fn, obj$gr)
  expect_equal(opt$convergence, 0)
  dat <- data.frame(y = y, sp = factor(sp), cl = factor(cl), gr = factor(gr))
  m <- lme4::lmer(y ~ 1 + (1 | sp) + (1 | cl) + (1 | gr), data = dat, REML = FALSE)
  expect_equal(-opt$objective, as.numeric(logLik(m)), tolerance = 1e-6)
  vc <- as.data.frame(lme4::VarCorr(m))
  sd_l <- setNames(vc$sdcor, vc$grp)
  rep <- obj$report(obj$env$last.par.best)
  expect_equal(c(rep$sd_q, rep$sd_c2, exp(rep$log_sigma_re_int), exp(opt$par[["log_sigma_eps"]])),
               unname(sd_l[c("sp", "cl", "gr", "Residual")]), tolerance = 1e-3)
  expect_equal(opt$par[["b_fix"]], unname(lme4::fixef(m)), tolerance = 1e-4)
})

test_that("each prior has its closed form on unobserved rows, and reports follow the switches", {
  L <- gp_species_rows(2, 3, 1)
  n <- length(L$data$y)
  L$data$is_y_observed[] <- 0
  set.seed(5)
  e <- rnorm(n); p <- matrix(rnorm(6), 3, 2); q <- matrix(rnorm(6), 2, 3); u <- rnorm(4)
  fn_of <- function(edit) {
    M <- edit(L)
    TMB::MakeADFun(M$data, M$parameters, map = M$map, DLL = "Tarvelle", silent = TRUE)
  }
  base <- fn_of(identity)
  expect_equal(base$fn(), 0)
  expect_false(any(c("sd_q", "sd_c2", "lam_phy", "log_sigma_re_int") %in% names(base$report())))
  # propto with the identity: per trait 0.5 (n log 2pi + sum of squares), lambda reported
  pr <- fn_of(function(M) {
    M$data$use_propto <- 1; M$data$species_id <- L$rows$species; M$data$n_species <- 3
    M$data$Cphy_inv <- diag(3); M$data$log_det_Cphy <- 0; M$parameters$p_phy <- p; M })
  expect_equal(pr$fn(), sum(0.5 * (3 * log(2 * pi) + colSums(p^2))))
  expect_equal(pr$report()$lam_phy, 1)
  # lambda is reported even with every effect at zero
  pz <- fn_of(function(M) {
    M$data$use_propto <- 1; M$data$species_id <- L$rows$species; M$data$n_species <- 3
    M$data$Cphy_inv <- diag(3); M$map$loglambda_phy <- NULL; M$parameters$loglambda_phy <- 0.4
    M$parameters$p_phy <- matrix(0, 3, 2); M })
  expect_equal(pz$report()$lam_phy, exp(0.4))
  expect_equal(pz$fn(), 2 * 0.5 * (3 * log(2 * pi) + 3 * 0.4))
  # species effects: normal densities with per-trait sds
  sq <- fn_of(function(M) {
    M <- trv_grouping_effects(M, species = L$rows$species)
    M$parameters$q_sp <- q; M$parameters$theta_diag_species <- log(c(0.5, 2)); M })
  expect_equal(sq$fn(), -sum(dnorm(q, 0, c(0.5, 2), log = TRUE)))
  expect_equal(sq$report()$sd_q, c(0.5, 2))
  # observation-level effect with the identity: 0.5 (n log 2pi + sum e^2)
  eq <- fn_of(function(M) {
    M <- trv_grouping_effects(M, V = diag(n)); M$parameters$e_eq <- e; M })
  expect_equal(eq$fn(), 0.5 * (n * log(2 * pi) + sum(e^2)))
  # random intercepts: a term without groups adds no prior (no row can belong to it, so the
  # lists have no rows); no terms still reports
  E <- trv_lists(numeric(0), matrix(0, 0, 0), numeric(0), numeric(0))
  E$data$use_re_int <- 1; E$data$n_re_int_terms <- 2
  E$data$re_int_offsets <- c(0, 4); E$data$re_int_n_groups <- c(4, 0)
  E$data$re_int_group_id <- matrix(0, 0, 2)
  E$parameters$u_re_int <- u; E$parameters$log_sigma_re_int <- c(log(0.3), 5)
  ri <- TMB::MakeADFun(E$data, E$parameters, map = E$map, DLL = "Tarvelle", silent = TRUE)
  expect_equal(ri$fn(), -sum(dnorm(u, 0, 0.3, log = TRUE)))
  expect_equal(ri$report()$log_sigma_re_int, c(log(0.3), 5))
  expect_identical(gp_refusal(function() fn_of(function(M) {
    M$data$use_re_int <- 1; M$data$n_re_int_terms <- 2
    M$data$re_int_offsets <- c(0, 4); M$data$re_int_n_groups <- c(4, 0)
    M$data$re_int_group_id <- cbind(rep(0:3, length.out = n), 0)
    M$parameters$u_re_int <- u; M$parameters$log_sigma_re_int <- c(0, 0); M })),
    "Tarvelle_multi: re_int_group_id out of range")
  r0 <- fn_of(function(M) { M$data$use_re_int <- 1; M })
  expect_equal(r0$fn(), 0)
  expect_identical(r0$report()$log_sigma_re_int, numeric(0))
  # row terms: eta carries each effect at its row
  all_on <- fn_of(function(M) {
    M <- trv_grouping_effects(M, species = L$rows$species, cluster2 = rep(0:1, 3),
                              re_int = list(rep(0:1, 3)), V = diag(n))
    M$data$use_propto <- 1; M$data$Cphy_inv <- diag(3); M$parameters$p_phy <- p
    M$parameters$q_sp <- q; M$parameters$r_c2 <- q[, 1:2]; M$parameters$u_re_int <- u[1:2]
    M$parameters$e_eq <- e; M })
  g <- L$rows; t <- g$trait + 1; s <- g$species + 1; c2 <- rep(1:2, 3)
  expect_equal(all_on$report()$eta, p[cbind(s, t)] + q[cbind(t, s)] + q[cbind(t, c2)] + u[c2] + e)
})

test_that("the grouping effects refuse bad shapes and ids by name, and R survives", {
  fx <- grouping_fixture()
  base <- fx$L
  cases <- list(
    list(function(L) { L$parameters$theta_diag_species <- 0; L }, "theta_diag_species has wrong length"),
    list(function(L) { L$parameters$theta_diag_cluster2 <- c(0, 0, 0); L }, "theta_diag_cluster2 has wrong length"),
    list(function(L) { L$data$species_id <- L$data$species_id[-1]; L }, "species_id must have n_obs entries"),
    list(function(L) { L$data$species_id[4] <- 6; L }, "species_id out of range"),
    list(function(L) { L$data$species_id[4] <- -1; L }, "species_id out of range"),
    list(function(L) { L$data$n_species <- -1; L }, "n_species must be non-negative"),
    list(function(L) { L$parameters$p_phy <- matrix(0, 2, 6); L }, "p_phy must be n_species x n_traits"),
    list(function(L) { L$data$Cphy_inv <- diag(5); L }, "Cphy_inv must be n_species x n_species"),
    list(function(L) { L$parameters$q_sp <- matrix(0, 6, 2); L }, "q_sp must be n_traits x n_species"),
    list(function(L) { L$data$cluster2_id <- L$data$cluster2_id[-1]; L }, "cluster2_id must have n_obs entries"),
    list(function(L) { L$data$cluster2_id[1] <- 4; L }, "cluster2_id out of range"),
    list(function(L) { L$data$n_cluster2 <- -2; L }, "n_cluster2 must be non-negative"),
    list(function(L) { L$parameters$r_c2 <- matrix(0, 2, 3); L }, "r_c2 must be n_traits x n_cluster2"),
    list(function(L) { L$data$n_re_int_terms <- -1; L }, "n_re_int_terms must be non-negative"),
    list(function(L) { L$data$re_int_offsets <- 0; L }, "re_int_offsets must have n_re_int_terms entries"),
    list(function(L) { L$data$re_int_n_groups <- c(5, 3, 1); L }, "re_int_n_groups must have n_re_int_terms entries"),
    list(function(L) { L$parameters$log_sigma_re_int <- 0; L }, "log_sigma_re_int must have n_re_int_terms entries"),
    list(function(L) { L$data$re_int_group_id <- L$data$re_int_group_id[-1, ]; L },
         "re_int_group_id must be n_obs x n_re_int_terms"),
    list(function(L) { L$data$re_int_n_groups[2] <- -1; L }, "re_int_n_groups must be non-negative"),
    list(function(L) { L$data$re_int_offsets[2] <- 6; L }, "re_int_offsets and re_int_n_groups reach outside u_re_int"),
    list(function(L) { L$data$re_int_offsets[1] <- -1; L }, "re_int_offsets and re_int_n_groups reach outside u_re_int"),
    list(function(L) { L$data$re_int_offsets[2] <- 2147483000; L },
         "re_int_offsets and re_int_n_groups reach outside u_re_int"),
    list(function(L) { L$parameters$u_re_int <- numeric(7); L }, "re_int_offsets and re_int_n_groups reach outside u_re_int"),
    list(function(L) { L$data$re_int_group_id[3, 1] <- 5; L }, "re_int_group_id out of range"),
    list(function(L) { L$data$re_int_group_id[3, 2] <- -1; L }, "re_int_group_id out of range"),
    list(function(L) { L$parameters$e_eq <- numeric(35); L }, "e_eq must have n_obs entries"),
    list(function(L) { L$data$V_inv <- diag(35); L }, "V_inv must be n_obs x n_obs"))
  expect_true(is.finite(gp_laplace_obj(base)$fn()))
  for (cs in cases) {
    msg <- paste0("Tarvelle_multi: ", cs[[2]])
    expect_identical(gp_refusal(function() gp_laplace_obj(cs[[1]](base))), msg, label = cs[[2]])
  }
  expect_true(is.finite(gp_laplace_obj(base)$fn()))
  # and the builder's own argument checks
  L <- gp_species_rows(1, 2, 2)
  builder <- list(
    list(function() trv_grouping_effects(L, species = 1:3), "species must have one entry per row"),
    list(function() trv_grouping_effects(L, cluster2 = c(1, NA, 2, 2)), "cluster2 must not contain NA"),
    list(function() trv_grouping_effects(L, re_int = list(1:4, 1:3)), "re_int[[2]] must have one entry per row"),
    list(function() trv_grouping_effects(L, V = diag(3)), "V must be an n_obs x n_obs matrix"),
    list(function() trv_grouping_effects(L, V = matrix(1:16, 4)), "V must be symmetric"),
    list(function() trv_grouping_effects(L, V = matrix(1, 4, 4)), "V must be positive definite"),
    list(function() trv_grouping_effects(L, species = TRUE), "species = TRUE needs the species set by trv_phylo_blocks() first"))
  for (cs in builder) expect_identical(gp_refusal(cs[[1]]), cs[[2]])
})

test_that("the grouping builders keep the levels that number the effects", {
  L <- trv_lists(y = rnorm(6), X_fix = matrix(1, 6, 1), trait_id = 0, site_id = 0)
  sp <- c("oak", "ash", "elm", "ash", "oak", "elm")
  plot <- c(3, 1, 2, 2, 1, 3)
  L <- trv_grouping_effects(L, species = sp, cluster2 = rev(sp), re_int = list(plot = plot, sp = sp))
  expect_identical(L$levels$species, c("ash", "elm", "oak"))
  expect_identical(L$levels$species[L$data$species_id + 1], sp)
  expect_identical(L$levels$cluster2[L$data$cluster2_id + 1], rev(sp))
  expect_identical(names(L$levels$re_int), c("plot", "sp"))
  expect_identical(L$levels$re_int$plot, c("1", "2", "3"))
  expect_identical(L$levels$re_int$sp[L$data$re_int_group_id[, 2] + 1], sp)
})
