# Missing-predictor imputation: what the imputing fit recovers, beside complete-case analysis and
# the complete-data fit, and what the discrete mixture costs per evaluation.
#
#   Rscript --vanilla bench/missing_predictor/run.R [replicates]      (default 100)
#
# Uses the package installed in R's library path (R_LIBS=<worktree>/.rlib for a worktree).
#
# 1. Replicated simulations, 30% of the predictor missing at random (the chance of being missing
#    depends on an observed covariate z). Each replicate fits the complete data, the complete
#    cases (both with R's own lm / glm) and Tarvelle's imputing model, and the table gives the bias
#    and RMSE of every response coefficient against the truth, the mean standard error and the
#    coverage of the 95% Wald interval.
#    A  continuous x = 0.5 + 0.7 z + N(0, 0.7^2); three Gaussian traits per unit,
#       y = a_t + 0.8 x - 0.6 z + N(0, 0.5^2); 200 units. Imputing: x_mis as Laplace random effects
#       (exact here: every row is Gaussian).
#    B  binary x, P(x = 1) = plogis(-0.3 + 0.8 z); two Poisson traits per unit,
#       y ~ Poisson(exp(a_t + 0.7 x - 0.4 z)); 300 units. Imputing: the mixture over x = 0, 1.
# 2. Cost of one objective + gradient of the discrete mixture (an ordinal predictor with S states,
#    a third of the units missing) against the same model with the predictor observed, at 20,000
#    Poisson rows.

args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args)) as.integer(args[1]) else 100L
suppressPackageStartupMessages(library(Tarvelle))

fit_tarvelle <- function(L) {
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  opt <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 500, eval.max = 1000))
  est <- summary(TMB::sdreport(obj), "fixed")
  b <- est[rownames(est) == "b_fix", , drop = FALSE]
  list(est = b[, 1], se = b[, 2], ok = opt$convergence == 0)
}

from_glm <- function(fit) {
  s <- summary(fit)$coefficients
  list(est = s[, 1], se = s[, 2], ok = TRUE)
}

scenario_A <- function(seed) {
  set.seed(seed)
  n <- 200; nt <- 3
  z <- rnorm(n); x <- 0.5 + 0.7 * z + rnorm(n, 0, 0.7)
  miss <- runif(n) < plogis(-0.85 + 0.5 * z)
  unit <- rep(seq_len(n) - 1, each = nt); trait <- rep(seq_len(nt) - 1, n)
  xr <- x[unit + 1]; zr <- z[unit + 1]
  y <- c(1, -0.5, 0.3)[trait + 1] + 0.8 * xr - 0.6 * zr + rnorm(n * nt, 0, 0.5)
  tr <- factor(trait); cc <- !miss[unit + 1]
  L <- trv_lists(y = y, X_fix = cbind(outer(trait, 0:2, `==`) * 1, 0, zr), trait_id = trait, site_id = unit)
  L <- trv_map_unused(trv_missing_predictor(L, ifelse(cc, xr, NA), unit, col = 4, X_mi = cbind(1, z)))
  list(full = from_glm(lm(y ~ 0 + tr + xr + zr)), cc = from_glm(lm(y ~ 0 + tr + xr + zr, subset = cc)),
       imputing = fit_tarvelle(L), truth = c(1, -0.5, 0.3, 0.8, -0.6), miss = mean(miss))
}

scenario_B <- function(seed) {
  set.seed(seed)
  n <- 300; nt <- 2
  z <- rnorm(n); x <- rbinom(n, 1, plogis(-0.3 + 0.8 * z))
  miss <- runif(n) < plogis(-0.85 + 0.5 * z)
  unit <- rep(seq_len(n) - 1, each = nt); trait <- rep(seq_len(nt) - 1, n)
  xr <- x[unit + 1]; zr <- z[unit + 1]
  y <- rpois(n * nt, exp(c(0.5, -0.2)[trait + 1] + 0.7 * xr - 0.4 * zr))
  tr <- factor(trait); cc <- !miss[unit + 1]
  L <- trv_lists(y = y, X_fix = cbind(outer(trait, 0:1, `==`) * 1, 0, zr), trait_id = trait,
                 site_id = unit, family = "poisson")
  L <- trv_map_unused(trv_missing_predictor(L, ifelse(cc, xr == 1, NA), unit, col = 3, X_mi = cbind(1, z)))
  list(full = from_glm(glm(y ~ 0 + tr + xr + zr, family = poisson)),
       cc = from_glm(glm(y ~ 0 + tr + xr + zr, family = poisson, subset = cc)),
       imputing = fit_tarvelle(L), truth = c(0.5, -0.2, 0.7, -0.4), miss = mean(miss))
}

