# Quadrature over the site scores against the Laplace approximation, for binary traits with few
# rows per site.
#
#   Rscript --no-init-file bench/aghq/run.R [n_sim] [--cap=SECONDS]   (not --vanilla: the site
#   profile holds the repositories R is configured with)
#
# 1. Bias: a Bernoulli (logit) model with 6 traits and two site factors,
#      y[i] ~ Bernoulli(plogis(b[trait] + sum_k Lambda[trait, k] z[k, site])),  z ~ N(0, I),
#    at 150 sites with 3 to 10 rows each (each row a random trait), simulated n_sim times (default
#    40). Each data set is fitted by the Laplace approximation, then by adaptive quadrature from
#    there (5 x 5 nodes, trv_aghq_fit(): the minimiser of the objective whose rule is centred at
#    the scores' conditional modes at every parameter value). Reported: mean error and its
#    standard error of Sigma_B = Lambda Lambda' (rotation free) by entry type, and of the loadings
#    after aligning each column's sign.
# 2. Fit times by node count for one of those data sets (1, 3, 5 and 7 nodes per dimension) and
#    for the 4-trait data set on which a refit with its rule held fixed runs away.
# 3. One binary trait with one site factor (a random intercept, 300 sites, about 2,000 rows):
#    Tarvelle's Laplace fit plus quadrature fit beside lme4::glmer(nAGQ = k) and
#    GLMMadaptive::mixed_model(nAGQ = k) for k = 2, 5, 11: estimates, -logL and times (median of
#    three runs).
# 4. Two correlated site intercepts (two binary traits, two site factors) beside
#    GLMMadaptive::mixed_model(nAGQ = k), k = 5 and 11 (k x k nodes).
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

