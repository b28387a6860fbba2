// Grouping and known-covariance effects: an effect proportional to a known correlation among
// species (propto), per-trait species and second-cluster effects, ordinary random intercepts over
// several grouping terms, and an observation-level effect with a known covariance. All enter eta
// directly. The first three run right after the structured-correlation set-up, the last two after
// every other block.
#ifndef TARVELLE_MODEL_GROUPING_EFFECTS_HPP
#define TARVELLE_MODEL_GROUPING_EFFECTS_HPP

// The row terms read the effects straight from the intake; the blocks keep their scales.
template <class Type>
struct trv_grouping_effects {
  Type lam_phy;            // scale of the propto covariance
  vector<Type> sd_q;       // species effects, per trait
  vector<Type> sd_c2;      // second-cluster effects, per trait
};

// A per-row grouping id, checked before any table is indexed by it.
inline void trv_check_group_rows(const char* id_name, const vector<int>& id, const char* count_name, int count,
                                 int n_obs) {
  trv_check_row_length(id_name, id.size(), n_obs);
  trv_check_count(count_name, count);
  trv_check_ids(id_name, id, count);
}

// species_id is read by the propto, species and sparse-mode phylogenetic terms; each checks it.
template <class Type>
void trv_check_species_rows(const trv_intake<Type>& in) {
  trv_check_group_rows("species_id", in.species_id, "n_species", in.n_species, in.y.size());
}

template <class Type>
void trv_propto_effect(objective_function<Type>* obj, const trv_intake<Type>& in,
                       const trv_structured_corr<Type>& sc, trv_grouping_effects<Type>& ge, Type& nll) {
  if (in.use_propto != 1) return;
  const int n = in.n_species;
  trv_check_species_rows(in);
  trv_require_shape(in.p_phy.rows(), in.p_phy.cols(), n, in.n_traits,
                    "Tarvelle_multi: p_phy must be n_species x n_traits");
  // The eigen mode replaces the known precision and its log-determinant.
  if (!sc.eigen_mode)
    trv_require_shape(in.Cphy_inv.rows(), in.Cphy_inv.cols(), n, n,
                      "Tarvelle_multi: Cphy_inv must be n_species x n_species");
  const Type G = sc.eigen_mode ? sc.L_eig : in.log_det_Cphy;
  const Type inv_lambda = exp(-in.loglambda_phy);
  for (int t = 0; t < in.n_traits; ++t) {
    vector<Type> p_t = in.p_phy.col(t);
    const Type Q_t = sc.eigen_mode ? sc.spectral_quadform(in, p_t) : trv_quadform(in.Cphy_inv, p_t);
    nll += trv_gaussian_field_nll(n, Type(n) * in.loglambda_phy + G, Q_t * inv_lambda);
  }
  Type lam_phy = exp(in.loglambda_phy);
  REPORT(lam_phy);
  ge.lam_phy = lam_phy;
}

// Per-trait effects over the columns of u (species or clusters), each trait its own sd: checks,
// then the prior; returns the standard deviations.
template <class Type>
vector<Type> trv_per_trait_effects(const trv_intake<Type>& in, const vector<Type>& theta, const matrix<Type>& u,
                                   int n_cols, const char* theta_msg, const char* shape_msg, Type& nll) {
  if (theta.size() != in.n_traits) trv_stop("%s", theta_msg);
  trv_require_shape(u.rows(), u.cols(), in.n_traits, n_cols, shape_msg);
  vector<Type> sd = exp(theta);
  vector<int> no_skip(in.n_traits);
  no_skip.setZero();
  nll += trv_unique_effects_nll(u, sd, no_skip);
  return sd;
}

template <class Type>
void trv_species_effects(objective_function<Type>* obj, const trv_intake<Type>& in, trv_grouping_effects<Type>& ge,
                         Type& nll) {
  if (in.use_diag_species != 1) return;
  trv_check_species_rows(in);
  vector<Type> sd_q = trv_per_trait_effects(in, in.theta_diag_species, in.q_sp, in.n_species,
                                            "Tarvelle_multi: theta_diag_species has wrong length",
                                            "Tarvelle_multi: q_sp must be n_traits x n_species", nll);
  REPORT(sd_q);
  ge.sd_q = sd_q;
}

template <class Type>
void trv_cluster2_effects(objective_function<Type>* obj, const trv_intake<Type>& in, trv_grouping_effects<Type>& ge,
                          Type& nll) {
  if (in.use_diag_cluster2 != 1) return;
  trv_check_group_rows("cluster2_id", in.cluster2_id, "n_cluster2", in.n_cluster2, in.y.size());
  vector<Type> sd_c2 = trv_per_trait_effects(in, in.theta_diag_cluster2, in.r_c2, in.n_cluster2,
                                             "Tarvelle_multi: theta_diag_cluster2 has wrong length",
                                             "Tarvelle_multi: r_c2 must be n_traits x n_cluster2", nll);
  REPORT(sd_c2);
  ge.sd_c2 = sd_c2;
}

