# MSPL fit beside the ML fit of the same Bernoulli and Poisson latent-variable models.
# Usage: R_LIBS=<library> Rscript bench/mspl/run.R [max_rows] [rounds]
# Prints, per model: rows, traits, fit times (MakeADFun and nlminb with the Laplace approximation
# over the site scores; the least of `rounds` fits of each, ML and MSPL alternating, default 3),
# their ratio, nlminb's function and gradient evaluations, the log-determinant's calls and first
# evaluations at new weights during one MSPL fit, and its status at the optimum (0 long double
# stage, 1 100-digit stage).
suppressPackageStartupMessages(library(Tarvelle))
args <- commandArgs(trailingOnly = TRUE)
max_rows <- if (length(args)) as.numeric(args[1]) else 20000
rounds <- if (length(args) > 1) as.integer(args[2]) else 3L

simulate <- function(family, n_traits, n_sites, seed) {
  set.seed(seed)
  trait <- rep(seq_len(n_traits) - 1, n_sites)
  site <- rep(seq_len(n_sites) - 1, each = n_traits)
  x <- rnorm(n_sites)[site + 1]; z <- rnorm(n_sites)[site + 1]
  b0 <- rnorm(n_traits, if (family == "poisson") 0.5 else 0, 0.5)
  b1 <- rnorm(n_traits, 0, 0.5); lam <- rnorm(n_traits, 0, 0.7)
  eta <- b0[trait + 1] + b1[trait + 1] * x + lam[trait + 1] * z
  y <- if (family == "binomial") rbinom(length(eta), 1, plogis(eta)) else rpois(length(eta), exp(eta))
  I <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  trv_map_unused(trv_site_blocks(
    trv_lists(y = y, X_fix = cbind(I, I * x), trait_id = trait, site_id = site, family = family),
    d_B = 1))
}

fit <- function(L) {
  c0 <- Tarvelle:::trv_logdet_counters()
  t0 <- proc.time()[["elapsed"]]
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle",
                        silent = TRUE)
  opt <- suppressWarnings(nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 300, eval.max = 600)))
  time <- proc.time()[["elapsed"]] - t0
  c1 <- Tarvelle:::trv_logdet_counters()
  rep <- obj$report(obj$env$last.par.best)
  list(time = time, opt = opt, status = rep$mspl_atom_status,
       logdet = c1[1:2] - c0[1:2])
}

grid <- expand.grid(rows = c(1000, 5000, 20000), traits = c(5, 20), family = c("binomial", "poisson"),
                    stringsAsFactors = FALSE)
grid <- grid[grid$rows <= max_rows, ]
out <- NULL
for (k in seq_len(nrow(grid))) {
  g <- grid[k, ]
  L <- simulate(g$family, g$traits, g$rows / g$traits, seed = k)
  M <- trv_mspl(L)
  t_ml <- t_mspl <- numeric(0)
  for (r in seq_len(rounds)) {
    ml <- fit(L)
    mspl <- fit(M)
    t_ml <- c(t_ml, ml$time)
    t_mspl <- c(t_mspl, mspl$time)
  }
  row <- data.frame(family = g$family, rows = g$rows, traits = g$traits,
                    ml_s = round(min(t_ml), 2), mspl_s = round(min(t_mspl), 2),
                    ratio = round(min(t_mspl) / min(t_ml), 2),
                    ml_evals = paste(ml$opt$evaluations, collapse = "/"),
                    mspl_evals = paste(mspl$opt$evaluations, collapse = "/"),
                    logdet_calls = mspl$logdet[["calls"]], logdet_first = mspl$logdet[["first_evaluations"]],
                    atom_status = mspl$status, mspl_conv = mspl$opt$convergence)
  print(row, row.names = FALSE)
  out <- rbind(out, row)
}
cat("\n")
print(out, row.names = FALSE)
