#!/usr/bin/env bash
# Builds the Debian packages plorat and plorat-guest with dpkg-buildpackage (debhelper, debian/) from
# a copy of the sources, so that the tree itself stays clean and the packages land in OUT:
#
#   scripts/make-deb.sh OUT [JOBS]     e.g. scripts/make-deb.sh build/deb 4
#   scripts/make-deb.sh --check OUT    only tells whether the packages in OUT are up to date
#
# The version comes from project() in CMakeLists.txt (the changelog entry is written from it), the
# commit that --version names from git when the sources are a checkout. Nothing is built again when
# the packages in OUT are newer than every source file. Then lintian checks both packages and
# fails the build on an error.
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--check] OUT [JOBS]" >&2
  exit 2
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
jobs="${2:-4}"

version=$(sed -n 's/^project(plorat VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "deb: no version in $src/CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
debs=("$out/plorat_${version}_${arch}.deb" "$out/plorat-guest_${version}_${arch}.deb")

# Everything but build trees and git's own files.
sources() {
  find "$src" \( -path "$src/.git" -o -path "$src/build*" -o -path "$out" \) -prune -o -type f "$@" -print
}

fresh=1
for d in "${debs[@]}"; do [ -s "$d" ] || fresh=0; done
newer=""
[ $fresh = 0 ] || newer=$(sources -newer "${debs[0]}" | head -n 1)
if [ $check = 1 ]; then
  [ $fresh = 1 ] || { echo "deb: no packages in $out: run make deb" >&2; exit 1; }
  [ -z "$newer" ] || { echo "deb: $newer is newer than the packages: run make deb" >&2; exit 1; }
  echo "deb: packages up to date in $out"
  exit 0
fi
if [ $fresh = 1 ] && [ -z "$newer" ]; then
  echo "deb: packages up to date in $out"
else

commit=""
if command -v git >/dev/null 2>&1 && [ -e "$src/.git" ]; then
  commit=$(git -C "$src" rev-parse --short=12 HEAD 2>/dev/null || true)
  if [ -n "$commit" ] && ! git -C "$src" diff --quiet HEAD -- 2>/dev/null; then
    commit="$commit-dirty"
  fi
fi

work="$out/work"
rm -rf "$work"
tree="$work/plorat-$version"
mkdir -p "$tree"
(cd "$src" && sources | sed "s|^$src/||" | tar -cf - -T -) | tar -xf - -C "$tree"

# A native package: the changelog's one entry carries the project's version.
cat >"$tree/debian/changelog" <<END
plorat ($version) unstable; urgency=medium

  * Release $version${commit:+ (commit $commit)}.

 -- plorat developers <plorat-devel@example.org>  $(date -R)
END

echo "deb: building plorat $version${commit:+ ($commit)} in $work"
(cd "$tree" && PLORAT_GIT_COMMIT="$commit" DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
  dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) || {
  tail -n 40 "$work/build.log" >&2
  echo "deb: dpkg-buildpackage failed (whole log: $work/build.log)" >&2
  exit 1
}
for d in "${debs[@]}"; do
  mv "$work/$(basename "$d")" "$d"
done
mv "$work"/plorat_"$version"_"$arch".changes "$out/" 2>/dev/null || true
fi

echo "deb: lintian"
lintian --fail-on error "${debs[@]}"
for d in "${debs[@]}"; do echo "deb: $d"; done
