# Gaussian cells with unique site effects: integrated in closed form beside the Laplace route.
#
#   R_LIBS=<library with Tarvelle> Rscript --vanilla bench/cell_integration/run.R [n_sites ...]
#
# 10 traits at 200, 1,000 and 5,000 sites (2,000, 10,000 and 50,000 rows, one per trait and site)
# by default. Model:
#   y[i] = b[trait] + sum_k Lambda[trait, k] z[k, site] + s_B[trait, site] + e[i],
#   z ~ N(0, 1), s_B[t, .] ~ N(0, psi_t), e ~ N(0, sigma^2),
# with two site factors. With one row per cell only psi_t + sigma^2 is identified, so sigma stays
# fixed at its true value on both sides. Baseline: s_B and z_B random, integrated by the Laplace
# approximation (exact for Gaussian rows). Integrated: integrate_gaussian_diag_B = 1, only z_B
# random. For each size and route the script times MakeADFun, the first fn + gr, nlminb from the
# same start, and compares the optima (the two objectives are the same function).

suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
args <- commandArgs(trailingOnly = TRUE)
sizes <- as.integer(args)
if (!length(sizes)) sizes <- c(200L, 1000L, 5000L)
nt <- 10L; q <- 2L; sigma <- 0.5
ctrl <- list(iter.max = 1000, eval.max = 2000)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

simulate <- function(ns, seed = 1) {
  set.seed(seed)
  Lam <- matrix(rnorm(nt * q, sd = 0.6), nt, q); Lam[upper.tri(Lam)] <- 0
  diag(Lam) <- abs(diag(Lam)) + 0.5
  psi <- runif(nt, 0.2, 1)
  trait <- rep(seq_len(nt) - 1, ns); site <- rep(seq_len(ns) - 1, each = nt)
  z <- matrix(rnorm(q * ns), q, ns)
  s <- matrix(rnorm(nt * ns, sd = sqrt(psi)), nt, ns)
  b <- rnorm(nt)
  y <- b[trait + 1] + rowSums(Lam[trait + 1, ] * t(z)[site + 1, ]) + s[cbind(trait + 1, site + 1)] +
    rnorm(nt * ns, sd = sigma)
  X <- outer(trait, seq_len(nt) - 1, `==`) * 1
  trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site)
}

run <- function(L, integrate) {
  L <- trv_site_blocks(L, d_B = q, diag_B = TRUE, integrate_gaussian = integrate)
  L$parameters$log_sigma_eps <- log(sigma)
  L$map$log_sigma_eps <- factor(NA)
  t0 <- now()
  obj <- MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  t_tape <- now() - t0
  t0 <- now(); obj$fn(obj$par); obj$gr(obj$par); t_eval <- now() - t0
  t0 <- now(); opt <- nlminb(obj$par, obj$fn, obj$gr, control = ctrl); t_fit <- now() - t0
  list(tape = t_tape, eval = t_eval, fit = t_fit, evals = opt$evaluations[["function"]],
       nll = opt$objective, conv = opt$convergence, par = opt$par, obj = obj)
}

rows <- list()
for (ns in sizes) {
  L <- simulate(ns)
  base <- run(L, FALSE)
  int <- run(L, TRUE)
  same_point <- abs(as.numeric(base$obj$fn(int$par)) - int$obj$fn(int$par))
  rows[[length(rows) + 1]] <- data.frame(
    rows = nt * ns, tape_base = base$tape, tape_int = int$tape, eval_base = base$eval,
    eval_int = int$eval, fit_base = base$fit, fit_int = int$fit,
    evals = sprintf("%d / %d", base$evals, int$evals), conv = sprintf("%d / %d", base$conv, int$conv),
    ratio_fit = int$fit / base$fit, nll_int = int$nll, nll_diff = int$nll - base$nll,
    same_point = same_point)
  print(rows[[length(rows)]], digits = 4, row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
