#!/usr/bin/env bash
# Figures of the guest's producer for each frame type: boots the guest under a private Xvfb with the
# viewer on it and runs three spells of work on the console: idle, typing (xdotool into the
# viewer's window), and a shell loop that scrolls the console. For each spell it prints the
# producer's own figures (frames a second, data bytes a frame, the producer's CPU inside the guest,
# from plorat.stats) and the CPU of the viewer and of QEMU on the host.
#
#   guest/measure.sh [BUILD_DIR] [TYPES] [GUESTS]   e.g. guest/measure.sh build "rgb argb xor" console
#
# GUESTS: console (the framebuffer console, read through /dev/fb0) and/or desktop (an xterm on the
# graphical guest's X server, read through the KMS scanout); the same spells run in the xterm.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/window-title.sh"
build="$(cd "${1:-$here/build}" && pwd)"
types="${2:-rgb argb xor}"
guests="${3:-console}"
bash "$here/guest/build.sh" "$build/guest" "$build/plorat-guest-producer" "$build/plorat-guest-kmsdemo" >/dev/null

pids=()
files=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "${files[@]}"
}
trap cleanup EXIT INT TERM

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
read -r -t 20 num <&3 || { echo "measure: Xvfb did not start" >&2; exit 1; }
pids+=($!)
export DISPLAY=":$num" SDL_VIDEODRIVER=x11

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # clock ticks of user and system time
ticks=$(getconf CLK_TCK)

idle() { sleep 8; }
typing() {
  for _ in 1 2; do
    xdotool type --delay 100 "echo the quick brown fox jumps over the lazy dog 0123456789"
    xdotool key ctrl+c
  done
  sleep 1
}
scroll() {
  xdotool type --delay 20 'i=0; while true; do echo "line $i of a console that scrolls"; i=$((i+1)); done'
  xdotool key Return
  sleep 12
  xdotool key ctrl+c
  sleep 1
}

n=0
for guest in $guests; do
case "$guest" in
  console) run_args=() client="" ready="guest: shell ready" ;;
  desktop) run_args=(--graphical) client="plorat.client=xorg" ready="guest: xterm ready" ;;
  *) echo "measure: a guest is console or desktop, not $guest" >&2; exit 2 ;;
esac
for type in $types; do
  n=$((n + 1))
  shm="plorat-measure-$$-$type"
  log="$(mktemp /tmp/plorat-measure-serial.XXXXXX)"
  files+=("/dev/shm/$shm" "$log")
  port=$(( 30000 + $$ % 20000 + n ))
  PLORAT_GUEST_APPEND="plorat.type=$type plorat.stats=2 $client" \
    bash "$here/guest/run.sh" --image "$build/guest" --shm "$shm" --port "$port" --serial "$log" \
      "${run_args[@]}" 2>/dev/null &
  qemu=$!
  pids+=($qemu)
  for _ in $(seq 1 200); do (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  "$build/plorat" --shm "$shm" --port "$port" 2>/dev/null &
  viewer=$!
  pids+=($viewer)
  for _ in $(seq 1 1200); do grep -q "$ready" "$log" && break; sleep 0.1; done
  sleep 3
  xdotool search --sync --name "$PLORAT_WINDOW_TITLE" windowfocus --sync >/dev/null

  for spell in idle typing scroll; do
    l0=$(wc -l <"$log") v0=$(cpu $viewer) q0=$(cpu $qemu) t0=$(date +%s%N)
    $spell
    l1=$(wc -l <"$log") v1=$(cpu $viewer) q1=$(cpu $qemu) t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    echo "== $guest, $type, $spell: viewer cpu $(( (v1 - v0) * 100000 / ticks / ms ))%," \
         "qemu cpu $(( (q1 - q0) * 100000 / ticks / ms ))% over ${ms} ms; the producer says:"
    sed -n "$((l0 + 1)),${l1}p" "$log" | grep -a 'frames/s' | sed 's/.*| /   /'
  done
  kill "$viewer" "$qemu" 2>/dev/null || true
  wait "$viewer" "$qemu" 2>/dev/null || true
done
done
