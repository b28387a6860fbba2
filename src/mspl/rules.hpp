// The class of models the MSPL estimator is defined for: one response family, one latent or spatial
// structure, complete unweighted rows without offsets, and a finite design whose size agrees with
// the declared number of free parameters. Every test reads data only, so it is the same on the
// double and the AD build and a recorded tape never depends on it.
#ifndef TARVELLE_MSPL_RULES_HPP
#define TARVELLE_MSPL_RULES_HPP

// Admits or refuses a model before the MSPL penalty is used. trv_mspl_rules takes family and link
// from row 0, classifies the structure from the block switches, and records both in a
// trv_mspl_model that the later checks read. It then refuses extra blocks and hands over to the
// Gaussian or the non-Gaussian rules, which both finish with the design-size check and a pass over
// the rows. Order matters: the parameter count depends on the structure already chosen, and the
// row pass compares each row with the recorded family. A violation ends in trv_stop with its own
// message, so moving a check changes which message a bad model gets.
enum trv_mspl_structure_id { TRV_MSPL_NONE = 0, TRV_MSPL_ORDINARY = 1, TRV_MSPL_SPATIAL_INDEP = 2,
                             TRV_MSPL_SPATIAL_LATENT = 3 };

enum trv_mspl_family_mode { TRV_MSPL_MODE_BERNOULLI = 1, TRV_MSPL_MODE_GAUSSIAN = 2,
                            TRV_MSPL_MODE_POISSON = 3, TRV_MSPL_MODE_NBINOM2 = 4,
                            TRV_MSPL_MODE_NBINOM1 = 5, TRV_MSPL_MODE_BETA = 6,
                            TRV_MSPL_MODE_TWEEDIE = 7 };

// What the rules fix for the penalty; all zero while the rules have not run (estimator 0).
struct trv_mspl_model {
  // Family and link are the codes of row 0; the later row pass holds the other rows to them.
  int family = 0;
  int link = 0;
  // A TRV_MSPL_MODE_ code, numbered differently from the family ids: family id 0 has mode 2.
  int mode = 0;
  int structure = TRV_MSPL_NONE;
};

// Looks the mode up by family id: 0 gives 2 (Gaussian), 1 gives 1 (Bernoulli), 15 gives 5
// (nbinom1). Mode 7 is also the fallback for ids with no mode of their own and for ids outside 0
// to 15, so it identifies Tweedie only after trv_mspl_admitted_family has passed, as in
// trv_mspl_rules.
inline int trv_mspl_family_mode_of(int family_id) {
  static const int table[16] = {2, 1, 3, 7, 7, 4, 7, 6, 7, 7, 7, 7, 7, 7, 7, 5};
  if (family_id < 0 || family_id > 15) return TRV_MSPL_MODE_TWEEDIE;
  return table[family_id];
}

inline bool trv_mspl_admitted_family(int f) {
  return f == TRV_FAMILY_GAUSSIAN || f == TRV_FAMILY_BINOMIAL || f == TRV_FAMILY_POISSON ||
         f == TRV_FAMILY_NBINOM2 || f == TRV_FAMILY_TWEEDIE || f == TRV_FAMILY_BETA ||
         f == TRV_FAMILY_NBINOM1;
}

// Exact comparisons: a weight of 0.999 is not 1, and NaN equals nothing.
template <class Type>
bool trv_mspl_is(const Type& x, double v) {
  return asDouble(x) == v;
}

template <class Type>
bool trv_mspl_zero_offset(const trv_intake<Type>& in, int i) {
  // Negative zero passes because it compares equal to 0.0; NaN and infinities fail.
  const double o = asDouble(in.offset_vec[i]);
  return R_finite(o) && o == 0.0;
}

