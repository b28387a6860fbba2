# Poisson GLLVM with two site factors: Tarvelle beside glmmTMB's reduced-rank covariance.
#
#   Rscript --vanilla bench/gllvm/run.R [n_sites ...] [--cap=SECONDS]
#
# 20 traits at 100, 500 and 2,500 sites (2,000, 10,000 and 50,000 rows) by default. Model:
#   y[i] ~ Poisson(exp(b[trait] + sum_k Lambda[trait, k] z[k, site])),  z ~ N(0, 1) independent,
# Lambda 20 x 2 lower-triangular. The scores are random effects integrated out by TMB's Laplace
# approximation on both sides; the intercepts and loadings are estimated by nlminb.
#
# For each size and each package the script times
#   setup  building the inputs (trv_lists + trv_site_blocks + trv_map_unused; glmmTMB(doFit = FALSE))
#   tape   TMB::MakeADFun (Tarvelle) / glmmTMB::fitTMB(doOptim = FALSE), which calls MakeADFun
#   eval   one objective + gradient at the start (inner optimization of the scores from zero)
#   warm   the same again (inner problem already solved: the Laplace machinery alone)
#   fit    nlminb on that object from the same start, with the same controls on both sides
#   total  setup + tape + fit
# and, for glmmTMB, the user-level glmmTMB() call (se = FALSE) as a check of its own defaults.
# Both objectives are also evaluated at one common parameter point (Tarvelle's optimum, translated),
# which checks that the two codes compute the same Laplace approximation, independent of optimizers.
#
# glmmTMB is installed here from CRAN when missing (it compiles for several minutes); nothing in
# the package or its tests needs it. Each fit is capped at --cap seconds (default 600): the
# objective stops the optimizer at the first evaluation past the cap, and the row is marked.

args <- commandArgs(trailingOnly = TRUE)
cap_arg <- grep("^--cap=", args, value = TRUE)
cap <- if (length(cap_arg)) as.numeric(sub("^--cap=", "", cap_arg[1])) else 600
sizes <- as.integer(setdiff(args, cap_arg))
if (!length(sizes)) sizes <- c(100L, 500L, 2500L)
n_traits <- 20L; q <- 2L
ctrl <- list(iter.max = 1000, eval.max = 2000)

# The peer, from CRAN into the default library. On R older than 4.3 two of its dependencies need
# help: RTMB builds only as C++17 (R 4.2 compiles C++14 by default), and pbkrtest's CRAN version
# needs doBy -> Deriv, which CRAN now offers only for R >= 4.5; Debian's r-cran-pbkrtest needs neither.
install_peer <- function() {
  repos <- getOption("repos")
  if (!length(repos) || all(repos %in% c("@CRAN@", "")))
    stop("no CRAN repository is configured: set options(repos = ...) in Rprofile.site or ~/.Rprofile")
  have <- function(p) requireNamespace(p, quietly = TRUE)
  if (!have("RTMB") && getRversion() < "4.3.0") {
    mv <- tempfile("Makevars"); writeLines(c("CXX = g++ -std=gnu++17", "CXX14 = g++ -std=gnu++17"), mv)
    old <- Sys.getenv("R_MAKEVARS_USER", NA); Sys.setenv(R_MAKEVARS_USER = mv)
    install.packages("RTMB", repos = repos)
    if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER") else Sys.setenv(R_MAKEVARS_USER = old)
  }
  if (!have("pbkrtest")) try(install.packages("pbkrtest", repos = repos))
  if (!have("pbkrtest") && nzchar(Sys.which("apt-get")))
    system("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends r-cran-pbkrtest")
  install.packages("glmmTMB", repos = repos)
  if (!have("glmmTMB")) stop("could not install glmmTMB")
}
if (!requireNamespace("glmmTMB", quietly = TRUE)) install_peer()
suppressPackageStartupMessages({ library(Tarvelle); library(glmmTMB); library(TMB) })
options(width = 160)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

# Packed loadings, the same order on both sides (glmmTMB's rr, checked through its fact_load
# report): the q diagonal entries first, then each column's entries below its diagonal.
unpack_loadings <- function(th, n, q) {
  L <- matrix(0, n, q); L[cbind(seq_len(q), seq_len(q))] <- th[seq_len(q)]; p <- q
  for (k in seq_len(q)) if (k < n) { L[(k + 1):n, k] <- th[p + seq_len(n - k)]; p <- p + n - k }
  L
}

# True parameters (one draw for all sizes) and data (one seed per size).
set.seed(20260101)
b_true <- round(runif(n_traits, -0.5, 1.5), 2)
Lambda_true <- cbind(round(runif(n_traits, 0.3, 0.9), 2) * sample(c(-1, 1), n_traits, TRUE),
                     round(rnorm(n_traits, 0, 0.5), 2))
