#!/usr/bin/env bash
# Sourced by the cross-build scripts: Debian's own source package of a library through an apt
# configuration of its own (deb-src lines for the archives the machine's sources name; the
# machine's lists are never touched).
#   apt_source_version CACHE PACKAGE        prints the newest version the archives offer
#   apt_source_unpack CACHE PACKAGE VERSION DIR
#                                           the upstream source with Debian's patches, in DIR

apt_source_opts() {
  local dir="$1/apt"
  mkdir -p "$dir/lists/partial" "$dir/sources.d" "$dir/archives/partial"
  if [ ! -s "$dir/sources.d/src.list" ]; then
    local f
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
    done | grep -E '^deb-src https?://[^ ]*debian' | sort -u >"$dir/sources.d/src.list" || true
  fi
  APT_SOURCE_OPTS=(
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.d"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache::archives="$dir/archives"
    # The download folders are the caller's: apt's own user may not be able to write them.
    -o APT::Sandbox::User="$(id -un)"
  )
}

apt_source_version() {
  apt_source_opts "$1"
  local v=""
  if ls "$1/apt/lists/"*Sources* >/dev/null 2>&1; then
    v="$(apt-cache "${APT_SOURCE_OPTS[@]}" showsrc "$2" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1)"
  fi
  if [ -z "$v" ]; then
    apt-get "${APT_SOURCE_OPTS[@]}" -qq update >/dev/null
    v="$(apt-cache "${APT_SOURCE_OPTS[@]}" showsrc "$2" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1)"
  fi
  printf '%s\n' "$v"
}

apt_source_unpack() {
  local cache="$1" package="$2" version="$3" work="$4"
  apt_source_opts "$cache"
  rm -rf "$work" "$cache/dl"
  mkdir -p "$cache/dl" "$work"
  (cd "$cache/dl" && apt-get "${APT_SOURCE_OPTS[@]}" -qq source --download-only "$package=$version" >/dev/null)
  tar -xf "$(ls "$cache/dl/${package}_"*.orig.tar.* | head -1)" -C "$work" --strip-components=1
  local debtar p
  debtar="$(ls "$cache/dl/${package}_"*.debian.tar.* 2>/dev/null | head -1 || true)"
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
}