template <class Type>
void trv_mspl_no_other_block(const trv_intake<Type>& in) {
  // The switches for the ordinary, Psi and basic spatial blocks (use_rr_B, use_diag_B, use_spde)
  // are absent here because the structure choice and the family rules judge them.
  const int on[] = {in.use_lv_B, in.use_rr_B_slope, in.use_diag_B_slope, in.use_rr_W, in.use_diag_W,
                    in.use_propto, in.use_diag_species, in.use_diag_cluster2, in.use_equalto,
                    in.use_spde_slope, in.use_spde_dep_slope, in.use_spde_latent_slope,
                    in.use_phylo_rr, in.use_phylo_diag, in.use_phylo_slope,
                    in.use_phylo_slope_correlated, in.use_phylo_dep_slope,
                    in.use_phylo_latent_slope, in.use_re_int, in.has_mi};
  bool other = false;
  for (int s : on) other = other || s == 1;
  // A listed switch counts as on only at exactly 1, whereas use_aghq and n_kernel_tiers are
  // refused at any nonzero value.
  if (other || in.use_aghq != 0 || in.n_kernel_tiers != 0)
    trv_stop("Tarvelle_multi: MSPL admits no additional random or structured block");
}

// Required p_free: the fixed columns plus the free covariance parameters of the structure.
template <class Type>
int trv_mspl_required_p_free(const trv_intake<Type>& in, const trv_mspl_model& m) {
  const int p = in.X_mspl.cols();
  switch (m.structure) {
    case TRV_MSPL_ORDINARY:
      // Only Gaussian models have free Psi coordinates, so only they count theta_diag_B. With 3
      // fixed columns, 4 loadings and 4 Psi entries, a Gaussian model needs 11 and any other
      // ordinary model 7.
      return m.family == TRV_FAMILY_GAUSSIAN
                 ? p + (int)in.theta_rr_B.size() + (int)in.theta_diag_B.size()
                 : p + (int)in.theta_rr_B.size();
    case TRV_MSPL_SPATIAL_INDEP:
      // One parameter per tau representative plus one more: 3 columns and 2 representatives need
      // 6.
      return p + (int)in.mspl_tau_representative.size() + 1;
    default:
      return p + (int)in.theta_rr_spde_lv.size() + 1;
  }
}

template <class Type>
void trv_mspl_design_rule(const trv_intake<Type>& in, const trv_mspl_model& m) {
  const int n = in.y.size();
  // Tying N_eff to both the length of y and the design's row count keeps the row index valid when
  // the row pass reads X_mspl.
  if (in.N_eff != n || in.N_eff <= 0 || in.X_mspl.rows() != in.N_eff || in.X_mspl.cols() <= 0 ||
      in.p_free != trv_mspl_required_p_free(in, m))
    trv_stop("Tarvelle_multi: invalid MSPL N_eff, p_free, or resolved fixed design");
}

template <class Type>
void trv_mspl_finite_design_row(const trv_intake<Type>& in, int i) {
  for (int j = 0; j < in.X_mspl.cols(); ++j)
    if (!R_finite(asDouble(in.X_mspl(i, j))))
      trv_stop("Tarvelle_multi: MSPL resolved fixed design must be finite");
}

// Each row's response conditions, then its design row: the first offending row decides.
template <class Type>
void trv_mspl_row_rules(const trv_intake<Type>& in, const trv_mspl_model& m) {
  const int n = in.y.size();
  for (int i = 0; i < n; ++i) {
    const double y = asDouble(in.y[i]);
    // The conditions shared by all families; each branch below adds its own link and response
    // tests.
    const bool common = in.is_y_observed[i] == 1 && in.family_id_vec[i] == m.family &&
                        trv_mspl_is(in.weights_i[i], 1.0) && trv_mspl_zero_offset(in, i);
    if (m.family == TRV_FAMILY_GAUSSIAN) {
      // Negating the whole conjunction makes a NaN response fail instead of slipping past a
      // comparison.
      if (!(common && in.link_id_vec[i] == 0 && R_finite(y)))
        trv_stop("Tarvelle_multi: Gaussian MSPL requires complete unweighted identity rows with "
                 "all-zero offsets");
    } else if (m.family == TRV_FAMILY_BINOMIAL) {
      // The exact 0 or 1 test also excludes NaN and infinities, so no separate finiteness test is
      // needed.
      if (!(common && in.link_id_vec[i] == m.link && trv_mspl_is(in.n_trials[i], 1.0) &&
            (y == 0.0 || y == 1.0)))
        trv_stop("Tarvelle_multi: MSPL requires complete unweighted single-trial Bernoulli rows "
                 "with one common link and all-zero offsets");
    } else {
      // The sign test applies to Poisson alone.
      if (!(common && in.link_id_vec[i] == 0 && R_finite(y) &&
            (m.family != TRV_FAMILY_POISSON || y >= 0.0)))
        trv_stop("Tarvelle_multi: Poisson/fenced MSPL requires complete unweighted rows with "
                 "all-zero offsets");
    }
    trv_mspl_finite_design_row(in, i);
  }
}

