# One SPDE field on what each user runs: Tarvelle (trv_lists + trv_spde_blocks with its defaults,
# MakeADFun, nlminb, sdreport) beside one sdmTMB() call (which builds, fits and runs sdreport).
#
#   Rscript --vanilla bench/spde/user_path.R [case ...] [--cap=SECONDS]
#
# A case is rows:edge (the mesh's inner max.edge on the unit square); by default
# 10000:0.04 (about 2,100 vertices), 50000:0.025 (about 5,600) and 50000:0.018 (about 9,800), each
# Gaussian and Poisson. Same data, same fmesher mesh and the same model on both sides (see run.R).
# Columns: tape (lists + blocks + MakeADFun), fit (nlminb), sdr (sdreport) and trv (their total)
# for the defaults, with the objective / gradient calls of nlminb; trv_data the same total with
# trv_spde_blocks(start = "data"); sdm the one sdmTMB() call (make_mesh included); ratio and
# ratio_data Tarvelle's totals over sdmTMB's; nll_diff Tarvelle's optimum minus sdmTMB's.

args <- commandArgs(trailingOnly = TRUE)
cap_arg <- grep("^--cap=", args, value = TRUE)
cap <- if (length(cap_arg)) as.numeric(sub("^--cap=", "", cap_arg[1])) else 900
cases <- setdiff(args, cap_arg)
if (!length(cases)) cases <- c("10000:0.04", "50000:0.025", "50000:0.018")
fam_arg <- Sys.getenv("TRV_BENCH_FAMILIES", "gaussian,poisson")
families <- strsplit(fam_arg, ",")[[1]]
ctrl <- list(iter.max = 1000, eval.max = 2000)
for (p in c("fmesher", "sdmTMB"))
  if (!requireNamespace(p, quietly = TRUE)) stop("this benchmark needs ", p, " (see README.md)")
suppressPackageStartupMessages({ library(Tarvelle); library(TMB); library(sdmTMB); library(fmesher) })
options(width = 200)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "data.R"))

user_tarvelle <- function(d, mesh, family, start = "zero") {
  m <- timed({
    L <- trv_lists(y = d$y, X_fix = cbind(1, d$x), trait_id = 0, site_id = 0, family = family)
    L <- trv_map_unused(trv_spde_blocks(L, mesh, loc = as.matrix(d[, c("X", "Y")]), start = start))
    MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  })
  obj <- m$value
  opt <- capped_nlminb(obj, cap, ctrl)
  s <- timed(sdreport(obj))
  list(tape = m$time, fit = opt$time, sdr = s$time, total = m$time + opt$time + s$time, nll = opt$objective,
       conv = opt$convergence, calls = sprintf("%d/%d", opt$n_fn, opt$n_gr), par = opt$par)
}

user_sdmtmb <- function(d, mesh, family) {
  fam <- if (family == "gaussian") gaussian() else poisson()
  t <- timed({
    sm <- make_mesh(d, c("X", "Y"), mesh = mesh)
    sdmTMB(y ~ x, data = d, mesh = sm, family = fam, spatial = "on")
  })
  fit <- t$value
  list(total = t$time, nll = fit$model$objective, conv = fit$model$convergence,
       calls = sprintf("%d/%d", fit$model$evaluations[["function"]], fit$model$evaluations[["gradient"]]))
}

cat(sprintf("One SPDE field, user's path; %s, TMB %s, sdmTMB %s, fmesher %s\n",
            R.version.string, packageVersion("TMB"), packageVersion("sdmTMB"), packageVersion("fmesher")))
rows <- NULL
for (cs in cases) for (family in families) {
  n <- as.integer(strsplit(cs, ":")[[1]][1]); edge <- as.numeric(strsplit(cs, ":")[[1]][2])
  d <- simulate(n, family)
  mesh <- mesh_with_edge(d, edge)
  a <- user_tarvelle(d, mesh, family)
  s <- user_tarvelle(d, mesh, family, start = "data")
  b <- user_sdmtmb(d, mesh, family)
  r <- data.frame(family = family, rows = n, vertices = mesh$n, tape = a$tape, fit = a$fit, sdr = a$sdr,
                  trv = a$total, trv_calls = a$calls, sdm = b$total, sdm_calls = b$calls, ratio = a$total / b$total,
                  trv_data = s$total, data_calls = s$calls, ratio_data = s$total / b$total,
                  nll_diff = a$nll - b$nll, nll_diff_data = s$nll - b$nll, conv = paste(a$conv, s$conv, b$conv))
  print(format(r, digits = 4), row.names = FALSE)
  rows <- rbind(rows, r)
}
cat("\nAll cases:\n")
print(format(rows, digits = 4), row.names = FALSE)
