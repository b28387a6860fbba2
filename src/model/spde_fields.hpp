// Spatial fields on a triangulated mesh: Gaussian Markov random fields with the SPDE precision
// Q_spde = kappa^4 M0 + 2 kappa^2 M1 + M2, one per trait (unique fields, precision tau_t^2 Q_spde)
// and a few shared unit-scale latent fields entering every trait through loadings. In the spatial
// mode of the structured correlation each field is mixed with an independent part per group whose
// variance matches the field's marginal variance at the group's location.
#ifndef TARVELLE_MODEL_SPDE_FIELDS_HPP
#define TARVELLE_MODEL_SPDE_FIELDS_HPP

#include "spde_forms.hpp"

// The precision of a unit-scale field and its normalised GMRF density, built once per evaluation
// and shared by the fields and every spatial slope; so are the quadratic forms of the spatial mode
// and of the spatial column slope, from one factorization (model/spde_forms.hpp).
template <class Type>
struct trv_spde_precision {
  typedef Eigen::SparseMatrix<Type> sparse;
  bool built = false;
  int n_mesh = 0;
  Type kappa;
  sparse Q;                     // Q_spde
  density::GMRF_t<Type> gmrf;   // order 1, normalised
  bool forms_built = false;
  int n_diag = 0, n_full = 0;
  std::vector<Type> forms;      // n_diag diagonal forms, then the n_full x n_full matrix

  // The forms the evaluation needs, all at once on first need: a_g' Q^-1 a_g for the rows of
  // spatial_rho_A (spatial mode) and A_column Q^-1 A_column' (spatial column slope).
  void build_forms(const trv_intake<Type>& in) {
    if (forms_built) return;
    forms_built = true;
    std::shared_ptr<trv_spde_forms_problem> p = std::make_shared<trv_spde_forms_problem>();
    p->M0 = trv_sparse_double(in.spde_M0);
    p->M1 = trv_sparse_double(in.spde_M1);
    p->M2 = trv_sparse_double(in.spde_M2);
    const bool diag = in.use_spde == 1 && in.structured_rho_spatial == 1 && in.spatial_rho_A.cols() == n_mesh;
    // A misshapen A_column is left out here and refused by the slope with its own message.
    const bool full = in.use_spde_slope == 1 && in.use_spatial_column_slope == 1 &&
                      in.A_column.rows() == in.n_traits && in.A_column.cols() == n_mesh;
    p->B_diag = diag ? Eigen::SparseMatrix<double>(trv_sparse_double(in.spatial_rho_A).transpose())
                     : Eigen::SparseMatrix<double>(n_mesh, 0);
    p->B_full = full ? Eigen::SparseMatrix<double>(trv_sparse_double(in.A_column).transpose())
                     : Eigen::SparseMatrix<double>(n_mesh, 0);
    n_diag = p->n_diag();
    n_full = p->n_full();
    forms = trv_spde_forms_eval(p, kappa);
    if (!p->ok) trv_stop("Tarvelle_multi: Q_spde could not be factorized");
  }

  // -log density of a column with precision Q_spde / s^2.
  Type scaled_nll(const vector<Type>& w, Type s) { return density::SCALE(gmrf, s)(w); }
};

template <class Type>
bool trv_spde_needed(const trv_intake<Type>& in) {
  return in.use_spde == 1 || in.use_spde_slope == 1 || in.use_spde_latent_slope == 1;
}

// Every mesh size is read from spde_M0; the other matrices and the projection must agree with it,
// or the sparse sums and products would read past their storage.
template <class Type>
void trv_check_spde_mesh(const trv_intake<Type>& in) {
  const int m = in.spde_M0.rows();
  if (m < 1) trv_stop("Tarvelle_multi: spde_M0 must have at least one mesh vertex");
  trv_require_shape(in.spde_M0.rows(), in.spde_M0.cols(), m, m, "Tarvelle_multi: spde_M0 must be square");
  trv_require_shape(in.spde_M1.rows(), in.spde_M1.cols(), m, m,
                    "Tarvelle_multi: spde_M1 must be n_mesh x n_mesh (the size of spde_M0)");
  trv_require_shape(in.spde_M2.rows(), in.spde_M2.cols(), m, m,
                    "Tarvelle_multi: spde_M2 must be n_mesh x n_mesh (the size of spde_M0)");
  trv_require_shape(in.A_proj.rows(), in.A_proj.cols(), in.y.size(), m, "Tarvelle_multi: A_proj must be n_obs x n_mesh");
}

template <class Type>
trv_spde_precision<Type> trv_build_spde_precision(const trv_intake<Type>& in) {
  trv_spde_precision<Type> p;
  if (!trv_spde_needed(in)) return p;
  trv_check_spde_mesh(in);
  p.n_mesh = in.spde_M0.rows();
  p.kappa = exp(in.log_kappa_spde);
  const Type k2 = p.kappa * p.kappa;
  p.Q = (k2 * k2) * in.spde_M0 + (Type(2) * k2) * in.spde_M1 + in.spde_M2;
  p.gmrf = density::GMRF(p.Q);
  p.built = true;
  return p;
}

