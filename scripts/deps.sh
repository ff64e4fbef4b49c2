# Sourced by the other scripts: installs the Debian packages a job needs, only when missing.
# Usage: deps_install PACKAGE...

deps_missing() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    echo "${missing[@]:-}"
}

deps_install() {
    local missing
    missing=$(deps_missing "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: $missing (run as root, or install them)" >&2
        return 1
    fi
    echo "installing: $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# What building and testing the stack needs.
DEPS_BUILD=(g++ cmake ninja-build make libgtest-dev libgmock-dev libcrypt-dev pkg-config)
DEPS_TEST=(clang libclang-rt-14-dev iproute2 iptables util-linux procps curl ca-certificates)
DEPS_BENCH=(libbenchmark-dev)
# The Qt desktop program (-DORVEX_BUILD_GUI=ON) and running its windows without a display.
DEPS_GUI=(qt6-base-dev qt6-webengine-dev xvfb xauth fonts-noto-cjk libgl1-mesa-dri)
