// Structured correlation: the weight rho that mixes a structured field (phylogenetic or spatial)
// with an independent one, its square-root weights, and the eigen mode, in which the density of the
// mixed species covariance D^1/2 (rho R + (1 - rho) I) D^1/2 comes straight from the eigen
// decomposition of R that the data carry.
#ifndef TARVELLE_MODEL_STRUCTURED_CORR_HPP
#define TARVELLE_MODEL_STRUCTURED_CORR_HPP

// What the propto effect, the phylogenetic blocks and the spatial fields read of the set-up.
template <class Type>
struct trv_structured_corr {
  Type rho;            // rho_structured
  Type w_s;            // structured weight: sqrt(rho), or 1 where no mixing applies
  Type w_i;            // independent weight: sqrt(1 - rho), or 0 where no mixing applies
  bool sparse = false;     // structured_rho_sparse is 1
  bool eigen_mode = false;
  bool prior_on = true;    // gates the structured fields' priors (not their companions')
  vector<Type> E2;         // per-direction variances of the eigen mode, first n_species entries
  vector<Type> inv_sqrt_d; // 1 / sqrt(structured_rho_diagonal), first n_species entries
  Type L_eig;              // eigen-mode log-determinant; 0 outside the eigen mode

  // x' K^-1 x for K = D^1/2 U diag(E2) U' D^1/2, reading x[0 .. n_species - 1] only.
  Type spectral_quadform(const trv_intake<Type>& in, const vector<Type>& x) const {
    const int n = in.n_species;
    vector<Type> y(n);
    for (int m = 0; m < n; ++m) y[m] = x[m] * inv_sqrt_d[m];
    Type q(0);
    for (int j = 0; j < n; ++j) {
      Type c(0);
      for (int m = 0; m < n; ++m) c += in.structured_rho_eigenvectors(m, j) * y[m];
      q += c * c / E2[j];
    }
    return q;
  }
};

template <class Type>
void trv_check_eigen_items(const trv_intake<Type>& in) {
  const int n = in.n_species;
  if (in.structured_rho_eigenvectors.rows() < n || in.structured_rho_eigenvectors.cols() < n)
    trv_stop("Tarvelle_multi: structured_rho_eigenvectors must be at least n_species x n_species");
  if (in.structured_rho_eigenvalues.size() < n)
    trv_stop("Tarvelle_multi: structured_rho_eigenvalues must have at least n_species entries");
}

template <class Type>
void trv_check_structured_diagonal(const trv_intake<Type>& in) {
  if (in.structured_rho_diagonal.size() < in.n_species)
    trv_stop("Tarvelle_multi: structured_rho_diagonal must have at least n_species entries");
}

template <class Type>
trv_structured_corr<Type> trv_build_structured_corr(objective_function<Type>* obj, const trv_intake<Type>& in) {
  const bool S = in.structured_rho_sparse == 1, P = in.structured_rho_spatial == 1;
  const bool estimated = in.structured_rho_estimated == 1;
  trv_structured_corr<Type> sc;
  sc.sparse = S;
  sc.rho = in.structured_rho_value;
  sc.w_s = Type(1);
  sc.w_i = Type(0);
  sc.L_eig = Type(0);
  if (estimated) {
    // logspace_add keeps log(1 + exp(x)) finite for any eta: at eta = 40 rho rounds to 1 while
    // w_i = exp(-20) stays positive.
    const Type e = in.eta_structured_rho;
    sc.w_s = exp(Type(-0.5) * logspace_add(Type(0), -e));
    sc.w_i = exp(Type(-0.5) * logspace_add(Type(0), e));
    sc.rho = sc.w_s * sc.w_s;
    Type rho_structured = sc.rho;
    REPORT(rho_structured);
  } else if (S || P) {
    // A fixed rho outside [0, 1] is not refused: the objective becomes non-finite.
    sc.w_s = sqrt(in.structured_rho_value);
    sc.w_i = sqrt(Type(1) - in.structured_rho_value);
  }
  sc.eigen_mode = estimated && !S && !P;
  const int n = in.n_species;
  if (sc.eigen_mode) {
    trv_check_count("n_species", n);
    trv_check_structured_diagonal(in);
    trv_check_eigen_items(in);
    sc.E2 = vector<Type>(in.structured_rho_eigenvalues.size());
    sc.E2.setZero();
    sc.inv_sqrt_d = vector<Type>(n);
    for (int j = 0; j < n; ++j) {
      // The complement 1 - rho is w_i^2, free of the cancellation of 1 - rho near rho = 1.
      sc.E2[j] = sc.rho * in.structured_rho_eigenvalues[j] + sc.w_i * sc.w_i;
      sc.L_eig += log(in.structured_rho_diagonal[j]) + log(sc.E2[j]);
      sc.inv_sqrt_d[j] = Type(1) / sqrt(in.structured_rho_diagonal[j]);
    }
  }
  // A sparse mode with a fixed rho of 0 or less gives the structured fields weight 0 in eta, and
  // their prior is left out with them. Data only, so the decision holds for every tape value.
  sc.prior_on = !S || estimated || asDouble(in.structured_rho_value) > 0;
  return sc;
}

#endif
