# Phylogenetic factors and per-trait fields on the augmented tree, the structured correlation in
# its sparse and eigen modes, and the propto effect in the eigen mode.

skip_if_not_installed("ape")

# A small tree that is not ultrametric (tip depths 1, 1.5, 1, 1.3, 1.6), so D is not I.
phylo_tree <- function() ape::read.tree(text = "((a:0.4,b:0.9):0.6,(c:0.3,(d:0.2,e:0.5):0.4):0.7);")

# Two traits at every tip, two rows each, Gaussian; species given by tip label.
phylo_fixture <- function(..., seed = 2) {
  L <- gp_species_rows(2, 5, 2, seed = seed)
  L <- trv_phylo_blocks(L, phylo_tree(), species = letters[L$rows$species + 1], ...)
  L$data$is_y_observed[c(3, 12)] <- 0
  L$parameters$b_fix <- c(0.3, -0.5)
  L$parameters$log_sigma_eps <- log(0.4)
  L
}

unpack_col <- function(theta, n, q) {
  M <- matrix(0, n, q)
  diag(M)[seq_len(q)] <- theta[seq_len(q)]
  pos <- q
  for (c in seq_len(q)) if (c < n) { M[(c + 1):n, c] <- theta[pos + seq_len(n - c)]; pos <- pos + n - c }
  M
}

# Dense marginal of the rows: factors, per-trait fields and propto, each with the species
# covariance K = D^1/2 (rho R + (1 - rho) I) D^1/2 (K = C without mixing).
phylo_oracle <- function(L, P, mixed = FALSE, propto_K = FALSE) {
  d <- L$data
  C <- L$C_tips
  tr <- d$trait_id + 1; s <- d$species_id + 1
  K <- C
  if (mixed) {
    rho <- plogis(P$eta_structured_rho)
    D <- diag(sqrt(diag(C)))
    K <- D %*% (rho * cov2cor(C) + (1 - rho) * diag(nrow(C))) %*% D
  }
  S <- matrix(0, length(tr), length(tr))
  if (d$use_phylo_rr == 1) {
    Lam <- unpack_col(P$theta_rr_phy, d$n_traits, d$d_phy)
    S <- S + (Lam %*% t(Lam))[tr, tr] * K[s, s]
  }
  if (d$use_phylo_diag == 1) {
    sd <- exp(P$log_sd_phy_diag)
    S <- S + outer(tr, tr, `==`) * outer(sd[tr], sd[tr]) * K[s, s]
  }
  if (d$use_propto == 1) {
    Kp <- if (propto_K) K else cov2cor(C)
    S <- S + exp(P$loglambda_phy) * outer(tr, tr, `==`) * Kp[s, s]
  }
  S <- S + diag(exp(2 * P$log_sigma_eps), length(tr))
  o <- d$is_y_observed == 1
  gp_mvn_nll(d$y[o], P$b_fix[tr[o]], S[o, o])
}

# The tips' covariance, from ape, scaled as the builder scales the tree.
with_tips <- function(L) { L$C_tips <- unname(ape::vcv(phylo_tree())) / 1.6; L }

test_that("the augmented tree's precision and log-determinant give ape's tip covariance", {
  L <- phylo_fixture(d_phy = 1)
  d <- L$data
  expect_equal(d$n_aug_phy, 8)                     # five tips and three internal nodes
  A <- solve(as.matrix(d$Ainv_phy_rr))
  C <- ape::vcv(phylo_tree()) / 1.6
  expect_equal(A[1:5, 1:5], unname(C))
  expect_equal(d$log_det_A_phy_rr, as.numeric(determinant(A)$modulus))
  expect_equal(d$structured_rho_diagonal, unname(diag(C)))
  expect_equal(d$species_aug_id, d$species_id)
  expect_equal(d$species_id, L$rows$species)
  # a correlation matrix in place of the tree gives the dense items of the species alone
  R <- cov2cor(C)
  M <- trv_phylo_blocks(gp_species_rows(2, 5, 1), R, species = rep(rownames(R), each = 2), diag = TRUE)
  expect_equal(M$data$n_aug_phy, 5)
  expect_equal(as.matrix(M$data$Ainv_phy_rr), unname(solve(R)))
  expect_equal(M$data$log_det_A_phy_rr, as.numeric(determinant(R)$modulus))
})

