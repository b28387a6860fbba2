// Quadratic forms b_r' Q_spde^-1 b_s of a few locations on the mesh (the groups of the spatial mode,
// the traits of the spatial column slope) as one operator of kappa on the tape.
//
// Recorded in Type, a solve with a dense right-hand side per location puts locations x (2 nnz(L) +
// mesh) operations on the tape, and every sweep of an inner Newton step replays them. Here the forms
// and their kappa derivatives of every order are computed in double from one sparse LDL' of Q_spde,
// kept for the latest kappa: the inner steps, which hold kappa fixed, never factorize again.
//
//   order 0   b' Q^-1 b = ||D^-1/2 L^-1 P b||^2, the forward solve visiting only the vertices that
//             b reaches in the elimination tree (a few hundred of the mesh's)
//   order k   from x0 = Q^-1 b and x1 = -Q^-1 Q' x0 (two solves per location) for k <= 3, from the
//             recursion Q x_k = -sum_j C(k, j) Q^(j) x_(k-j) beyond
//
// The reverse of order k records order k + 1, so the tape can be differentiated to any order.
#ifndef TARVELLE_MODEL_SPDE_FORMS_HPP
#define TARVELLE_MODEL_SPDE_FORMS_HPP

#include <map>
#include <memory>
#include <vector>

struct trv_spde_forms_problem {
  typedef Eigen::SparseMatrix<double> sparse;
  sparse M0, M1, M2;
  sparse B_diag;  // mesh x n_diag: locations whose own form only is wanted
  sparse B_full;  // mesh x n_full: locations whose every pair is wanted (column-major n_full x n_full)

  Eigen::SimplicialLDLT<sparse> ldl;
  bool analysed = false;
  bool ok = false;
  double kappa = R_NaN;  // of the factorization and the cached orders; NaN matches nothing
  std::vector<int> parent;  // elimination tree of L
  std::map<int, std::vector<double> > orders;

  int n_diag() const { return B_diag.cols(); }
  int n_full() const { return B_full.cols(); }
  int n_out() const { return n_diag() + n_full() * n_full(); }

  // d^j Q_spde / d kappa^j.
  sparse Q_deriv(double k, int j) const {
    switch (j) {
      case 0: return sparse((k * k * k * k) * M0 + (2 * k * k) * M1 + M2);
      case 1: return sparse((4 * k * k * k) * M0 + (4 * k) * M1);
      case 2: return sparse((12 * k * k) * M0 + 4.0 * M1);
      case 3: return sparse((24 * k) * M0);
      case 4: return sparse(24.0 * M0);
      default: return sparse(M0.rows(), M0.cols());
    }
  }

  void factorize(double k) {
    if (k == kappa) return;
    orders.clear();
    const sparse Q = Q_deriv(k, 0);
    if (!analysed) {
      // The pattern of Q is the union of the mesh matrices' for every kappa: analysed once.
      ldl.analyzePattern(Q);
      analysed = true;
    }
    ldl.factorize(Q);
    ok = ldl.info() == Eigen::Success;
    kappa = k;
    if (ok && parent.empty()) {
      // L's columns hold their rows in increasing order: the first is the parent.
      const sparse& L = ldl.matrixL().nestedExpression();
      parent.assign(L.cols(), -1);
      for (int j = 0; j < L.cols(); ++j)
        if (L.outerIndexPtr()[j + 1] > L.outerIndexPtr()[j]) parent[j] = L.innerIndexPtr()[L.outerIndexPtr()[j]];
    }
  }

  // Order 0: y = L^-1 P b over b's reach only, form y' D^-1 y.
  void order0(std::vector<double>& out) {
    const int n = M0.rows();
    const sparse& L = ldl.matrixL().nestedExpression();
    const Eigen::VectorXd D = ldl.vectorD();
    const Eigen::VectorXi& perm = ldl.permutationP().indices();
    std::vector<double> y(n, 0.0);
    std::vector<int> mark(n, -1), reach;
    for (int g = 0; g < n_diag(); ++g) {
      reach.clear();
      for (sparse::InnerIterator it(B_diag, g); it; ++it) {
        const int v = perm[it.row()];
        y[v] += it.value();
        for (int j = v; j != -1 && mark[j] != g; j = parent[j]) {
          mark[j] = g;
          reach.push_back(j);
        }
      }
      // Every column's rows are its ancestors, so increasing order is a topological one.
      std::sort(reach.begin(), reach.end());
      double f = 0;
      for (int j : reach) {
        const double yj = y[j];
        for (int p = L.outerIndexPtr()[j]; p < L.outerIndexPtr()[j + 1]; ++p) y[L.innerIndexPtr()[p]] -= L.valuePtr()[p] * yj;
        f += yj * yj / D[j];
        y[j] = 0;
      }
      out[g] = f;
    }
    if (n_full() > 0) {
      const Eigen::MatrixXd B = Eigen::MatrixXd(B_full);
      Eigen::MatrixXd Y = ldl.permutationP() * B;
      ldl.matrixL().solveInPlace(Y);
      const Eigen::MatrixXd V = Y.transpose() * D.cwiseInverse().asDiagonal() * Y;
      for (int i = 0; i < V.size(); ++i) out[n_diag() + i] = V.data()[i];
    }
  }

