# Temporal processes: how the occasion AR(1) and the replicated likelihood scale with the rows, and
# a Gaussian AR(1) model beside glmmTMB's ar1().
#
#   Rscript --vanilla bench/temporal/run.R [--no-peer]
#
# Run 1 (Tarvelle alone): sites visited on the occasions of series (10 occasions per series),
# 5 traits, 4 replicate rows per site and trait, one site factor whose scores follow the occasion
# AR(1); the replicated likelihood scores each site's rows of each trait jointly with the unique
# site effect integrated out. At 1,250, 5,000 and 20,000 sites (25,000, 100,000 and 400,000 rows) it
# times MakeADFun (one double evaluation and the recording of the tape), one objective + gradient
# with the scores integrated out by Laplace, and one more (warm). Both the predecessor search and
# the grouping of the rows by site and trait are built once per evaluation, so every time should
# grow about linearly with the rows.
#
# Run 2 (beside glmmTMB): one trait, 3 replicate rows per site, y ~ 1 + ar1(occ + 0 | series) +
# (1 | site) in glmmTMB and the same model in Tarvelle (site factor with occasion AR(1), replicated
# likelihood); both fitted by nlminb from their defaults; the optimal log-likelihoods, the AR(1)
# estimates and the fit times. glmmTMB is installed from CRAN when missing (by the installer of
# bench/gllvm/run.R); --no-peer skips part 2.

args <- commandArgs(trailingOnly = TRUE)
no_peer <- "--no-peer" %in% args
suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

# Sites of n_series series with n_occ occasions each; the AR(1) scores and unique site effects.
simulate <- function(n_series, n_occ, n_traits, reps, seed) {
  set.seed(seed)
  ns <- n_series * n_occ
  sites <- data.frame(series = rep(seq_len(n_series) - 1, each = n_occ), occ = rep(seq_len(n_occ) - 1, n_series))
  u <- as.numeric(sapply(seq_len(n_series), function(k) arima.sim(list(ar = 0.7), n_occ, sd = sqrt(1 - 0.49))))
  lam <- seq(0.8, -0.4, length.out = n_traits)
  cells <- expand.grid(trait = seq_len(n_traits) - 1, site = seq_len(ns) - 1)
  s_B <- matrix(rnorm(n_traits * ns, 0, 0.5), n_traits, ns)
  rows <- cells[rep(seq_len(nrow(cells)), each = reps), ]
  rows <- rows[sample(nrow(rows)), ]
  mu <- 1 + lam[rows$trait + 1] * u[rows$site + 1] + s_B[cbind(rows$trait + 1, rows$site + 1)]
  rows$y <- mu + rnorm(nrow(rows), 0, 0.4)
  list(sites = sites, rows = rows, n_traits = n_traits)
}

tarvelle_lists <- function(sim) {
  r <- sim$rows
  X <- outer(r$trait, seq_len(sim$n_traits) - 1, `==`) * 1
  l <- trv_lists(y = r$y, X_fix = X, trait_id = r$trait, site_id = r$site, n_sites = nrow(sim$sites))
  l <- trv_site_blocks(l, d_B = 1)
  trv_temporal(l, series = sim$sites$series, occasion = sim$sites$occ, replicated = TRUE)
}

cat(sprintf("%s, TMB %s, %s\n\n", R.version.string, packageVersion("TMB"), Sys.info()[["machine"]]))
cat("Run 1: Tarvelle, 5 traits, 4 rows per site and trait, 10 occasions per series\n")
cat(sprintf("%8s %8s %10s %10s %10s %14s\n", "sites", "rows", "MakeADFun", "fn+gr", "warm", "warm per row"))
for (n_series in c(125, 500, 2000)) {
  sim <- simulate(n_series, 10, 5, 4, seed = n_series)
  l <- tarvelle_lists(sim)
  m <- timed(MakeADFun(l$data, l$parameters, map = l$map, random = l$random, DLL = "Tarvelle", silent = TRUE))
  obj <- m$value
  e <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  w <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  n <- nrow(sim$rows)
  cat(sprintf("%8d %8d %10.2f %10.2f %10.3f %12.2f us\n", nrow(sim$sites), n, m$time, e$time, w$time,
              1e6 * w$time / n))
}

if (no_peer) quit(save = "no")
if (!requireNamespace("glmmTMB", quietly = TRUE)) {
  # The installer of the other peer benchmark, without running that benchmark.
  exprs <- parse("bench/gllvm/run.R")
  is_installer <- vapply(exprs, function(e) identical(deparse(e[[2]])[1], "install_peer") &&
                           identical(as.character(e[[1]]), "<-"), logical(1))
  eval(exprs[[which(is_installer)]])
  install_peer()
}
suppressPackageStartupMessages(library(glmmTMB))
cat(sprintf("\nPart 2: beside glmmTMB %s; one trait, 3 rows per site, 10 occasions per series\n",
            packageVersion("glmmTMB")))
cat(sprintf("%8s %8s %12s %12s %10s %8s %8s %8s %8s %9s %9s\n", "sites", "rows", "logLik T", "logLik G",
            "diff", "phi T", "rho G", "sd T", "sd G", "fit T (s)", "fit G (s)"))
for (n_series in c(20, 100, 400)) {
  sim <- simulate(n_series, 10, 1, 3, seed = 7 + n_series)
  l <- tarvelle_lists(sim)
  ft <- timed({
    obj <- MakeADFun(l$data, l$parameters, map = l$map, random = l$random, DLL = "Tarvelle", silent = TRUE)
    nlminb(obj$par, obj$fn, obj$gr)
  })
  rep <- obj$report(obj$env$last.par.best)
  r <- sim$rows
  dd <- data.frame(y = r$y, occ = factor(sim$sites$occ[r$site + 1]), series = factor(sim$sites$series[r$site + 1]),
                   site = factor(r$site))
  fg <- timed(glmmTMB(y ~ 1 + ar1(occ + 0 | series) + (1 | site), data = dd, se = FALSE))
  vc <- VarCorr(fg$value)$cond$series
  llT <- -ft$value$objective; llG <- as.numeric(logLik(fg$value))
  cat(sprintf("%8d %8d %12.4f %12.4f %10.2e %8.4f %8.4f %8.4f %8.4f %9.2f %9.2f\n", nrow(sim$sites), nrow(r),
              llT, llG, llT - llG, rep$phi, attr(vc, "correlation")[1, 2], abs(rep$Lambda_B[1, 1]),
              attr(vc, "stddev")[1], ft$time, fg$time))
}
