#!/usr/bin/env bash
# The side-by-side benchmark: the viewer and remote-viewer (virt-viewer's SPICE client) take turns on
# one booted demo guest, A B A B, on a private Xvfb. Each turn types letters at random phases
# (photon_probe: XTest keys, the window's pixels polled at the typed line), holds keys for 80 ms,
# leaves the console still, then lets it scroll; it reads the CPU of the viewer, QEMU and Xvfb from
# /proc, counts the window's updates a second and takes the guest producer's own share of the vCPU
# from its --stats lines on the serial port. Prints ROW lines (bench/benchrow.h) on standard output,
# progress on standard error.
#
#   bench/side_by_side.sh            (bench/run.sh runs it as part of make bench)
#
# Environment: BUILD (default build), PLORAT_BIN (the viewer, default $BUILD/plorat), PLORAT_OLD_BIN
# (an older viewer measured beside it, optional), GUEST_PRODUCER (the guest's producer, default
# $BUILD/plorat-guest-producer), GUEST_PRODUCER_OLD (an older producer: a second guest booted with
# it takes turns too, with the viewer, so that both producers are measured in the same run),
# SIDE_ROUNDS (4), SIDE_KEYS (12 tapped letters a turn), SIDE_HOLDS
# (4 held letters a turn), SIDE_SPELL (seconds of each idle and scroll spell, 5), SIDE_SEED.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/window-title.sh"
build="$(cd "${BUILD:-$here/build}" && pwd)"
plorat="${PLORAT_BIN:-$build/plorat}"
old="${PLORAT_OLD_BIN:-}"
oldproducer="${GUEST_PRODUCER_OLD:-}"
producer="${GUEST_PRODUCER:-$build/plorat-guest-producer}"
probe="$build/bench/photon_probe"
rounds="${SIDE_ROUNDS:-4}"
keys="${SIDE_KEYS:-12}"
holds="${SIDE_HOLDS:-4}"
spell="${SIDE_SPELL:-5}"
seed="${SIDE_SEED:-$$}"

for tool in xdotool remote-viewer Xvfb qemu-system-x86_64; do
  command -v "$tool" >/dev/null || { echo "side: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x "$probe" ] || { echo "side: $probe is missing (build first)" >&2; exit 1; }

work="$(mktemp -d /tmp/plorat-side.XXXXXX)"
base="plorat-side-$$"
shm=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "/dev/shm/$base"-*
  [ -n "${SIDE_KEEP:-}" ] && echo "side: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT INT TERM
log() { echo "side: $*" >&2; }

# Boots guest $1 (0: the producer under test; 1: GUEST_PRODUCER_OLD's) with producer $2, from an
# image of its own unless the producer is the build's. Sets port_$1, shm_$1, serial_$1, qemu_$1.
boot_guest() {
  local n="$1" prod="$2" image="$build/guest"
  [ "$prod" = "$build/plorat-guest-producer" ] || image="$work/guest$n"
  mkdir -p "$image"
  [ -s "$image/vmlinuz" ] || [ ! -s "$build/guest/vmlinuz" ] || cp "$build/guest/vmlinuz" "$image/vmlinuz"
  bash "$here/guest/build.sh" "$image" "$prod" >/dev/null
  local p=$(( 21000 + ($$ * 2 + n) % 20000 )) sh="$base-$n" se="$work/serial$n.log"
  : >"$se"
  log "booting guest $n (QEMU, plain emulation): producer $prod, region /dev/shm/$sh, SPICE on 127.0.0.1:$p"
  PLORAT_GUEST_APPEND="plorat.stats=1 ${SIDE_GUEST_APPEND:-}" \
    bash "$here/guest/run.sh" --image "$image" --shm "$sh" --port "$p" --serial "$se" 2>>"$work/qemu.log" &
  local q=$!
  pids+=($q)
  eval "port_$n=$p shm_$n=$sh serial_$n=$se qemu_$n=$q"
}
# Makes guest $1 the one that the functions below work on, once it has booted.
use_guest() {
  eval "port=\$port_$1 shm=\$shm_$1 serial=\$serial_$1 qemu=\$qemu_$1"
  for _ in $(seq 1 200); do (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  for _ in $(seq 1 1200); do grep -q "guest: shell ready" "$serial" && break; sleep 0.1; done
  grep -q "guest: shell ready" "$serial" || { log "guest $1 did not boot"; exit 1; }
}

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
read -r -t 20 num <&3 || { log "Xvfb did not start"; exit 1; }
xvfb=$!
pids+=($xvfb)
export DISPLAY=":$num" SDL_VIDEODRIVER=x11

boot_guest 0 "$producer"
[ -n "$oldproducer" ] && boot_guest 1 "$oldproducer"

ticks=$(getconf CLK_TCK)
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }   # user + system ticks
now() { date +%s%N; }

viewer=""
wid=""
# Starts viewer $1 (plorat, old or rv) and waits until its window shows the guest's console.
start_viewer() {
  case "$1" in
    rv)
      GDK_BACKEND=x11 NO_AT_BRIDGE=1 remote-viewer "spice://127.0.0.1:$port" >>"$work/rv.log" 2>&1 &
      viewer=$!
      wid=$(timeout 30 xdotool search --sync --onlyvisible --class remote-viewer 2>/dev/null | tail -n 1 || true)
      ;;
    *)
      local bin="$plorat" region="${2:-$shm}"
      [ "$1" = old ] && bin="$old"
      "$bin" --shm "$region" --port "$port" >>"$work/viewer.log" 2>&1 &
      viewer=$!
      wid=$(timeout 30 xdotool search --sync --name "$PLORAT_WINDOW_TITLE" 2>/dev/null | head -n 1 || true)
      ;;
  esac
  [ -n "$wid" ] || { log "$1: no window"; return 1; }
  # The window takes the guest's size once the first picture is in.
  for _ in $(seq 1 100); do
    w=$(xdotool getwindowgeometry "$wid" 2>/dev/null | awk '/Geometry/ {split($2, a, "x"); print a[1]}')
    [ "${w:-0}" -ge 1024 ] && break
    sleep 0.1
  done
  xdotool windowfocus --sync "$wid" >/dev/null 2>&1 || true
  sleep 1
}

