# Every response family's GLLVM (two site factors) beside glmmTMB's rr() with the same family.
#
#   Rscript --vanilla bench/families/run.R [family ...] [--no-fit] [--no-glmmTMB] [--reps N]
#
# 12 traits x 400 sites (4,800 rows). Model, per family:
#   y[i] ~ family(g^-1(b[trait] + sum_k Lambda[trait, k] z[k, site]), per-trait dispersion)
# with z ~ N(0, 1) integrated out by TMB's Laplace approximation on both sides. glmmTMB fits
#   y ~ 0 + trait + rr(0 + trait | site, d = 2), dispformula = ~ 0 + trait
# (zero-inflated families also ziformula = ~ 0 + trait). Both start from intercepts 0, loadings 0.5
# on the packed diagonal and 0 elsewhere, family parameters at each side's default.
#
# Per family and side:
#   tape   TMB::MakeADFun (Tarvelle) / glmmTMB::fitTMB(doOptim = FALSE)
#   eval   the first objective + gradient (inner optimization of the scores from zero)
#   warm   the same call repeated (inner problem already solved): the least mean over three
#          blocks of calls, each block at least 0.1 s (a single call is a few ms, near the
#          clock's resolution)
#   fit    nlminb from the start, the same controls on both sides; nll its optimum. With --reps N,
#          N fits per side, the two sides alternating, and the least time
#   ops    operators on the joint tape, its gradient tape and its sparse-Hessian tape
# Families glmmTMB does not fit run on Tarvelle's side only (compare with the Poisson row).

args <- commandArgs(trailingOnly = TRUE)
do_fit <- !("--no-fit" %in% args)
want_glmm <- !("--no-glmmTMB" %in% args)
reps <- 1L
if (length(i <- which(args == "--reps"))) {
  reps <- as.integer(args[i + 1]); args <- args[-c(i, i + 1)]
  if (is.na(reps) || reps < 1) stop("--reps needs a positive whole number")
}
fams <- setdiff(args, c("--no-fit", "--no-glmmTMB"))
n_traits <- 12L; n_sites <- 400L; q <- 2L
ctrl <- list(iter.max = 1000, eval.max = 2000)

suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
have_glmm <- want_glmm && requireNamespace("glmmTMB", quietly = TRUE)
if (want_glmm && !have_glmm)
  message("glmmTMB is not installed: Tarvelle's side only (bench/gllvm/run.R installs it)")
if (have_glmm) suppressPackageStartupMessages(library(glmmTMB))
options(width = 200)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

set.seed(20260101)
b_true <- round(runif(n_traits, -0.3, 1.2), 2)
Lambda_true <- cbind(round(runif(n_traits, 0.3, 0.7), 2) * sample(c(-1, 1), n_traits, TRUE),
                     round(rnorm(n_traits, 0, 0.4), 2))
Lambda_true[1, 2] <- 0
Lambda_true[1, 1] <- abs(Lambda_true[1, 1]); Lambda_true[2, 2] <- abs(Lambda_true[2, 2]) + 0.3
trait <- rep(seq_len(n_traits) - 1L, n_sites)
site <- rep(seq_len(n_sites) - 1L, each = n_traits)
z_true <- matrix(rnorm(q * n_sites), q, n_sites)
eta_true <- b_true[trait + 1] + rowSums(Lambda_true[trait + 1, ] * t(z_true)[site + 1, ])
disp_true <- round(runif(n_traits, 1, 4), 2)  # sizes, shapes, precisions ...
n_bb <- 10

