// Phylogenetic effects on an augmented phylogeny (the species at the tips plus the internal nodes),
// whose covariance A comes as its sparse precision with its log-determinant: latent factors, every
// trait loading on d_phy unit-scale fields, and per-trait fields with their own standard
// deviations. In the sparse mode each field is mixed with an independent companion per species;
// in the eigen mode the prior of the species block comes from the eigen decomposition instead.
#ifndef TARVELLE_MODEL_PHYLO_EFFECTS_HPP
#define TARVELLE_MODEL_PHYLO_EFFECTS_HPP

// What the per-row pass reads of the phylogenetic blocks.
template <class Type>
struct trv_phylo_effects {
  matrix<Type> Lambda_phy;   // n_traits x max(1, d_phy)
  vector<Type> sd_phy_diag;  // n_traits, with the per-trait fields
  vector<Type> sqrt_d;       // sqrt(structured_rho_diagonal) per species, in the sparse mode
};

// Checks shared by the two blocks: the rows' nodes, the mode's own items, and the precision.
template <class Type>
void trv_check_phylo_nodes(const trv_intake<Type>& in, const trv_structured_corr<Type>& sc) {
  trv_check_count("n_aug_phy", in.n_aug_phy);
  trv_check_row_length("species_aug_id", in.species_aug_id.size(), in.y.size());
  trv_check_ids("species_aug_id", in.species_aug_id, in.n_aug_phy);
  if (sc.sparse || sc.eigen_mode) trv_check_species_rows(in);
  if (sc.sparse) trv_check_structured_diagonal(in);
  if (sc.eigen_mode) {
    // The eigen prior covers the species only, while the rows read the fields by node: any node
    // past the species would carry no prior at all, a flat direction of the Laplace approximation.
    bool same = in.n_aug_phy == in.n_species;
    for (int i = 0; same && i < in.species_aug_id.size(); ++i) same = in.species_aug_id[i] == in.species_id[i];
    if (!same)
      trv_stop("Tarvelle_multi: the eigen mode needs n_aug_phy equal to n_species and species_aug_id equal to "
               "species_id");
  } else {
    trv_require_shape(in.Ainv_phy_rr.rows(), in.Ainv_phy_rr.cols(), in.n_aug_phy, in.n_aug_phy,
                      "Tarvelle_multi: Ainv_phy_rr must be n_aug_phy x n_aug_phy");
  }
}

// Prior of every column of g (one field over the nodes): N(0, A), or N(0, K) in the eigen mode,
// whose quadratic form reads the species only; both count n_aug_phy nodes.
template <class Type>
Type trv_phylo_fields_nll(const trv_intake<Type>& in, const trv_structured_corr<Type>& sc, const matrix<Type>& g) {
  Type nll(0);
  const Type L = sc.eigen_mode ? sc.L_eig : in.log_det_A_phy_rr;
  for (int k = 0; k < g.cols(); ++k) {
    vector<Type> gk = g.col(k);
    const Type Q = sc.eigen_mode ? sc.spectral_quadform(in, gk) : trv_quadform(in.Ainv_phy_rr, gk);
    nll += trv_gaussian_field_nll(in.n_aug_phy, L, Q);
  }
  return nll;
}

// A field and its companion are both random; the companion is standard normal whatever the
// structured prior switch says.
template <class Type>
void trv_phylo_field_priors(const trv_intake<Type>& in, const trv_structured_corr<Type>& sc, const matrix<Type>& g,
                            const matrix<Type>& g_iid, Type& nll) {
  if (sc.prior_on) nll += trv_phylo_fields_nll(in, sc, g);
  if (sc.sparse) nll += trv_std_normal_columns_nll(g_iid);
}

template <class Type>
void trv_phylo_factors(objective_function<Type>* obj, const trv_intake<Type>& in, const trv_structured_corr<Type>& sc,
                       trv_phylo_effects<Type>& pe, Type& nll) {
  if (in.use_phylo_rr != 1) {
    pe.Lambda_phy = trv_zeros<Type>(in.n_traits, std::max(1, in.d_phy));
    return;
  }
  matrix<Type> Lambda_phy = trv_unpack_rr_loadings(in.theta_rr_phy, in.n_traits, in.d_phy);
  trv_require_shape(in.g_phy.rows(), in.g_phy.cols(), in.n_aug_phy, in.d_phy,
                    "Tarvelle_multi: g_phy must be n_aug_phy x d_phy");
  if (sc.sparse)
    trv_require_shape(in.g_phy_iid.rows(), in.g_phy_iid.cols(), in.n_species, in.d_phy,
                      "Tarvelle_multi: g_phy_iid must be n_species x d_phy");
  trv_phylo_field_priors(in, sc, in.g_phy, in.g_phy_iid, nll);
  matrix<Type> Sigma_phy = Lambda_phy * Lambda_phy.transpose();
  REPORT(Lambda_phy);
  REPORT(Sigma_phy);
  pe.Lambda_phy = Lambda_phy;
}

