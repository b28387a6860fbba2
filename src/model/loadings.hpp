// Packed reduced-rank loadings: the one storage form of every loading matrix of the model.
//
// An n x q lower-trapezoidal loading matrix is stored as q*n - q*(q-1)/2 numbers: the q diagonal
// entries first, then each column's entries below its diagonal, column by column. Nothing is
// transformed: the diagonal may be negative or zero.
#ifndef TARVELLE_MODEL_LOADINGS_HPP
#define TARVELLE_MODEL_LOADINGS_HPP

template <class Type>
matrix<Type> trv_unpack_rr_loadings(const vector<Type>& theta, int n_rows, int rank) {
  if (n_rows < 1) trv_stop("Tarvelle_multi: loading matrix must have at least one row");
  if (rank < 1 || rank > n_rows)
    trv_stop("Tarvelle_multi: loading rank must be between 1 and the number of rows");
  // In 64 bits: a product that wraps in int could pass the test and send the copy past theta.
  const long long expected = (long long)rank * n_rows - (long long)rank * (rank - 1) / 2;
  if (expected != (long long)theta.size()) trv_stop("Tarvelle_multi: packed loading vector has wrong length");
  matrix<Type> L(n_rows, rank);
  L.setZero();
  for (int c = 0; c < rank; ++c) L(c, c) = theta[c];
  int p = rank;
  for (int c = 0; c < rank; ++c)
    for (int r = c + 1; r < n_rows; ++r) L(r, c) = theta[p++];
  if (p != (int)theta.size()) trv_stop("Tarvelle_multi: packed loading vector was not exhausted exactly");
  return L;
}

#endif
