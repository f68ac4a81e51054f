#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks it with lintian, unpacks
# it into a scratch root and runs the packaged velmo up to its menu and out.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/velmo_*.deb)
echo "package: $(basename "$deb")"

fields=$(dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Section)
echo "$fields"
grep -q '^Depends: .*libcurl4' <<<"$fields" || { echo "FAIL: Depends lacks libcurl4 (shlibdeps)"; exit 1; }
# The HTTP client's CURLOPT_PROTOCOLS_STR came with libcurl 7.85.
grep -q '^Depends: .*libcurl4 (>= 7\.85\.0)' <<<"$fields" ||
    { echo "FAIL: Depends does not ask for libcurl4 7.85 or later"; exit 1; }
grep -q '^Depends: .*libzip4' <<<"$fields" || { echo "FAIL: Depends lacks libzip4 (shlibdeps)"; exit 1; }
grep -q '^Depends: .*sudo' <<<"$fields" || { echo "FAIL: Depends lacks sudo"; exit 1; }
grep -q '^Depends: .*ferm' <<<"$fields" || { echo "FAIL: Depends lacks ferm"; exit 1; }
grep -q '^Recommends: openvpn$' <<<"$fields" || { echo "FAIL: Recommends is not openvpn"; exit 1; }

# lintian: no errors. Warnings are printed for the record.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "$lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then
    echo "FAIL: lintian reports errors"
    exit 1
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/velmo usr/share/man/man1/velmo.1.gz usr/share/applications/velmo.desktop \
    usr/share/doc/velmo/copyright usr/share/doc/velmo/changelog.Debian.gz; do
    [ -e "$root/$f" ] || { echo "FAIL: $f is not in the package"; exit 1; }
done

# The licence is stated where Debian looks for it.
grep -qx 'License: GPL-3+' "$root/usr/share/doc/velmo/copyright" ||
    { echo "FAIL: the copyright file does not name GPL-3+"; exit 1; }

# The packaged program shows its menu and quits with status 0.
output=$(printf '4\n' | "$root/usr/bin/velmo")
grep -qx '4. Quit.' <<<"$output" || { echo "FAIL: no menu from the packaged velmo"; echo "$output"; exit 1; }
grep -qx 'V1.5' <<<"$output" || { echo "FAIL: no banner from the packaged velmo"; exit 1; }

# The man page renders without complaint.
man_errors=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/velmo.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_errors" ] || { echo "FAIL: man page warnings:"; echo "$man_errors"; exit 1; }
MANWIDTH=80 man -l "$root/usr/share/man/man1/velmo.1.gz" | grep -q '3. Reset firewall settings.' ||
    { echo "FAIL: man page lacks the menu options"; exit 1; }
desktop-file-validate "$root/usr/share/applications/velmo.desktop" || { echo "FAIL: desktop entry"; exit 1; }
echo "package test passed"