# Adaptive quadrature fit from the Laplace optimum (trv_aghq_fit()).
fit_aghq <- function(L, lap, order) {
  t0 <- now()
  res <- trv_aghq_fit(L, lap$obj, order = order, par = lap$opt$par, control = ctrl)
  list(opt = res$fit, sd = res$sd, time = now() - t0)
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
times_by_order <- function(L, label) {
  lap <- fit_laplace(L)
  cat(sprintf("Times (%s, %d rows): Laplace fit %.2f s, -logL %.4f\n",
              label, length(L$data$y), lap$time, lap$opt$objective))
  for (order in c(1, 3, 5, 7)) {
    gq <- fit_aghq(L, lap, order = order)
    cat(sprintf("  %d x %d = %2d nodes: quadrature fit %.2f s (%.1f x Laplace; %d nlminb iterations), -logL %.4f, max |gradient| %.1e, convergence %d\n",
                order, order, order^2, gq$time, gq$time / lap$time, gq$opt$iterations,
                gq$opt$objective, max(abs(gq$opt$gradient)), gq$opt$convergence))
  }
}
times_by_order(simulate(7), "6 traits, 150 sites")
set.seed(22)
Lam4 <- matrix(c(.9, .7, -.8, .6, 0, .8, .5, -.7), 4, 2)
site4 <- rep(0:199, each = 4); trait4 <- rep(0:3, 200)
z4 <- matrix(rnorm(400), 200, 2)
y4 <- rbinom(800, 1, plogis(0.3 + rowSums(Lam4[trait4 + 1, ] * z4[site4 + 1, ])))
times_by_order(trv_map_unused(trv_site_blocks(trv_lists(y4, outer(trait4, 0:3, `==`) * 1, trait4, site4,
                                                        family = "binomial"), d_B = 2)),
               "4 traits, 200 sites, one row each")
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
median_of <- function(f, n = 3) {
  runs <- lapply(seq_len(n), function(i) { t0 <- now(); v <- f(); list(v = v, t = now() - t0) })
  list(value = runs[[1]]$v, time = median(sapply(runs, `[[`, "t")))
}
cat(sprintf("One binary trait, random intercept: %d sites, %d rows; seconds are medians of 3 runs\n",
            ns, length(y)))
for (k in c(2, 5, 11)) {
  trv <- median_of(function() { lap <- fit_laplace(L); fit_aghq(L, lap, order = k) })
  est_trv <- c(trv$value$opt$par[1:2], abs(trv$value$opt$par[3]), -trv$value$opt$objective)
  # the quadrature fit from the Laplace object's own start, with no Laplace fit before it
  direct <- median_of(function() {
    obj <- make(L)
    trv_aghq_fit(L, obj, order = k, par = obj$par, control = ctrl)$fit
  })
  est_direct <- c(direct$value$par[1:2], abs(direct$value$par[3]), -direct$value$objective)
  lme <- median_of(function() lme4::glmer(y ~ x + (1 | site), family = binomial, data = df, nAGQ = k))
  g <- lme$value
  est_lme4 <- c(lme4::fixef(g), lme4::getME(g, "theta"), as.numeric(logLik(g)))
  ga <- median_of(function() GLMMadaptive::mixed_model(y ~ x, random = ~ 1 | site, data = df,
                                                       family = binomial(), nAGQ = k))
  m <- ga$value
  est_ga <- c(GLMMadaptive::fixef(m), sqrt(m$D[1, 1]), as.numeric(logLik(m)))
  res <- rbind(`Tarvelle, Laplace fit then quadrature` = c(est_trv, trv$time),
               `Tarvelle, quadrature from the start` = c(est_direct, direct$time),
               lme4 = c(est_lme4, lme$time), GLMMadaptive = c(est_ga, ga$time))
  colnames(res) <- c("intercept", "x", "sd(site)", "logLik", "seconds")
  cat(sprintf("nAGQ = %d (time / glmer's: %.2f after a Laplace fit, %.2f from the start)\n", k,
              trv$time / lme$time, direct$time / lme$time))
  print(res, digits = 7)
}

## 4. Two correlated site intercepts: beside GLMMadaptive --------------------------------------
# Two binary traits, each site's pair of intercepts bivariate normal (sds 1.2 and 0.9,
# correlation 0.5): Tarvelle's two site factors with lower-triangular loadings are the same model
# as GLMMadaptive's unstructured 2 x 2 covariance (Sigma = Lambda Lambda'), and order k is its
# nAGQ = k (k x k nodes per site). glmer has no adaptive quadrature beyond one random effect.
set.seed(5)
ns2 <- 300
Sig2 <- matrix(c(1.44, 0.54, 0.54, 0.81), 2)
u2 <- matrix(rnorm(2 * ns2), ns2, 2) %*% chol(Sig2)
site2 <- rep(seq_len(ns2) - 1, times = sample(2:6, ns2, replace = TRUE))
trait2 <- sample(0:1, length(site2), replace = TRUE)
y2 <- rbinom(length(site2), 1, plogis(c(-0.3, 0.4)[trait2 + 1] + u2[cbind(site2 + 1, trait2 + 1)]))
df2 <- data.frame(y = y2, trait = factor(trait2), site = factor(site2))
L2 <- trv_map_unused(trv_site_blocks(trv_lists(y2, outer(trait2, 0:1, `==`) * 1, trait2, site2,
                                               family = "binomial"), d_B = 2))
cat(sprintf("\nTwo correlated site intercepts: %d sites, %d rows; seconds are medians of 3 runs\n",
            ns2, length(y2)))
for (k in c(5, 11)) {
  trv <- median_of(function() { lap <- fit_laplace(L2); fit_aghq(L2, lap, order = k) })
  direct <- median_of(function() {
    obj <- make(L2)
    trv_aghq_fit(L2, obj, order = k, par = obj$par, control = ctrl)$fit
  })
  Lh <- matrix(0, 2, 2)
  th <- trv$value$opt$par[names(trv$value$opt$par) == "theta_rr_B"]
  diag(Lh) <- th[1:2]; Lh[2, 1] <- th[3]
  S_trv <- Lh %*% t(Lh)
  ga <- median_of(function() GLMMadaptive::mixed_model(y ~ 0 + trait, random = ~ 0 + trait | site, data = df2,
                                                       family = binomial(), nAGQ = k))
  m <- ga$value
  row <- function(b, S, ll, t) c(b, sqrt(diag(S)), cov2cor(S)[1, 2], ll, t)
  res <- rbind(`Tarvelle, Laplace fit then quadrature` =
                 row(trv$value$opt$par[1:2], S_trv, -trv$value$opt$objective, trv$time),
               `Tarvelle, quadrature from the start` =
                 row(direct$value$par[1:2], S_trv, -direct$value$objective, direct$time),
               GLMMadaptive = row(GLMMadaptive::fixef(m), m$D, as.numeric(logLik(m)), ga$time))
  colnames(res) <- c("b1", "b2", "sd1", "sd2", "cor", "logLik", "seconds")
  cat(sprintf("nAGQ = %d (k x k nodes; time / GLMMadaptive's: %.2f after a Laplace fit, %.2f from the start)\n",
              k, trv$time / ga$time, direct$time / ga$time))
  print(res, digits = 7)
}