stop_viewer() {
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  viewer=""
  sleep 0.5
}

# The producer's mean CPU over the stats lines since line $1 of the serial log, the first left out
# (it may straddle the spell's start).
producer_cpu() {
  sed -n "$(( $1 + 1 )),\$p" "$serial" | grep -a 'frames/s' | tail -n +2 |
    sed -n 's/.*cpu \([0-9.]*\)%.*/\1/p' | awk '{s += $1; n++} END {if (n) printf "%.2f", s / n; else print -1}'
}

# One spell: runs "$@" while reading the CPU of the viewer, QEMU and Xvfb; appends MEAS lines.
spell() {
  local name="$1" who="$2"
  shift 2
  local l0 v0 q0 x0 t0 v1 q1 x1 t1 ms
  l0=$(wc -l <"$serial"); v0=$(cpu "$viewer"); q0=$(cpu "$qemu"); x0=$(cpu "$xvfb"); t0=$(now)
  "$@"
  v1=$(cpu "$viewer"); q1=$(cpu "$qemu"); x1=$(cpu "$xvfb"); t1=$(now)
  ms=$(( (t1 - t0) / 1000000 ))
  echo "MEAS $who $name-viewer $(awk -v a="$v0" -v b="$v1" -v t="$ticks" -v m="$ms" 'BEGIN {printf "%.2f", (b - a) * 100000 / t / m}')" >>"$work/meas"
  echo "MEAS $who $name-qemu $(awk -v a="$q0" -v b="$q1" -v t="$ticks" -v m="$ms" 'BEGIN {printf "%.2f", (b - a) * 100000 / t / m}')" >>"$work/meas"
  echo "MEAS $who $name-xvfb $(awk -v a="$x0" -v b="$x1" -v t="$ticks" -v m="$ms" 'BEGIN {printf "%.2f", (b - a) * 100000 / t / m}')" >>"$work/meas"
  echo "MEAS $who $name-producer $(producer_cpu "$l0")" >>"$work/meas"
}

typecmd() {
  xdotool type --delay 15 "$1"
  xdotool key Return
}

# The console scrolls with a shell loop; the function is defined once in the guest's shell.
scroll_fn='sc() { i=0; while true; do echo "line $i of a console that scrolls"; i=$((i+1)); done; }'

