#!/usr/bin/env bash
# Builds the demo and test guest from Debian's packages: the kernel of linux-image-amd64 (fetched
# with apt-get download and unpacked with dpkg-deb, never installed) and an initramfs made with cpio
# that holds busybox (busybox-static), the guest's frame producer and /init.
#
#   guest/build.sh OUT PRODUCER     e.g. guest/build.sh build/guest build/plorat-guest-producer
#
# Leaves OUT/vmlinuz and OUT/initramfs.cpio.gz. The kernel is fetched once and kept; the initramfs
# is made again only when the producer, busybox or /init is newer than it. Safe to run from several
# processes at once (they take turns).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OUT PRODUCER" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
producer="$2"
busybox=/bin/busybox
[ -x "$producer" ] || { echo "guest: no producer program at $producer (build it first)" >&2; exit 1; }

exec 9>"$out/.lock"
flock 9

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "guest: '$*' needs root" >&2; return 1
  fi
}

# The kernel: the version linux-image-amd64 stands for on this machine.
if [ ! -s "$out/vmlinuz" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  if [ -z "$pkg" ]; then
    echo "guest: apt knows no linux-image-amd64 yet; updating the package lists"
    as_root apt-get update -qq
    pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
  fi
  [ -n "$pkg" ] || { echo "guest: cannot tell which kernel package linux-image-amd64 means" >&2; exit 1; }
  dl="$out/download"
  rm -rf "$dl"
  mkdir -p "$dl"
  chmod 0777 "$dl"   # apt fetches as its own user where it can
  echo "guest: fetching $pkg (about 70 MB, once)"
  (cd "$dl" && apt-get download -q "$pkg")
  dpkg-deb -x "$dl"/"$pkg"_*.deb "$dl/x"
  kernel=$(ls "$dl"/x/boot/vmlinuz-* | head -n 1)
  cp "$kernel" "$out/vmlinuz.new"
  echo "$pkg" >"$out/kernel-package"
  mv "$out/vmlinuz.new" "$out/vmlinuz"
  rm -rf "$dl"
fi

# The initramfs.
[ -x "$busybox" ] || { echo "guest: $busybox is missing (package busybox-static)" >&2; exit 1; }
img="$out/initramfs.cpio.gz"
if [ ! -s "$img" ] || [ "$producer" -nt "$img" ] || [ "$here/init" -nt "$img" ] || [ "$busybox" -nt "$img" ]; then
  root="$out/root"
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,root}
  cp "$busybox" "$root/bin/busybox"
  cp "$producer" "$root/bin/plorat-guest-producer"
  strip "$root/bin/plorat-guest-producer" 2>/dev/null || true
  cp "$here/init" "$root/init"
  chmod 0755 "$root/init" "$root/bin/busybox" "$root/bin/plorat-guest-producer"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -6 >"$img.new"
  mv "$img.new" "$img"
  rm -rf "$root"
  echo "guest: initramfs in $img"
fi
