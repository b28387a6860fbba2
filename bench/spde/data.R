# The data and meshes that run.R and user_path.R share: a smooth field plus noise (one seed per
# size), and an fmesher mesh of inner max.edge `edge` on the unit square.
simulate <- function(n, family) {
  set.seed(2000 + n)
  d <- data.frame(X = runif(n), Y = runif(n), x = rnorm(n))
  f <- 0.6 * sin(2 * pi * d$X) * cos(3 * d$Y)
  eta <- 0.3 + 0.4 * d$x + f
  d$y <- if (family == "gaussian") eta + rnorm(n, sd = 0.5) else rpois(n, exp(eta))
  d
}
mesh_with_edge <- function(d, edge)
  fm_mesh_2d(loc = as.matrix(d[, c("X", "Y")]), max.edge = c(edge, 4 * edge), cutoff = edge / 2,
             offset = c(0.05, 0.2))