test_that("phylogenetic factors and per-trait fields: the Laplace marginal is the dense normal density", {
  L <- with_tips(phylo_fixture(d_phy = 1, diag = TRUE, propto = TRUE))
  L$parameters$theta_rr_phy <- c(0.8, -0.6)
  L$parameters$log_sd_phy_diag <- log(c(0.5, 0.9))
  L$parameters$loglambda_phy <- log(0.7)
  obj <- gp_laplace_obj(L)
  expect_equal(as.numeric(obj$fn(obj$par)), phylo_oracle(L, L$parameters), tolerance = 1e-8)
  rep <- obj$report()
  Lam <- cbind(c(0.8, -0.6))
  expect_equal(rep$Lambda_phy, Lam)
  expect_equal(rep$Sigma_phy, Lam %*% t(Lam))
  expect_equal(rep$sd_phy_diag, c(0.5, 0.9))
  expect_equal(rep$Sigma_phy_diag, diag(c(0.25, 0.81)))
  expect_equal(rep$lam_phy, 0.7)
  expect_null(rep$rho_structured)
  sdr <- TMB::sdreport(obj, ignore.parm.uncertainty = TRUE)
  expect_equal(unname(sdr$value[names(sdr$value) == "sd_phy_diag"]), c(0.5, 0.9))
})

test_that("sparse and eigen modes give the mixed covariance, at any tape point, with exact gradients", {
  for (mode in c("sparse", "eigen")) {
    L <- with_tips(phylo_fixture(d_phy = 1, diag = TRUE, propto = mode == "eigen", rho = mode))
    L$parameters$theta_rr_phy <- c(0.7, 0.5)
    L$parameters$log_sd_phy_diag <- log(c(0.6, 0.4))
    L$parameters$loglambda_phy <- log(0.8)
    L$parameters$eta_structured_rho <- 0.3
    obj <- gp_laplace_obj(L)
    oracle <- function(P) phylo_oracle(L, P, mixed = TRUE, propto_K = TRUE)
    expect_equal(as.numeric(obj$fn(obj$par)), oracle(L$parameters), tolerance = 1e-8, label = mode)
    expect_equal(obj$report()$rho_structured, plogis(0.3), label = mode)
    # recorded at eta = 0.3, evaluated at eta = -1.2 (and every other parameter moved)
    par2 <- obj$par + 0.2
    par2[["eta_structured_rho"]] <- -1.2
    f2 <- as.numeric(obj$fn(par2))
    expect_equal(f2, oracle(obj$env$parList(par2)), tolerance = 1e-8, label = mode)
    expect_equal(f2, as.numeric(gp_rebuilt_at(L, obj, obj$env$last.par)$fn()), tolerance = 1e-8, label = mode)
    g <- as.numeric(obj$gr(par2))
    g_num <- numDeriv::grad(function(x) oracle(obj$env$parList(x)), par2)
    expect_equal(g, g_num, tolerance = 1e-6, label = mode)
  }
})

test_that("the structured rho rule at its edge values", {
  # one trait, every row unobserved: the objective is the priors alone, eta the row terms
  prior_lists <- function(...) {
    L <- gp_species_rows(1, 5, 1)
    L <- trv_phylo_blocks(L, phylo_tree(), species = letters[1:5], d_phy = 1, ...)
    L$data$is_y_observed[] <- 0
    L$parameters$theta_rr_phy <- 1
    L
  }
  run <- function(L) {
    obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE)
    list(f = obj$fn(), rep = obj$report())
  }
  dg <- c(1, 1.5, 1, 1.3, 1.6) / 1.6
  gi <- c(0.5, -1, 2, 0.3, -0.7)
  set_fields <- function(L, g, g_iid) {
    L$parameters$g_phy[] <- g; if (!is.null(g_iid)) L$parameters$g_phy_iid[] <- g_iid; L
  }
  g8 <- c(0.2, -0.4, 0.1, 0.9, -0.3, 0.5, 0.05, -0.6)
  Ainv <- as.matrix(prior_lists()$data$Ainv_phy_rr)
  field_nll <- function(g) 0.5 * (8 * log(2 * pi) + prior_lists()$data$log_det_A_phy_rr + sum(g * (Ainv %*% g)))

  # estimated, eta = 0: rho = 1/2, both weights sqrt(1/2)
  L <- set_fields(prior_lists(rho = "sparse"), g8, gi)
  r <- run(L)
  expect_equal(r$rep$rho_structured, 0.5)
  expect_equal(r$rep$eta, sqrt(0.5) * (g8[1:5] + sqrt(dg) * gi))
  expect_equal(r$f, field_nll(g8) - sum(dnorm(gi, log = TRUE)))
  # eta = 40: rho rounds to 1, yet the independent weight exp(-20) stays positive
  L$parameters$eta_structured_rho <- 40
  r <- run(set_fields(L, 0, gi))
  expect_identical(r$rep$rho_structured, 1)
  expect_equal(r$rep$eta, sqrt(dg) * exp(-20) * gi, tolerance = 1e-12)
  # fixed rho 0: no structured prior and no structured term; the companions keep their prior
  L0 <- set_fields(prior_lists(rho = "sparse", rho_value = 0), g8, gi)
  r0 <- run(L0)
  expect_equal(r0$f, -sum(dnorm(gi, log = TRUE)))
  expect_equal(r0$rep$eta, sqrt(dg) * gi)
  expect_null(r0$rep$rho_structured)
  expect_true(is.factor(L0$map$g_phy) && all(is.na(L0$map$g_phy)))
  # fixed rho 1: the unmixed terms, the companions still carry their prior
  r1 <- run(set_fields(prior_lists(rho = "sparse", rho_value = 1), g8, gi))
  expect_equal(r1$rep$eta, g8[1:5])
  expect_equal(r1$f, field_nll(g8) - sum(dnorm(gi, log = TRUE)))
  # a fixed rho without a mode is ignored: the prior is the tree's, nothing is reported
  Ln <- set_fields(prior_lists(), g8, NULL)
  Ln$data$structured_rho_value <- 0.3
  rn <- run(Ln)
  expect_equal(rn$f, field_nll(g8))
  expect_equal(rn$rep$eta, g8[1:5])
  expect_null(rn$rep$rho_structured)
  # eigen mode with unit eigenvalues and U = I: the quadratic form is sum x^2 / d for any rho
  for (e in c(-3, 0, 2.5)) {
    Le <- prior_lists(rho = "eigen")
    Le$data$structured_rho_eigenvectors <- diag(5)
    Le$data$structured_rho_eigenvalues <- rep(1, 5)
    Le$parameters$eta_structured_rho <- e
    Le$parameters$g_phy[] <- g8[1:5]
    re <- run(Le)
    expect_equal(re$f, 0.5 * (5 * log(2 * pi) + sum(log(dg)) + sum(g8[1:5]^2 / dg)), label = e)
  }
})