template <class Type>
void trv_mspl_gaussian_rules(const trv_intake<Type>& in, const trv_mspl_model& m) {
  if (in.use_diag_B != 1)
    trv_stop("Tarvelle_multi: Gaussian MSPL requires free unique Psi (latent unique=TRUE)");
  if (in.diag_B_skip.size() != in.n_traits)
    trv_stop("Tarvelle_multi: MSPL diag_B_skip has wrong length");
  // Any nonzero skip flag would fix a coordinate that the required p_free counts as free.
  for (int t = 0; t < in.diag_B_skip.size(); ++t)
    if (in.diag_B_skip[t] != 0)
      trv_stop("Tarvelle_multi: Gaussian MSPL requires every Psi coordinate free");
  if (in.mspl_S_diag.size() != in.n_traits)
    trv_stop("Tarvelle_multi: Gaussian MSPL requires mspl_S_diag length n_traits");
  if (in.mspl_N_units < 2) trv_stop("Tarvelle_multi: Gaussian MSPL requires mspl_N_units >= 2");
  trv_mspl_design_rule(in, m);
  if (m.link != 0) trv_stop("Tarvelle_multi: Gaussian MSPL requires the identity link");
  trv_mspl_row_rules(in, m);
}

template <class Type>
void trv_mspl_other_rules(const trv_intake<Type>& in, const trv_mspl_model& m) {
  const bool spatial = m.structure != TRV_MSPL_ORDINARY;
  // An ordinary model may carry the Psi block if every coordinate is skipped, which agrees with
  // theta_diag_B being left out of its p_free.
  if (in.use_diag_B == 1) {
    if (spatial) trv_stop("Tarvelle_multi: spatial MSPL does not admit an ordinary Psi block");
    if (in.diag_B_skip.size() != in.n_traits)
      trv_stop("Tarvelle_multi: MSPL diag_B_skip has wrong length");
    for (int t = 0; t < in.diag_B_skip.size(); ++t)
      if (in.diag_B_skip[t] != 1)
        trv_stop("Tarvelle_multi: MSPL does not admit free Bernoulli Psi coordinates");
  }
  if (in.mspl_S_diag.size() < 1) trv_stop("Tarvelle_multi: Bernoulli MSPL requires an mspl_S_diag stub");
  if (in.mspl_N_units != 0) trv_stop("Tarvelle_multi: Bernoulli MSPL leaves mspl_N_units at 0");
  if (spatial) {
    const double r0 = asDouble(in.spde_r0);
    // Written as a negation so that a NaN is refused along with zero, negative and infinite
    // values.
    if (!(R_finite(r0) && r0 > 0)) trv_stop("Tarvelle_multi: spatial MSPL requires finite spde_r0 > 0");
  }
  if (m.structure == TRV_MSPL_SPATIAL_INDEP) {
    const vector<int>& rep = in.mspl_tau_representative;
    if (in.log_tau_spde.size() != in.n_traits || rep.size() == 0)
      trv_stop("Tarvelle_multi: spatial_indep MSPL requires tau representatives");
    for (int k = 0; k < rep.size(); ++k) {
      bool bad = rep[k] < 0 || rep[k] >= in.n_traits;
      // Representatives must be distinct, since each counts as one free parameter. For {0, 2, 0},
      // k = 2 matches j = 0 and the model is refused.
      for (int j = 0; j < k; ++j) bad = bad || rep[j] == rep[k];
      if (bad) trv_stop("Tarvelle_multi: invalid spatial_indep MSPL tau representative");
    }
  }
  trv_mspl_design_rule(in, m);
  switch (m.family) {
    case TRV_FAMILY_BINOMIAL:
      if (m.link < 0 || m.link > 2)
        trv_stop("Tarvelle_multi: MSPL link must be logit, probit, or cloglog");
      break;
    case TRV_FAMILY_POISSON:
      if (m.link != 0) trv_stop("Tarvelle_multi: Poisson MSPL requires the log link");
      break;
    case TRV_FAMILY_BETA:
      if (m.link != 0) trv_stop("Tarvelle_multi: Beta MSPL requires the logit link");
      break;
    default:
      if (m.link != 0) trv_stop("Tarvelle_multi: fenced count/Tweedie MSPL requires the log link");
  }
  // Comes last so that m.link is known to be valid before Bernoulli rows are compared with it.
  trv_mspl_row_rules(in, m);
}