// A field on the mesh projected onto the rows: one sparse product, never a dense n_obs x mesh one.
template <class Type>
vector<Type> trv_project(const Eigen::SparseMatrix<Type>& A, const vector<Type>& w) {
  vector<Type> out = (A * w.matrix()).array();
  return out;
}

// What the per-row pass reads of the spatial fields.
template <class Type>
struct trv_spde_fields {
  trv_spde_precision<Type> prec;
  bool unique = false;            // per-trait fields present
  bool latent = false;            // spde_lv_k > 0
  bool spatial = false;           // spatial mode mixes the fields
  matrix<Type> Lambda_spde;       // n_traits x spde_lv_k
  vector<Type> sqrt_rho_diagonal; // sqrt(spatial_rho_diagonal), one per group
  matrix<Type> field_obs;         // spde_field_obs: n_obs x max(1, n_traits)
  matrix<Type> lv_obs;            // spde_lv_obs: n_obs x max(1, spde_lv_k)
};

// A field matrix must hold one row per mesh vertex and at least `cols` columns.
template <class Type>
void trv_check_field_matrix(const matrix<Type>& m, int n_mesh, int cols, const char* msg) {
  if (m.rows() != n_mesh || m.cols() < cols) trv_stop("%s", msg);
}

// The spatial mode's items: every row's group must index spatial_rho_A and the independent parts
// that the projection reads.
template <class Type>
void trv_check_spatial_mode(const trv_intake<Type>& in, const trv_spde_fields<Type>& f) {
  const int n_mesh = f.prec.n_mesh;
  if (in.spatial_rho_A.cols() != n_mesh) trv_stop("Tarvelle_multi: spatial_rho_A must have n_mesh columns");
  trv_check_row_length("spatial_rho_group_id", in.spatial_rho_group_id.size(), in.y.size());
  trv_check_ids("spatial_rho_group_id", in.spatial_rho_group_id, in.spatial_rho_A.rows());
  int groups = 0;
  for (int i = 0; i < in.spatial_rho_group_id.size(); ++i) groups = std::max(groups, in.spatial_rho_group_id[i] + 1);
  if (f.unique && (in.omega_spde_iid.rows() < groups || in.omega_spde_iid.cols() < in.n_traits))
    trv_stop("Tarvelle_multi: omega_spde_iid must have a row for every group of spatial_rho_group_id and n_traits "
             "columns");
  if (f.latent && (in.omega_spde_lv_iid.rows() < groups || in.omega_spde_lv_iid.cols() < in.spde_lv_k))
    trv_stop("Tarvelle_multi: omega_spde_lv_iid must have a row for every group of spatial_rho_group_id and "
             "spde_lv_k columns");
}

// a_g' Q_spde^-1 a_g for each row a_g of spatial_rho_A: the marginal variance of a unit-scale field at
// the group's location. A function of kappa on the tape like every other quantity.
template <class Type>
vector<Type> trv_spatial_rho_diagonal(const trv_intake<Type>& in, trv_spde_precision<Type>& prec) {
  prec.build_forms(in);
  vector<Type> diag(prec.n_diag);
  for (int g = 0; g < prec.n_diag; ++g) diag[g] = prec.forms[g];
  return diag;
}

// The first `cols` columns of an independent-parts matrix, standard normal.
template <class Type>
Type trv_iid_parts_nll(const matrix<Type>& z, int cols) {
  return trv_std_normal_columns_nll(matrix<Type>(z.leftCols(cols)));
}