test_that("phylogenetic and structured-correlation refusals name their items, and R survives", {
  base <- phylo_fixture(d_phy = 1, diag = TRUE, rho = "sparse")
  eig <- phylo_fixture(d_phy = 1, diag = TRUE, propto = TRUE, rho = "eigen")
  cases <- list(
    list(base, function(L) { L$parameters$log_sd_phy_diag <- numeric(3); L }, "log_sd_phy_diag has wrong length"),
    list(base, function(L) { L$data$structured_rho_sparse <- 2; L }, "structured_rho_sparse must be 0 or 1"),
    list(base, function(L) { L$data$structured_rho_spatial <- 2; L }, "structured_rho_spatial must be 0 or 1"),
    list(base, function(L) { L$data$structured_rho_spatial <- -1; L }, "structured_rho_spatial must be 0 or 1"),
    list(base, function(L) { L$data$d_phy <- 3; L }, "loading rank must be between 1 and the number of rows"),
    list(base, function(L) { L$parameters$theta_rr_phy <- 1; L }, "packed loading vector has wrong length"),
    list(base, function(L) { L$data$n_aug_phy <- -1; L }, "n_aug_phy must be non-negative"),
    list(base, function(L) { L$data$species_aug_id <- L$data$species_aug_id[-1]; L },
         "species_aug_id must have n_obs entries"),
    list(base, function(L) { L$data$species_aug_id[2] <- 8; L }, "species_aug_id out of range"),
    list(base, function(L) { L$data$species_id[2] <- 5; L }, "species_id out of range"),
    list(base, function(L) { L$data$Ainv_phy_rr <- as(L$data$Ainv_phy_rr[1:7, 1:7], "TsparseMatrix"); L },
         "Ainv_phy_rr must be n_aug_phy x n_aug_phy"),
    list(base, function(L) { L$data$structured_rho_diagonal <- numeric(4); L },
         "structured_rho_diagonal must have at least n_species entries"),
    list(base, function(L) { L$parameters$g_phy <- matrix(0, 5, 1); L }, "g_phy must be n_aug_phy x d_phy"),
    list(base, function(L) { L$parameters$g_phy_iid <- matrix(0, 8, 1); L }, "g_phy_iid must be n_species x d_phy"),
    list(base, function(L) { L$parameters$g_phy_diag <- matrix(0, 8, 1); L }, "g_phy_diag must be n_aug_phy x n_traits"),
    list(base, function(L) { L$parameters$g_phy_diag_iid <- matrix(0, 5, 3); L },
         "g_phy_diag_iid must be n_species x n_traits"),
    list(eig, function(L) { L$data$structured_rho_eigenvectors <- diag(4); L },
         "structured_rho_eigenvectors must be at least n_species x n_species"),
    list(eig, function(L) { L$data$structured_rho_eigenvalues <- rep(1, 4); L },
         "structured_rho_eigenvalues must have at least n_species entries"),
    list(eig, function(L) { L$data$structured_rho_diagonal <- rep(1, 4); L },
         "structured_rho_diagonal must have at least n_species entries"),
    list(eig, function(L) { L$data$n_aug_phy <- 6; L$parameters$g_phy <- matrix(0, 6, 1)
                            L$parameters$g_phy_diag <- matrix(0, 6, 2); L },
         "the eigen mode needs n_aug_phy equal to n_species and species_aug_id equal to species_id"),
    list(eig, function(L) { L$data$species_aug_id <- rev(L$data$species_aug_id); L },
         "the eigen mode needs n_aug_phy equal to n_species and species_aug_id equal to species_id"),
    list(eig, function(L) { L$parameters$p_phy <- matrix(0, 5, 1); L }, "p_phy must be n_species x n_traits"))
  for (cs in cases) {
    expect_true(is.finite(gp_laplace_obj(cs[[1]])$fn()))
    msg <- paste0("Tarvelle_multi: ", cs[[3]])
    expect_identical(gp_refusal(function() gp_laplace_obj(cs[[2]](cs[[1]]))), msg, label = cs[[3]])
  }
  # larger eigen items than the species are accepted and only their leading block is read
  big <- eig
  big$data$structured_rho_eigenvectors <- rbind(cbind(eig$data$structured_rho_eigenvectors, 0), 0)
  big$data$structured_rho_eigenvalues <- c(eig$data$structured_rho_eigenvalues, 7)
  big$data$structured_rho_diagonal <- c(eig$data$structured_rho_diagonal, -1)
  expect_equal(gp_laplace_obj(big)$fn(), gp_laplace_obj(eig)$fn())
  # the eigen mode reads neither the known precision nor its log-determinant
  junk <- eig
  junk$data$Cphy_inv <- matrix(0, 0, 0); junk$data$log_det_Cphy <- 99
  expect_equal(gp_laplace_obj(junk)$fn(), gp_laplace_obj(eig)$fn())
  # the builder's own checks
  L <- gp_species_rows(2, 5, 1)
  sp <- rep(letters[1:5], each = 2)
  tr <- phylo_tree()
  builder <- list(
    list(function() trv_phylo_blocks(L, tr, sp), "nothing to switch on: set d_phy, diag or propto"),
    list(function() trv_phylo_blocks(L, tr, sp, d_phy = 3), "d_phy must be a whole number between 0 and n_traits"),
    list(function() trv_phylo_blocks(L, tr, sp, propto = TRUE, rho = "sparse"),
         "rho = \"sparse\" mixes the phylogenetic fields: set d_phy or diag"),
    list(function() trv_phylo_blocks(L, tr, sp, diag = TRUE, rho = "eigen", rho_value = 0.5),
         "rho_value fixes the rho of the sparse mode only"),
    list(function() trv_phylo_blocks(L, tr, sp, diag = TRUE, rho = "sparse", rho_value = 1.5),
         "rho_value must be a number in [0, 1]"),
    list(function() trv_phylo_blocks(L, tr, replace(sp, 3, "z"), diag = TRUE), "species not in tree: z"),
    list(function() trv_phylo_blocks(L, tr, sp[-1], diag = TRUE), "species must have one entry per row"),
    list(function() { t0 <- tr; t0$edge.length[2] <- 0; trv_phylo_blocks(L, t0, sp, diag = TRUE) },
         paste("tree: every branch length must be positive; branch 2 (node 7 to tip \"a\", length 0)",
               "(rows of tree$edge); give zero-length tip branches a small positive length")),
    list(function() { t0 <- tr; t0$edge.length <- NULL; trv_phylo_blocks(L, t0, sp, diag = TRUE) },
         "tree must have branch lengths"),
    list(function() trv_phylo_blocks(L, matrix(1, 5, 5), sp, diag = TRUE),
         "tree: the species matrix must be positive definite"),
    list(function() trv_phylo_blocks(L, matrix(1:25, 5), sp, diag = TRUE), "tree: the species matrix must be symmetric"),
    list(function() trv_phylo_blocks(trv_grouping_effects(L, species = rev(sp)), tr, sp, diag = TRUE),
         "species differ from the species already set; use species = TRUE to keep them"))
  for (cs in builder) expect_identical(gp_refusal(cs[[1]]), cs[[2]])
  # phylogenetic blocks first, then species effects over the same species
  both <- trv_grouping_effects(trv_phylo_blocks(L, tr, sp, diag = TRUE), species = TRUE)
  expect_equal(dim(both$parameters$q_sp), c(2, 5))
  expect_true(is.finite(gp_laplace_obj(both)$fn()))
})
