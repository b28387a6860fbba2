// The linear predictor: the fixed part, then one pass over the rows in which every active block
// adds its term.
#ifndef TARVELLE_MODEL_LINEAR_PREDICTOR_HPP
#define TARVELLE_MODEL_LINEAR_PREDICTOR_HPP

// eta = X_fix b_fix + offset_vec. The product X_fix b_fix is kept: the MSPL weights read it,
// plus the offset, as each row's fixed-part linear predictor.
template <class Type>
vector<Type> trv_fixed_part(const trv_intake<Type>& in, vector<Type>& Xb) {
  Xb = in.X_fix * in.b_fix;
  vector<Type> eta = Xb + in.offset_vec;
  return eta;
}


// The one pass over the rows: each active block adds its term to eta[i], in a fixed order (the
// numbers below), for every row, observed or not. Blocks compute what they need beforehand; none
// walks the rows.
template <class Type>
void trv_row_pass(const trv_intake<Type>& in, const trv_blocks<Type>& blocks, vector<Type>& eta) {
  const trv_site_row_terms<Type> site{in, blocks.site};
  const trv_kernel_row_terms<Type> kernel{in, blocks.kernel};
  // Quadrature adds the site-factor term per node; integrated unique effects stay out of eta.
  const bool factors = in.use_rr_B == 1 && in.use_aghq == 0;
  const bool unique = in.use_diag_B == 1 && in.integrate_gaussian_diag_B == 0;
  // The exact pair marginal integrates the kernel effects.
  const bool kernel_tiers = trv_kernel_rows_on(in);
  for (int i = 0; i < eta.size(); ++i) {
    const int t = in.trait_id[i], s = in.site_id[i], c = in.site_species_id[i];
    if (factors) eta[i] += site.factors(i, t, s);                       // 1
    // 2: temporal states
    if (in.use_rr_B_slope == 1) eta[i] += site.latent_slopes(i, s);     // 3
    if (unique) eta[i] += site.unique(t, s);                            // 4
    if (in.use_diag_B_slope == 1) eta[i] += site.unique_slopes(i, s);   // 5
    if (in.use_rr_W == 1) eta[i] += site.cell_factors(t, c);            // 6
    if (in.use_diag_W == 1) eta[i] += site.cell_unique(t, c);           // 7
    // 8-11: known-correlation, species, second-cluster and observation-level effects
    // 12-14: spatial fields and spatial slopes
    // 15-16: phylogenetic factors and per-trait phylogenetic effects
    if (kernel_tiers) eta[i] += kernel.tiers(t, in.kernel_group_id[i]);  // 17
    // 18-20: phylogenetic slopes and column coefficients, latent phylogenetic slopes
    // 21: random intercepts
  }
}

#endif
