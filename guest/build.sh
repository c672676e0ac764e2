#!/usr/bin/env bash
# Builds the demo and test guests from Debian's packages: the kernel of linux-image-amd64 (fetched
# with apt-get download and unpacked with dpkg-deb, never installed) and initramfs images made with
# cpio that hold busybox (busybox-static), the guest's frame producer and /init:
#   initramfs.cpio.gz            the console guest: the framebuffer console on /dev/fb0 (vga=)
#   initramfs-graphical.cpio.gz  the graphical guest: also the kernel's DRM driver for QEMU's
#                                standard VGA (bochs) and its helpers, the KMS test client, and an
#                                X server (Xorg with the modesetting and evdev drivers, xkbcomp,
#                                xterm and the libraries they load, from Debian's packages)
#
#   guest/build.sh OUT PRODUCER [KMSDEMO]
#     e.g. guest/build.sh build/guest build/plorat-guest-producer build/plorat-guest-kmsdemo
#
# Leaves OUT/vmlinuz, OUT/initramfs.cpio.gz and, with KMSDEMO, OUT/modules/, OUT/xorg/ and
# OUT/initramfs-graphical.cpio.gz. The kernel is fetched once and kept; an image is made again only
# when one of its parts is newer than it. Safe to run from several processes at once (they take
# turns). This is a build step (make guest); tests only use what it left.
#
# PLORAT_GUEST_DEB names the plorat-guest package: the console image then holds the unpacked package
# instead of PRODUCER, and /init starts the producer as the package's service does (make
# guest-package, into a folder of its own). PLORAT_GUEST_KERNEL names a kernel to take instead of
# fetching one (another image's vmlinuz).
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 OUT PRODUCER [KMSDEMO]" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
producer="$2"
kmsdemo="${3:-}"
busybox=/bin/busybox
[ -x "$producer" ] || { echo "guest: no producer program at $producer (build it first)" >&2; exit 1; }
[ -z "$kmsdemo" ] || [ -x "$kmsdemo" ] || { echo "guest: no KMS client at $kmsdemo (build it first)" >&2; exit 1; }
deb="${PLORAT_GUEST_DEB:-}"
[ -z "$deb" ] || [ -s "$deb" ] || { echo "guest: no package at $deb (make deb first)" >&2; exit 1; }

exec 9>"$out/.lock"
flock 9

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "guest: '$*' needs root" >&2; return 1
  fi
}

# The kernel's modules of the graphical guest, in the order they are loaded (each after those it
# needs; no modules.dep is needed for insmod): the DRM core, its helpers, and bochs, the driver of
# QEMU's standard VGA; then the input devices' event interface and the PS/2 mouse (the PS/2
# controller and keyboard are built in), through which SPICE's keyboard and pointer reach X.
modules=(
  drivers/gpu/drm/drm.ko
  drivers/gpu/drm/drm_kms_helper.ko
  drivers/gpu/drm/ttm/ttm.ko
  drivers/gpu/drm/drm_ttm_helper.ko
  drivers/gpu/drm/drm_vram_helper.ko
  drivers/gpu/drm/tiny/bochs.ko
  drivers/input/evdev.ko
  drivers/input/mouse/psmouse.ko
)

# The kernel: the version linux-image-amd64 stands for on this machine; its modules only for the
# graphical guest.
want_load=$(for m in "${modules[@]}"; do basename "$m"; done)
if [ ! -s "$out/vmlinuz" ] && [ -z "$kmsdemo" ] && [ -s "${PLORAT_GUEST_KERNEL:-}" ]; then
  cp "$PLORAT_GUEST_KERNEL" "$out/vmlinuz.new"
  mv "$out/vmlinuz.new" "$out/vmlinuz"