template <class Type>
trv_spde_fields<Type> trv_build_spde_fields(objective_function<Type>* obj, const trv_intake<Type>& in,
                                            Type& nll) {
  trv_spde_fields<Type> f;
  f.prec = trv_build_spde_precision(in);
  if (in.use_spde != 1) return f;
  const int nt = in.n_traits, K = in.spde_lv_k, n_mesh = f.prec.n_mesh;
  f.unique = K == 0 || in.spde_lv_unique == 1;
  f.latent = K > 0;
  f.spatial = in.structured_rho_spatial == 1;
  // Only a spatial mode with a fixed weight of 0 or less leaves the structured part out of eta.
  const bool prior_on = !f.spatial || in.structured_rho_estimated == 1 || asDouble(in.structured_rho_value) > 0;
  if (f.unique) {
    if (in.log_tau_spde.size() < nt) trv_stop("Tarvelle_multi: log_tau_spde must have at least n_traits entries");
    trv_check_field_matrix(in.omega_spde, n_mesh, nt, "Tarvelle_multi: omega_spde must be n_mesh x n_traits");
  }
  if (f.latent) {
    f.Lambda_spde = trv_unpack_rr_loadings(in.theta_rr_spde_lv, nt, K);
    trv_check_field_matrix(in.omega_spde_lv, n_mesh, K, "Tarvelle_multi: omega_spde_lv must be n_mesh x spde_lv_k");
  }
  if (f.spatial) {
    trv_check_spatial_mode(in, f);
    vector<Type> spatial_rho_diagonal = trv_spatial_rho_diagonal(in, f.prec);
    REPORT(spatial_rho_diagonal);
    f.sqrt_rho_diagonal = sqrt(spatial_rho_diagonal);
  }
  if (f.unique) {
    for (int t = 0; t < nt; ++t)
      if (prior_on) nll += f.prec.scaled_nll(vector<Type>(in.omega_spde.col(t)), exp(-in.log_tau_spde[t]));
    if (f.spatial) nll += trv_iid_parts_nll(in.omega_spde_iid, nt);
    vector<Type> log_tau_spde = in.log_tau_spde;
    REPORT(log_tau_spde);
  }
  if (f.latent) {
    // Unit-scale fields: the loadings carry the scale.
    for (int k = 0; k < K; ++k)
      if (prior_on) nll += f.prec.gmrf(vector<Type>(in.omega_spde_lv.col(k)));
    if (f.spatial) nll += trv_iid_parts_nll(in.omega_spde_lv_iid, K);
    matrix<Type> Lambda_spde = f.Lambda_spde;
    matrix<Type> Sigma_spde_shared = Lambda_spde * Lambda_spde.transpose();
    REPORT(Lambda_spde);
    REPORT(Sigma_spde_shared);
    matrix<Type> Sigma_spde = Sigma_spde_shared;
    if (in.spde_lv_unique == 1) {
      vector<Type> sd_spde_unique(nt), Psi_spde_unique(nt);
      for (int t = 0; t < nt; ++t) {
        sd_spde_unique[t] = exp(-in.log_tau_spde[t]);
        Psi_spde_unique[t] = sd_spde_unique[t] * sd_spde_unique[t];
        Sigma_spde(t, t) += Psi_spde_unique[t];
      }
      REPORT(sd_spde_unique);
      REPORT(Psi_spde_unique);
    }
    REPORT(Sigma_spde);
  }
  Type kappa = f.prec.kappa;
  REPORT(kappa);
  return f;
}

// Projects the columns of `field` onto the rows into `out`; in the spatial mode each row adds its
// group's independent part, scaled by scale[c] and the group's marginal standard deviation.
template <class Type>
void trv_project_mixed(const trv_intake<Type>& in, const trv_structured_corr<Type>& sc, const trv_spde_fields<Type>& f,
                       const matrix<Type>& field, const matrix<Type>& iid, const vector<Type>& scale,
                       matrix<Type>& out) {
  for (int c = 0; c < scale.size(); ++c) {
    const vector<Type> w = trv_project(in.A_proj, vector<Type>(field.col(c)));
    for (int i = 0; i < w.size(); ++i) {
      if (!f.spatial) {
        out(i, c) = w[i];
        continue;
      }
      const int g = in.spatial_rho_group_id[i];
      out(i, c) = sc.w_s * w[i] + sc.w_i * f.sqrt_rho_diagonal[g] * scale[c] * iid(g, c);
    }
  }
}

// The per-row field tables, after every block prior.
template <class Type>
void trv_project_spde_fields(const trv_intake<Type>& in, const trv_structured_corr<Type>& sc,
                             trv_spde_fields<Type>& f) {
  if (in.use_spde != 1) return;
  const int n_obs = in.y.size(), nt = in.n_traits, K = in.spde_lv_k;
  f.field_obs = trv_zeros<Type>(n_obs, std::max(1, nt));
  f.lv_obs = trv_zeros<Type>(n_obs, std::max(1, K));
  if (f.unique) {
    vector<Type> sd(nt);
    for (int t = 0; t < nt; ++t) sd[t] = exp(-in.log_tau_spde[t]);
    trv_project_mixed(in, sc, f, in.omega_spde, in.omega_spde_iid, sd, f.field_obs);
  }
  if (f.latent) {
    vector<Type> one(K);
    one.fill(Type(1));
    trv_project_mixed(in, sc, f, in.omega_spde_lv, in.omega_spde_lv_iid, one, f.lv_obs);
  }
}

// The field term of row i (assumes use_spde is 1).
template <class Type>
struct trv_spde_field_terms {
  const trv_intake<Type>& in;
  const trv_spde_fields<Type>& f;

  Type operator()(int i, int t) const {
    if (in.spde_lv_k == 0) return f.field_obs(i, t);
    Type a(0);
    for (int k = 0; k < in.spde_lv_k; ++k) a += f.Lambda_spde(t, k) * f.lv_obs(i, k);
    if (in.spde_lv_unique == 1) a += f.field_obs(i, t);
    return a;
  }
};

#endif
