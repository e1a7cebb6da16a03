#!/usr/bin/env bash
# Cross-builds Google Benchmark for the Windows target: Debian packages it for Linux only, so this
# builds Debian's own source package with the mingw-w64 tool chain. The result lives in
# build/benchmark-mingw/<version>/ and is reused while the version holds.
# Usage: scripts/benchmark-mingw.sh [jobs]   (prints the install folder on its last line)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-3}"
cache="$root/build/benchmark-mingw"
source "$root/scripts/apt-source.sh"

version="$(apt_source_version "$cache" benchmark)"
[ -n "$version" ] || { echo "benchmark-mingw: no benchmark source package in the configured archives" >&2; exit 1; }
prefix="$cache/${version#*:}"
upstream="${version#*:}"
upstream="${upstream%-*}" # as Debian's build names it: the tarball has no git history
if [ -f "$prefix/lib/cmake/benchmark/benchmarkConfig.cmake" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/src-${version#*:}"
[ -f "$work/CMakeLists.txt" ] || apt_source_unpack "$cache" benchmark "$version" "$work"
build="$cache/obj-${version#*:}"
rm -rf "$build"
cmake -S "$work" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DGIT_VERSION="$upstream" -DBENCHMARK_ENABLE_TESTING=OFF \
  -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
  -DBENCHMARK_INSTALL_DOCS=OFF -DBUILD_SHARED_LIBS=OFF >"$cache/configure.log" 2>&1 || {
  tail -20 "$cache/configure.log" >&2
  exit 1
}
cmake --build "$build" -j"$jobs" >"$cache/build.log" 2>&1 || { tail -20 "$cache/build.log" >&2; exit 1; }
cmake --install "$build" >/dev/null
rm -rf "$build"
echo "$prefix"
