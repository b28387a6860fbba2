# One spatial SPDE field, Gaussian and Poisson: Tarvelle beside sdmTMB on the same fmesher mesh.
#
#   Rscript --vanilla bench/spde/run.R [n_rows ...] [--cap=SECONDS] [--install-only]
#
# 1,000, 10,000 and 50,000 rows by default, at random points of the unit square, with a mesh of a
# few hundred to a few thousand vertices (finer for more rows). Model, on both sides:
#   y[i] ~ N(b0 + b1 x[i] + omega(s[i]), sigma^2)   or   Poisson(exp(b0 + b1 x[i] + omega(s[i]))),
#   omega ~ GMRF with precision tau^2 (kappa^4 C0 + 2 kappa^2 G1 + G2),
# the field integrated out by TMB's Laplace approximation; b, log kappa, log tau (and log sigma)
# estimated by nlminb from the same start with the same controls.
#
# For each size, family and package the script times
#   tape   building the inputs and TMB::MakeADFun (Tarvelle: trv_lists + trv_spde_blocks +
#          MakeADFun; sdmTMB: sdmTMB(do_fit = FALSE), which calls MakeADFun)
#   fit    nlminb on that object
# and prints the ratios Tarvelle / sdmTMB and the difference of the optimal negative
# log-likelihoods (the two codes fit the same model, so it should be ~0).
#
# fmesher and sdmTMB are installed here from CRAN when missing (both compile for several
# minutes); nothing in the package or its tests needs them.

args <- commandArgs(trailingOnly = TRUE)
install_only <- "--install-only" %in% args
args <- setdiff(args, "--install-only")
cap_arg <- grep("^--cap=", args, value = TRUE)
cap <- if (length(cap_arg)) as.numeric(sub("^--cap=", "", cap_arg[1])) else 600
sizes <- as.integer(setdiff(args, cap_arg))
if (!length(sizes)) sizes <- c(1000L, 10000L, 50000L)
ctrl <- list(iter.max = 1000, eval.max = 2000)

install_peers <- function() {
  repos <- getOption("repos")
  if (!length(repos) || all(repos %in% c("@CRAN@", "")))
    stop("no CRAN repository is configured: set options(repos = ...) in Rprofile.site or ~/.Rprofile")
  for (p in c("fmesher", "sdmTMB"))
    if (!requireNamespace(p, quietly = TRUE)) install.packages(p, repos = repos)
  for (p in c("fmesher", "sdmTMB"))
    if (!requireNamespace(p, quietly = TRUE)) stop("could not install ", p)
}
if (!requireNamespace("sdmTMB", quietly = TRUE) || !requireNamespace("fmesher", quietly = TRUE)) install_peers()
if (install_only) quit(save = "no")
suppressPackageStartupMessages({ library(Tarvelle); library(TMB); library(sdmTMB); library(fmesher) })
options(width = 160)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "data.R"))

# Data and mesh (data.R); the mesh's edge shrinks with the number of rows.
mesh_for <- function(d) {
  n <- nrow(d)
  mesh_with_edge(d, if (n <= 1000) 0.08 else if (n <= 10000) 0.04 else 0.025)
}

fit_tarvelle <- function(d, mesh, family) {
  m <- timed({
    L <- trv_lists(y = d$y, X_fix = cbind(1, d$x), trait_id = 0, site_id = 0, family = family)
    L <- trv_map_unused(trv_spde_blocks(L, mesh, loc = as.matrix(d[, c("X", "Y")]), log_kappa = log(sqrt(8) / 0.3)))
    MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE)
  })
  opt <- capped_nlminb(m$value, cap, ctrl)
  list(tape = m$time, fit = opt$time, nll = opt$objective, conv = opt$convergence)
}

fit_sdmtmb <- function(d, mesh, family) {
  m <- timed({
    sm <- make_mesh(d, c("X", "Y"), mesh = mesh)
    fam <- if (family == "gaussian") gaussian() else poisson()
    s <- sdmTMB(y ~ x, data = d, mesh = sm, family = fam, spatial = "on", do_fit = FALSE)
    if (!is.null(s$tmb_obj)) s$tmb_obj
    else TMB::MakeADFun(data = s$tmb_data, parameters = s$tmb_params, map = s$tmb_map,
                        random = s$tmb_random, DLL = "sdmTMB", silent = TRUE)
  })
  opt <- capped_nlminb(m$value, cap, ctrl)
  list(tape = m$time, fit = opt$time, nll = opt$objective, conv = opt$convergence)
}

cat(sprintf("One SPDE field, Laplace; %s, TMB %s, sdmTMB %s, fmesher %s; cap %g s per fit\n",
            R.version.string, packageVersion("TMB"), packageVersion("sdmTMB"), packageVersion("fmesher"), cap))
cat(sprintf("machine: %s, %d cores visible\n\n", Sys.info()[["machine"]], parallel::detectCores()))
rows <- NULL
for (family in c("gaussian", "poisson")) for (n in sizes) {
  d <- simulate(n, family)
  mesh <- mesh_for(d)
  a <- fit_tarvelle(d, mesh, family)
  b <- fit_sdmtmb(d, mesh, family)
  r <- data.frame(family = family, rows = n, vertices = mesh$n,
                  tape_trv = a$tape, tape_sdm = b$tape, tape_ratio = a$tape / b$tape,
                  fit_trv = a$fit, fit_sdm = b$fit, fit_ratio = a$fit / b$fit,
                  nll_trv = a$nll, nll_diff = a$nll - b$nll, conv = paste(a$conv, b$conv))
  print(format(r, digits = 4), row.names = FALSE)
  rows <- rbind(rows, r)
}
cat("\nAll sizes:\n")
print(format(rows, digits = 4), row.names = FALSE)
