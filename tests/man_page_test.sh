#!/usr/bin/env bash
# Renders one manual page the way man(1) does and fails on any warning; the page must also
# name every long option that the program's own --help lists.
# usage: man_page_test.sh PAGE.1 PROGRAM
set -euo pipefail
page=$1
program=$2

warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "groff warns about $page:"
  echo "$warnings"
  exit 1
fi
# man -l runs the page through the same pipeline as an installed one (preprocessors included).
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "man -l warns about $page:"
    echo "$warnings"
    exit 1
  fi
fi

status=0
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES SIGNALS EXAMPLES; do
  if ! grep -q "^\.SH \"\?$section\"\?\$" "$page"; then
    echo "$page has no $section section"
    status=1
  fi
done
# In roff a dash is written \-, so --from-mapping is \-\-from\-mapping in the source.
while read -r option; do
  roff=${option//-/\\-}
  if ! grep -qF -- "$roff" "$page"; then
    echo "$page does not describe $option, which $program --help lists"
    status=1
  fi
done < <("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
exit $status
