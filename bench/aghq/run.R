# Quadrature over the site scores against the Laplace approximation, for binary traits with few
# rows per site.
#
#   Rscript --no-init-file bench/aghq/run.R [n_sim] [--cap=SECONDS]   (not --vanilla: the site
#   profile holds the repositories R is configured with)
#
# 1. Bias: a Bernoulli (logit) model with 6 traits and two site factors,
#      y[i] ~ Bernoulli(plogis(b[trait] + sum_k Lambda[trait, k] z[k, site])),  z ~ N(0, I),
#    at 150 sites with 3 to 10 rows each (each row a random trait), simulated n_sim times (default
#    40). Each data set is fitted by the Laplace approximation, then refitted by quadrature
#    (5 x 5 nodes, centred and scaled at the Laplace optimum, re-centred at each refit's estimate
#    until the refit's objective is that of a rule centred there: trv_aghq_fit()). Reported: mean error and its standard error of Sigma_B = Lambda Lambda' (rotation
#    free) by entry type, and of the loadings after aligning each column's sign.
# 2. Fit times by node count for one of those data sets: 1, 3, 5 and 7 nodes per dimension.
# 3. One binary trait with one site factor (a random intercept): Tarvelle's quadrature fit beside
#    lme4::glmer(nAGQ = 11) and GLMMadaptive::mixed_model(nAGQ = 11), estimates and times.
#
# GLMMadaptive is installed from the configured repository when missing; the package and its
# tests never need it.

args <- commandArgs(trailingOnly = TRUE)
cap_arg <- grep("^--cap=", args, value = TRUE)
cap <- if (length(cap_arg)) as.numeric(sub("^--cap=", "", cap_arg[1])) else 3600
rest <- setdiff(args, cap_arg)
n_sim <- if (length(rest)) as.integer(rest[1]) else 40L

install_peer <- function(pkg) {
  if (requireNamespace(pkg, quietly = TRUE)) return(invisible(TRUE))
  repos <- getOption("repos")
  if (!length(repos) || all(repos %in% c("@CRAN@", "")))
    stop("no CRAN repository is configured: set options(repos = ...) in Rprofile.site or ~/.Rprofile")
  install.packages(pkg, repos = repos)
  if (!requireNamespace(pkg, quietly = TRUE)) stop("could not install ", pkg)
}
install_peer("GLMMadaptive")
suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
options(width = 160)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))
ctrl <- list(iter.max = 500, eval.max = 1000)

n_traits <- 6L; q <- 2L; n_sites <- 150L
Lambda_true <- matrix(c(1.2, 0.8, -0.6, 1.0, 0.5, -0.9,
                        0, 0.9, 0.7, -0.5, 1.1, 0.4), n_traits, q)
b_true <- c(-0.5, 0.3, 0, 0.6, -0.2, 0.1)

simulate <- function(seed) {
  set.seed(seed)
  rows <- sample(3:10, n_sites, replace = TRUE)
  site <- rep(seq_len(n_sites) - 1L, rows)
  trait <- sample(seq_len(n_traits) - 1L, length(site), replace = TRUE)
  z <- matrix(rnorm(q * n_sites), q, n_sites)
  eta <- b_true[trait + 1] + rowSums(Lambda_true[trait + 1, ] * t(z)[site + 1, ])
  y <- rbinom(length(site), 1, plogis(eta))
  L <- trv_lists(y = y, X_fix = outer(trait, seq_len(n_traits) - 1, `==`) * 1, trait_id = trait,
                 site_id = site, n_traits = n_traits, n_sites = n_sites, family = "binomial")
  trv_map_unused(trv_site_blocks(L, d_B = q))
}

make <- function(L) MakeADFun(L$data, L$parameters, map = L$map, random = L$random,
                              DLL = "Tarvelle", silent = TRUE)

fit_laplace <- function(L) {
  obj <- make(L)
  t0 <- now()
  opt <- nlminb(obj$par, obj$fn, obj$gr, control = ctrl)
  list(obj = obj, opt = opt, time = now() - t0)
}

# Quadrature refit from the Laplace optimum, the rule re-centred until the refit's objective is
# that of a rule centred at its own estimate (trv_aghq_fit()).
fit_aghq <- function(L, lap, order) {
  t0 <- now()
  res <- trv_aghq_fit(L, lap$obj, order = order, par = lap$opt$par, control = ctrl)
  list(obj = res$obj, opt = res$fit, time = now() - t0, passes = res$passes)
}

loadings_of <- function(par) {
  th <- par[names(par) == "theta_rr_B"]
  L <- matrix(0, n_traits, q)
  diag(L) <- th[1:q]
  L[lower.tri(L)] <- th[-(1:q)]
  # each column's sign is not identified: align with the truth
  for (k in 1:q) if (sum(L[, k] * Lambda_true[, k]) < 0) L[, k] <- -L[, k]
  L
}

