// The aggregate of what the random-effect blocks leave for the per-row pass: one member per block
// family, each filled by that family's builder in the block order of the evaluation. The row pass
// takes this one aggregate, so that adding a block adds a member here and never a parameter there.
#ifndef TARVELLE_MODEL_BLOCKS_HPP
#define TARVELLE_MODEL_BLOCKS_HPP

template <class Type>
struct trv_blocks {
  trv_temporal_states<Type> temporal;  // dedicated temporal states
  trv_site_blocks<Type> site;  // site-level latent factors, unique effects, slopes, cells
  trv_structured_corr<Type> structured;  // mixing weights of structured and independent fields
  trv_grouping_effects<Type> grouping;   // propto, species, second-cluster, random intercepts
  trv_phylo_effects<Type> phylo;         // phylogenetic factors and per-trait fields
  trv_kernel_tiers<Type> kernel;        // multi-tier kernel effects
  trv_phylo_slopes<Type> slopes;         // phylogenetic slopes, column coefficients, latent slopes
  trv_spde_fields<Type> spde;            // SPDE precision, spatial fields and their projections
  trv_spde_slopes<Type> spde_slopes;     // spatial slopes and their projections
};

#endif