// The effects that run right after the structured-correlation set-up, in their order.
template <class Type>
trv_grouping_effects<Type> trv_build_grouping_effects(objective_function<Type>* obj, const trv_intake<Type>& in,
                                                      const trv_structured_corr<Type>& sc, Type& nll) {
  trv_grouping_effects<Type> ge;
  trv_propto_effect(obj, in, sc, ge, nll);
  trv_species_effects(obj, in, ge, nll);
  trv_cluster2_effects(obj, in, ge, nll);
  return ge;
}

// Every term's groups must lie inside u_re_int and every row's group inside its term, so that the
// row term never reads past u_re_int.
template <class Type>
void trv_check_re_int(const trv_intake<Type>& in) {
  const int R = in.n_re_int_terms;
  trv_check_count("n_re_int_terms", R);
  if (in.re_int_offsets.size() != R) trv_stop("Tarvelle_multi: re_int_offsets must have n_re_int_terms entries");
  if (in.re_int_n_groups.size() != R) trv_stop("Tarvelle_multi: re_int_n_groups must have n_re_int_terms entries");
  if (in.log_sigma_re_int.size() != R)
    trv_stop("Tarvelle_multi: log_sigma_re_int must have n_re_int_terms entries");
  if (R == 0) return;
  trv_require_shape(in.re_int_group_id.rows(), in.re_int_group_id.cols(), in.y.size(), R,
                    "Tarvelle_multi: re_int_group_id must be n_obs x n_re_int_terms");
  const long long n_u = in.u_re_int.size();
  for (int r = 0; r < R; ++r) {
    const int off = in.re_int_offsets[r], ng = in.re_int_n_groups[r];
    if (ng < 0) trv_stop("Tarvelle_multi: re_int_n_groups must be non-negative");
    // In 64 bits: an offset near the int range plus the group count could wrap and pass.
    if (off < 0 || (long long)off + ng > n_u)
      trv_stop("Tarvelle_multi: re_int_offsets and re_int_n_groups reach outside u_re_int");
    for (int i = 0; i < in.re_int_group_id.rows(); ++i) {
      const int g = in.re_int_group_id(i, r);
      if (g < 0 || g >= ng) trv_stop("Tarvelle_multi: re_int_group_id out of range");
    }
  }
}

template <class Type>
void trv_re_int_effects(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  if (in.use_re_int != 1) return;
  trv_check_re_int(in);
  for (int r = 0; r < in.n_re_int_terms; ++r) {
    const Type sigma_r = exp(in.log_sigma_re_int[r]);
    const int off = in.re_int_offsets[r];
    for (int k = off; k < off + in.re_int_n_groups[r]; ++k) nll -= dnorm(in.u_re_int[k], Type(0), sigma_r, true);
  }
  vector<Type> log_sigma_re_int = in.log_sigma_re_int;
  REPORT(log_sigma_re_int);
}

template <class Type>
void trv_equalto_effect(const trv_intake<Type>& in, Type& nll) {
  if (in.use_equalto != 1) return;
  const int m = in.y.size();
  if (in.e_eq.size() != m) trv_stop("Tarvelle_multi: e_eq must have n_obs entries");
  trv_require_shape(in.V_inv.rows(), in.V_inv.cols(), m, m, "Tarvelle_multi: V_inv must be n_obs x n_obs");
  nll += trv_gaussian_field_nll(m, in.log_det_V, trv_quadform(in.V_inv, in.e_eq));
}

// The effects that run after every other block: random intercepts, then the observation-level
// effect.
template <class Type>
void trv_build_late_grouping_effects(objective_function<Type>* obj, const trv_intake<Type>& in, Type& nll) {
  trv_re_int_effects(obj, in, nll);
  trv_equalto_effect(in, nll);
}

// The grouping effects' terms of row i, in the order of the per-row pass; each assumes its block
// is on (the row pass applies the gates).
template <class Type>
struct trv_grouping_row_terms {
  const trv_intake<Type>& in;

  // Note the orientations: p_phy is species x traits, q_sp and r_c2 are traits x groups.
  Type propto(int i, int t) const { return in.p_phy(in.species_id[i], t); }
  Type species(int i, int t) const { return in.q_sp(t, in.species_id[i]); }
  Type cluster2(int i, int t) const { return in.r_c2(t, in.cluster2_id[i]); }
  Type equalto(int i) const { return in.e_eq[i]; }

  Type re_int(int i) const {
    Type a(0);
    for (int r = 0; r < in.n_re_int_terms; ++r) a += in.u_re_int[in.re_int_offsets[r] + in.re_int_group_id(i, r)];
    return a;
  }
};

#endif
