# Example: where maximum likelihood runs away and MSPL stays finite.
#
# 1. Bernoulli: four traits at 60 sites with one latent site factor and a site covariate x. The
#    first trait is completely separated by x (present exactly where x > 0), so its ML slope and
#    standard error grow without bound; the MSPL penalty keeps them finite.
# 2. Poisson: four traits at 60 sites; the first is rare (true rate exp(-4) per site) and was
#    never seen, so its ML intercept runs towards -Inf; MSPL gives a finite estimate.
# Both fits integrate the site scores out by the Laplace approximation and use nlminb.
suppressPackageStartupMessages(library(Tarvelle))

n_traits <- 4; n_sites <- 60

simulate <- function(family, b0, b1, lambda, seed) {
  set.seed(seed)
  trait <- rep(seq_len(n_traits) - 1, n_sites)
  site <- rep(seq_len(n_sites) - 1, each = n_traits)
  # A gap around x = 0, so that a separation leaves a margin.
  xs <- rnorm(n_sites); xs <- xs + 0.3 * sign(xs); zs <- rnorm(n_sites)
  x <- xs[site + 1]
  eta <- b0[trait + 1] + b1[trait + 1] * x + lambda[trait + 1] * zs[site + 1]
  y <- if (family == "binomial") rbinom(length(eta), 1, plogis(eta)) else rpois(length(eta), exp(eta))
  I <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  list(y = y, X = cbind(I, I * x), trait = trait, site = site, x = x)
}

fit <- function(sim, family, estimator) {
  L <- trv_lists(y = sim$y, X_fix = sim$X, trait_id = sim$trait, site_id = sim$site, family = family)
  L <- trv_map_unused(trv_site_blocks(L, d_B = 1))
  if (estimator != "ml") L <- trv_mspl(L, estimator = estimator)
  obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  opt <- suppressWarnings(nlminb(obj$par, obj$fn, obj$gr, control = list(iter.max = 300, eval.max = 600)))
  sdr <- suppressWarnings(TMB::sdreport(obj))
  est <- summary(sdr, "fixed")
  b <- est[rownames(est) == "b_fix", , drop = FALSE]
  list(b = b, opt = opt, rep = obj$report(obj$env$last.par.best))
}

side_by_side <- function(title, names, truth, ml, mspl) {
  cat(title, "\n", sep = "")
  tab <- data.frame(parameter = names, true = truth,
                    ML = ml$b[, 1], ML.se = ml$b[, 2], MSPL = mspl$b[, 1], MSPL.se = mspl$b[, 2])
  num <- vapply(tab, is.numeric, TRUE)
  tab[num] <- lapply(tab[num], function(v) signif(v, 4))
  print(tab, row.names = FALSE)
  cat(sprintf("nlminb: ML %s (%d iterations); MSPL %s (%d iterations), log det(X'WX) = %.3f, atom status %d\n\n",
              ml$opt$message, ml$opt$iterations, mspl$opt$message, mspl$opt$iterations,
              mspl$rep$mspl_logdet_information, as.integer(mspl$rep$mspl_atom_status)))
}

labels <- c(paste0("intercept trait ", 1:n_traits), paste0("slope on x trait ", 1:n_traits))

# Bernoulli: the first trait's responses replaced by the indicator of x > 0.
b0 <- c(0, 0.5, -0.3, 0.2); b1 <- c(3, 1, -0.5, 0.8); lambda <- c(0.5, 0.8, 0.6, -0.7)
sim <- simulate("binomial", b0, b1, lambda, seed = 11)
sim$y[sim$trait == 0] <- as.numeric(sim$x[sim$trait == 0] > 0)
side_by_side("Bernoulli, trait 1 completely separated by x (true slope 3, then separated):",
             labels, c(b0, b1), fit(sim, "binomial", "ml"), fit(sim, "binomial", "mspl"))

# Poisson: the first trait never observed at any site.
b0 <- c(-4, 1, 0.5, 0.8); b1 <- c(0.3, 0.4, -0.3, 0.2); lambda <- c(0.3, 0.5, 0.4, -0.4)
seed <- 21
repeat {
  sim <- simulate("poisson", b0, b1, lambda, seed)
  if (sum(sim$y[sim$trait == 0]) == 0) break
  seed <- seed + 1
}
side_by_side(sprintf("Poisson, trait 1 rare (true rate exp(-4) per site; no events at %d sites):", n_sites),
             labels, c(b0, b1), fit(sim, "poisson", "ml"), fit(sim, "poisson", "mspl"))
