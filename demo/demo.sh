#!/usr/bin/env bash
# The viewer on the producer's animated test pattern, forwarding input to a local SPICE server.
# On a desktop the window opens on your display;
# without one (a server, CI) a private Xvfb is used and a screenshot is saved instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
shm="${PLORAT_SHM:-plorat-demo-$$}"
seconds="${DEMO_SECONDS:-0}"   # 0 = until you close the window or press Ctrl-C

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${PLORAT_SHM:-}" ] || rm -f "/dev/shm/$shm"
}
trap cleanup EXIT INT TERM

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  [ "$seconds" = 0 ] && seconds=5
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
  read -r -t 20 num <&3 || { echo "demo: Xvfb did not start" >&2; exit 1; }
  pids+=($!)
  export DISPLAY=":$num" SDL_VIDEODRIVER=x11
  echo "demo: no display found, running on a private X server $DISPLAY for ${seconds}s"
fi

# A SPICE server with no guest: QEMU prints every input event it receives.
port="${DEMO_SPICE_PORT:-$(( 20000 + $$ % 20000 ))}"
events="$build/demo-input-events.log"
qemu-system-x86_64 -machine pc -nodefaults -display none -vga none -monitor none -serial none \
  -spice "port=$port,addr=127.0.0.1,disable-ticketing=on" -trace 'input_event_*' >"$events" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
echo "demo: SPICE server (QEMU, no guest) on 127.0.0.1:$port"
echo "demo: the input events that reach it are written to $events; watch them with"
echo "        tail -f $events | grep input_event"

echo "demo: producer writes an animated 640x480 pattern into /dev/shm/$shm"
"$build/plorat-producer" --shm "$shm" --type argb --pattern moving --size 640x480 --fps 30 &
pids+=($!)
sleep 0.3

echo "demo: starting the viewer (close its window or press Ctrl-C to end)"
echo "demo: type and click in the window; Scroll Lock frees or captures the pointer"
"$build/plorat" --shm "$shm" --port "$port" &
viewer=$!
pids+=($viewer)

if [ "$seconds" != 0 ]; then
  sleep "$seconds"
  if [ $headless = 1 ] && command -v import >/dev/null; then
    import -window root "$build/demo.png" 2>/dev/null && echo "demo: screenshot in $build/demo.png"
  fi
  kill -TERM "$viewer" 2>/dev/null || true
fi
wait "$viewer" || true
echo "demo: viewer ended"
