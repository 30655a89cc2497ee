#!/usr/bin/env bash
# Builds the Debian package from a built tree, unpacks it into a throw-away root and runs
# both programs from there; checks that it declares the Debian packages it needs at run time.
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  exit 1
}
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
dpkg-deb -x "$deb" "$tmp/root"

status=0
fail() {
  echo "$*"
  status=1
}

for f in usr/bin/shardherd usr/bin/quorel usr/share/man/man1/shardherd.1.gz \
         usr/share/man/man1/quorel.1.gz usr/share/doc/shardherd/README.md; do
  [ -f "$tmp/root/$f" ] || fail "the package lacks /$f"
done

got=$("$tmp/root/usr/bin/shardherd" --version) || fail "shardherd --version exited $?"
[ "$got" = "$version" ] || fail "shardherd --version printed '$got', want '$version'"
got=$("$tmp/root/usr/bin/quorel" --version) || fail "quorel --version exited $?"
[ "$got" = "quorel $version" ] || fail "quorel --version printed '$got', want 'quorel $version'"
for program in shardherd quorel; do
  page="$tmp/root/usr/share/man/man1/$program.1.gz"
  if [ -f "$page" ] && ! zcat "$page" | grep -q '^\.TH'; then fail "$page is not a manual page"; fi
  missing=$(ldd "$tmp/root/usr/bin/$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$program needs libraries no package provides: $missing"
done

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
# Package names only, each compared whole: "libc6 (>= 2.34)" counts as libc6.
names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | sort -u)
for need in bash libhiredis0.14 libdocopt0 libssl3 libc6 libstdc++6; do
  echo "$names" | grep -qx -- "$need" || fail "Depends lacks $need: $depends"
done
[ $status -eq 0 ] && echo "package ok: $(basename "$deb"); Depends: $depends"
exit $status