ordinal_cuts <- c(0, 1, 2)  # four categories; the first cut is 0, the other two are estimated
cens_at <- 5
rtrunc_count <- function(p0, qf) qf(runif(length(p0), p0, 1))
simulate <- function(family) {
  set.seed(7)
  mu <- exp(eta_true); k <- disp_true[trait + 1]; pr <- plogis(eta_true)
  switch(family,
    poisson = rpois(length(mu), mu),
    nbinom2 = rnbinom(length(mu), size = k, mu = mu),
    nbinom1 = rnbinom(length(mu), size = mu / (k / 4), mu = mu),
    gamma = rgamma(length(mu), shape = k, rate = k / mu),
    beta = pmin(pmax(rbeta(length(pr), pr * 4 * k, (1 - pr) * 4 * k), 1e-6), 1 - 1e-6),
    betabinom = rbinom(length(pr), n_bb, rbeta(length(pr), pr * 4 * k, (1 - pr) * 4 * k)),
    truncated_poisson = rtrunc_count(dpois(0, mu), function(u) qpois(u, mu)),
    truncnb2 = rtrunc_count(dnbinom(0, size = k, mu = mu), function(u) qnbinom(u, size = k, mu = mu)),
    tweedie = { lam <- mu^0.5 / (1 * 0.5); N <- rpois(length(mu), lam)
                ifelse(N == 0, 0, rgamma(length(mu), shape = N * 1, scale = 1 * 0.5 * mu^0.5)) },
    student = eta_true + 0.8 * rt(length(mu), df = 5),
    zi_poisson = ifelse(runif(length(mu)) < 0.2, 0, rpois(length(mu), mu)),
    zi_nbinom2 = ifelse(runif(length(mu)) < 0.2, 0, rnbinom(length(mu), size = k, mu = mu)),
    gaussian = rnorm(length(mu), eta_true, 0.7),
    binomial = rbinom(length(pr), 1, pr),
    lognormal = rlnorm(length(mu), eta_true, 0.6),
    zi_binomial = ifelse(runif(length(mu)) < 0.2, 0, rbinom(length(pr), n_bb, pr)),
    # delta (hurdle) rows: one predictor for the presence (logit) and the positive part's mean
    lognormal_delta = ifelse(runif(length(pr)) < pr, rlnorm(length(mu), eta_true, 0.6), 0),
    gamma_delta = ifelse(runif(length(pr)) < pr, rgamma(length(mu), shape = 4, rate = 4 / mu), 0),
    censored_poisson = rpois(length(mu), mu),  # counts of 5 and more censored, see cens_at
    ordinal_probit = 1 + findInterval(eta_true + rnorm(length(mu)), ordinal_cuts),
    ordinal_logit = 1 + findInterval(eta_true + rlogis(length(mu)), ordinal_cuts),
    # grouped categorical rows: each site's 12 rows are 4 variables of 4 categories, a row per
    # category but the reference, y the indicator of the category drawn
    multinomial = {
      e <- matrix(exp(eta_true), 3)  # a column per variable and site
      p <- rbind(1, e) / rep(colSums(rbind(1, e)), each = 4)
      cat <- apply(p, 2, function(pr) sample.int(4, 1, prob = pr))
      as.vector(outer(2:4, cat, `==`)) * 1
    },
    stop("no simulation for ", family))
}

# glmmTMB's family object per Tarvelle family (NULL: glmmTMB does not fit it).
glmm_family <- function(family) {
  if (!have_glmm) return(NULL)
  switch(family,
    poisson = poisson(), nbinom2 = nbinom2(), nbinom1 = nbinom1(), gamma = Gamma(link = "log"),
    beta = beta_family(), betabinom = betabinomial(), truncated_poisson = truncated_poisson(),
    truncnb2 = truncated_nbinom2(), tweedie = tweedie(), student = t_family(),
    zi_poisson = poisson(), zi_nbinom2 = nbinom2(), gaussian = gaussian(), binomial = binomial(),
    zi_binomial = binomial(), NULL)
}
# Tarvelle's Gaussian rows share one residual sd, so glmmTMB gets one too (~ 1) for them.
has_disp <- function(family) !(family %in% c("poisson", "truncated_poisson", "zi_poisson", "binomial", "gaussian",
                                             "zi_binomial"))
zi_fams <- c("zi_poisson", "zi_nbinom2", "zi_binomial")
trials <- function(family) if (family %in% c("betabinom", "zi_binomial")) n_bb else 1

theta_start <- c(rep(0.5, q), numeric(q * n_traits - q * (q + 1) / 2))

tape_ops <- function(obj) {
  H <- environment(obj$env$spHess)$ADHess
  c(joint = TMB:::info(obj$env$ADFun)$opstack_size,
    grad = TMB:::info(obj$env$ADGrad)$opstack_size,
    hess = if (is.null(H)) NA else TMB:::info(H)$opstack_size)
}

