#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when missing.
# Runs apt-get as root, or through sudo for a normal user. The guest's kernel (linux-image-amd64)
# is not installed: guest/build.sh fetches its package with apt-get download and unpacks it.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libgl-dev libssl-dev libspice-protocol-dev libx11-dev libxext-dev libxtst-dev
  libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  xvfb xauth xdotool imagemagick libgl1-mesa-dri
  qemu-system-x86 virt-viewer
  busybox-static cpio libdrm-dev
  debhelper dpkg-dev fakeroot lintian man-db bsdextrautils binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "missing packages (${missing[*]}) and no sudo to install them as $(id -un)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
