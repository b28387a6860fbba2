# What ?trv_reading_a_fit tells a user to do with a fit must hold: the names the lists keep, the
# packed layout of the loadings, and the marginal variance of a unit-tau spatial field.

test_that("the lists name b_fix by the columns of X_fix, and the packed loadings unpack as documented", {
  set.seed(21)
  nt <- 4; ns <- 6
  trait <- rep(0:(nt - 1), ns); site <- rep(0:(ns - 1), each = nt)
  X <- cbind(a = trait == 0, b = trait == 1, c = trait == 2, d = trait == 3) * 1
  L <- trv_lists(rnorm(nt * ns), X, trait, site)
  expect_identical(L$levels$b_fix, c("a", "b", "c", "d"))
  expect_null(trv_lists(rnorm(nt * ns), unname(X), trait, site)$levels$b_fix)

  L <- trv_site_blocks(L, d_B = 2)
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  par <- obj$par
  theta <- seq(0.1, by = 0.1, length.out = sum(names(par) == "theta_rr_B"))
  par[names(par) == "theta_rr_B"] <- theta
  obj$fn(par)
  rep <- obj$report(obj$env$last.par)
  unpack <- function(theta, n, q) {
    M <- matrix(0, n, q)
    diag(M) <- theta[seq_len(q)]
    M[lower.tri(M)] <- theta[-seq_len(q)]
    M
  }
  expect_equal(rep$Lambda_B, unpack(theta, nt, 2))
  # The diagonal first, then each column below its diagonal.
  expect_equal(rep$Lambda_B, matrix(c(0.1, 0.3, 0.4, 0.5, 0, 0.2, 0.6, 0.7), nt, 2))
  expect_equal(rep$Sigma_B, rep$Lambda_B %*% t(rep$Lambda_B))
})

test_that("a unit-tau field's variance on the mesh is diag(A Q^-1 A'), about 1 / (4 pi kappa^2) inside", {
  mesh <- trv_mesh_rect(seq(0, 6, 0.1), seq(0, 6, 0.1))
  loc <- cbind(c(3, 3.1, 0.05), c(3, 2.9, 3))
  L <- trv_lists(c(0.2, -0.1, 0.4), matrix(1, 3, 1), trait_id = 0, site_id = 0)
  L <- trv_spde_blocks(L, mesh, loc = loc, rho = "spatial", rho_value = 0.5, log_kappa = log(2))
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  rep <- obj$report()
  d <- L$data
  Q <- rep$kappa^4 * d$spde_M0 + 2 * rep$kappa^2 * d$spde_M1 + d$spde_M2
  v <- Matrix::rowSums(d$A_proj * Matrix::t(Matrix::solve(Q, Matrix::t(d$A_proj))))
  # The template's own marginal variances at the groups (here one group per row).
  expect_equal(as.numeric(v), as.numeric(rep$spatial_rho_diagonal), tolerance = 1e-10)
  expect_equal(as.numeric(v[1:2]) * 4 * pi * 4, c(1, 1), tolerance = 0.05)
  expect_gt(v[3], 1.5 * v[1])  # near the boundary the variance is larger
})

test_that("the spatial items exist as the help says, and its marginal variances hold in each case", {
  mesh <- trv_mesh_rect(seq(0, 6, 0.1), seq(0, 6, 0.1))
  loc <- rbind(c(3, 3), c(3, 3))
  L <- trv_lists(c(0.2, -0.1), diag(2), trait_id = 0:1, site_id = 0)
  log_tau <- c(0.2, -0.3); lambda <- c(0.7, -0.4)
  cases <- list(
    list(lv_k = 0, unique = TRUE, has = c("log_tau_spde", "kappa"),
         says = function(rep) exp(-2 * rep$log_tau_spde), exact = exp(-2 * log_tau)),
    list(lv_k = 1, unique = TRUE,
         has = c("log_tau_spde", "kappa", "Lambda_spde", "Sigma_spde_shared", "sd_spde_unique", "Psi_spde_unique", "Sigma_spde"),
         says = function(rep) diag(rep$Sigma_spde), exact = lambda^2 + exp(-2 * log_tau)),
    list(lv_k = 1, unique = FALSE, has = c("kappa", "Lambda_spde", "Sigma_spde_shared", "Sigma_spde"),
         says = function(rep) diag(rep$Sigma_spde), exact = lambda^2))
  keys <- c("log_tau_spde", "kappa", "Lambda_spde", "Sigma_spde_shared", "sd_spde_unique", "Psi_spde_unique", "Sigma_spde")
  for (cs in cases) {
    lab <- sprintf("lv_k = %d, unique = %s", cs$lv_k, cs$unique)
    S <- trv_spde_blocks(L, mesh, loc = loc, unique = cs$unique, lv_k = cs$lv_k, log_kappa = log(2))
    if (cs$unique) S$parameters$log_tau_spde <- log_tau
    if (cs$lv_k) S$parameters$theta_rr_spde_lv <- lambda
    rep <- TMB::MakeADFun(S$data, S$parameters, map = S$map, DLL = "Tarvelle", silent = TRUE)$report()
    expect_setequal(intersect(names(rep), keys), cs$has)
    d <- S$data
    Q <- rep$kappa^4 * d$spde_M0 + 2 * rep$kappa^2 * d$spde_M1 + d$spde_M2
    v <- Matrix::rowSums(d$A_proj * Matrix::t(Matrix::solve(Q, Matrix::t(d$A_proj))))[1]
    # The plane's formula, away from the boundary, and the mesh's exact variance.
    expect_equal(cs$says(rep) / (4 * pi * rep$kappa^2), v * cs$exact, tolerance = 0.05, label = lab)
    expect_equal(v * cs$says(rep), v * cs$exact, label = lab)
  }
})

test_that("every Gaussian trait shares one residual sd, every lognormal trait another", {
  y <- c(0.3, 1.2, 2.5, -0.4, 1.1, 0.8)
  X <- diag(3)[rep(1:3, 2), ]
  cases <- list(list(c("gaussian", "gaussian", "gaussian"), 1),
                list(c("gaussian", "lognormal", "lognormal"), 2),
                list(c("lognormal", "poisson", "lognormal"), 1))
  for (cs in cases) {
    fam <- rep(cs[[1]], 2)
    yy <- ifelse(fam == "poisson", round(abs(y)), ifelse(fam == "lognormal", abs(y), y))
    L <- trv_lists(yy, X, rep(0:2, 2), site_id = 0, family = fam)
    expect_length(L$parameters$log_sigma_eps, cs[[2]])
    L$parameters$log_sigma_eps[] <- log(c(0.5, 2))[seq_len(cs[[2]])]
    rep <- TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)$report()
    expect_equal(rep$sigma_eps, c(0.5, 2)[seq_len(cs[[2]])], label = paste(cs[[1]], collapse = " "))
  }
})
