# Shared by the benchmark scripts: wall-clock timing, and nlminb under a wall-clock cap.
now <- function() proc.time()[["elapsed"]]
timed <- function(expr) { t0 <- now(); val <- expr; list(value = val, time = now() - t0) }

# nlminb with a wall-clock cap: past the cap the objective signals and the best point seen is
# returned with convergence 9. Counts the objective and gradient calls (n_fn, n_gr).
capped_nlminb <- function(obj, cap = Inf, control = list()) {
  t0 <- now(); n_fn <- 0L; n_gr <- 0L
  best <- list(par = obj$par, objective = Inf)
  fn <- function(p) {
    if (now() - t0 > cap) stop("cap")
    n_fn <<- n_fn + 1L
    v <- obj$fn(p)
    if (is.finite(v) && v < best$objective) best <<- list(par = p, objective = v)
    v
  }
  gr <- function(p) {
    if (now() - t0 > cap) stop("cap")
    n_gr <<- n_gr + 1L
    obj$gr(p)
  }
  opt <- tryCatch(nlminb(obj$par, fn, gr, control = control),
                  error = function(e) if (conditionMessage(e) == "cap")
                    list(par = best$par, objective = best$objective, convergence = 9L,
                         message = sprintf("capped at %g s", cap)) else stop(e))
  opt$time <- now() - t0; opt$n_fn <- n_fn; opt$n_gr <- n_gr
  opt
}