summarise <- function(runs, names) {
  truth <- runs[[1]]$truth
  rows <- list()
  for (m in c("full", "cc", "imputing")) {
    est <- sapply(runs, function(r) r[[m]]$est)
    se <- sapply(runs, function(r) r[[m]]$se)
    err <- est - truth
    rows[[m]] <- data.frame(method = m, coefficient = names, bias = rowMeans(err),
                            rmse = sqrt(rowMeans(err^2)), mean_se = rowMeans(se),
                            coverage = rowMeans(abs(err) < qnorm(0.975) * se))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

show <- function(tab) {
  tab[, 3:6] <- lapply(tab[, 3:6], function(v) sprintf("%.4f", v))
  print(tab, row.names = FALSE)
}

cat(sprintf("Replicates: %d\n\n", n_rep))
t0 <- proc.time()[["elapsed"]]
A <- lapply(seq_len(n_rep), scenario_A)
cat(sprintf("A: continuous predictor, Gaussian rows (%.1f s, %.0f%% missing on average, %d of %d imputing fits converged)\n",
            proc.time()[["elapsed"]] - t0, 100 * mean(sapply(A, `[[`, "miss")),
            sum(sapply(A, function(r) r$imputing$ok)), n_rep))
show(summarise(A, c("a_0", "a_1", "a_2", "b_x", "b_z")))
t0 <- proc.time()[["elapsed"]]
B <- lapply(seq_len(n_rep), scenario_B)
cat(sprintf("\nB: binary predictor, Poisson rows (%.1f s, %.0f%% missing on average, %d of %d imputing fits converged)\n",
            proc.time()[["elapsed"]] - t0, 100 * mean(sapply(B, `[[`, "miss")),
            sum(sapply(B, function(r) r$imputing$ok)), n_rep))
show(summarise(B, c("a_0", "a_1", "b_x", "b_z")))

# ---- 2. cost per evaluation
time_eval <- function(obj, reps = 20) {
  obj$fn(obj$par); obj$gr(obj$par)
  t0 <- proc.time()[["elapsed"]]
  for (k in seq_len(reps)) { obj$fn(obj$par); obj$gr(obj$par) }
  (proc.time()[["elapsed"]] - t0) / reps
}
cat("\nOne objective + gradient, 20,000 Poisson rows (4 traits x 5,000 units), ordinal predictor:\n")
cat(sprintf("%8s %14s %14s %8s\n", "states", "observed (ms)", "imputing (ms)", "ratio"))
set.seed(7)
n <- 5000; nt <- 4
unit <- rep(seq_len(n) - 1, each = nt); trait <- rep(seq_len(nt) - 1, n)
z <- rnorm(n)
for (S in c(2, 4, 8)) {
  x <- factor(sample(seq_len(S), n, replace = TRUE), levels = seq_len(S), ordered = TRUE)
  code <- as.integer(x)[unit + 1]
  y <- rpois(n * nt, exp(0.2 + 0.1 * code))
  X <- cbind(outer(trait, 0:(nt - 1), `==`) * 1, code)
  obs <- trv_map_unused(trv_lists(y = y, X_fix = X, trait_id = trait, site_id = unit, family = "poisson"))
  xm <- x; xm[runif(n) < 1 / 3] <- NA
  L <- trv_missing_predictor(obs, xm[unit + 1], unit, col = nt + 1, X_mi = cbind(1, z), coding = matrix(seq_len(S)))
  t_obs <- time_eval(TMB::MakeADFun(obs$data, obs$parameters, map = obs$map, DLL = "Tarvelle", silent = TRUE))
  t_imp <- time_eval(TMB::MakeADFun(L$data, L$parameters, map = L$map, DLL = "Tarvelle", silent = TRUE))
  cat(sprintf("%8d %14.2f %14.2f %8.2f\n", S, 1000 * t_obs, 1000 * t_imp, t_imp / t_obs))
}
