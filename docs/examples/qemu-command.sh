#!/bin/sh
# The QEMU options a VM needs for the viewer: the frame region as an ivshmem device backed by the
# shared-memory object /dev/shm/ivshmem, and a SPICE server on the loopback address whose password
# is the first line of $SPICE_PASSWORD_FILE. Add the VM's own disk, memory and network options.
# Inside the guest, run plorat-guest-producer (package plorat-guest); on the host:
#   plorat --port 5900 --password-file "$SPICE_PASSWORD_FILE"
# Without a password, use -spice port=5900,addr=127.0.0.1,disable-ticketing=on instead.
SPICE_PASSWORD_FILE=${SPICE_PASSWORD_FILE:-$HOME/.config/plorat/spice-password}
exec qemu-system-x86_64 -machine q35,accel=kvm -m 2G -vga std \
  -object memory-backend-file,id=ivs,mem-path=/dev/shm/ivshmem,size=16M,share=on \
  -device ivshmem-plain,memdev=ivs \
  -object secret,id=spicepw,file="$SPICE_PASSWORD_FILE" \
  -spice port=5900,addr=127.0.0.1,password-secret=spicepw \
  "$@"
