# Example: a latent-variable model of six traits with mixed response families at 200 sites.
#
# Each trait t at site s has linear predictor  b_t + sum_k Lambda[t, k] z[k, s]  with two
# standard normal site factors z; the loadings Lambda tie the traits together. The site scores are
# random effects, integrated out by TMB's Laplace approximation; the intercepts, loadings and
# family parameters are estimated by nlminb, their standard errors by TMB::sdreport.
suppressPackageStartupMessages(library(Tarvelle))

set.seed(2026)
traits <- c("biomass (Gaussian)", "height (Gaussian)", "seeds (Poisson)", "visits (Poisson)",
            "present (Bernoulli)", "insects (nbinom2)")
family <- c("gaussian", "gaussian", "poisson", "poisson", "binomial", "nbinom2")
n_traits <- length(traits); n_sites <- 200; q <- 2

true <- list(
  b = c(1.0, -0.5, 1.2, 0.4, 0.3, 1.5),
  Lambda = cbind(c(0.9, 0.5, 0.6, -0.4, 0.8, 0.3), c(0, 0.7, -0.3, 0.6, 0.2, -0.5)),
  sigma = 0.6, size = 2.5)

# Long format: one row per trait and site.
trait <- rep(seq_len(n_traits) - 1, n_sites)
site <- rep(seq_len(n_sites) - 1, each = n_traits)
z <- matrix(rnorm(q * n_sites), q, n_sites)
eta <- true$b[trait + 1] + rowSums(true$Lambda[trait + 1, ] * t(z)[site + 1, ])
fam <- family[trait + 1]
y <- numeric(length(eta))
y[fam == "gaussian"] <- rnorm(sum(fam == "gaussian"), eta[fam == "gaussian"], true$sigma)
y[fam == "poisson"] <- rpois(sum(fam == "poisson"), exp(eta[fam == "poisson"]))
y[fam == "binomial"] <- rbinom(sum(fam == "binomial"), 1, plogis(eta[fam == "binomial"]))
y[fam == "nbinom2"] <- rnbinom(sum(fam == "nbinom2"), size = true$size, mu = exp(eta[fam == "nbinom2"]))

X <- outer(trait, seq_len(n_traits) - 1, `==`) * 1     # one intercept per trait
lists <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = fam)
lists <- trv_map_unused(trv_site_blocks(lists, d_B = q))

cat(sprintf("%d rows: %d traits at %d sites, %d site factors\n\n", length(y), n_traits, n_sites, q))
t0 <- proc.time()[["elapsed"]]
obj <- TMB::MakeADFun(lists$data, lists$parameters, map = lists$map, random = lists$random,
                      DLL = "Tarvelle", silent = TRUE)
opt <- nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 500, eval.max = 1000))
sdr <- TMB::sdreport(obj)
elapsed <- proc.time()[["elapsed"]] - t0
rep <- obj$report(obj$env$last.par.best)

fixed <- summary(sdr, "fixed")
b <- fixed[rownames(fixed) == "b_fix", , drop = FALSE]
tab <- data.frame(parameter = paste0("intercept: ", traits), true = true$b,
                  estimate = b[, 1], std.error = b[, 2])
ls <- fixed[rownames(fixed) == "log_sigma_eps", ]
tab <- rbind(tab, data.frame(parameter = "log residual sd (Gaussian)", true = log(true$sigma),
                             estimate = ls[1], std.error = ls[2]))
lk <- fixed[rownames(fixed) == "log_phi_nbinom2", ]
tab <- rbind(tab, data.frame(parameter = "log size (nbinom2)", true = log(true$size),
                             estimate = lk[1], std.error = lk[2]))
rownames(tab) <- NULL
cat(sprintf("nlminb: %s, negative log-likelihood %.3f, %.1f s\n\n", opt$message, opt$objective, elapsed))
print(format(tab, digits = 3), row.names = FALSE)

# Loadings are identified up to rotation; the trait correlations they imply are not.
short <- c("biomass", "height", "seeds", "visits", "present", "insects")
R_true <- cov2cor(true$Lambda %*% t(true$Lambda))
R_hat <- cov2cor(rep$Sigma_B)
dimnames(R_true) <- dimnames(R_hat) <- list(short, short)
cat("\nTrait correlations implied by the loadings, true (lower) and estimated (upper):\n")
M <- R_true
M[upper.tri(M)] <- R_hat[upper.tri(R_hat)]
print(round(M, 2))
cat(sprintf("\nlargest difference between estimated and true correlation: %.2f\n",
            max(abs(R_hat - R_true))))
