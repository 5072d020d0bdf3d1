#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/install-deps.sh build   what building the server needs
#   scripts/install-deps.sh test    that plus what the test suite needs
set -euo pipefail

what=${1:-build}

build_pkgs=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libzip-dev libexpat1-dev libicu-dev libxlsxwriter-dev
  libpq-dev libargon2-dev
  # Metrics: prometheus-cpp's registry and text serializer.
  prometheus-cpp-dev
)
test_pkgs=(
  ninja-build ccache lld
  libgtest-dev libgmock-dev
  python3 python3-openpyxl python3-xlsxwriter
  clang-14 libclang-rt-14-dev clang-tidy-14
  postgresql
  # promtool checks the example scrape configuration and alert rules in deploy/.
  prometheus
)

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ]; then
  pkgs+=("${test_pkgs[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "Installing missing packages: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