# Mean time of one objective + gradient at the start, the inner problem already solved.
warm_time <- function(obj) {
  block <- function() {
    n <- 0L; t0 <- now()
    repeat {
      obj$fn(obj$par); obj$gr(obj$par); n <- n + 1L
      if (now() - t0 >= 0.1) break
    }
    (now() - t0) / n
  }
  min(block(), block(), block())
}

# The set-up and the evaluations; the fits come later (fit_once), so that the sides can alternate.
measure <- function(make) {
  m <- timed(make())
  obj <- m$value
  e <- timed({ obj$fn(obj$par); obj$gr(obj$par) })
  w <- warm_time(obj)
  list(tape = m$time, eval = e$time, warm = w, ops = tape_ops(obj), obj = obj, make = make,
       fit = NA, nll = NA, n_fn = NA, msg = "")
}

# One fit from the start on a fresh tape (a fit moves the tape's inner starting point), after
# one untimed evaluation at the start as before; keeps the least time.
fit_once <- function(side) {
  obj <- side$make()
  obj$fn(obj$par); obj$gr(obj$par)
  opt <- capped_nlminb(obj, control = ctrl)
  if (is.na(side$fit) || opt$time < side$fit) side$fit <- opt$time
  side$nll <- opt$objective; side$n_fn <- opt$n_fn; side$msg <- opt$message
  side
}

fit_tarvelle <- function(family, y) {
  X <- outer(trait, seq_len(n_traits) - 1, `==`) * 1
  cens <- if (family == "censored_poisson") ifelse(y >= cens_at, cens_at, 0) else 0
  # grouped categorical rows: three traits (the categories) of one site per observation
  group <- if (family == "multinomial") site * 4 + trait %/% 3 else 0
  l <- trv_lists(y = y, X_fix = X, trait_id = trait, site_id = site, family = family,
                 n_trials = trials(family), cens_limit = cens, multinom_group_id = group)
  if (startsWith(family, "ordinal")) {
    K <- length(ordinal_cuts) - 1
    l$data$n_ordinal_cuts_per_trait <- rep(K, n_traits)
    l$data$ordinal_offset_per_trait <- K * (seq_len(n_traits) - 1)
    l$parameters$ordinal_log_increments <- numeric(K * n_traits)
  }
  l <- trv_map_unused(trv_site_blocks(l, d_B = q))
  l$parameters$theta_rr_B <- theta_start
  # glmmTMB shares the Tweedie power and the Student df across traits
  if (family == "tweedie") l$map$logit_p_tweedie <- factor(rep(1, n_traits))
  if (family == "student") l$map$log_df_student <- factor(rep(1, n_traits))
  measure(function() MakeADFun(l$data, l$parameters, map = l$map, random = l$random,
                               DLL = "Tarvelle", silent = TRUE))
}

fit_glmmtmb <- function(family, y, fam) {
  dd <- data.frame(y = y, trait = factor(trait), site = factor(site))
  form <- if (trials(family) > 1) cbind(y, n_bb - y) ~ 0 + trait + rr(0 + trait | site, d = 2)
          else y ~ 0 + trait + rr(0 + trait | site, d = 2)
  disp <- if (has_disp(family)) ~ 0 + trait else ~ 1
  zi <- if (family %in% zi_fams) ~ 0 + trait else ~ 0
  gc <- glmmTMBControl(parallel = 1, optCtrl = ctrl)
  s <- glmmTMB(form, family = fam, data = dd, dispformula = disp, ziformula = zi,
               start = list(beta = numeric(n_traits), theta = theta_start), control = gc,
               doFit = FALSE)
  measure(function() fitTMB(s, doOptim = FALSE))
}

all_fams <- c("poisson", "nbinom2", "nbinom1", "gamma", "beta", "truncated_poisson", "truncnb2",
              "betabinom", "tweedie", "student", "zi_poisson", "zi_nbinom2", "gaussian", "binomial",
              "lognormal", "zi_binomial", "lognormal_delta", "gamma_delta", "censored_poisson",
              "ordinal_probit", "ordinal_logit", "multinomial")
if (!length(fams)) fams <- all_fams

# The first TMB model of a process pays one-time costs in its first evaluation (R compiling TMB's
# closures on first use, first touches of memory): 0.1 to 0.3 s, which fell on Tarvelle's side of
# the first family, Tarvelle's running first. One untimed model per side before the timings.
warm_up <- function() {
  keep <- do_fit; do_fit <<- FALSE; on.exit(do_fit <<- keep)
  y <- simulate("poisson")
  invisible(fit_tarvelle("poisson", y))
  if (have_glmm) invisible(fit_glmmtmb("poisson", y, glmm_family("poisson")))
}
warm_up()

