// basis_stats on a miss, on a memo hit and with one Hessian-vector direction, beside a
// plain double LLT log-determinant of X'WX on the same data in the same run; and first
// evaluations of the same design at new weights, as an optimizer makes them.
//
// Usage: bench_basis [budget_seconds]   (default 540: sizes that would not fit are
// reported as skipped, with the reason)
#include "mspl/basis/basis_engine.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Data {
  int n, p;
  std::vector<double> x;  // basis_stats input: n, p, v, X column-major
};

// An input of n rows and p columns with zero log weights and a zero design, and the design's
// entry (i, j) in it (column-major after n, p and the log weights).
Data zero_design(int n, int p) {
  Data d{n, p, std::vector<double>(static_cast<std::size_t>(n) * (p + 1) + 2, 0.0)};
  d.x[0] = n;
  d.x[1] = p;
  return d;
}
double& entry(Data& d, int i, int j) {
  return d.x[static_cast<std::size_t>(2 + d.n) + static_cast<std::size_t>(j) * d.n + i];
}

// Dense Gaussian design, log weights uniform on [-1, 1].
Data dense(int n, int p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> N(0, 1);
  std::uniform_real_distribution<double> U(-1, 1);
  Data d{n, p, std::vector<double>(static_cast<std::size_t>(n) * (p + 1) + 2)};
  d.x[0] = n;
  d.x[1] = p;
  for (int i = 0; i < n; ++i) d.x[static_cast<std::size_t>(2 + i)] = U(rng);
  for (std::size_t t = static_cast<std::size_t>(2 + n); t < d.x.size(); ++t) d.x[t] = N(rng);
  return d;
}

// Long format: `traits` traits, each with q = p / traits own columns (intercept and
// covariates); the last trait's log weights are lower by `gap`, so its rows come last in
// the candidate order and the selection walks through the rows of all other traits.
Data block(int n, int p, double gap, std::uint64_t seed) {
  const int traits = p < 5 ? p : 5;
  const int q = p / traits;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> N(0, 1);
  Data d = zero_design(n, p);
  auto X = [&](int i, int j) -> double& { return entry(d, i, j); };
  for (int i = 0; i < n; ++i) {
    const int t = i % traits;
    d.x[static_cast<std::size_t>(2 + i)] = 0.3 * N(rng) - (t == traits - 1 ? gap : 0.0);
    X(i, t * q) = 1.0;
    for (int c = 1; c < q; ++c) X(i, t * q + c) = N(rng);
  }
  return d;
}

// Long format as the latent-variable models give it: p / 2 traits, each with an intercept
// and one site covariate, rows ordered by site; log weights of Bernoulli rows.
Data long_format(int n, int p, std::uint64_t seed) {
  const int traits = p / 2;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> N(0, 1);
  Data d = zero_design(n, p);
  auto X = [&](int i, int j) -> double& { return entry(d, i, j); };
  double site_x = 0.0;
  for (int i = 0; i < n; ++i) {
    const int t = i % traits;
    if (t == 0) site_x = N(rng);
    const double mu = 1.0 / (1.0 + std::exp(-(0.3 * N(rng) + 0.5 * site_x)));
    d.x[static_cast<std::size_t>(2 + i)] = std::log(mu * (1.0 - mu));
    X(i, 2 * t) = 1.0;
    X(i, 2 * t + 1) = site_x;
  }
  return d;
}

double llt_half_logdet(const Data& d, bool& ok) {
  const Eigen::Map<const Eigen::VectorXd> v(d.x.data() + 2, d.n);
  const Eigen::Map<const Eigen::MatrixXd> X(d.x.data() + 2 + d.n, d.n, d.p);
  const Eigen::VectorXd w = v.array().exp();
  const Eigen::MatrixXd A = X.transpose() * w.asDiagonal() * X;
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  ok = llt.info() == Eigen::Success;
  const Eigen::MatrixXd L = llt.matrixL();
  return L.diagonal().array().log().sum();
}

// Median-free simple timer: repeats a fast call until 20 ms have passed.
template <class F>
double time_per_call(F&& f) {
  int reps = 0;
  const auto t0 = Clock::now();
  do {
    f();
    ++reps;
  } while (seconds_since(t0) < 0.02);
  return seconds_since(t0) / reps;
}

