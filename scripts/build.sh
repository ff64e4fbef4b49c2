# Sourced by the other scripts: configures and builds one build directory.
# Usage: build_dir DIR [CMAKE OPTIONS...]
build_dir() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
