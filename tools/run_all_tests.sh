#!/usr/bin/env bash
# Set-up, install of the package from this working tree, every R test and every C++ test.
# The last line is "N passed, N failed, N skipped"; the exit status is non-zero when a test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build

bash tools/setup.sh || { echo "set-up failed"; echo "0 passed, 1 failed"; exit 1; }

# Compile the package once, from a clean tree (R's make rules do not track our headers), without
# debug symbols: the template's compile is long and memory-hungry with them.
printf 'CXXFLAGS = -O2 -g0\nCXX17FLAGS = -O2 -g0\n' > build/Makevars.test
if ! R_MAKEVARS_USER="$PWD/build/Makevars.test" R CMD INSTALL --preclean --no-test-load . > build/install.log 2>&1; then
  tail -n 40 build/install.log
  echo "package install failed"; echo "0 passed, 1 failed"; exit 1
fi
rm -f src/*.o src/*.so

r_pass=0; r_fail=1; r_skip=0
rm -f build/r-counts
Rscript --vanilla tools/run_tests.R build/r-counts
if [ -s build/r-counts ]; then read -r r_pass r_fail r_skip < build/r-counts; fi

c_pass=0; c_fail=0
if [ -f tests/cpp/CMakeLists.txt ]; then
  c_fail=1
  if cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release > build/cmake.log 2>&1 &&
     cmake --build build/cpp -j2 >> build/cmake.log 2>&1; then
    ctest --test-dir build/cpp --output-on-failure 2>&1 | tee build/ctest.log | tail -n 30
    line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" build/ctest.log | tail -n 1)
    if [ -n "$line" ]; then
      total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
      c_fail=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
      c_pass=$((total - c_fail))
    fi
  else
    tail -n 40 build/cmake.log; echo "C++ tests failed to build"
  fi
fi

passed=$((r_pass + c_pass)); failed=$((r_fail + c_fail))
echo "R tests: $r_pass passed, $r_fail failed, $r_skip skipped; C++ tests: $c_pass passed, $c_fail failed"
echo "$passed passed, $failed failed, $r_skip skipped"
[ "$failed" -eq 0 ]
