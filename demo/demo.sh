#!/usr/bin/env bash
# The viewer on a live Linux guest: QEMU boots a small guest (Debian's kernel, busybox and the
# guest's frame producer) whose framebuffer console reaches the viewer through an ivshmem device;
# what you type into the viewer's window goes to the guest's shell through QEMU's SPICE server.
# On a desktop the window opens on your display; without one (a server, CI) a private Xvfb is used,
# a few commands are typed into the guest and a screenshot is saved instead.
#
# GUEST=desktop boots the graphical guest instead: an X server on the guest's DRM device with an
# xterm, which the producer reads through the KMS scanout (GUEST=console, the default: the console).
#
# DEMO_SECONDS=N ends the demo N seconds after the viewer started (default: when you close the
# window; 30 without a display). PLORAT_GUEST_KVM=1 boots with KVM instead of plain emulation.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/window-title.sh"
build="${BUILD:-$here/build}"
shm="${PLORAT_SHM:-plorat-demo-$$}"
seconds="${DEMO_SECONDS:-0}"   # 0 = until you close the window or press Ctrl-C
serial="$build/demo-guest-serial.log"
kind="${GUEST:-console}"
case "$kind" in
  console) run_args=() ready="guest: shell ready" ;;
  desktop) run_args=(--graphical); export PLORAT_GUEST_APPEND="plorat.client=xorg ${PLORAT_GUEST_APPEND:-}"
           ready="guest: xterm ready" ;;
  *) echo "demo: GUEST is console or desktop, not $kind" >&2; exit 2 ;;
esac

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${PLORAT_SHM:-}" ] || rm -f "/dev/shm/$shm"
}
trap cleanup EXIT INT TERM

echo "demo: preparing the guests (the first time fetches Debian's packages)"
bash "$here/guest/build.sh" "$build/guest" "$build/plorat-guest-producer" "$build/plorat-guest-kmsdemo"

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  [ "$seconds" = 0 ] && seconds=30
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
  read -r -t 20 num <&3 || { echo "demo: Xvfb did not start" >&2; exit 1; }
  pids+=($!)
  export DISPLAY=":$num" SDL_VIDEODRIVER=x11
  echo "demo: no display found, running on a private X server $DISPLAY for ${seconds}s"
fi

port="${DEMO_SPICE_PORT:-$(( 20000 + $$ % 20000 ))}"
echo "demo: booting the guest (QEMU, $([ "${PLORAT_GUEST_KVM:-0}" = 1 ] && echo KVM || echo plain emulation)):" \
     "region /dev/shm/$shm, SPICE on 127.0.0.1:$port"
echo "demo: the guest's serial port goes to $serial"
: >"$serial"
bash "$here/guest/run.sh" --image "$build/guest" --shm "$shm" --port "$port" --serial "$serial" "${run_args[@]}" &
guest=$!
pids+=($guest)
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$guest" 2>/dev/null || { echo "demo: QEMU ended" >&2; exit 1; }
  sleep 0.05
done

echo "demo: starting the viewer (close its window or press Ctrl-C to end)"
echo "demo: the guest's $kind appears once it has booted (a few seconds); type commands into"
echo "        the window; Scroll Lock frees or captures the pointer"
"$build/plorat" --shm "$shm" --port "$port" &
viewer=$!
pids+=($viewer)
started=$SECONDS

if [ $headless = 1 ] && command -v xdotool >/dev/null; then
  for _ in $(seq 1 1200); do grep -q "$ready" "$serial" && break; sleep 0.1; done
  if xdotool search --sync --name "$PLORAT_WINDOW_TITLE" windowfocus --sync >/dev/null 2>&1; then
    sleep 2
    cmds=("uname -sr" "cat /sys/class/graphics/fb0/name /sys/class/graphics/fb0/virtual_size"
          "ls --color=always /" "echo hello from the guest >/dev/ttyS0")
    [ "$kind" = desktop ] && cmds=("uname -sr" "ls -l /dev/dri /dev/input" "grep N: /proc/bus/input/devices"
                                   "echo hello from the guest >/dev/ttyS0")
    for cmd in "${cmds[@]}"; do
      xdotool type --delay 40 "$cmd"
      xdotool key Return
      sleep 0.5
    done
    sleep 2
    echo "demo: typed four commands into the guest; its serial port says:" \
         "$(grep -a -m 1 "hello from the guest" "$serial" | tr -d '\r' || echo nothing yet)"
  fi
fi

if [ "$seconds" != 0 ]; then
  rest=$(( seconds - (SECONDS - started) ))
  [ $rest -gt 0 ] && sleep "$rest"
  if [ $headless = 1 ] && command -v import >/dev/null; then
    win=$(xdotool search --name "$PLORAT_WINDOW_TITLE" 2>/dev/null | head -n 1 || true)
    import -window "${win:-root}" "$build/demo.png" 2>/dev/null && echo "demo: screenshot in $build/demo.png"
  fi
  kill -TERM "$viewer" 2>/dev/null || true
fi
wait "$viewer" || true
echo "demo: viewer ended"
