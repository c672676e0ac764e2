#!/usr/bin/env bash
# The manual pages render without a warning at 80 columns, hold the sections a user looks for, and
# name every option that the program's --help names.
#   man_test.sh MAN_DIR PROGRAM_DIR
set -euo pipefail
mandir="$1" bindir="$2"
fail=0
for page in plorat.1 plorat-producer.1 plorat-guest-producer.8; do
  prog="${page%.*}"
  f="$mandir/$page"
  [ -s "$f" ] || { echo "FAIL: no $f" >&2; fail=1; continue; }
  warnings=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: $page: man warns:" >&2; echo "$warnings" >&2; fail=1; }
  text=$(MANWIDTH=80 man -l "$f" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES SECURITY EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || { echo "FAIL: $page has no $section section" >&2; fail=1; }
  done
  # The security note: who may read and write the region, and how to narrow it.
  for word in 0666 0660; do
    grep -q "$word" <<<"$text" || { echo "FAIL: $page: the security note does not say $word" >&2; fail=1; }
  done
  for opt in $("$bindir/$prog" --help | grep -o -e '--[a-z][a-z-]*' -e 'PLORAT_[A-Z_]*' | sort -u); do
    grep -q -- "$opt" <<<"$text" || { echo "FAIL: $page does not name $opt" >&2; fail=1; }
  done
  [ $fail = 0 ] && echo "ok: $page"
done
exit $fail
