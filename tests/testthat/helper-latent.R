# Plain-R references shared by the tests of the latent blocks.

# Unpack a packed loading vector in plain R: diagonal first, then each column below it.
unpack_r <- function(theta, n, q) {
  L <- matrix(0, n, q)
  diag(L)[seq_len(q)] <- theta[seq_len(q)]
  pos <- q
  for (c in seq_len(q)) {
    if (c < n) {
      L[(c + 1):n, c] <- theta[pos + seq_len(n - c)]
      pos <- pos + n - c
    }
  }
  L
}

# Negative log density of a zero-mean normal vector with covariance V, by Cholesky.
dense_mvn_nll <- function(r, V) {
  R <- chol(V)
  z <- backsolve(R, r, transpose = TRUE)
  0.5 * length(r) * log(2 * pi) + sum(log(diag(R))) + 0.5 * sum(z^2)
}
