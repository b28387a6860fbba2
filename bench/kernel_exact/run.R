# Benchmark: the exact pair marginal by its three routes, and the Laplace route, on the same
# Gaussian data as the number of units (kernel levels) grows. Prints, per route and size, the time
# to build the route's items in R and to record the tape, the time of one objective and of one
# gradient evaluation (for Laplace: with the inner optimization), and the difference
# of the objective from the reference route (dense where it runs, else eigenmodes).
#
# Usage: R_LIBS=<worktree>/.rlib Rscript bench/kernel_exact/run.R [units ...]
# (ROUTES=eigenmodes,woodbury ... runs only those routes.)
suppressPackageStartupMessages(library(Tarvelle))

args <- commandArgs(TRUE)
units <- if (length(args)) as.numeric(args) else c(100, 300, 1000, 3000)
nt <- 4                # traits, each observed at every unit
# Largest sizes each route is run at: the dense route forms the n x n covariance (n = nt * units),
# the Woodbury core is q x q with q = 2 units, and the Laplace route's Hessian couples all scores.
limit <- c(dense = 1000, woodbury = 1000, eigenmodes = 3000, laplace = 1000)
run_routes <- strsplit(Sys.getenv("ROUTES", paste(names(limit), collapse = ",")), ",")[[1]]

make_lists <- function(L, seed = 1) {
  set.seed(seed)
  x <- sort(runif(L))
  K <- list(exp(-abs(outer(x, x, "-")) / 0.1), diag(L))
  trait <- rep(seq_len(nt) - 1, L)
  level <- rep(seq_len(L) - 1, each = nt)
  lam0 <- c(0.8, 0.5, -0.4, 0.3); lam1 <- c(0.4, -0.3, 0.2, 0.5)
  f0 <- as.numeric(t(chol(K[[1]])) %*% rnorm(L))
  f1 <- rnorm(L)
  y <- 0.5 + lam0[trait + 1] * f0[level + 1] + lam1[trait + 1] * f1[level + 1] +
    rnorm(length(trait), sd = 0.6)
  X <- outer(trait, seq_len(nt) - 1, `==`) * 1
  l <- trv_map_unused(trv_lists(y = y, X_fix = X, trait_id = trait, site_id = level))
  l <- trv_kernel_tiers(l, K, level = level, rank = c(1, 1), diag = c(TRUE, TRUE))
  l$parameters$b_fix <- rep(0.5, nt)
  l$parameters$log_sd_kernel_diag <- log(rep(c(0.5, 0.4), each = nt))
  l$parameters$log_sigma_eps <- log(0.6)
  l
}

# Seconds per call of f: repeated until at least half a second has passed.
time_it <- function(f) {
  k <- 0
  t0 <- proc.time()[["elapsed"]]
  repeat {
    f()
    k <- k + 1
    t <- proc.time()[["elapsed"]] - t0
    if (t >= 0.5) return(t / k)
  }
}

# f called at two nearby points in turn, so that no call can reuse the previous one's sweep.
alternate <- function(f, x) {
  k <- 0
  function() {
    k <<- k + 1
    f(x + (k %% 2) * 1e-4)
  }
}

run_route <- function(l, route, L) {
  prep <- system.time({
    e <- l
    if (route != "laplace") {
      e <- trv_exact_pair(l, route)
      # the identity tier's per-trait variance carries the residual variance of the rows
      e$parameters$psi_kernel_variance <- c(rep(0.25, nt), rep(0.16 + 0.36, nt))
    }
  })[["elapsed"]]
  record <- system.time(
    obj <- TMB::MakeADFun(e$data, e$parameters, map = e$map, random = e$random, DLL = "Tarvelle",
                          silent = TRUE))[["elapsed"]]
  f <- as.numeric(obj$fn(obj$par))
  data.frame(route = route, units = L, n = length(l$data$y), prep_s = prep, record_s = record,
             fn_s = time_it(alternate(obj$fn, obj$par)), gr_s = time_it(alternate(obj$gr, obj$par)),
             value = f)
}

rows <- list()
for (L in units) {
  l <- make_lists(L)
  res <- list()
  for (route in names(limit)) {
    if (L > limit[[route]] || !(route %in% run_routes)) next
    r <- tryCatch(run_route(l, route, L), error = function(e) {
      message(route, " at ", L, " units: ", conditionMessage(e)); NULL })
    if (!is.null(r)) res[[route]] <- r
  }
  out <- do.call(rbind, res)
  ref <- if ("dense" %in% out$route) "dense" else out$route[1]
  out$diff_vs_ref <- out$value - out$value[out$route == ref]
  out$ref <- ref
  print(out, digits = 4, row.names = FALSE)
  flush.console()
  rows[[length(rows) + 1]] <- out
  gc()
}
all <- do.call(rbind, rows)
write.csv(all, file.path(tempdir(), "kernel_exact.csv"), row.names = FALSE)
