# Plain-R log-likelihoods of the response families, from R's own densities, used as oracles.

# Tweedie (1 < p < 2) as a compound Poisson-gamma: N ~ Poisson(lambda) gamma jumps.
dtweedie_series <- function(y, mu, phi, p, jmax = 400) {
  lambda <- mu^(2 - p) / (phi * (2 - p))
  if (y == 0) return(-lambda)
  alpha <- (2 - p) / (p - 1)
  scale <- phi * (p - 1) * mu^(p - 1)
  j <- seq_len(jmax)
  lt <- dpois(j, lambda, log = TRUE) + dgamma(y, shape = j * alpha, scale = scale, log = TRUE)
  m <- max(lt)
  m + log(sum(exp(lt - m)))
}

ordinal_loglik <- function(y, eta, cuts, cdf) {
  # cuts: c_0 .. c_K; categories 1 .. K + 2
  a <- trunc(y)
  K <- length(cuts) - 1
  lo <- c(-Inf, cuts)[a]      # c_{a-2}
  hi <- c(cuts, Inf)[a]       # c_{a-1}
  max(log(cdf(hi - eta) - cdf(lo - eta)), log(1e-300))
}

tweedie_power <- function(x) {
  L <- 1.0000061441746022; R <- 0.9999877116507956
  L + R * (0.5 * (1 + x / sqrt(1 + x^2)))
}

# Log-likelihood of one row; `par` holds the family's natural parameters.
family_oracle <- function(family, y, eta, par = list(), n = 1, cens = 0, link = "logit") {
  mu <- exp(eta)
  switch(family,
    gaussian = dnorm(y, eta, par$sigma, log = TRUE),
    binomial = {
      p <- switch(link, logit = plogis(eta), probit = pnorm(eta), cloglog = -expm1(-exp(eta)))
      dbinom(y, n, p, log = TRUE)
    },
    poisson = dpois(y, mu, log = TRUE),
    lognormal = dlnorm(y, eta, par$sigma, log = TRUE),
    gamma = dgamma(y, shape = par$shape, rate = par$shape / mu, log = TRUE),
    nbinom2 = dnbinom(y, size = par$size, mu = mu, log = TRUE),
    tweedie = dtweedie_series(y, mu, par$phi, par$p),
    beta = dbeta(y, plogis(eta) * par$phi, (1 - plogis(eta)) * par$phi, log = TRUE),
    betabinom = {
      a <- plogis(eta) * par$phi; b <- (1 - plogis(eta)) * par$phi
      lchoose(n, y) + lbeta(y + a, n - y + b) - lbeta(a, b)
    },
    student = dt((y - eta) / par$sigma, par$df, log = TRUE) - log(par$sigma),
    truncated_poisson = dpois(y, mu, log = TRUE) - log(-expm1(-mu)),
    truncnb2 = dnbinom(y, size = par$size, mu = mu, log = TRUE) -
      log1p(-dnbinom(0, size = par$size, mu = mu)),
    lognormal_delta = if (y > 0) plogis(eta, log.p = TRUE) + dlnorm(y, eta, par$sigma, log = TRUE)
                      else plogis(-eta, log.p = TRUE),
    gamma_delta = if (y > 0) {
      shape <- 1 / par$cv^2
      plogis(eta, log.p = TRUE) + dgamma(y, shape = shape, rate = shape / mu, log = TRUE)
    } else plogis(-eta, log.p = TRUE),
    ordinal_probit = ordinal_loglik(y, eta, par$cuts, pnorm),
    nbinom1 = dnbinom(y, size = mu / par$phi, mu = mu, log = TRUE),
    zi_poisson = if (y == 0) log(par$zi + (1 - par$zi) * dpois(0, mu))
                 else log(1 - par$zi) + dpois(y, mu, log = TRUE),
    zi_nbinom2 = if (y == 0) log(par$zi + (1 - par$zi) * dnbinom(0, size = par$size, mu = mu))
                 else log(1 - par$zi) + dnbinom(y, size = par$size, mu = mu, log = TRUE),
    zi_binomial = if (y == 0) log(par$zi + (1 - par$zi) * dbinom(0, n, plogis(eta)))
                  else log(1 - par$zi) + dbinom(y, n, plogis(eta), log = TRUE),
    ordinal_logit = ordinal_loglik(y, eta, par$cuts, plogis),
    censored_poisson = if (cens > 0) ppois(cens - 1, mu, lower.tail = FALSE, log.p = TRUE)
                       else dpois(y, mu, log = TRUE),
    stop("no oracle for ", family))
}