fi
if [ ! -s "$out/vmlinuz" ] || { [ -n "$kmsdemo" ] && [ "$(cat "$out/modules/load" 2>/dev/null)" != "$want_load" ]; }; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  if [ -z "$pkg" ]; then
    echo "guest: apt knows no linux-image-amd64 yet; updating the package lists"
    as_root apt-get update -qq
    pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
  fi
  [ -n "$pkg" ] || { echo "guest: cannot tell which kernel package linux-image-amd64 means" >&2; exit 1; }
  # A kernel kept from before must match the modules taken now.
  if [ -s "$out/vmlinuz" ] && [ "$(cat "$out/kernel-package" 2>/dev/null)" != "$pkg" ]; then
    rm -f "$out/vmlinuz"
  fi
  dl="$out/download"
  rm -rf "$dl"
  mkdir -p "$dl"
  chmod 0777 "$dl"   # apt fetches as its own user where it can
  echo "guest: fetching $pkg (about 70 MB, once)"
  (cd "$dl" && apt-get download -q "$pkg")
  dpkg-deb -x "$dl"/"$pkg"_*.deb "$dl/x"
  kdir=$(ls -d "$dl"/x/lib/modules/*/kernel | head -n 1)
  rm -rf "$out/modules"
  mkdir -p "$out/modules.new"
  : >"$out/modules.new/load"
  for m in "${modules[@]}"; do
    cp "$kdir/$m" "$out/modules.new/"
    basename "$m" >>"$out/modules.new/load"
  done
  mv "$out/modules.new" "$out/modules"
  if [ ! -s "$out/vmlinuz" ]; then
    kernel=$(ls "$dl"/x/boot/vmlinuz-* | head -n 1)
    cp "$kernel" "$out/vmlinuz.new"
    echo "$pkg" >"$out/kernel-package"
    mv "$out/vmlinuz.new" "$out/vmlinuz"
  fi
  rm -rf "$dl"
fi

# The X server of the graphical guest: the packages and every package they depend on are fetched
# with apt-get download and unpacked (never installed); of them only the programs, the modules and
# data they load, and the libraries those need (as ldd finds them among the unpacked ones) are kept.
xorg_packages=(xserver-xorg-core xserver-xorg-input-evdev xkb-data x11-xkb-utils xterm)
xorg_files=(
  usr/lib/xorg/Xorg usr/lib/xorg/protocol.txt
  usr/lib/xorg/modules/drivers/modesetting_drv.so usr/lib/xorg/modules/input/evdev_drv.so
  usr/lib/xorg/modules/libshadow.so usr/lib/xorg/modules/libshadowfb.so
  usr/bin/xkbcomp usr/bin/xterm
)
xorg_dirs=(usr/share/X11/xkb usr/share/X11/locale)
if [ -n "$kmsdemo" ] && [ ! -s "$out/xorg/.packages" ]; then
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${xorg_packages[@]}" | grep -v '^[ <]' | LC_ALL=C sort -u)
  [ -n "$closure" ] || { echo "guest: apt knows no ${xorg_packages[*]}" >&2; exit 1; }
  dl="$out/download"
  rm -rf "$dl" "$out/xorg.new"
  mkdir -p "$dl" "$out/xorg.new"
  chmod 0777 "$dl"
  echo "guest: fetching the X server and what it depends on ($(echo "$closure" | wc -l) packages, about 110 MB, once)"
  # shellcheck disable=SC2086
  (cd "$dl" && apt-get download -q $closure >/dev/null)
  mkdir -p "$dl/x"
  for d in "$dl"/*.deb; do dpkg-deb -x "$d" "$dl/x"; done
  x="$dl/x" xo="$out/xorg.new"
  for f in "${xorg_files[@]}"; do
    mkdir -p "$xo/$(dirname "$f")"
    cp -L "$x/$f" "$xo/$f"
  done
  for d in "${xorg_dirs[@]}"; do
    mkdir -p "$xo/$(dirname "$d")"
    cp -rL "$x/$d" "$xo/$d"
  done
  # The libraries, from the unpacked packages (the guest's own paths), and the dynamic loader.
  libs=$(for f in "${xorg_files[@]}"; do
           case "$f" in *.txt) continue ;; esac
           LD_LIBRARY_PATH="$x/lib/x86_64-linux-gnu:$x/usr/lib/x86_64-linux-gnu" ldd "$x/$f"
         done | awk '/=>/ {print $3}' | LC_ALL=C sort -u)
  mkdir -p "$xo/usr/lib/x86_64-linux-gnu" "$xo/lib64"
  for l in $libs; do
    case "$l" in
      "$x"/*) cp -L "$l" "$xo/usr/lib/x86_64-linux-gnu/$(basename "$l")" ;;
      *) echo "guest: $l is not among the unpacked packages" >&2; exit 1 ;;
    esac
  done
  cp -L "$x/lib64/ld-linux-x86-64.so.2" "$xo/lib64/"
  echo "$closure" >"$xo/.packages"
  rm -rf "$out/xorg"
  mv "$xo" "$out/xorg"
  rm -rf "$dl"
fi

[ -x "$busybox" ] || { echo "guest: $busybox is missing (package busybox-static)" >&2; exit 1; }

# Makes image $1 from the root tree that the function $2 fills (in "$root"), when any of the files
# that follow is newer than the image.
make_image() {
  local img="$1" fill="$2"
  shift 2
  local stale=0 f
  [ -s "$img" ] || stale=1
  for f in "$@"; do [ "$f" -nt "$img" ] && stale=1; done
  [ "$stale" = 1 ] || return 0
  root="$out/root"
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,root}
  cp "$busybox" "$root/bin/busybox"
  if [ -n "$deb" ]; then
    dpkg-deb -x "$deb" "$root"
  else
    cp "$producer" "$root/bin/plorat-guest-producer"
    strip "$root/bin/plorat-guest-producer" 2>/dev/null || true
    chmod 0755 "$root/bin/plorat-guest-producer"
  fi
  cp "$here/init" "$root/init"
  chmod 0755 "$root/init" "$root/bin/busybox"
  "$fill"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -6 >"$img.new"
  mv "$img.new" "$img"
  rm -rf "$root"
  echo "guest: initramfs in $img"
}

fill_console() { :; }
fill_graphical() {
  mkdir -p "$root/lib/modules"
  cp "$out/modules/"*.ko "$out/modules/load" "$root/lib/modules/"
  cp "$kmsdemo" "$root/bin/plorat-guest-kmsdemo"
  strip "$root/bin/plorat-guest-kmsdemo" 2>/dev/null || true
  chmod 0755 "$root/bin/plorat-guest-kmsdemo"
  cp -a "$out/xorg/usr" "$out/xorg/lib64" "$root/"
  mkdir -p "$root/etc/X11" "$root/var/lib/xkb" "$root/tmp/.X11-unix"
}

make_image "$out/initramfs.cpio.gz" fill_console "$producer" "$here/init" "$busybox" ${deb:+"$deb"}
if [ -n "$kmsdemo" ]; then
  make_image "$out/initramfs-graphical.cpio.gz" fill_graphical "$producer" "$kmsdemo" "$here/init" \
    "$busybox" "$out/modules/load" "$out/xorg/.packages" "$here/build.sh"
fi
