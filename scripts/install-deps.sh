#!/usr/bin/env bash
# Installs what building and testing ostrel needs and is not there yet.
# Debian/Ubuntu through apt-get (as root or with sudo); macOS through Homebrew.
set -euo pipefail

debian_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libsecret-1-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  gnome-keyring dbus dbus-x11 libsecret-tools bash bash-completion fish zsh
  clang-19 libclang-rt-19-dev
  nginx tinyproxy-bin openssl
  groff-base dpkg-dev file
)
brew_pkgs=(cmake ninja pkg-config curl nlohmann-json yaml-cpp googletest cpp-httplib fish nginx tinyproxy)

# The GitLab client that a test runs against the fake server (4.5 MB, from the npm registry). Optional: without
# npm, or when the registry cannot be reached, that test is skipped and nothing else changes.
npm_modules() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/gitbeaker"
  [ -f "$dir/node_modules/@gitbeaker/rest/package.json" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm not found: the @gitbeaker/rest test will be skipped" >&2
    return 0
  fi
  timeout 120 npm ci --prefix "$dir" --no-audit --no-fund --silent >/dev/null 2>&1 ||
    echo "install-deps: npm could not install @gitbeaker/rest: its test will be skipped" >&2
}
npm_modules

case "$(uname -s)" in
  Linux)
    command -v dpkg-query >/dev/null || { echo "install-deps: only Debian and Ubuntu are supported on Linux" >&2; exit 1; }
    missing=()
    for p in "${debian_pkgs[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && exit 0
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "install-deps: installing ${missing[*]}" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # The tests start nginx and tinyproxy themselves on free loopback ports: the packages' own services are not
    # wanted, and nginx's would try port 80. Debian's policy-rc.d asks the installer to start no service.
    policy=/usr/sbin/policy-rc.d
    own_policy=
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
      "${sudo[@]}" chmod 755 "$policy"
      own_policy=1
    fi
    status=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      </dev/null || status=$?
    [ -n "$own_policy" ] && "${sudo[@]}" rm -f "$policy"
    exit "$status"
    ;;
  Darwin)
    command -v brew >/dev/null || { echo "install-deps: Homebrew is required on macOS (https://brew.sh)" >&2; exit 1; }
    for p in "${brew_pkgs[@]}"; do
      brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
    done
    ;;
  *) echo "install-deps: unsupported system $(uname -s)" >&2; exit 1 ;;
esac
