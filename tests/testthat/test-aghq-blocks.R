# Quadrature over the site scores beside every block that shares their rows, adds to their prior
# or links the sites. With Gaussian rows the joint model is Gaussian, so TMB's Laplace objective
# is the exact marginal likelihood at any parameter value; the quadrature, every other effect
# left under Laplace, must give it at every order of at least 2 (the rule's error is of order
# 2k in the other effects, which the Laplace step over them does not see from k = 2 on).
# Compositions that a rule per site cannot integrate are refused by name.

blk_obj <- function(L, random = L$random) {
  TMB::MakeADFun(L$data, L$parameters, map = L$map, random = random, DLL = "Tarvelle", silent = TRUE)
}

# Three Gaussian traits at 10 sites, two rows per trait and site (one site-by-species cell per
# site and repeat), two rows unobserved, two site factors; groupings that cross the sites.
blk <- local({
  nt <- 3; ns <- 10
  set.seed(1)
  g <- expand.grid(trait = 0:(nt - 1), rep = 1:2, site = 0:(ns - 1))
  n <- nrow(g)
  y <- rnorm(n); y[c(4, 17)] <- NA
  C <- 0.5^abs(outer(1:4, 1:4, "-"))
  dimnames(C) <- list(paste0("sp", 1:4), paste0("sp", 1:4))
  A <- matrix(rnorm(n * n), n) / sqrt(n)
  list(nt = nt, n = n, g = g, y = y, x = rnorm(n), C = C,
       sp = paste0("sp", (g$site + g$rep) %% 4 + 1),
       group = (g$site + 2 * g$rep) %% 4,
       cluster = g$site %/% 3,
       level = (g$site + g$rep) %% 5,
       K = exp(-abs(outer(1:5, 1:5, "-")) / 2),
       V = crossprod(A) + diag(0.5, n),
       loc1 = (g$site + 0.3 * g$rep) / 10,
       loc2 = cbind(g$site / 5, g$rep - 0.5))
})

blk_lists <- function() {
  g <- blk$g
  L <- trv_lists(blk$y, outer(g$trait, 0:(blk$nt - 1), `==`) * 1, g$trait, g$site,
                 site_species_id = 2 * g$site + g$rep - 1, n_site_species = 20)
  trv_site_blocks(L, d_B = 2)
}

# -log of the Gaussian marginal of the observed rows, built by hand: the site factors' covariance
# within each site, the residual variance, and the block's own covariance `cov(d, P)`.
blk_dense_nll <- function(L, P, cov) {
  d <- L$data
  Lam <- unpack_r(P$theta_rr_B, d$n_traits, d$d_B)
  S <- outer(d$site_id, d$site_id, `==`) * tcrossprod(Lam)[d$trait_id + 1, d$trait_id + 1] +
    diag(exp(2 * P$log_sigma_eps), length(d$y)) + cov(d, P)
  o <- d$is_y_observed == 1
  dense_mvn_nll(as.numeric(d$y - d$X_fix %*% P$b_fix)[o], S[o, o])
}

same_level <- function(a) outer(a, a, `==`) * 1

# The Laplace object, the quadrature at orders 2 and 3 at a point away from the optimum, and the
# check that one node is not exact there (the block really shares the scores' rows).
expect_integrated <- function(L, label, cov = NULL) {
  L <- trv_map_unused(L)
  lap <- blk_obj(L)
  p <- lap$par + 0.3 * sin(seq_along(lap$par))
  exact <- as.numeric(lap$fn(p))
  if (!is.null(cov))
    expect_equal(exact, blk_dense_nll(L, lap$env$parList(p), cov), tolerance = 1e-10, label = label)
  for (k in 2:3) {
    Q <- trv_aghq(L, lap, order = k, par = p)
    expect_setequal(Q$random, setdiff(L$random, "z_B"))
    expect_equal(as.numeric(blk_obj(Q)$fn(p)), exact, tolerance = 1e-8, label = paste(label, "order", k))
  }
  one <- as.numeric(blk_obj(trv_aghq(L, lap, order = 1, par = p))$fn(p))
  expect_gt(abs(one / exact - 1), 1e-6, label = paste(label, "order 1"))
}

