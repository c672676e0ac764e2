#!/usr/bin/env bash
# The viewer on the producer's animated test pattern. On a desktop the window opens on your display;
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

echo "demo: producer writes an animated 640x480 pattern into /dev/shm/$shm"
"$build/plorat-producer" --shm "$shm" --type argb --pattern moving --size 640x480 --fps 30 &
pids+=($!)
sleep 0.3

echo "demo: starting the viewer (close its window or press Ctrl-C to end)"
"$build/plorat" --shm "$shm" &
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