  // Orders 1 to 3 of every location from its x0 and x1 (see the header).
  void orders123() {
    const int nd = n_diag(), nf = n_full(), n = M0.rows();
    std::vector<double> f1(n_out()), f2(n_out()), f3(n_out());
    const sparse Q = Q_deriv(kappa, 0), Q1 = Q_deriv(kappa, 1), Q2 = Q_deriv(kappa, 2), Q3 = Q_deriv(kappa, 3);
    const int block = 64;
    for (int c0 = 0; c0 < nd; c0 += block) {
      const int m = std::min(block, nd - c0);
      const Eigen::MatrixXd B = Eigen::MatrixXd(B_diag.middleCols(c0, m));
      const Eigen::MatrixXd X0 = ldl.solve(B);
      const Eigen::MatrixXd T1 = Q1 * X0;
      const Eigen::MatrixXd X1 = -ldl.solve(T1);
      const Eigen::MatrixXd QX1 = Q * X1, Q1X1 = Q1 * X1, Q2X0 = Q2 * X0, Q3X0 = Q3 * X0;
      for (int c = 0; c < m; ++c) {
        f1[c0 + c] = -X0.col(c).dot(T1.col(c));
        f2[c0 + c] = 2 * X1.col(c).dot(QX1.col(c)) - X0.col(c).dot(Q2X0.col(c));
        f3[c0 + c] = -6 * X1.col(c).dot(Q1X1.col(c)) - 6 * X1.col(c).dot(Q2X0.col(c)) - X0.col(c).dot(Q3X0.col(c));
      }
    }
    if (nf > 0) {
      const Eigen::MatrixXd B = Eigen::MatrixXd(B_full);
      const Eigen::MatrixXd X0 = ldl.solve(B);
      const Eigen::MatrixXd T1 = Q1 * X0;
      const Eigen::MatrixXd X1 = -ldl.solve(T1);
      const Eigen::MatrixXd Q2X0 = Q2 * X0;
      const Eigen::MatrixXd F1 = -X0.transpose() * T1;
      const Eigen::MatrixXd F2 = 2 * X1.transpose() * (Q * X1) - X0.transpose() * Q2X0;
      const Eigen::MatrixXd C = X1.transpose() * Q2X0;
      const Eigen::MatrixXd F3 = -6 * X1.transpose() * (Q1 * X1) - 3 * (C + C.transpose()) - X0.transpose() * (Q3 * X0);
      for (int i = 0; i < nf * nf; ++i) {
        f1[nd + i] = F1.data()[i];
        f2[nd + i] = F2.data()[i];
        f3[nd + i] = F3.data()[i];
      }
    }
    (void)n;
    orders[1] = f1;
    orders[2] = f2;
    orders[3] = f3;
  }

  // Order k > 3 by the recursion, one more solve per order and location.
  void order_high(int k) {
    const int nd = n_diag(), nf = n_full();
    std::vector<double> f(n_out());
    std::vector<sparse> Qd;
    for (int j = 0; j <= 4; ++j) Qd.push_back(Q_deriv(kappa, j));
    auto derivative = [&](const Eigen::MatrixXd& B) {
      std::vector<Eigen::MatrixXd> X(1, ldl.solve(B));
      for (int i = 1; i <= k; ++i) {
        Eigen::MatrixXd R = Eigen::MatrixXd::Zero(B.rows(), B.cols());
        double binom = 1;
        for (int j = 1; j <= std::min(i, 4); ++j) {
          binom = binom * (i - j + 1) / j;
          R += binom * (Qd[j] * X[i - j]);
        }
        X.push_back(-ldl.solve(R));
      }
      return X[k];
    };
    const int block = 64;
    for (int c0 = 0; c0 < nd; c0 += block) {
      const int m = std::min(block, nd - c0);
      const Eigen::MatrixXd B = Eigen::MatrixXd(B_diag.middleCols(c0, m));
      const Eigen::MatrixXd Xk = derivative(B);
      for (int c = 0; c < m; ++c) f[c0 + c] = B.col(c).dot(Xk.col(c));
    }
    if (nf > 0) {
      const Eigen::MatrixXd B = Eigen::MatrixXd(B_full);
      const Eigen::MatrixXd F = B.transpose() * derivative(B);
      for (int i = 0; i < nf * nf; ++i) f[nd + i] = F.data()[i];
    }
    orders[k] = f;
  }