test_that("every block beside the site scores is integrated exactly with Gaussian rows", {
  b <- blk
  tr <- function(d) d$trait_id
  cases <- list(
    re_int = list(function(L) trv_grouping_effects(L, re_int = list(g = b$group)),
                  function(d, P) exp(2 * P$log_sigma_re_int) * same_level(b$group)),
    species = list(function(L) trv_grouping_effects(L, species = b$sp),
                   function(d, P) same_level(b$sp) * same_level(tr(d)) * exp(2 * P$theta_diag_species)[tr(d) + 1]),
    cluster2 = list(function(L) trv_grouping_effects(L, cluster2 = b$cluster),
                    function(d, P) same_level(b$cluster) * same_level(tr(d)) * exp(2 * P$theta_diag_cluster2)[tr(d) + 1]),
    known_V = list(function(L) trv_grouping_effects(L, V = b$V), function(d, P) b$V),
    site_species = list(function(L) trv_site_blocks(L, d_W = 1, diag_W = TRUE)),
    site_slopes = list(function(L) trv_site_blocks(L, Z_B_lat = cbind(b$x), Z_B_diag = cbind(b$x))),
    temporal_ar1 = list(function(L) trv_temporal(L, unit = b$g$site %% 3, time = b$g$site %/% 3, rank = 1,
                                                 unique = TRUE)),
    temporal_ou = list(function(L) trv_temporal(L, unit = b$g$site %% 3, time = b$g$site %/% 3 + 0.5 * b$g$rep,
                                                structure = "ou", rank = 2)),
    phylo = list(function(L) trv_phylo_blocks(L, b$C, b$sp, d_phy = 1, diag = TRUE, propto = TRUE)),
    phylo_sparse_rho = list(function(L) trv_phylo_blocks(L, b$C, b$sp, d_phy = 1, diag = TRUE, rho = "sparse")),
    phylo_eigen_rho = list(function(L) trv_phylo_blocks(L, b$C, b$sp, d_phy = 1, rho = "eigen")),
    phylo_slope_legacy = list(function(L) trv_phylo_slopes(L, b$C, b$sp, b$x, type = "legacy")),
    phylo_slope_closed = list(function(L) trv_phylo_slopes(L, b$C, b$sp, cbind(1, b$x), type = "closed")),
    phylo_slope_dependent = list(function(L) trv_phylo_slopes(L, b$C, b$sp, cbind(1, b$x), type = "dependent",
                                                              estimated_rho = TRUE)),
    phylo_slope_latent = list(function(L) trv_phylo_slopes(L, b$C, b$sp, b$x, type = "latent")),
    kernel = list(function(L) trv_kernel_tiers(L, list(b$K, diag(5)), level = b$level, rank = c(1, 2),
                                               diag = c(FALSE, TRUE))),
    spde_1d = list(function(L) trv_spde_blocks(L, trv_mesh_1d(seq(0, 1, 0.25)), loc = b$loc1, lv_k = 1)),
    spde_1d_rho = list(function(L) trv_spde_blocks(L, trv_mesh_1d(seq(0, 1, 0.25)), loc = b$loc1, lv_k = 1,
                                                   rho = "spatial")),
    spde_rect_slopes = list(function(L) trv_spde_blocks(L, trv_mesh_rect(0:2, 0:2), loc = b$loc2, slope = cbind(b$x),
                                                        latent_slope = cbind(b$x))),
    spde_rect_column = list(function(L) trv_spde_blocks(L, trv_mesh_rect(0:2, 0:2), loc = b$loc2, unique = FALSE,
                                                        slope = cbind(1, b$x), slope_dep = TRUE,
                                                        column_A = matrix(1 / 9, 3, 9))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_integrated(cs[[1]](blk_lists()), nm, if (length(cs) > 1) cs[[2]])
  }
})

test_that("phylogenetic fields and latent slopes on a tree are integrated exactly", {
  skip_if_not_installed("ape")
  tree <- ape::read.tree(text = "((sp1:0.3,sp2:0.6):0.4,(sp3:0.5,sp4:0.2):0.3);")
  expect_integrated(trv_phylo_blocks(blk_lists(), tree, blk$sp, d_phy = 1, diag = TRUE), "tree fields")
  expect_integrated(trv_phylo_slopes(blk_lists(), tree, blk$sp, blk$x, type = "latent"), "tree latent slope")
})

test_that("unique site effects without a prior stay in the rows at every node", {
  # every trait's s_B marked as without prior: fixed effects of the rows, beside the scores
  L <- trv_site_blocks(blk_lists(), diag_B = TRUE, diag_B_skip = 0:2)
  L$random <- "z_B"
  set.seed(4)
  L$parameters$s_B[] <- rnorm(length(L$parameters$s_B))
  L <- trv_map_unused(L)
  lap <- blk_obj(L)
  p <- lap$par + 0.3 * sin(seq_along(lap$par))
  # the scores alone are random: with Gaussian rows even one node is exact
  for (k in 1:2)
    expect_equal(as.numeric(blk_obj(trv_aghq(L, lap, order = k, par = p))$fn(p)), as.numeric(lap$fn(p)),
                 tolerance = 1e-10, label = k)
})

test_that("compositions a rule per site cannot integrate are refused by name, before any work", {
  nt <- 3; ns <- 10
  set.seed(2)
  trait <- rep(0:(nt - 1), ns); site <- rep(0:(ns - 1), each = nt)
  n <- length(trait)
  x <- rnorm(n)
  X <- cbind(outer(trait, 0:(nt - 1), `==`) * 1, x = x)
  # every trait once at every site: the cell integration and standardization need it
  gauss <- trv_lists(rnorm(n), X, trait, site)
  scored <- function(L, ...) trv_site_blocks(L, d_B = 1, ...)
  x_site <- rnorm(ns)[site + 1]; x_site[site %in% c(2, 7)] <- NA
  C <- 0.5^abs(outer(1:4, 1:4, "-")); dimnames(C) <- list(paste0("sp", 1:4), paste0("sp", 1:4))
  # one record per trait and level: the exact marginal has no residual variance
  K <- exp(-abs(outer(1:ns, 1:ns, "-")) / 2)
  categories <- factor(sample(c("a", "b", "c"), 20, replace = TRUE))
  # two rows of every trait at every site, for the replicated temporal likelihood
  twice <- trv_lists(rnorm(2 * n), rbind(X, X), rep(trait, 2), rep(site, 2))
  # The multinomial rows switched by hand are with the quadrature's own tests.
  cases <- list(
    list(function() scored(gauss, X_lv_B = matrix(rnorm(ns), ns, 1)), "use_aghq does not yet support use_lv_B"),
    list(function() scored(gauss, diag_B = TRUE, diag_B_skip = 0),
         "use_aghq Stage 1a is loadings-only (free s_B remains)"),
    list(function() trv_temporal(scored(gauss), series = site %/% 5, occasion = site %% 5),
         "use_aghq cannot be combined with use_temporal_B"),
    list(function() trv_temporal(scored(twice), series = (seq_len(ns) - 1) %/% 5,
                                 occasion = (seq_len(ns) - 1) %% 5, replicated = TRUE),
         "replicated temporal likelihood requires Laplace"),
    list(function() trv_exact_pair(trv_kernel_tiers(scored(gauss), list(K, diag(ns)), level = site, rank = 1,
                                                    diag = c(FALSE, TRUE))),
         "use_aghq cannot be combined with use_exact_pair_marginal"),
    list(function() trv_missing_predictor(scored(gauss), x = x_site, unit = site, col = "x"),
         "use_aghq does not yet support mi() predictors"),
    list(function() trv_mspl(scored(trv_lists(rbinom(n, 1, 0.5), X, trait, site, family = "binomial"))),
         "MSPL admits no additional random or structured block"),
    list(function() scored(gauss, diag_B = TRUE, integrate_gaussian = TRUE),
         "unsupported Gaussian cell-integration composition"),
    list(function() trv_phylo_slopes(scored(gauss), C, paste0("sp", site %% 4 + 1), cbind(1, x), type = "dependent",
                                     standardize = TRUE),
         "unsupported standardized Gaussian coefficient composition"),
    list(function() scored(trv_lists(categories, matrix(1, 20, 1), 0, rep(0:9, 2), family = "multinomial")),
         "use_aghq does not yet support multinomial rows", by_hand = FALSE))
  for (cs in cases) {
    msg <- paste0("Tarvelle_multi: ", cs[[2]])
    L <- trv_map_unused(cs[[1]]())
    lap <- blk_obj(L)
    f0 <- as.numeric(lap$fn())
    expect_true(is.finite(f0), label = cs[[2]])   # the composition itself is valid under Laplace
    expect_error(trv_aghq(L, lap, order = 3), msg, fixed = TRUE, label = cs[[2]])
    expect_error(trv_aghq_fit(L, lap, order = 3), msg, fixed = TRUE, label = cs[[2]])
    expect_identical(as.numeric(lap$fn()), f0, label = cs[[2]])
    if (isFALSE(cs$by_hand)) next
    S <- L$data$n_sites; q <- L$data$d_B
    A <- L
    A$data[c("use_aghq", "aghq_d")] <- list(1, q)
    rule <- trv_aghq_rule(matrix(0, S, q), rep(list(diag(q)), S), 3)
    A$data[names(rule)] <- rule
    expect_error(blk_obj(A, random = NULL), msg, fixed = TRUE, label = cs[[2]])
  }
})