// Runs under estimator_id 1 and 2, before the linear predictor is formed; stops at the first
// violation. The row-length checks have run, so every per-row item has n entries.
template <class Type>
trv_mspl_model trv_mspl_rules(const trv_intake<Type>& in) {
  trv_mspl_model m;
  // Plain ML skips every rule and returns the model with structure TRV_MSPL_NONE.
  if (in.estimator_id == TRV_ESTIMATOR_ML) return m;
  const int n = in.y.size();
  // Without rows there is no common family to read.
  if (n == 0) trv_stop("Tarvelle_multi: MSPL requires at least one row");
  m.family = in.family_id_vec[0];
  m.link = in.link_id_vec[0];
  for (int i = 0; i < n; ++i)
    if (in.family_id_vec[i] != m.family) trv_stop("Tarvelle_multi: MSPL requires a single response family");
  if (!trv_mspl_admitted_family(m.family))
    trv_stop("Tarvelle_multi: MSPL admits only gaussian, Bernoulli, Poisson, or fenced planned families");

  // Requiring the other switch to be 0 makes the two exclusive: with both on, neither holds and
  // the model is refused below.
  const bool ordinary = in.use_rr_B == 1 && in.use_spde == 0;
  const bool spatial = in.use_rr_B == 0 && in.use_spde == 1;
  const bool spatial_indep = spatial && in.spde_lv_unique == 0 && in.spde_lv_k == 0;
  // The rank may not exceed the number of traits, so spde_lv_k = 2 with one trait is refused.
  const bool spatial_latent = spatial && (in.spde_lv_k == 1 || in.spde_lv_k == 2) &&
                              in.spde_lv_k <= in.n_traits && in.spde_lv_unique == 0;
  if (m.family == TRV_FAMILY_GAUSSIAN) {
    if (!ordinary) trv_stop("Tarvelle_multi: Gaussian MSPL admits only ordinary latent(unique=TRUE)");
  } else if (m.family != TRV_FAMILY_BINOMIAL) {
    if (!ordinary) trv_stop("Tarvelle_multi: Poisson/fenced MSPL admits only ordinary latent");
  } else if (!(ordinary || spatial_indep || spatial_latent)) {
    trv_stop("Tarvelle_multi: MSPL requires exactly one ordinary latent, spatial_indep, or "
             "spatial_latent(q=1:2) block");
  }
  // Non-Bernoulli families have already been held to the ordinary structure, so the last branch is
  // reached only when spatial_latent is true.
  m.structure = ordinary        ? TRV_MSPL_ORDINARY
                : spatial_indep ? TRV_MSPL_SPATIAL_INDEP
                                : TRV_MSPL_SPATIAL_LATENT;
  m.mode = trv_mspl_family_mode_of(m.family);

  if (ordinary && !((in.d_B == 1 || in.d_B == 2) && in.d_B <= in.n_traits))
    trv_stop("Tarvelle_multi: ordinary MSPL latent rank q must be 1 or 2");
  trv_mspl_no_other_block(in);
  if (m.family == TRV_FAMILY_GAUSSIAN)
    trv_mspl_gaussian_rules(in, m);
  else
    trv_mspl_other_rules(in, m);
  return m;
}

#endif
