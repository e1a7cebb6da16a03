#!/usr/bin/env bash
# Cross-builds a static FFmpeg for the Windows target: Debian has no mingw FFmpeg, so this fetches
# Debian's own FFmpeg source package through an apt configuration of its own (the machine's lists
# are never touched) and builds only the decoders the runtime uses. The result lives in
# build/ffmpeg-mingw/<version>-<flags hash>/ and is reused while the version and the flags hold.
# Usage: scripts/ffmpeg-mingw.sh [jobs]   (prints the install folder on its last line)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-3}"
cache="$root/build/ffmpeg-mingw"
flags=(
  --target-os=mingw32 --arch=x86_64 --cross-prefix=x86_64-w64-mingw32-
  --enable-static --disable-shared --disable-programs --disable-doc --disable-everything
  --disable-network --disable-autodetect --enable-w32threads
  --enable-decoder=atrac3p --enable-decoder=h264
)
hash="$(printf '%s\n' "${flags[@]}" | sha256sum | cut -c1-12)"

# The one apt configuration: deb-src lines for the archives the machine's sources name.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.d"
: >"$apt_dir/sources.d/ffmpeg-src.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  case "$f" in
  *.sources)
    awk '/^URIs:/{u=$2} /^Suites:/{s=""; for(i=2;i<=NF;i++) s=s" "$i}
         /^Components:/{c=""; for(i=2;i<=NF;i++) c=c" "$i}
         /^$/{if(u!=""){n=split(s,a," "); for(i=1;i<=n;i++) print "deb-src", u, a[i] c}; u=""}
         END{if(u!=""){n=split(s,a," "); for(i=1;i<=n;i++) print "deb-src", u, a[i] c}}' "$f"
    ;;
  *) awk '$1=="deb"{ $1="deb-src"; print }' "$f" ;;
  esac
done | grep -E '^deb-src https?://[^ ]*debian' | sort -u >>"$apt_dir/sources.d/ffmpeg-src.list" || true
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.d"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache::archives="$apt_dir/archives"
)

version_of() { apt-cache "${apt_opts[@]}" showsrc ffmpeg 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1; }

version=""
[ -s "$apt_dir/lists/lock" ] || true
if ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then version="$(version_of)"; fi
if [ -z "$version" ]; then
  apt-get "${apt_opts[@]}" -qq update >/dev/null
  version="$(version_of)"
fi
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
if [ ! -x "$work/configure" ]; then
  rm -rf "$work" "$cache/dl"
  mkdir -p "$cache/dl"
  (cd "$cache/dl" && apt-get "${apt_opts[@]}" -qq source --download-only "ffmpeg=$version" >/dev/null)
  orig="$(ls "$cache/dl"/ffmpeg_*.orig.tar.* | head -1)"
  mkdir -p "$work"
  tar -xf "$orig" -C "$work" --strip-components=1
  debtar="$(ls "$cache/dl"/ffmpeg_*.debian.tar.* 2>/dev/null | head -1 || true)"
  if [ -n "$debtar" ]; then
    tar -xf "$debtar" -C "$work"
    if [ -f "$work/debian/patches/series" ]; then
      while read -r p; do
        [ -z "$p" ] || [ "${p#\#}" != "$p" ] && continue
        patch -s -d "$work" -p1 <"$work/debian/patches/$p"
      done <"$work/debian/patches/series"
    fi
  fi
  rm -rf "$cache/dl"
fi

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
