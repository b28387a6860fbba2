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
