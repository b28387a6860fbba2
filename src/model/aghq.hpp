// Adaptive Gauss-Hermite quadrature over the site scores: each site's likelihood integrated over
// its latent scores z_B by a rule whose standard nodes, log weights, centres and scale matrices the
// caller supplies as data (typically from a Laplace fit). The loadings and every other block stay
// as they are; the scores leave the objective.
#ifndef TARVELLE_MODEL_AGHQ_HPP
#define TARVELLE_MODEL_AGHQ_HPP

// The node table and the site-by-node table of one evaluation. Off, both are 1 x 1 x 1 and unused.
template <class Type>
struct trv_aghq {
  int n_sites = 0, n_nodes = 0, d = 0;
  matrix<Type> Lambda_B;  // loadings that carry each node into a row's linear predictor
  array<Type> z;          // z(s, j, k): node j of site s, score k; z_sj = m_s + L_s x_j
  matrix<Type> M;         // M(s, j): log prior of z_sj plus the weighted log-likelihoods of s's rows

  // Node path of the observation loop: row i adds its weighted log-likelihood at every node of its
  // site and nothing to the objective directly.
  void add_row(const trv_intake<Type>& in, int i, Type eta_i, const trv_obs_loglik<Type>& obs_loglik) {
    const int s = in.site_id[i], t = in.trait_id[i];
    const Type w = in.weights_i[i];
    for (int j = 0; j < n_nodes; ++j) {
      Type e = eta_i;
      for (int k = 0; k < d; ++k) e += Lambda_B(t, k) * z(s, j, k);
      M(s, j) += w * obs_loglik(i, e);
    }
  }
};

// Checks in their order: composition first, then the shapes of the supplied rule, then the rows.
template <class Type>
void trv_check_aghq(const trv_intake<Type>& in) {
  const int d = in.aghq_d, S = in.n_sites, N = in.aghq_nodes.rows();
  if (in.use_rr_B != 1) trv_stop("Tarvelle_multi: use_aghq requires use_rr_B (the z_B block)");
  if (d != in.d_B) trv_stop("Tarvelle_multi: aghq_d must equal d_B in Stage 1a");
  if (in.use_lv_B == 1) trv_stop("Tarvelle_multi: use_aghq does not yet support use_lv_B");
  if (in.use_diag_B == 1) {
    if (in.diag_B_skip.size() != in.n_traits)
      trv_stop("Tarvelle_multi: diag_B_skip has wrong length under use_aghq");
    // Only a mark of exactly 1 removes the prior of s_B; any other value leaves a free effect.
    for (int t = 0; t < in.n_traits; ++t)
      if (in.diag_B_skip[t] != 1) trv_stop("Tarvelle_multi: use_aghq Stage 1a is loadings-only (free s_B remains)");
  }
  if (in.has_mi == 1) trv_stop("Tarvelle_multi: use_aghq does not yet support mi() predictors");
  // The occasion AR(1) ties each site's scores to the previous occasion's: a rule over one site at
  // a time cannot hold that prior, and would integrate each site against N(0, I) instead. (With
  // the replicated likelihood on, that route refuses the quadrature after the observation loop.)
  if (in.use_temporal_B == 1 && in.temporal_iid_total != 0)
    trv_stop("Tarvelle_multi: use_aghq cannot be combined with use_temporal_B: the occasion AR(1) prior "
             "links the scores of different sites, which a rule per site cannot integrate");
  // The exact pair marginal owns every row, so each site would integrate its prior alone.
  if (in.use_exact_pair_marginal == 1)
    trv_stop("Tarvelle_multi: use_aghq cannot be combined with use_exact_pair_marginal");
  if (in.aghq_nodes.cols() != d) trv_stop("Tarvelle_multi: aghq_nodes must be n_node x aghq_d");
  // The site log-sum-exp starts from the first node.
  if (N < 1) trv_stop("Tarvelle_multi: aghq_nodes must have at least one row (node)");
  if (in.aghq_logw.size() != N) trv_stop("Tarvelle_multi: aghq_logw must have one entry per node");
  trv_require_shape(in.aghq_mode.rows(), in.aghq_mode.cols(), S, d,
                    "Tarvelle_multi: aghq_mode must be n_sites x aghq_d");
  trv_require_shape(in.aghq_Lt.rows(), in.aghq_Lt.cols(), S, d * d,
                    "Tarvelle_multi: aghq_Lt must be n_sites x (aghq_d * aghq_d)");
  if (in.aghq_logdet.size() != S) trv_stop("Tarvelle_multi: aghq_logdet must have one entry per site");
  for (int i = 0; i < in.family_id_vec.size(); ++i) {
    if (in.family_id_vec[i] == TRV_FAMILY_MULTINOMIAL)
      trv_stop("Tarvelle_multi: use_aghq does not yet support multinomial rows");
    if (in.site_id[i] < 0 || in.site_id[i] >= S) trv_stop("Tarvelle_multi: site_id out of range under use_aghq");
  }
}

// Checks, node table and the site-by-node table started at each node's log prior.
template <class Type>
trv_aghq<Type> trv_build_aghq(const trv_intake<Type>& in, const trv_site_blocks<Type>& sb) {
  trv_aghq<Type> q;
  if (in.use_aghq != 1) {
    q.z = array<Type>(1, 1, 1);  // zeros
    q.M = trv_zeros<Type>(1, 1);
    return q;
  }
  trv_check_aghq(in);
  const int S = in.n_sites, N = in.aghq_nodes.rows(), d = in.aghq_d;
  q.n_sites = S;
  q.n_nodes = N;
  q.d = d;
  q.Lambda_B = sb.Lambda_B;
  q.z = array<Type>(std::max(1, S), N, std::max(1, d));
  q.M = trv_zeros<Type>(std::max(1, S), N);
  for (int s = 0; s < S; ++s)
    for (int j = 0; j < N; ++j) {
      Type ss(0);
      for (int k = 0; k < d; ++k) {
        // Row s of aghq_Lt is L_s transposed, column-major: L_s(k, l) sits in column k*d + l.
        Type zk = in.aghq_mode(s, k);
        for (int l = 0; l < d; ++l) zk += in.aghq_Lt(s, k * d + l) * in.aghq_nodes(j, l);
        q.z(s, j, k) = zk;
        ss += zk * zk;
      }
      q.M(s, j) = Type(-0.5) * ss - Type(d * TRV_LOG_SQRT_2PI);
    }
  return q;
}

// Per-site log-integrals: log sum_j exp(logw_j + M(s, j)) + logdet_s, shifted by the largest term
// so that sums of very negative terms stay finite. Each is subtracted from nll.
template <class Type>
void trv_aghq_site_likelihood(objective_function<Type>* obj, const trv_intake<Type>& in, const trv_aghq<Type>& q,
                              Type& nll) {
  vector<Type> aghq_site_logL(q.n_sites);
  for (int s = 0; s < q.n_sites; ++s) {
    // The maximum is taped as a conditional, so the tape stays valid away from where it was made.
    Type m = in.aghq_logw[0] + q.M(s, 0);
    for (int j = 1; j < q.n_nodes; ++j) {
      Type a = in.aghq_logw[j] + q.M(s, j);
      m = CppAD::CondExpGt(a, m, a, m);
    }
    Type sum(0);
    for (int j = 0; j < q.n_nodes; ++j) sum += exp(in.aghq_logw[j] + q.M(s, j) - m);
    aghq_site_logL[s] = m + in.aghq_logdet[s] + log(sum);
    nll -= aghq_site_logL[s];
  }
  REPORT(aghq_site_logL);
}

#endif