cat(sprintf("%d traits x %d sites, %d site factors, Laplace; %s, TMB %s%s; one thread\n\n",
            n_traits, n_sites, q, R.version.string, packageVersion("TMB"),
            if (have_glmm) paste0(", glmmTMB ", packageVersion("glmmTMB")) else ""))
rows <- list()
for (f in fams) {
  y <- simulate(f)
  tr <- fit_tarvelle(f, y)
  fam <- glmm_family(f)
  gm <- if (!is.null(fam)) tryCatch(fit_glmmtmb(f, y, fam), error = function(e) {
    message(f, ": glmmTMB failed: ", conditionMessage(e)); NULL })
  if (do_fit) for (r in seq_len(reps)) {
    tr <- fit_once(tr)
    if (!is.null(gm)) gm <- tryCatch(fit_once(gm), error = function(e) {
      message(f, ": glmmTMB's fit failed: ", conditionMessage(e)); gm })
  }
  g <- function(k) if (is.null(gm)) NA else gm[[k]]
  go <- function(k) if (is.null(gm)) NA else gm$ops[[k]]
  r <- data.frame(family = f,
    T_tape = tr$tape, G_tape = g("tape"), T_eval = tr$eval, G_eval = g("eval"),
    T_warm = tr$warm, G_warm = g("warm"), T_fit = tr$fit, G_fit = g("fit"),
    T_nfn = tr$n_fn, G_nfn = g("n_fn"), T_nll = tr$nll, G_nll = g("nll"),
    T_joint = tr$ops[["joint"]], G_joint = go("joint"), T_grad = tr$ops[["grad"]],
    G_grad = go("grad"), T_hess = tr$ops[["hess"]], G_hess = go("hess"))
  cat(sprintf("%-18s Tarvelle: MakeADFun %.2f s, fn+gr %.1f ms (warm %.1f), fit %.2f s (%s fn), nll %.4f, ops %s\n",
              f, tr$tape, 1e3 * tr$eval, 1e3 * tr$warm, tr$fit, tr$n_fn, tr$nll,
              paste(tr$ops, collapse = "/")))
  if (!is.null(gm))
    cat(sprintf("%-18s glmmTMB:  MakeADFun %.2f s, fn+gr %.1f ms (warm %.1f), fit %.2f s (%s fn), nll %.4f, ops %s\n",
                "", gm$tape, 1e3 * gm$eval, 1e3 * gm$warm, gm$fit, gm$n_fn, gm$nll,
                paste(gm$ops, collapse = "/")))
  rows[[length(rows) + 1]] <- r
  rm(tr, gm); invisible(gc())
}
res <- do.call(rbind, rows)

fmt <- function(x, d = 2) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
ms <- function(x) fmt(1e3 * x, 1)
ratio <- function(a, b) fmt(a / b)
out <- with(res, data.frame(
  family = family,
  `fn+gr ms T / G` = paste(ms(T_eval), ms(G_eval), sep = " / "), ratio = ratio(T_eval, G_eval),
  `warm ms T / G` = paste(ms(T_warm), ms(G_warm), sep = " / "),
  `MakeADFun+fn+gr s T / G` = paste(fmt(T_tape + T_eval), fmt(G_tape + G_eval), sep = " / "),
  ratio = ratio(T_tape + T_eval, G_tape + G_eval),
  `fit s T / G` = paste(fmt(T_fit), fmt(G_fit), sep = " / "), ratio = ratio(T_fit, G_fit),
  `nll T - G` = ifelse(is.na(G_nll), "-", formatC(T_nll - G_nll, format = "e", digits = 1)),
  `ops joint/grad/hess T` = paste(T_joint, T_grad, T_hess, sep = "/"),
  `ops G` = ifelse(is.na(G_joint), "-", paste(G_joint, G_grad, G_hess, sep = "/")),
  check.names = FALSE))
cat("\nT = Tarvelle, G = glmmTMB; ratios T / G (below 1: Tarvelle faster).\n")
print(out, row.names = FALSE, right = TRUE)
