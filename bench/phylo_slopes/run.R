# Dependent phylogenetic column slopes: the plain (centred) form beside the standardized
# (non-centred) form, each with the sparse tree precision and with the estimated row correlation
# on the nodes' eigen decomposition.
#
#   R_LIBS=<library with Tarvelle> Rscript --vanilla bench/phylo_slopes/run.R [n_tips ...]
#
# Random ape trees of 25, 50 and 100 tips by default; two Gaussian traits at 4 sites per tip, one row
# per trait and site (the standardized form needs a complete cell table). Model:
#   y[i] = b[trait] + B[node(site), 1] + B[node(site), 2] x[i] + e[i],
#   vec(B) ~ N(0, Sigma (x) A), A the augmented tree's covariance, Sigma 2 x 2.
# For each size and route the script times MakeADFun, the first fn + gr and nlminb from the same
# start, and compares each optimum with the plain form's on the same row covariance (the plain and
# standardized objectives are the same function of the hyperparameters).

suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
if (!requireNamespace("ape", quietly = TRUE)) stop("the benchmark needs the package ape")
args <- commandArgs(trailingOnly = TRUE)
sizes <- as.integer(args)
if (!length(sizes)) sizes <- c(25L, 50L, 100L)
ctrl <- list(iter.max = 1000, eval.max = 2000)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

simulate <- function(n_tips, seed = 1) {
  set.seed(seed)
  tree <- ape::rtree(n_tips)
  ns <- 4L * n_tips
  g <- expand.grid(trait = 0:1, site = seq_len(ns) - 1)
  sp <- tree$tip.label[g$site %% n_tips + 1]
  x <- cbind(1, rnorm(nrow(g)))
  C <- ape::vcv(tree); C <- C / max(diag(C))
  Sig <- matrix(c(0.8, 0.3, 0.3, 0.5), 2)
  B <- t(chol(C)) %*% matrix(rnorm(2 * n_tips), n_tips) %*% chol(Sig)
  rownames(B) <- tree$tip.label
  y <- c(0.5, -0.2)[g$trait + 1] + rowSums(B[sp, ] * x) + rnorm(nrow(g), sd = 0.4)
  X <- outer(g$trait, 0:1, `==`) * 1
  list(L = trv_lists(y = y, X_fix = X, trait_id = g$trait, site_id = g$site), tree = tree, sp = sp, x = x)
}

run <- function(s, rho, std) {
  L <- trv_map_unused(trv_phylo_slopes(s$L, s$tree, s$sp, s$x, type = "dependent", estimated_rho = rho,
                                       standardize = std))
  t0 <- now()
  obj <- MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  t1 <- now()
  obj$fn(obj$par); obj$gr(obj$par)
  t2 <- now()
  opt <- nlminb(obj$par, obj$fn, obj$gr, control = ctrl)
  t3 <- now()
  c(make = t1 - t0, fngr = t2 - t1, fit = t3 - t2, evals = opt$evaluations[["function"]], conv = opt$convergence,
    nll = opt$objective, nodes = L$data$n_aug_phy_slope)
}

for (n in sizes) {
  s <- simulate(n)
  res <- rbind(plain = run(s, FALSE, FALSE), standardized = run(s, FALSE, TRUE),
               plain_rho = run(s, TRUE, FALSE), standardized_rho = run(s, TRUE, TRUE))
  cat(sprintf("\n%d tips, %d nodes, %d rows\n", n, res[1, "nodes"], length(s$L$data$y)))
  print(round(res[, c("make", "fngr", "fit", "evals", "conv")], 2))
  cat(sprintf("optimal nll: plain %.4f, plain with rho %.4f\n", res["plain", "nll"], res["plain_rho", "nll"]))
  cat(sprintf("standardized - plain: %.2e; with rho: %.2e\n", res["standardized", "nll"] - res["plain", "nll"],
              res["standardized_rho", "nll"] - res["plain_rho", "nll"]))
}
