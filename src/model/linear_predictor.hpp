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
  const trv_temporal_row_terms<Type> temporal{in, blocks.temporal};
  const trv_grouping_row_terms<Type> group{in};
  const trv_phylo_row_terms<Type> phylo{in, blocks.phylo, blocks.structured};
  const trv_phylo_slope_row_terms<Type> slopes{in, blocks.slopes};
  // The augmented slope replaces the legacy one.
  const bool augmented = in.use_phylo_slope_correlated == 1;
  const bool legacy = in.use_phylo_slope == 1 && !augmented;
  const trv_kernel_row_terms<Type> kernel{in, blocks.kernel};
  const trv_spde_field_terms<Type> spde{in, blocks.spde};
  const trv_spde_slope_terms<Type> spde_slope{in, blocks.spde_slopes};
  // Quadrature (use_aghq 1) adds the site-factor term per node; any other non-zero use_aghq drops
  // it with the scores' prior and integrates nothing. Integrated unique effects stay out of eta.
  const bool factors = in.use_rr_B == 1 && in.use_aghq == 0;
  const bool unique = in.use_diag_B == 1 && in.integrate_gaussian_diag_B == 0;
  // The exact pair marginal integrates the kernel effects.
  const bool kernel_tiers = trv_kernel_rows_on(in);
  for (int i = 0; i < eta.size(); ++i) {
    const int t = in.trait_id[i], s = in.site_id[i], c = in.site_species_id[i];
    if (factors) eta[i] += site.factors(i, t, s);                       // 1
    if (in.use_temporal == 1) eta[i] += temporal.states(i, t);          // 2
    if (in.use_rr_B_slope == 1) eta[i] += site.latent_slopes(i, s);     // 3
    if (unique) eta[i] += site.unique(t, s);                            // 4
    if (in.use_diag_B_slope == 1) eta[i] += site.unique_slopes(i, s);   // 5
    if (in.use_rr_W == 1) eta[i] += site.cell_factors(t, c);            // 6
    if (in.use_diag_W == 1) eta[i] += site.cell_unique(t, c);           // 7
    if (in.use_propto == 1) eta[i] += group.propto(i, t);               // 8
    if (in.use_diag_species == 1) eta[i] += group.species(i, t);        // 9
    if (in.use_diag_cluster2 == 1) eta[i] += group.cluster2(i, t);      // 10
    if (in.use_equalto == 1) eta[i] += group.equalto(i);                // 11
    if (in.use_spde == 1) eta[i] += spde(i, t);                         // 12
    if (in.use_spde_slope == 1) eta[i] += spde_slope.base(i);           // 13
    if (in.use_spde_latent_slope == 1) eta[i] += spde_slope.latent(i, t);  // 14
    if (in.use_phylo_rr == 1) eta[i] += phylo.factors(i, t);            // 15
    if (in.use_phylo_diag == 1) eta[i] += phylo.diag(i, t);             // 16
    if (kernel_tiers) eta[i] += kernel.tiers(t, in.kernel_group_id[i]);  // 17
    if (augmented) eta[i] += slopes.augmented(i);                       // 18
    if (legacy) eta[i] += slopes.legacy(i);                             // 19
    if (in.use_phylo_latent_slope == 1) eta[i] += slopes.latent(i, t);  // 20
    if (in.use_re_int == 1) eta[i] += group.re_int(i);                  // 21
  }
}

#endif