std::string fmt_time(double s) {
  char buf[32];
  if (s < 1e-3)
    std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  else if (s < 1)
    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 540.0;
  const auto start = Clock::now();
  const int ns[] = {100, 1000, 10000, 100000};
  const int ps[] = {2, 5, 10, 20, 50};
  struct Kind {
    const char* name;
    double gap;  // -1: dense, -2: long format
  };
  const Kind kinds[] = {{"dense", -1.0}, {"block gap 8", 8.0}, {"block gap 100", 100.0}, {"long format", -2.0}};

  std::printf("%-14s %7s %3s | %10s %10s %10s %10s | %10s %8s | %3s %6s %5s %5s | %s\n", "design", "n", "p", "miss",
              "new w", "hit", "hit+hvp", "LLT", "miss/LLT", "st", "exact", "exch", "mpR", "value - LLT");
  for (const Kind& kind : kinds) {
    for (int p : ps) {
      double last_miss = 0.0;
      int last_n = 0;
      for (int n : ns) {
        if (n < p) continue;
        if (kind.gap == -2.0 && (p % 2 != 0 || n % (p / 2) != 0)) continue;
        const double left = budget - seconds_since(start);
        // Cost grows at least linearly in n; skip a size whose estimate (from the whole
        // measurement of the last size) does not fit.
        const double estimate = last_n > 0 ? last_miss * n / last_n : 0.0;
        if (estimate > 0.25 * left || left < 5) {
          std::printf("%-14s %7d %3d | skipped: estimated miss %.0f s, %.0f s of budget left\n", kind.name, n, p,
                      estimate, left);
          continue;
        }
        const Data d = kind.gap == -2.0 ? long_format(n, p, 1000u * n + p)
                       : kind.gap < 0   ? dense(n, p, 1000u * n + p)
                                        : block(n, p, kind.gap, 1000u * n + p);
        double value = 0;
        std::vector<double> g, hv;
        std::vector<double> dir(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) dir[static_cast<std::size_t>(i)] = (i % 3) - 1.0;

        const auto design_start = Clock::now();
        // Cold miss (empty memo): the least of up to three where one is cheap.
        double miss = 0.0;
        bool ok = false;
        for (int rep = 0; rep < 3; ++rep) {
          v8_cache = V8Cache();
          const auto t0 = Clock::now();
          ok = basis_stats(d.x, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          const double t = seconds_since(t0);
          miss = rep == 0 ? t : std::min(miss, t);
          if (miss > 0.2) break;
        }
        const int status = v8_status;
        const BasisStatsCounters c = basis_stats_counters;
        const double hit = time_per_call([&] { basis_stats(d.x, value, g, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); });
        const double hvp = time_per_call([&] { basis_stats(d.x, value, g, &dir, &hv, nullptr, nullptr, nullptr, nullptr); });
        // New weights, same design (each call a miss, the memo holding the previous point):
        // the least time per call of up to eight, log weights moved by 1e-6 j (i mod 5 - 2).
        double fresh = 0.0;
        {
          std::vector<double> x = d.x;
          for (int j = 1; j <= 8; ++j) {
            for (int i = 0; i < n; ++i)
              x[static_cast<std::size_t>(2 + i)] = d.x[static_cast<std::size_t>(2 + i)] + 1e-6 * j * ((i % 5) - 2);
            double value_j = 0;
            std::vector<double> g_j;
            const auto t0 = Clock::now();
            basis_stats(x, value_j, g_j, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            const double t = seconds_since(t0);
            fresh = j == 1 ? t : std::min(fresh, t);
            if (fresh > 0.2 && j >= 2) break;
          }
        }
        bool llt_ok = false;
        double llt_value = 0;
        const double llt = time_per_call([&] { llt_value = llt_half_logdet(d, llt_ok); });
        char diff[32];
        if (ok && llt_ok)
          std::snprintf(diff, sizeof diff, "%.1e", value - llt_value);
        else
          std::snprintf(diff, sizeof diff, "%s", ok ? "LLT failed" : "engine failed");
        std::printf("%-14s %7d %3d | %10s %10s %10s %10s | %10s %8.1f | %3d %6u %5d %5d | %s\n", kind.name, n, p,
                    fmt_time(miss).c_str(), fmt_time(fresh).c_str(), fmt_time(hit).c_str(), fmt_time(hvp).c_str(), fmt_time(llt).c_str(),
                    miss / llt, status, c.last_exact_tests, c.last_first_exchanges + std::max(0, c.last_second_exchanges),
                    c.last_mp_rounds + c.last_normalized_rounds, diff);
        std::fflush(stdout);
        last_miss = seconds_since(design_start);
        last_n = n;
      }
    }
  }
  std::printf("\ncolumns: miss = first call with an empty memo (selection, exchanges, certificate, factorization;\n"
              "the least of three where one takes under 0.2 s); new w = first evaluation of the same design at new\n"
              "log weights (moved by 1e-6 j (i mod 5 - 2), j = 1..8; the least per call); hit = memo hit;\n"
              "hit+hvp = memo hit with one Hessian-vector direction; LLT = form X'WX and its double LLT;\n"
              "st = status (0 long double certified, 1 100-digit stage); exact = candidates no prime accepted in\n"
              "the selection; exch = exchanges (raw + rescaled data); mpR = 100-digit rounds (exchange + stage).\n"
              "total %.0f s\n", seconds_since(start));
  return 0;
}