turn() {
  local who="$1" round="$2"
  log "round $round: $who"
  if [ "$who" = oldprod ]; then use_guest 1; else use_guest 0; fi
  start_viewer "$who" || return 0
  local region=()
  [ "$who" = rv ] || region=(--shm "$shm")
  "$probe" keys --window "$wid" --count "$keys" --label "$who-tap" --seed "$(( seed + round * 7 ))" "${region[@]}" \
    >>"$work/samples" 2>>"$work/probe.log" || log "$who: the probe saw no letter"
  "$probe" keys --window "$wid" --count "$holds" --hold-ms 80 --label "$who-hold" --seed "$(( seed + round * 7 + 1 ))" \
    "${region[@]}" >>"$work/samples" 2>>"$work/probe.log" || true
  spell idle "$who" sleep "$spell"
  typecmd sc
  sleep 1.5
  spell scroll "$who" sleep "$spell"
  echo "MEAS $who updates $("$probe" count --window "$wid" --seconds 3 | awk '{print $2}')" >>"$work/meas"
  xdotool key ctrl+c
  sleep 0.5
  typecmd clear
  sleep 1
  stop_viewer
}

who_list=(plorat)
[ -n "$old" ] && who_list+=(old)
[ -n "$oldproducer" ] && who_list+=(oldprod)
who_list+=(rv)

: >"$work/meas"
: >"$work/samples"
# The shell function for the scroll spells, typed once through the viewer into each guest.
for g in 0 ${oldproducer:+1}; do
  use_guest "$g"
  start_viewer plorat
  typecmd "$scroll_fn"
  typecmd clear
  sleep 1
  stop_viewer
done
use_guest 0

# The viewer idle: once with a region that holds no frame at all (no magic).
for who in "${who_list[@]}"; do
  [ "$who" = rv ] || [ "$who" = oldprod ] && continue
  start_viewer "$who" "$shm-empty" || true
  sleep 1
  spell nomagic "$who" sleep "$spell"
  stop_viewer
done

for round in $(seq 1 "$rounds"); do
  for who in "${who_list[@]}"; do
    turn "$who" "$round"
  done
done
cp "$work/samples" "$work/meas" "$build/" 2>/dev/null || true

# ---- The table ----------------------------------------------------------------------------------

# The median over the rounds of MEAS $1 $2.
meas() {
  awk -v w="$1" -v k="$2" '$1 == "MEAS" && $2 == w && $3 == k && $4 >= 0 {print $4}' "$work/meas" | sort -g |
    awk '{v[NR] = $1} END {if (!NR) print -1; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
stat() { "$probe" report "$1" "$work/samples" 2>/dev/null || echo "STAT $1 0 -1 -1 -1 -1 -1 0"; }

# row GROUP WHAT OURS REF UNIT TARGET HIGHER BOUND: ratio and verdict as bench/benchrow.h gives them.
row() {
  awk -v g="$1" -v w="$2" -v o="$3" -v r="$4" -v u="$5" -v t="$6" -v hi="$7" -v b="$8" 'BEGIN {
    ratio = (r > 0 && o >= 0) ? o / r : 0; v = "-"
    if (b > 0) v = (hi ? ratio >= b : ratio <= b) ? "met" : "missed"
    if (o < 0 || r <= 0) v = "-"
    printf "ROW\t%s\t%s\t%.3f\t%.3f\t%s\t%.2f\t%s\t%s\n", g, w, o, r, u, ratio, t, v }'
}
figure() { printf 'ROW\t%s\t%s\t%.3f\t-\t%s\t-\t%s\t-\n' "$1" "$2" "$3" "$4" "$5"; }
target() {
  awk -v g="$1" -v w="$2" -v x="$3" -v u="$4" -v t="$5" -v b="$6" 'BEGIN {
    printf "ROW\t%s\t%s\t%.3f\t-\t%s\t-\t%s\t%s\n", g, w, x, u, t, (x >= 0 && x <= b) ? "met" : "missed" }'
}

