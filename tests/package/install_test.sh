#!/usr/bin/env bash
# cmake --install into a fresh prefix (and under DESTDIR, as make install and packagers use it):
# every file where it belongs and nothing else, and the installed programs answer --version and
# --help from there.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1" version="$2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

want="bin/plorat
bin/plorat-producer
sbin/plorat-guest-producer
share/doc/plorat/README.md
share/doc/plorat/libvirt-domain.xml
share/doc/plorat/qemu-command.sh
share/man/man1/plorat-producer.1
share/man/man1/plorat.1
share/man/man8/plorat-guest-producer.8"

for how in destdir prefix; do
  rm -rf "$tmp/p" "$tmp/stage"
  if [ $how = prefix ]; then
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    root="$tmp/p"
  else
    DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/plorat >/dev/null
    [ ! -e "$tmp/p" ] || fail "DESTDIR install wrote outside the stage"
    root="$tmp/stage/opt/plorat"
  fi
  got=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "$how: installed files differ:
$(diff <(echo "$want") <(echo "$got") || true)"
  for f in bin/plorat bin/plorat-producer sbin/plorat-guest-producer; do
    [ -x "$root/$f" ] || fail "$how: $f is not executable"
  done
  grep -q "@PROJECT_VERSION@" "$root"/share/man/man*/* && fail "$how: a manual page without its version"
  grep -q "plorat $version" "$root/share/man/man1/plorat.1" || fail "$how: plorat.1 does not carry $version"
done

# Run from the prefix, away from the build tree.
cd "$tmp"
for prog in p/bin/plorat p/bin/plorat-producer p/sbin/plorat-guest-producer; do
  name=$(basename "$prog")
  out=$("$prog" --version) || fail "$name --version exited $?"
  [[ "$out" =~ ^$name\ $version(\ \(commit\ [0-9a-f]{7,}(-dirty)?\))?$ ]] || fail "$name --version printed '$out'"
  help=$("$prog" --help) || fail "$name --help exited $?"
  grep -qi "usage" <<<"$help" || fail "$name --help printed no usage"
  grep -q -- "--version" <<<"$help" || fail "$name --help does not name --version"
  set +e
  "$prog" --no-such-option >/dev/null 2>"$tmp/err"
  st=$?
  set -e
  [ $st = 2 ] || fail "$name with a bad option exited $st, not 2"
  echo "ok: $name: $out"
done
echo "ok: installed files, under a prefix and under DESTDIR"
