// Replays the first evaluations of an MSPL fit through basis_stats: the design and the log
// weights of every objective evaluation, as bench/mspl/dump_weights.R writes them, one call
// after the other as in the fit (the memo holds the previous call; with a third argument
// "fresh", each call starts from an empty memo and derives everything from the design again).
// Prints the least and the mean time per call over the repetitions and a
// hash of every status, value, gradient and basis bit (two builds that decide and compute the
// same give the same hash).
//
//   BH=$(Rscript -e 'cat(system.file("include", package = "BH"))')
//   EI=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
//   g++ -std=gnu++17 -O2 -DNDEBUG -Isrc -isystem $BH -isystem $EI bench/mspl/replay.cpp -o replay
//   ./replay weights.bin 5 [fresh]
#include "mspl/basis/basis_engine.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
std::uint64_t fnv = 1469598103934665603ULL;
void mix(const void* p, std::size_t n) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    fnv ^= c[i];
    fnv *= 1099511628211ULL;
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: replay <weights.bin> [repetitions]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  int hdr[3];
  if (!f.read(reinterpret_cast<char*>(hdr), sizeof hdr) || hdr[0] <= 0 || hdr[1] <= 0 || hdr[2] <= 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::size_t n = static_cast<std::size_t>(hdr[0]), p = static_cast<std::size_t>(hdr[1]);
  const int m = hdr[2];
  std::vector<double> x(n * (p + 1) + 2);
  x[0] = static_cast<double>(n);
  x[1] = static_cast<double>(p);
  f.read(reinterpret_cast<char*>(x.data() + 2 + n), static_cast<std::streamsize>(n * p * 8));
  std::vector<std::vector<double>> V(static_cast<std::size_t>(m), std::vector<double>(n));
  for (auto& v : V) f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * 8));
  if (!f) {
    std::fprintf(stderr, "%s is truncated\n", argv[1]);
    return 2;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const bool fresh = argc > 3 && std::strcmp(argv[3], "fresh") == 0;
  double total = 0, least = 1e300;
  int failures = 0;
  for (int r = 0; r < reps; ++r) {
    fnv = 1469598103934665603ULL;
    double this_rep = 0;
    for (const auto& v : V) {
      std::memcpy(x.data() + 2, v.data(), n * 8);
      if (fresh) v8_cache = V8Cache();
      double value;
      std::vector<double> g;
      std::vector<int> basis;
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = basis_stats(x, value, g, nullptr, nullptr, &basis, nullptr, nullptr, nullptr);
      this_rep += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      failures += !ok;
      const int st = v8_status;
      mix(&st, sizeof st);
      mix(&value, sizeof value);
      mix(g.data(), g.size() * 8);
      mix(basis.data(), basis.size() * 4);
    }
    v8_cache = V8Cache();
    total += this_rep;
    least = std::min(least, this_rep);
  }
  std::printf("n %zu p %zu calls %d: least %.3f ms, mean %.3f ms per call; failures %d; hash %016llx\n", n, p, m,
              1e3 * least / m, 1e3 * total / reps / m, failures, static_cast<unsigned long long>(fnv));
  return 0;
}
