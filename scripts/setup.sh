#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine. Idempotent and quiet.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config time
  clang libclang-rt-14-dev lld
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64 xvfb xauth xdotool libsdl2-dev libhidapi-dev
  glslang-tools glslang-dev spirv-tools
  mesa-vulkan-drivers libvulkan1 libvulkan-dev vulkan-validationlayers vulkan-tools x11-apps fonts-dejavu-core
  libmpfr-dev
  libstb-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev ffmpeg libx264-dev
  nasm dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build's FFmpeg: a static cross build of the few codecs the runtime uses.
bash "$(dirname "$0")/ffmpeg-mingw.sh"
