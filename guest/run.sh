#!/usr/bin/env bash
# Boots the guest made by guest/build.sh under QEMU: the standard VGA card with a 1024x768
# framebuffer console, the shared frame region as an ivshmem device, a SPICE server on the loopback
# address for the viewer's keyboard and pointer, and the serial port written to a log.
#
#   guest/run.sh --image DIR --shm NAME --port PORT --serial FILE [--graphical] [--monitor SOCKET]
#
# --graphical boots the graphical image: the DRM driver sets the mode (video=1024x768) instead of
# the firmware (vga=). --monitor gives QEMU's monitor on a Unix socket (for screendump).
#
# Runs in the foreground (QEMU replaces this script, so its process id is QEMU's). Plain emulation
# by default; PLORAT_GUEST_KVM=1 uses KVM instead. PLORAT_GUEST_APPEND adds kernel parameters, for
# example "plorat.type=rgb plorat.stats=5" for the producer.
set -euo pipefail

image="" shm="" port="" serial="" graphical=0 monitor=none
while [ $# -gt 0 ]; do
  case "$1" in
    --image) image="$2"; shift 2 ;;
    --shm) shm="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --serial) serial="$2"; shift 2 ;;
    --graphical) graphical=1; shift ;;
    --monitor) monitor="unix:$2,server=on,wait=off"; shift 2 ;;
    *) echo "usage: $0 --image DIR --shm NAME --port PORT --serial FILE [--graphical] [--monitor SOCKET]" >&2; exit 2 ;;
  esac
done
if [ -z "$image" ] || [ -z "$shm" ] || [ -z "$port" ] || [ -z "$serial" ]; then
  echo "usage: $0 --image DIR --shm NAME --port PORT --serial FILE" >&2
  exit 2
fi
initrd=initramfs.cpio.gz mode=vga=0x318
if [ "$graphical" = 1 ]; then
  initrd=initramfs-graphical.cpio.gz mode=video=1024x768
fi
for f in vmlinuz "$initrd"; do
  [ -s "$image/$f" ] || { echo "guest: $image/$f is missing (run make guest)" >&2; exit 1; }
done

accel=(-accel tcg)
if [ "${PLORAT_GUEST_KVM:-0}" = 1 ]; then
  accel=(-accel kvm -cpu host)
fi

exec qemu-system-x86_64 -machine pc "${accel[@]}" -m 256M -nodefaults -no-user-config \
  -display none -vga std -monitor "$monitor" \
  -kernel "$image/vmlinuz" -initrd "$image/$initrd" \
  -append "console=tty1 console=ttyS0 $mode quiet panic=-1 ${PLORAT_GUEST_APPEND:-}" \
  -serial "file:$serial" -no-reboot \
  -object "memory-backend-file,id=ivs,mem-path=/dev/shm/$shm,size=16M,share=on" \
  -device ivshmem-plain,memdev=ivs \
  -spice "port=$port,addr=127.0.0.1,disable-ticketing=on"