read -r _ _ rvn rvmed rvp90 _ _ _ _ <<<"$(stat rv-tap)"
read -r _ _ _ rvhold _ _ _ _ _ <<<"$(stat rv-hold)"
rvcpu=$(meas rv scroll-viewer)
rvq=$(meas rv scroll-qemu)
rvupd=$(meas rv updates)
for who in "${who_list[@]}"; do
  [ "$who" = rv ] || [ "$who" = oldprod ] && continue
  g="side-by-side"
  tag=""
  [ "$who" = old ] && { g="side-by-side (older viewer)"; tag=" [older viewer]"; }
  read -r _ _ n med p90 commit shown pixels split <<<"$(stat "$who-tap")"
  read -r _ _ _ hold _ _ _ _ _ <<<"$(stat "$who-hold")"
  log "$who: $n tapped keys ($split with the region's stages), remote-viewer $rvn"
  row "$g" "key to photon, median (tapped)$tag" "$med" "$rvmed" ms "<= 0.5 x remote-viewer" 0 0.5
  row "$g" "key to photon, p90 (tapped)$tag" "$p90" "$rvp90" ms "<= 0.7 x remote-viewer" 0 0.7
  row "$g" "key held 80 ms to photon, median$tag" "$hold" "$rvhold" ms "remote-viewer holds presses back" 0 0
  figure "$g" "delay split: key to producer commit, median$tag" "$commit" ms "from the region's frames"
  figure "$g" "delay split: commit to shown, median$tag" "$shown" ms "clientFrame"
  figure "$g" "delay split: shown to pixels, median$tag" "$pixels" ms "the window's pixels"
  vq=$(meas "$who" scroll-qemu)
  vc=$(meas "$who" scroll-viewer)
  ref=$(awk -v a="$rvcpu" -v q="$rvq" -v m="$vq" 'BEGIN {printf "%.3f", a + (q - m > 0 ? q - m : 0)}')
  row "$g" "viewer CPU while scrolling$tag" "$vc" "$ref" "% core" "<= remote-viewer + QEMU's display cost" 0 1
  row "$g" "QEMU CPU while scrolling$tag" "$vq" "$rvq" "% core" "reference: QEMU with remote-viewer" 0 0
  row "$g" "Xvfb CPU while scrolling$tag" "$(meas "$who" scroll-xvfb)" "$(meas rv scroll-xvfb)" "% core" "reference: with remote-viewer" 0 0
  row "$g" "window updates a second while scrolling$tag" "$(meas "$who" updates)" "$rvupd" "1/s" ">= remote-viewer" 1 1
  target "$g" "viewer CPU idle, no magic$tag" "$(meas "$who" nomagic-viewer)" "% core" "<= 1 %" 1
  target "$g" "viewer CPU idle, still frame$tag" "$(meas "$who" idle-viewer)" "% core" "<= 1 %" 1
done
target "side-by-side" "guest producer, share of the vCPU, idle" "$(meas plorat idle-producer)" "% vCPU" "<= 3 %" 3
target "side-by-side" "guest producer, share of the vCPU, scrolling" "$(meas plorat scroll-producer)" "% vCPU" "<= 20 %" 20
if [ -n "$oldproducer" ]; then
  g="side-by-side (older producer)"
  read -r _ _ n med p90 commit shown pixels split <<<"$(stat oldprod-tap)"
  row "$g" "key to photon, median (tapped) [older producer]" "$med" "$rvmed" ms "<= 0.5 x remote-viewer" 0 0.5
  row "$g" "key to photon, p90 (tapped) [older producer]" "$p90" "$rvp90" ms "<= 0.7 x remote-viewer" 0 0.7
  figure "$g" "delay split: key to producer commit, median [older producer]" "$commit" ms "from the region's frames"
  figure "$g" "delay split: commit to shown, median [older producer]" "$shown" ms "clientFrame"
  row "$g" "window updates a second while scrolling [older producer]" "$(meas oldprod updates)" "$rvupd" "1/s" ">= remote-viewer" 1 1
  target "$g" "guest producer, share of the vCPU, idle [older producer]" "$(meas oldprod idle-producer)" "% vCPU" "<= 3 %" 3
  target "$g" "guest producer, share of the vCPU, scrolling [older producer]" "$(meas oldprod scroll-producer)" "% vCPU" "<= 20 %" 20
fi
figure "side-by-side" "remote-viewer CPU while scrolling" "$rvcpu" "% core" "reference"
