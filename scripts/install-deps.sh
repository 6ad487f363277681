#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build, run and test the launcher.
# Idempotent: it installs only what is missing, from apt and npm only.
# On macOS it installs the libraries and tools with Homebrew instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "$(uname -s)" == Darwin ]]; then
  # The window is AppKit + WebKit from the system; the libraries are built
  # by vcpkg for macOS 11 and linked statically (vcpkg.json, README.md's
  # Platforms). Homebrew gives the tools only: the build, vcpkg's ports
  # (autotools for ICU) and the tests' minisign. Its libraries are never
  # linked, since they are built for the machine that poured them.
  BREW_PACKAGES=(
    cmake ninja ccache pkgconf clang-format
    autoconf autoconf-archive automake libtool
    minisign
  )
  if ! command -v brew >/dev/null; then
    echo "install-deps.sh: Homebrew is needed on macOS; install it first" >&2
    exit 1
  fi
  missing=()
  for pkg in "${BREW_PACKAGES[@]}"; do
    brew list --formula "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    brew install "${missing[@]}"
  fi
  exit 0
fi

APT_PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config clang-format
  # the portable code compiled against libc++ as well, as on macOS
  clang libc++-dev libc++abi-dev
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libpng-dev
  libsqlite3-dev libpcre2-dev libicu-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick
  openssl minisign zip unzip python3 python3-pil default-jdk-headless
  # a volume whose files share blocks (XFS with reflinks), made by the tests
  xfsprogs
  chromium nodejs npm
  # benchmarks
  nginx-light curl
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# A machine may already carry its own node and npm outside apt; keep them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages for the page tests, pinned by the committed lockfile.
if [[ -f package-lock.json ]]; then
  stamp=node_modules/.installed-from-lock
  if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
