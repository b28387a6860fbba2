# Example: two traits (Gaussian and Poisson) observed at 300 points of a 10 x 6 rectangle, each
# with its own spatial field and one shared latent field.
#
# Trait t at point s has linear predictor  b_t + lambda_t u(s) + omega_t(s), where u and omega_t
# are Gaussian Markov random fields on a triangulated mesh with the SPDE precision
# kappa^4 M0 + 2 kappa^2 M1 + M2 (omega_t scaled by 1 / tau_t). The fields are random effects,
# integrated out by TMB's Laplace approximation; kappa, tau, the loadings and the intercepts are
# estimated by nlminb. The mesh here is the package's own regular triangulation; an fmesher mesh
# works the same way (trv_spde_blocks(lists, mesh, loc = ...)).
suppressPackageStartupMessages(library(Tarvelle))

set.seed(2026)
n_pts <- 300
mesh <- trv_mesh_rect(seq(0, 10, by = 0.5), seq(0, 6, by = 0.5))
pts <- cbind(runif(n_pts, 0, 10), runif(n_pts, 0, 6))
A <- trv_mesh_projection(mesh, pts)

# Simulate the fields from the model's own precision (range sqrt(8) / kappa = 3).
kappa <- sqrt(8) / 3
Q <- as.matrix(kappa^4 * mesh$M0 + 2 * kappa^2 * mesh$M1 + mesh$M2)
draw <- function(scale) scale * backsolve(chol(Q), rnorm(nrow(Q)))
u <- draw(1); omega <- cbind(draw(0.05), draw(0.04))
true <- list(b = c(1, 0.5), lambda = c(0.8, -0.6), sigma = 0.4)

trait <- rep(0:1, n_pts)
point <- rep(seq_len(n_pts), each = 2)
eta <- true$b[trait + 1] + true$lambda[trait + 1] * as.numeric(A %*% u)[point] +
  as.numeric(A %*% omega)[cbind(point, trait + 1)]
y <- ifelse(trait == 0, rnorm(length(eta), eta, true$sigma), rpois(length(eta), exp(eta)))

X <- outer(trait, 0:1, `==`) * 1
L <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = point - 1,
               family = c("gaussian", "poisson")[trait + 1])
L <- trv_map_unused(trv_spde_blocks(L, mesh, loc = pts[point, ], lv_k = 1))
obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                      silent = TRUE)
opt <- nlminb(obj$par, obj$fn, obj$gr)
rep <- obj$report(obj$env$last.par.best)
cat(sprintf("converged: %s, negative log-likelihood %.3f\n", opt$convergence == 0, opt$objective))
cat(sprintf("range sqrt(8)/kappa: %.2f (true 3)\n", sqrt(8) / rep$kappa))
cat("loadings:", round(rep$Lambda_spde[, 1], 2), "(true", true$lambda, "; sign free)\n")
cat("intercepts:", round(opt$par[names(opt$par) == "b_fix"], 2), "(true", true$b, ")\n")