Lambda_true[1, 2] <- 0
Lambda_true[1, 1] <- abs(Lambda_true[1, 1]); Lambda_true[2, 2] <- abs(Lambda_true[2, 2]) + 0.3

simulate <- function(n_sites) {
  set.seed(1000 + n_sites)
  trait <- rep(seq_len(n_traits) - 1L, n_sites)
  site <- rep(seq_len(n_sites) - 1L, each = n_traits)
  z <- matrix(rnorm(q * n_sites), q, n_sites)
  eta <- b_true[trait + 1] + rowSums(Lambda_true[trait + 1, ] * t(z)[site + 1, ])
  data.frame(y = rpois(length(eta), exp(eta)), trait = trait, site = site)
}

# Common start: intercepts 0, loadings 0.5 on the diagonal and 0 elsewhere (Tarvelle's default).
theta_start_trv <- c(rep(0.5, q), numeric(q * n_traits - q * (q + 1) / 2))
start_glmm <- list(beta = numeric(n_traits), theta = theta_start_trv)

fit_tarvelle <- function(df) {
  s <- timed({
    X <- outer(df$trait, seq_len(n_traits) - 1, `==`) * 1
    l <- trv_lists(y = df$y, X_fix = X, trait_id = df$trait, site_id = df$site, family = "poisson")
    l <- trv_map_unused(trv_site_blocks(l, d_B = q))
    l$parameters$theta_rr_B <- theta_start_trv
    l
  })
  l <- s$value
  m <- timed(MakeADFun(l$data, l$parameters, map = l$map, random = l$random,
                       DLL = "Tarvelle", silent = TRUE))
  obj <- m$value
  stopifnot(length(obj$par) == n_traits + length(theta_start_trv))
  e <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  w <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  opt <- capped_nlminb(obj, cap, ctrl)
  par <- opt$par
  list(setup = s$time, tape = m$time, eval = e$time, warm = w$time, fit = opt$time,
       total = s$time + m$time + opt$time, nll = opt$objective, opt = opt, obj = obj,
       b = par[names(par) == "b_fix"], theta = par[names(par) == "theta_rr_B"])
}

fit_glmmtmb <- function(df, run_call = TRUE) {
  dd <- data.frame(y = df$y, trait = factor(df$trait), site = factor(df$site))
  form <- y ~ 0 + trait + rr(0 + trait | site, d = 2)
  gc <- glmmTMBControl(parallel = 1, optCtrl = ctrl)
  s <- timed(glmmTMB(form, family = poisson, data = dd, start = start_glmm, control = gc,
                     doFit = FALSE))
  m <- timed(fitTMB(s$value, doOptim = FALSE))
  obj <- m$value
  stopifnot(length(obj$par) == n_traits + length(start_glmm$theta))
  e <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  w <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  opt <- capped_nlminb(obj, cap, ctrl)
  out <- list(setup = s$time, tape = m$time, eval = e$time, warm = w$time, fit = opt$time,
              total = s$time + m$time + opt$time, nll = opt$objective, opt = opt, obj = obj,
              call_time = NA_real_, call_nll = NA_real_, call_conv = NA)
  if (run_call && opt$convergence != 9L) {
    f <- timed(glmmTMB(form, family = poisson, data = dd, start = start_glmm, control = gc, se = FALSE))
    out$call_time <- f$time; out$call_nll <- f$value$fit$objective
    out$call_conv <- f$value$fit$convergence
  }
  out
}

cat(sprintf("Poisson GLLVM, %d traits, %d site factors, Laplace; %s, TMB %s, glmmTMB %s; cap %g s per fit\n",
            n_traits, q, R.version.string, packageVersion("TMB"), packageVersion("glmmTMB"), cap))
cat(sprintf("machine: %s, %d cores visible, one thread on both sides\n\n",
            Sys.info()[["machine"]], parallel::detectCores()))

