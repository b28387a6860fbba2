# The spatial mode of the structured correlation beside the same model without it.
#
#   Rscript --vanilla bench/spde/spatial_mode.R [side ...] [--groups=G]
#
# One trait, a regular side x side mesh (900 vertices by default), two Gaussian rows at each of
# G distinct locations (900 by default, so 900 groups), one field with its independent parts per
# group when the spatial mode is on (rho estimated). For each setting the script times
#   tape     TMB::MakeADFun (fields random, log kappa, log tau, rho and sigma fixed effects)
#   laplace  one Laplace evaluation obj$fn(obj$par) (the inner Newton steps from zero)
#   gradient obj$gr(obj$par) after it
# and prints the ratios of the spatial mode to the plain field. Needs no peer package.

args <- commandArgs(trailingOnly = TRUE)
g_arg <- grep("^--groups=", args, value = TRUE)
n_groups <- if (length(g_arg)) as.integer(sub("^--groups=", "", g_arg[1])) else 900L
sides <- as.integer(setdiff(args, g_arg))
if (!length(sides)) sides <- 30L
suppressPackageStartupMessages({ library(Tarvelle); library(TMB) })
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "common.R"))

build <- function(side, n_groups, spatial) {
  set.seed(31)
  mesh <- trv_mesh_rect(seq(0, 1, length.out = side), seq(0, 1, length.out = side))
  pts <- cbind(runif(n_groups), runif(n_groups))
  loc <- pts[rep(seq_len(n_groups), each = 2), , drop = FALSE]
  n <- nrow(loc)
  y <- sin(2 * pi * loc[, 1]) * cos(3 * loc[, 2]) + rnorm(n, sd = 0.5)
  L <- trv_lists(y = y, X_fix = matrix(1, n, 1), trait_id = 0, site_id = 0, family = "gaussian")
  L <- trv_spde_blocks(L, mesh, loc = loc, rho = if (spatial) "spatial" else "none")
  L <- trv_map_unused(L)
  list(L = L, vertices = nrow(mesh$loc))
}

rows <- NULL
for (side in sides) for (spatial in c(FALSE, TRUE)) {
  b <- build(side, n_groups, spatial)
  L <- b$L
  m <- timed(MakeADFun(L$data, L$parameters, map = L$map, random = L$random, DLL = "Tarvelle", silent = TRUE))
  obj <- m$value
  f <- timed(obj$fn(obj$par))
  g <- timed(obj$gr(obj$par))
  r <- data.frame(mode = if (spatial) "spatial" else "plain", vertices = b$vertices, groups = n_groups,
                  tape = m$time, laplace = f$time, gradient = g$time, nll = f$value)
  print(format(r, digits = 4), row.names = FALSE)
  rows <- rbind(rows, r)
}
cat("\nAll settings:\n")
print(format(rows, digits = 4), row.names = FALSE)
for (side in sides) {
  a <- rows[rows$vertices == side^2 & rows$mode == "plain", ]
  s <- rows[rows$vertices == side^2 & rows$mode == "spatial", ]
  cat(sprintf("%d vertices, %d groups: spatial / plain  tape %.2f  laplace %.2f  gradient %.2f\n",
              side^2, n_groups, s$tape / a$tape, s$laplace / a$laplace, s$gradient / a$gradient))
}