template <class Type>
void trv_phylo_diag(objective_function<Type>* obj, const trv_intake<Type>& in, const trv_structured_corr<Type>& sc,
                    trv_phylo_effects<Type>& pe, Type& nll) {
  if (in.use_phylo_diag != 1) return;
  if (in.log_sd_phy_diag.size() != in.n_traits) trv_stop("Tarvelle_multi: log_sd_phy_diag has wrong length");
  trv_require_shape(in.g_phy_diag.rows(), in.g_phy_diag.cols(), in.n_aug_phy, in.n_traits,
                    "Tarvelle_multi: g_phy_diag must be n_aug_phy x n_traits");
  if (sc.sparse)
    trv_require_shape(in.g_phy_diag_iid.rows(), in.g_phy_diag_iid.cols(), in.n_species, in.n_traits,
                      "Tarvelle_multi: g_phy_diag_iid must be n_species x n_traits");
  vector<Type> sd_phy_diag = exp(in.log_sd_phy_diag);
  REPORT(sd_phy_diag);
  ADREPORT(sd_phy_diag);
  matrix<Type> Sigma_phy_diag = trv_zeros<Type>(in.n_traits, in.n_traits);
  for (int t = 0; t < in.n_traits; ++t) Sigma_phy_diag(t, t) = sd_phy_diag[t] * sd_phy_diag[t];
  REPORT(Sigma_phy_diag);
  // Unit-scale fields: the standard deviation enters through the row term (non-centred form).
  trv_phylo_field_priors(in, sc, in.g_phy_diag, in.g_phy_diag_iid, nll);
  pe.sd_phy_diag = sd_phy_diag;
}

// Both phylogenetic blocks, in their order.
template <class Type>
trv_phylo_effects<Type> trv_build_phylo_effects(objective_function<Type>* obj, const trv_intake<Type>& in,
                                                const trv_structured_corr<Type>& sc, Type& nll) {
  trv_phylo_effects<Type> pe;
  const bool on = in.use_phylo_rr == 1 || in.use_phylo_diag == 1;
  if (on) trv_check_phylo_nodes(in, sc);
  trv_phylo_factors(obj, in, sc, pe, nll);
  trv_phylo_diag(obj, in, sc, pe, nll);
  if (on && sc.sparse) {
    pe.sqrt_d = vector<Type>(in.n_species);
    for (int s = 0; s < in.n_species; ++s) pe.sqrt_d[s] = sqrt(in.structured_rho_diagonal[s]);
  }
  return pe;
}

// The phylogenetic terms of row i, in the order of the per-row pass; each assumes its block is on.
template <class Type>
struct trv_phylo_row_terms {
  const trv_intake<Type>& in;
  const trv_phylo_effects<Type>& pe;
  const trv_structured_corr<Type>& sc;

  // The field value at row i: the node's value, mixed in the sparse mode with the species'
  // companion scaled to the same variance. The eigen and spatial modes leave it unmixed.
  Type field(const matrix<Type>& g, const matrix<Type>& g_iid, int i, int k) const {
    const int a = in.species_aug_id[i];
    if (!sc.sparse) return g(a, k);
    const int s = in.species_id[i];
    return sc.w_s * g(a, k) + pe.sqrt_d[s] * sc.w_i * g_iid(s, k);
  }

  Type factors(int i, int t) const {
    Type a(0);
    for (int k = 0; k < in.d_phy; ++k) a += pe.Lambda_phy(t, k) * field(in.g_phy, in.g_phy_iid, i, k);
    return a;
  }

  Type diag(int i, int t) const { return pe.sd_phy_diag[t] * field(in.g_phy_diag, in.g_phy_diag_iid, i, t); }
};

#endif