rows <- list()
for (ns in sizes) {
  df <- simulate(ns)
  cat(sprintf("== %d sites, %d rows (mean count %.2f)\n", ns, nrow(df), mean(df$y)))
  tr <- fit_tarvelle(df)
  cat(sprintf("Tarvelle: setup %.2f s, MakeADFun %.2f s, fn+gr %.3f s (warm %.3f s), nlminb %.2f s (%d fn, %d gr, %s), nll %.6f\n",
              tr$setup, tr$tape, tr$eval, tr$warm, tr$fit, tr$opt$n_fn, tr$opt$n_gr,
              tr$opt$message, tr$nll))
  gm <- fit_glmmtmb(df)
  cat(sprintf("glmmTMB:  setup %.2f s, MakeADFun %.2f s, fn+gr %.3f s (warm %.3f s), nlminb %.2f s (%d fn, %d gr, %s), nll %.6f\n",
              gm$setup, gm$tape, gm$eval, gm$warm, gm$fit, gm$opt$n_fn, gm$opt$n_gr,
              gm$opt$message, gm$nll))
  if (!is.na(gm$call_time))
    cat(sprintf("glmmTMB() call, se = FALSE: %.2f s, nll %.6f (convergence %d)\n",
                gm$call_time, gm$call_nll, gm$call_conv))

  # Both objectives at one parameter point: Tarvelle's optimum (same packing on both sides).
  p_g <- c(tr$b, tr$theta); names(p_g) <- names(gm$obj$par)
  same_T <- tr$obj$fn(tr$opt$par); same_G <- gm$obj$fn(p_g)
  cat(sprintf("at Tarvelle's optimum: Tarvelle nll %.8f, glmmTMB nll %.8f, difference %.2e\n",
              same_T, same_G, same_T - same_G))
  # Loadings are identified up to column signs; compare Lambda Lambda'.
  L_hat <- unpack_loadings(tr$theta, n_traits, q)
  L_g <- unpack_loadings(gm$opt$par[names(gm$opt$par) == "theta"], n_traits, q)
  gm$obj$fn(gm$opt$par)
  rep_g <- gm$obj$report(gm$obj$env$last.par)$fact_load[[1]]
  stopifnot(max(abs(rep_g - L_g)) < 1e-12)  # the packing really is glmmTMB's
  dS <- max(abs(L_hat %*% t(L_hat) - L_g %*% t(L_g)))
  cat(sprintf("max |Lambda Lambda' (Tarvelle) - Lambda Lambda' (glmmTMB)| = %.2e; Tarvelle vs truth %.2f\n\n",
              dS, max(abs(L_hat %*% t(L_hat) - Lambda_true %*% t(Lambda_true)))))

  rows[[length(rows) + 1]] <- data.frame(
    rows = nrow(df), sites = ns,
    trv_tape = tr$tape, trv_eval = tr$eval, trv_warm = tr$warm, trv_fit = tr$fit, trv_total = tr$total,
    glmm_tape = gm$tape, glmm_eval = gm$eval, glmm_warm = gm$warm, glmm_fit = gm$fit, glmm_total = gm$total,
    glmm_call = gm$call_time,
    ratio_tape = tr$tape / gm$tape, ratio_eval = tr$eval / gm$eval, ratio_fit = tr$fit / gm$fit,
    ratio_total = tr$total / gm$total,
    nll_trv = tr$nll, nll_diff = tr$nll - gm$nll, nll_diff_call = tr$nll - gm$call_nll,
    same_point_diff = same_T - same_G, dSigma = dS,
    capped = c("", "Tarvelle", "glmmTMB", "both")[1 + (tr$opt$convergence == 9) + 2 * (gm$opt$convergence == 9)])
}
res <- do.call(rbind, rows)

cat("Times in seconds; ratio = Tarvelle / glmmTMB (below 1: Tarvelle faster).\n")
cat("nll diff = Tarvelle's optimal nll minus glmmTMB's (nlminb on the same start, and its own glmmTMB() call).\n\n")
fmt <- function(x, d = 2) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
sci <- function(x) ifelse(is.na(x), "-", formatC(x, format = "e", digits = 1))
times <- with(res, data.frame(
  rows = format(rows, big.mark = ","),
  `MakeADFun T / G` = paste(fmt(trv_tape), fmt(glmm_tape), sep = " / "),
  `fn+gr T / G` = paste(fmt(trv_eval, 3), fmt(glmm_eval, 3), sep = " / "),
  `warm fn+gr T / G` = paste(fmt(trv_warm, 3), fmt(glmm_warm, 3), sep = " / "),
  `nlminb T / G` = paste(fmt(trv_fit), fmt(glmm_fit), sep = " / "),
  `total T / G` = paste(fmt(trv_total), fmt(glmm_total), sep = " / "),
  `glmmTMB()` = fmt(glmm_call), capped = capped, check.names = FALSE))
ratios <- with(res, data.frame(
  rows = format(rows, big.mark = ","), `MakeADFun` = fmt(ratio_tape), `fn+gr` = fmt(ratio_eval),
  `nlminb` = fmt(ratio_fit), `total` = fmt(ratio_total), `nll (Tarvelle)` = fmt(nll_trv, 4),
  `nll diff` = sci(nll_diff), `nll diff vs glmmTMB()` = sci(nll_diff_call),
  `same-point diff` = sci(same_point_diff), `max diff LL'` = sci(dSigma), check.names = FALSE))
cat("Times (s), Tarvelle / glmmTMB:\n")
print(times, row.names = FALSE, right = TRUE)
cat("\nRatios Tarvelle / glmmTMB (below 1: Tarvelle faster) and agreement:\n")
print(ratios, row.names = FALSE, right = TRUE)
