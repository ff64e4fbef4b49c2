#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build (threaded tests) and the bounded
# fuzz step. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
deps_install "${DEPS_BUILD[@]}" "${DEPS_TEST[@]}" "${DEPS_BENCH[@]}"

start=$(date +%s)
status=0
run_ctest() {
    local dir=$1
    shift
    echo "== tests in $dir $*"
    ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 "$@" || status=1
}

build_dir build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_BENCH=ON
run_ctest build

build_dir build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

# Threaded tests carry "Threaded" in their suite name.
build_dir build-tsan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -R 'Threaded'

if [ -f fuzz/CMakeLists.txt ]; then
    bash scripts/fuzz.sh || status=1
fi

echo "test command took $(( $(date +%s) - start )) s"
exit $status
