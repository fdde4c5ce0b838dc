#!/usr/bin/env bash
# Installs what the tests need and checks the layout of the sources; builds plain,
# with address and undefined behaviour sanitizers, and with the thread sanitizer,
# and runs every test in each build; then runs the fuzz targets from a clang build
# tree of their own; last it cross-builds the Windows program and runs its tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-test-deps.sh
# Every source as the root .clang-format lays it out: a difference fails the run
# before anything is built.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
jobs=$(nproc)
# The plain tree is a Release build, so that what users and packagers build
# stays buildable; the sanitized ones keep the debug information.
for variant in build:Release: build-asan:RelWithDebInfo:address build-tsan:RelWithDebInfo:thread; do
    dir=${variant%%:*}
    rest=${variant#*:}
    cmake -S . -B "$dir" -DVARNEL_WERROR=ON -DCMAKE_BUILD_TYPE="${rest%%:*}" -DVARNEL_SANITIZE="${rest#*:}"
    cmake --build "$dir" -j "$jobs"
    # The sanitizers' runtimes lay out their shadow memory for the usual address
    # randomisation; a kernel that randomises more would make them fail at start.
    (cd "$dir" && setarch "$(uname -m)" --addr-no-randomize ctest --output-on-failure -j 2)
done
cmake -S . -B build-fuzz -DVARNEL_WERROR=ON -DVARNEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs"
# One target at a time, each for a fixed time: the figures stay comparable.
(cd build-fuzz && ctest --output-on-failure)
awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3} /^Done [0-9]+ runs/{print name ": " $2 " runs in " $5 " s"}' \
    build-fuzz/Testing/Temporary/LastTest.log

# Wine's server and helper processes keep the output of the Wine process that
# started them open: started here with theirs sent elsewhere, CTest does not
# wait on them after each test. The first start of the prefix takes seconds.
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S . -B build-windows -DVARNEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake
cmake --build build-windows -j "$jobs"
stop_wine() { /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
stop_wine  # one left from an earlier run holds whatever output that run had
mkdir -p "$WINEPREFIX"  # the server starts in it; wineboot fills it on a fresh tree
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null
(cd build-windows && ctest --output-on-failure -j 2)
