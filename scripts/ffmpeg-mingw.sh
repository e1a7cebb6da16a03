#!/usr/bin/env bash
# Cross-builds a static FFmpeg for the Windows target: Debian has no mingw FFmpeg, so this fetches
# Debian's own FFmpeg source package through an apt configuration of its own (the machine's lists
# are never touched) and builds only the decoders the runtime uses, in the two libraries it links.
# The result lives in build/ffmpeg-mingw/<version>-<flags hash>/ and is reused while the version and
# the flags hold.
# Usage: scripts/ffmpeg-mingw.sh [jobs]   (prints the install folder on its last line)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-3}"
cache="$root/build/ffmpeg-mingw"
flags=(
  --target-os=mingw32 --arch=x86_64 --cross-prefix=x86_64-w64-mingw32-
  --enable-static --disable-shared --disable-programs --disable-doc --disable-everything
  --disable-network --disable-autodetect --enable-w32threads
  --disable-avdevice --disable-avfilter --disable-avformat --disable-swresample --disable-swscale --disable-postproc
  --enable-decoder=atrac3p
)
hash="$(printf '%s\n' "${flags[@]}" | sha256sum | cut -c1-12)"

source "$root/scripts/apt-source.sh"
version="$(apt_source_version "$cache" ffmpeg)"
[ -n "$version" ] || { echo "ffmpeg-mingw: no FFmpeg source package in the configured archives" >&2; exit 1; }
case "$version" in 7:5.1*) ;; *) echo "ffmpeg-mingw: expected FFmpeg 5.1, found $version" >&2; exit 1 ;; esac

safe_version="${version#*:}"
prefix="$cache/$safe_version-$hash"
if [ -f "$prefix/lib/pkgconfig/libavcodec.pc" ]; then
  ln -sfn "$prefix" "$cache/current"
  echo "$prefix"
  exit 0
fi

work="$cache/src-$safe_version"
[ -x "$work/configure" ] || apt_source_unpack "$cache" ffmpeg "$version" "$work"

build="$cache/obj-$safe_version-$hash"
rm -rf "$build"
mkdir -p "$build"
cd "$build"
"$work/configure" --prefix="$prefix" "${flags[@]}" >configure.log 2>&1 || {
  tail -20 configure.log >&2
  exit 1
}
# The decoders are opened from several threads at once: without a thread back end the library's
# one-time set-up is not thread-safe.
grep -q '^threading support *w32threads' configure.log || {
  echo "ffmpeg-mingw: configure did not take w32threads" >&2
  exit 1
}
make -s -j"$jobs" >make.log 2>&1 || {
  tail -20 make.log >&2
  exit 1
}
make -s install >/dev/null
cd "$cache"
rm -rf "$build"
ln -sfn "$prefix" "$cache/current"
echo "$prefix"