## 1. Bias over simulations --------------------------------------------------------------------
cat(sprintf("Bias: %d traits, %d factors, %d sites with 3-10 rows, %d simulations\n",
            n_traits, q, n_sites, n_sim))
Sig_true <- Lambda_true %*% t(Lambda_true)
err <- list(laplace = list(), aghq = list())
t_start <- now()
for (r in seq_len(n_sim)) {
  if (now() - t_start > cap) { cat("capped after", r - 1, "simulations\n"); break }
  L <- simulate(1000 + r)
  lap <- tryCatch(fit_laplace(L), error = function(e) NULL)
  if (is.null(lap) || lap$opt$convergence != 0) next
  gq <- tryCatch(fit_aghq(L, lap, order = 5), error = function(e) NULL)
  if (is.null(gq) || gq$opt$convergence != 0) next
  for (m in c("laplace", "aghq")) {
    par <- if (m == "laplace") lap$opt$par else gq$opt$par
    Lh <- loadings_of(par)
    err[[m]][[length(err[[m]]) + 1]] <- list(L = Lh - Lambda_true, S = Lh %*% t(Lh) - Sig_true)
  }
}
summ <- function(e, f) {
  v <- sapply(e, f)
  c(mean = mean(v), se = sd(v) / sqrt(length(v)), median = median(v))
}
n_ok <- length(err$aghq)
tab <- do.call(rbind, lapply(c("laplace", "aghq"), function(m) {
  e <- err[[m]]
  rbind(
    data.frame(method = m, quantity = "Sigma_B diagonal (variances)",
               t(summ(e, function(x) mean(diag(x$S))))),
    data.frame(method = m, quantity = "Sigma_B off-diagonal",
               t(summ(e, function(x) mean(x$S[lower.tri(x$S)])))),
    data.frame(method = m, quantity = "|Lambda| (sign-aligned loadings, nonzero)",
               t(summ(e, function(x) mean(x$L[Lambda_true != 0] * sign(Lambda_true[Lambda_true != 0]))))))
}))
cat(sprintf("%d fits converged under both\n", n_ok))
print(tab, digits = 3, row.names = FALSE)
cat(sprintf("mean true variance %.3f\n\n", mean(diag(Sig_true))))

## 2. Fit times by node count ------------------------------------------------------------------
L <- simulate(7)
lap <- fit_laplace(L)
cat(sprintf("Times (one data set, %d rows): Laplace fit %.2f s, -logL %.4f\n",
            length(L$data$y), lap$time, lap$opt$objective))
for (order in c(1, 3, 5, 7)) {
  gq <- fit_aghq(L, lap, order = order)
  cat(sprintf("  %d x %d = %2d nodes: re-centred quadrature fit %.2f s (%d refits), -logL %.4f\n",
              order, order, order^2, gq$time, gq$passes, gq$opt$objective))
}
cat("\n")

## 3. One binary trait, one site factor: beside glmer and GLMMadaptive -------------------------
set.seed(3)
ns <- 300
site <- rep(seq_len(ns) - 1, times = sample(3:10, ns, replace = TRUE))
x <- rnorm(length(site))
y <- rbinom(length(site), 1, plogis(-0.4 + 0.7 * x + rnorm(ns, 0, 1.5)[site + 1]))
df <- data.frame(y = y, x = x, site = factor(site))
L <- trv_map_unused(trv_site_blocks(trv_lists(y = y, X_fix = cbind(1, x), trait_id = 0 * site,
                                              site_id = site, family = "binomial"), d_B = 1))
t0 <- now(); lap <- fit_laplace(L); gq <- fit_aghq(L, lap, order = 11); t_trv <- now() - t0
est_trv <- c(gq$opt$par[1:2], abs(gq$opt$par[3]), -gq$opt$objective)
t0 <- now()
g <- lme4::glmer(y ~ x + (1 | site), family = binomial, data = df, nAGQ = 11)
t_lme4 <- now() - t0
est_lme4 <- c(lme4::fixef(g), lme4::getME(g, "theta"), as.numeric(logLik(g)))
t0 <- now()
m <- GLMMadaptive::mixed_model(y ~ x, random = ~ 1 | site, data = df, family = binomial(), nAGQ = 11)
t_ga <- now() - t0
est_ga <- c(GLMMadaptive::fixef(m), sqrt(m$D[1, 1]), as.numeric(logLik(m)))
res <- rbind(Tarvelle = c(est_trv, t_trv), lme4 = c(est_lme4, t_lme4), GLMMadaptive = c(est_ga, t_ga))
colnames(res) <- c("intercept", "x", "sd(site)", "logLik", "seconds")
cat(sprintf("One binary trait, random intercept: %d sites, %d rows, 11 nodes\n", ns, length(y)))
print(res, digits = 7)