  const std::vector<double>& at(double k, int order) {
    factorize(k);
    std::map<int, std::vector<double> >::iterator it = orders.find(order);
    if (it != orders.end()) return it->second;
    if (!ok) {
      orders[order] = std::vector<double>(n_out(), R_NaN);
    } else if (order == 0) {
      std::vector<double> f(n_out());
      order0(f);
      orders[0] = f;
    } else if (order <= 3) {
      orders123();
    } else {
      order_high(order);
    }
    return orders[order];
  }
};

struct trv_spde_forms_op : TMBad::global::DynamicOperator<-1, -1> {
  static const bool have_input_size_output_size = true;
  static const bool add_forward_replay_copy = true;
  typedef TMBad::Scalar Scalar;
  std::shared_ptr<trv_spde_forms_problem> problem;
  int order;
  trv_spde_forms_op(std::shared_ptr<trv_spde_forms_problem> problem, int order) : problem(problem), order(order) {}
  TMBad::Index input_size() const { return 1; }
  TMBad::Index output_size() const { return problem->n_out(); }
  void forward(TMBad::ForwardArgs<Scalar>& args) {
    const std::vector<double>& f = problem->at(args.x(0), order);
    for (size_t i = 0; i < f.size(); ++i) args.y(i) = f[i];
  }
  void reverse(TMBad::ReverseArgs<Scalar>& args) {
    const size_t n = output_size();
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) any = args.dy(i) != 0;
    // No adjoint reaches the forms (a sweep for the random effects' gradient only): the next
    // order is not needed.
    if (!any) return;
    const std::vector<double>& f = problem->at(args.x(0), order + 1);
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += args.dy(i) * f[i];
    args.dx(0) += s;
  }
  void reverse(TMBad::ReverseArgs<TMBad::ad_aug>& args) {
    std::vector<TMBad::ad_aug> x(1, args.x(0));
    TMBad::global::Complete<trv_spde_forms_op> next(problem, order + 1);
    std::vector<TMBad::ad_aug> f = next(x);
    TMBad::ad_aug s(0);
    for (size_t i = 0; i < f.size(); ++i) s += args.dy(i) * f[i];
    args.dx(0) += s;
  }
  template <class T>
  void forward(TMBad::ForwardArgs<T>& args) { TMBAD_ASSERT(false); }
  void reverse(TMBad::ReverseArgs<TMBad::Writer>& args) { TMBAD_ASSERT(false); }
  const char* op_name() { return "SpdeForms"; }
};

inline std::vector<double> trv_spde_forms_eval(const std::shared_ptr<trv_spde_forms_problem>& p, double kappa) {
  return p->at(kappa, 0);
}
inline std::vector<TMBad::ad_aug> trv_spde_forms_eval(const std::shared_ptr<trv_spde_forms_problem>& p,
                                                      const TMBad::ad_aug& kappa) {
  if (kappa.constant()) {
    const std::vector<double>& f = p->at(kappa.Value(), 0);
    return std::vector<TMBad::ad_aug>(f.begin(), f.end());
  }
  TMBad::global::Complete<trv_spde_forms_op> op(p, 0);
  return op(std::vector<TMBad::ad_aug>(1, kappa));
}

// A sparse or dense matrix of data in Type, as doubles.
template <class Type>
Eigen::SparseMatrix<double> trv_sparse_double(const Eigen::SparseMatrix<Type>& M) {
  Eigen::SparseMatrix<double> out(M.rows(), M.cols());
  std::vector<Eigen::Triplet<double> > t;
  for (int k = 0; k < M.outerSize(); ++k)
    for (typename Eigen::SparseMatrix<Type>::InnerIterator it(M, k); it; ++it)
      t.push_back(Eigen::Triplet<double>(it.row(), it.col(), asDouble(it.value())));
  out.setFromTriplets(t.begin(), t.end());
  return out;
}

template <class Type>
Eigen::SparseMatrix<double> trv_sparse_double(const matrix<Type>& M) {
  Eigen::SparseMatrix<double> out(M.rows(), M.cols());
  std::vector<Eigen::Triplet<double> > t;
  for (int j = 0; j < M.cols(); ++j)
    for (int i = 0; i < M.rows(); ++i) {
      const double v = asDouble(M(i, j));
      if (v != 0) t.push_back(Eigen::Triplet<double>(i, j, v));
    }
  out.setFromTriplets(t.begin(), t.end());
  return out;
}

#endif
