# The log weights of every objective evaluation of one MSPL fit of bench/mspl/run.R, with its
# information design, for bench/mspl/replay.cpp: n, p, m (int32), X (n x p, column-major), then m
# vectors of n log weights (float64). The weights are recomputed in R from the fixed effects
# (Poisson: log mean; Bernoulli: log mu(1 - mu)), so they may differ from the tape's in last bits.
suppressPackageStartupMessages(library(Tarvelle))
src <- readLines("bench/mspl/run.R")
eval(parse(text = src[grep("^simulate <- ", src)[1]:(grep("^grid <- ", src)[1] - 1)]))
# Usage: Rscript bench/mspl/dump_weights.R <rows> <binomial|poisson> <seed> <out.bin>  (20 traits)
args <- commandArgs(TRUE); rows <- as.numeric(args[1]); fam <- args[2]; k <- as.integer(args[3]); out <- args[4]
L <- trv_mspl(simulate(fam, 20, rows / 20, seed = k))
X <- L$data$X_mspl; stopifnot(is.matrix(X))
obj <- TMB::MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
V <- list()
lw <- function(par) {
  pp <- obj$env$last.par; b <- pp[names(pp) == "b_fix"]
  e <- drop(L$data$X_fix %*% b) + L$data$offset_vec
  if (fam == "poisson") e else { m <- plogis(e); log(m) + log1p(-m) }
}
fn <- function(par) { r <- obj$fn(par); V[[length(V) + 1]] <<- lw(par); r }
opt <- nlminb(obj$par, fn, obj$gr, control = list(iter.max = 300, eval.max = 600))
cat(length(V), opt$objective, "\n")
con <- file(out, "wb")
writeBin(as.integer(c(nrow(X), ncol(X), length(V))), con)
writeBin(as.double(X), con)
for (v in V) writeBin(as.double(v), con)
close(con)
