#!/usr/bin/env bash
# The Debian packages that `make deb` made: every file where it belongs (and nothing else), the
# runtime dependencies of plorat taken from the libraries it links (no -dev package), none for the
# static plorat-guest, its service enabled at install and its options a configuration file, and
# lintian without an error.
#   deb_test.sh DEB_DIR VERSION
set -euo pipefail
dir="$1" version="$2"
arch=$(dpkg --print-architecture)
host="$dir/plorat_${version}_${arch}.deb"
guest="$dir/plorat-guest_${version}_${arch}.deb"
fail() { echo "FAIL: $*" >&2; exit 1; }
for d in "$host" "$guest"; do [ -s "$d" ] || fail "no $d (make deb)"; done

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | LC_ALL=C sort; }
field() { dpkg-deb -f "$1" "$2"; }

want_host="/usr/bin/plorat
/usr/bin/plorat-producer
/usr/share/doc/plorat/README.md.gz
/usr/share/doc/plorat/changelog.gz
/usr/share/doc/plorat/copyright
/usr/share/doc/plorat/libvirt-domain.xml
/usr/share/doc/plorat/qemu-command.sh
/usr/share/man/man1/plorat-producer.1.gz
/usr/share/man/man1/plorat.1.gz"
want_guest="/etc/default/plorat-guest
/lib/systemd/system/plorat-guest.service
/usr/sbin/plorat-guest-producer
/usr/share/doc/plorat-guest/changelog.gz
/usr/share/doc/plorat-guest/copyright
/usr/share/lintian/overrides/plorat-guest
/usr/share/man/man8/plorat-guest-producer.8.gz"
got=$(files "$host")
[ "$got" = "$want_host" ] || fail "plorat's files differ:
$(diff <(echo "$want_host") <(echo "$got") || true)"
got=$(files "$guest")
[ "$got" = "$want_guest" ] || fail "plorat-guest's files differ:
$(diff <(echo "$want_guest") <(echo "$got") || true)"
echo "ok: files"
dpkg-deb -c "$host" | awk '$1 !~ /^d/ && $6 ~ /bin\// && $1 != "-rwxr-xr-x" {bad=1} END {exit bad}' || fail "a program of plorat is not 0755"
dpkg-deb -c "$guest" | awk '$1 !~ /^d/ && $6 ~ /sbin\// && $1 != "-rwxr-xr-x" {bad=1} END {exit bad}' || fail "the guest's program is not 0755"

# Versions from CMakeLists.txt.
for d in "$host" "$guest"; do
  [ "$(field "$d" Version)" = "$version" ] || fail "$d: version $(field "$d" Version), not $version"
done

# plorat: the libraries it links, found by dpkg-shlibdeps; no -dev package.
deps=$(field "$host" Depends)
for lib in libc6 libsdl2-2.0-0 libssl3 libgl1 libstdc++6; do
  tr ',' '\n' <<<"$deps" | awk '{print $1}' | grep -qxF "$lib" || fail "plorat does not depend on $lib: $deps"
done
grep -q -- "-dev" <<<"$deps" && fail "plorat depends on a -dev package: $deps"
echo "ok: plorat depends on $deps"

# plorat-guest: nothing at all; the program is static.
[ -z "$(field "$guest" Depends)" ] || fail "plorat-guest depends on $(field "$guest" Depends)"
[ -z "$(field "$guest" Pre-Depends)" ] || fail "plorat-guest pre-depends on $(field "$guest" Pre-Depends)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$guest" "$tmp/root"
dpkg-deb -e "$guest" "$tmp/ctl"
if readelf -d "$tmp/root/usr/sbin/plorat-guest-producer" 2>/dev/null | grep -q NEEDED; then
  fail "the guest's producer needs shared libraries"
fi
grep -qx "/etc/default/plorat-guest" "$tmp/ctl/conffiles" || fail "/etc/default/plorat-guest is not a conffile"
grep -q "deb-systemd-helper enable 'plorat-guest.service'" "$tmp/ctl/postinst" ||
  fail "postinst does not enable plorat-guest.service"
unit="$tmp/root/lib/systemd/system/plorat-guest.service"
for line in "ExecStart=/usr/sbin/plorat-guest-producer --wait-device \$PLORAT_GUEST_OPTIONS" \
            "EnvironmentFile=-/etc/default/plorat-guest" "Restart=always" "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "the unit has no line '$line'"
done
grep -q '^PLORAT_GUEST_OPTIONS=' "$tmp/root/etc/default/plorat-guest" || fail "no PLORAT_GUEST_OPTIONS in the defaults"
"$tmp/root/usr/sbin/plorat-guest-producer" --version | grep -qx "plorat-guest-producer $version.*" ||
  fail "the packaged guest producer does not say $version"
echo "ok: plorat-guest: no dependency, service enabled at install, options in /etc/default/plorat-guest"

# lintian: no error on either package (warnings and notes are printed, not failed on).
out=$(lintian --fail-on error "$host" "$guest" 2>/dev/null) || fail "lintian:
$out"
echo "ok: lintian${out:+ (notes:
$out)}"
