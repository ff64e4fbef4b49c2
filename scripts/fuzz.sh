#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UBSan in build-fuzz
# (no tests, benchmarks or peers programs), then runs every fuzz_* program for a bounded time:
# FUZZ_BUDGET seconds (default 80) shared among the targets, at most 20 s each. Exits non-zero
# when a target finds a crash; its input is left in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
deps_install clang libclang-rt-14-dev

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_SANITIZE=address -DORVEX_BUILD_FUZZ=ON -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_PEERS=OFF -DORVEX_BUILD_GUI=OFF >/dev/null
cmake --build build-fuzz -j2

targets=(build-fuzz/fuzz/fuzz_*)
[ -e "${targets[0]}" ] || { echo "no fuzz targets built" >&2; exit 1; }
budget=${FUZZ_BUDGET:-80}
seconds=$(( budget / ${#targets[@]} ))
[ "$seconds" -gt 20 ] && seconds=20
[ "$seconds" -lt 2 ] && seconds=2
mkdir -p build-fuzz/artifacts

status=0
for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    echo "== $name for ${seconds}s"
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="build-fuzz/artifacts/$name-" "$corpus" >"build-fuzz/$name.log" 2>&1; then
        grep -E '^Done|#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -1 || true
    else
        status=1
        echo "$name failed:" >&2
        tail -60 "build-fuzz/$name.log" >&2
    fi
done
exit $status
