# Seconds per objective and gradient evaluation, ML against MSPL, at a new parameter value.
# Usage: R_LIBS=<library> Rscript bench/mspl/profile.R   (from the repository root)
suppressPackageStartupMessages(library(Tarvelle))
source_lines <- readLines("bench/mspl/run.R")
eval(parse(text = source_lines[grep("^simulate <- ", source_lines):(grep("^fit <- ", source_lines) - 1)]))
L <- simulate("binomial", 20, 250, 1)
for (M in list(L, trv_mspl(L))) {
  obj <- TMB::MakeADFun(M$data, M$parameters, map = M$map, random = M$random, DLL = "Tarvelle", silent = TRUE)
  p <- obj$par + 0.01
  t1 <- system.time(for (k in 1:3) obj$fn(p + k * 1e-3))[["elapsed"]] / 3
  t2 <- system.time(for (k in 1:3) obj$gr(p + k * 1e-3))[["elapsed"]] / 3
  f <- TMB::MakeADFun(M$data, M$parameters, map = M$map, DLL = "Tarvelle", silent = TRUE)
  pp <- f$par + 0.01
  t3 <- system.time(for (k in 1:3) f$fn(pp + k * 1e-3))[["elapsed"]] / 3
  t4 <- system.time(for (k in 1:3) f$gr(pp + k * 1e-3))[["elapsed"]] / 3
  cat(sprintf("laplace fn %.3f gr %.3f | joint fn %.3f gr %.3f\n", t1, t2, t3, t4))
}
