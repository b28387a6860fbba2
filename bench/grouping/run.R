# Grouping effects: Tarvelle beside glmmTMB on two Poisson models.
#
#   Rscript --vanilla bench/grouping/run.R [--rows=N,N,...] [--species=N,N,...] [--cap=SECONDS]
#
# 1. Two crossed random intercepts, y ~ Poisson(exp(b + u1[g1] + u2[g2])), u1 ~ N(0, 0.6^2) over
#    n/20 levels, u2 ~ N(0, 0.4^2) over 40 levels; 1,000, 10,000 and 100,000 rows by default.
#    Tarvelle: trv_grouping_effects(re_int = list(g1, g2)); glmmTMB: y ~ 1 + (1 | g1) + (1 | g2).
# 2. An effect proportional to a known correlation, y ~ Poisson(exp(b + p[sp])), p ~ N(0, lambda C)
#    with C the correlation of a random coalescent tree (ape::rcoal) and lambda = 0.5, ten rows per
#    species, 50, 200 and 500 species by default. Tarvelle: trv_phylo_blocks(C, propto = TRUE);
#    glmmTMB: y ~ 1 + propto(0 + sp | dummy, C).
#
# For each size and each package: the time to build the inputs and tape the objective (setup,
# Tarvelle's trv_lists + builder + MakeADFun, glmmTMB(doFit = FALSE) + fitTMB(doOptim = FALSE)), the
# time of nlminb from the same start with the same controls (fit), their sum (total), the ratio
# Tarvelle / glmmTMB, and the difference of the optimal negative log-likelihoods. Effects are
# integrated out by TMB's Laplace approximation on both sides, one thread each.
#
# glmmTMB is installed from CRAN by bench/gllvm/run.R's install_peer() when missing; nothing in the
# package or its tests needs it.

args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (!length(a)) return(default)
  as.numeric(strsplit(sub(paste0("^--", name, "="), "", a[1]), ",")[[1]])
}
row_sizes <- arg("rows", c(1e3, 1e4, 1e5))
species_sizes <- arg("species", c(50, 200, 500))
cap <- arg("cap", 600)
ctrl <- list(iter.max = 1000, eval.max = 2000)

if (!requireNamespace("glmmTMB", quietly = TRUE)) {
  # The peer's installer lives with the first benchmark; take it from there.
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  peer <- new.env()
  src <- readLines(file.path(here, "..", "gllvm", "run.R"))
  start <- grep("^install_peer <- function", src)
  end <- start + which(src[start:length(src)] == "}")[1] - 1
  eval(parse(text = src[start:end]), peer)
  peer$install_peer()
}
suppressPackageStartupMessages({ library(Tarvelle); library(glmmTMB); library(TMB) })
options(width = 160)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

run_pair <- function(make_trv, make_glmm) {
  s_t <- timed(make_trv())
  o_t <- capped_nlminb(s_t$value, cap, ctrl)
  s_g <- timed({
    m <- make_glmm()
    fitTMB(m, doOptim = FALSE)
  })
  o_g <- capped_nlminb(s_g$value, cap, ctrl)
  data.frame(trv_setup = s_t$time, trv_fit = o_t$time, trv_total = s_t$time + o_t$time,
             glmm_setup = s_g$time, glmm_fit = o_g$time, glmm_total = s_g$time + o_g$time,
             ratio_fit = o_t$time / o_g$time, ratio_total = (s_t$time + o_t$time) / (s_g$time + o_g$time),
             nll_trv = o_t$objective, nll_diff = o_t$objective - o_g$objective,
             capped = c("", "Tarvelle", "glmmTMB", "both")[1 + (o_t$convergence == 9) + 2 * (o_g$convergence == 9)])
}

crossed <- function(n) {
  set.seed(100 + n)
  n1 <- max(2, n %/% 20); n2 <- 40
  g1 <- sample(n1, n, TRUE); g2 <- sample(n2, n, TRUE)
  y <- rpois(n, exp(0.5 + rnorm(n1, sd = 0.6)[g1] + rnorm(n2, sd = 0.4)[g2]))
  trv <- function() {
    L <- trv_lists(y = y, X_fix = matrix(1, n, 1), trait_id = rep(0, n), site_id = rep(0, n),
                   family = "poisson")
    L <- trv_map_unused(trv_grouping_effects(L, re_int = list(g1, g2)))
    MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  }
  dd <- data.frame(y = y, g1 = factor(g1), g2 = factor(g2))
  glmm <- function() glmmTMB(y ~ 1 + (1 | g1) + (1 | g2), family = poisson, data = dd,
                             start = list(beta = 0, theta = c(0, 0)),
                             control = glmmTMBControl(parallel = 1, optCtrl = ctrl), doFit = FALSE)
  cbind(model = "crossed (1|g1) + (1|g2)", size = format(n, big.mark = ",", scientific = FALSE), run_pair(trv, glmm))
}

propto_model <- function(n_sp) {
  set.seed(200 + n_sp)
  tree <- ape::rcoal(n_sp)
  C <- ape::vcv(tree, corr = TRUE)
  sp <- rep(seq_len(n_sp), each = 10)
  p <- drop(t(chol(0.5 * C)) %*% rnorm(n_sp))
  y <- rpois(length(sp), exp(0.3 + p[sp]))
  n <- length(y)
  lab <- rownames(C)[sp]
  trv <- function() {
    L <- trv_lists(y = y, X_fix = matrix(1, n, 1), trait_id = rep(0, n), site_id = rep(0, n),
                   family = "poisson")
    L <- trv_map_unused(trv_phylo_blocks(L, C, species = lab, propto = TRUE))
    MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  }
  dd <- data.frame(y = y, sp = factor(lab, levels = rownames(C)), dummy = factor(1))
  glmm <- function() glmmTMB(y ~ 1 + propto(0 + sp | dummy, C), family = poisson, data = dd,
                             # theta holds C's fixed factor and one free scale, starting at 0
                             start = list(beta = 0),
                             control = glmmTMBControl(parallel = 1, optCtrl = ctrl), doFit = FALSE)
  cbind(model = "propto(0 + sp | dummy, C)", size = paste(n_sp, "species"), run_pair(trv, glmm))
}

cat(sprintf("Poisson grouping effects, Laplace; %s, TMB %s, glmmTMB %s; cap %g s per fit\n",
            R.version.string, packageVersion("TMB"), packageVersion("glmmTMB"), cap))
cat(sprintf("machine: %s, %d cores visible, one thread on both sides\n\n",
            Sys.info()[["machine"]], parallel::detectCores()))
res <- rbind(do.call(rbind, lapply(row_sizes, crossed)), do.call(rbind, lapply(species_sizes, propto_model)))
fmt <- function(x, d = 2) formatC(x, format = "f", digits = d)
out <- with(res, data.frame(model = model, size = size,
  `setup T / G` = paste(fmt(trv_setup), fmt(glmm_setup), sep = " / "),
  `nlminb T / G` = paste(fmt(trv_fit), fmt(glmm_fit), sep = " / "),
  `total T / G` = paste(fmt(trv_total), fmt(glmm_total), sep = " / "),
  `ratio nlminb` = fmt(ratio_fit), `ratio total` = fmt(ratio_total), `nll (T)` = fmt(nll_trv, 4),
  `nll diff T - G` = formatC(nll_diff, format = "e", digits = 1), capped = capped, check.names = FALSE))
cat("Times in seconds, Tarvelle / glmmTMB; ratio below 1: Tarvelle faster.\n")
print(out, row.names = FALSE, right = TRUE)
