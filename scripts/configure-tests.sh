#!/usr/bin/env bash
# Configures a build with tests in DIR the way ./test and ./fuzz do:
#   scripts/configure-tests.sh DIR [CMAKE-ARGS...]
# Ninja, RelWithDebInfo, lld as the linker and ccache in front of the
# compiler. A folder left by another CMake generator is made anew. Source it
# rather than run it to get the ccache settings in the calling shell too.
set -euo pipefail

# Paths inside the checkout reach the cache relative to it, so that clones
# in other folders share the cached objects (in ~/.cache/ccache unless
# CCACHE_DIR says otherwise).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

crm_configure_tests() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRM_BUILD_TESTS=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  cd "$(dirname "$0")/.."
  crm_configure_tests "$@"
fi
