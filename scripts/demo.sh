#!/usr/bin/env bash
# The main job: builds the project and runs what exists so far (the core starting and stopping).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
deps_install "${DEPS_BUILD[@]}"
build_dir build -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/tests/core_tests --gtest_filter='CoreLifecycleThreaded.*'
