#!/bin/sh
# Checks the Debian package $1: its files, its control data and maintainer scripts, and the
# packaged corvell run from a scratch extraction.
set -eu
deb=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected="./usr/bin/corvell
./usr/bin/corvell-sim
./usr/lib/udev/rules.d/60-corvell.rules
./usr/share/man/man1/corvell.1"
[ "$files" = "$expected" ] || fail "files are
$files"

dpkg-deb -f "$deb" Package | grep -qx corvell || fail "not named corvell"
dpkg-deb -f "$deb" Version | grep -qx '1\.03' || fail "version is not 1.03"
dpkg-deb -f "$deb" Depends | grep -q 'libusb-1\.0-0' || fail "does not depend on libusb"
dpkg-deb -I "$deb" | grep -q ' postinst ' || fail "has no postinst"
dpkg-deb -e "$deb" "$scratch/control"
grep -q 'udevadm control --reload-rules' "$scratch/control/postinst" ||
  fail "postinst does not reload udev"
[ -x "$scratch/control/postinst" ] || fail "postinst is not executable"

dpkg-deb -x "$deb" "$scratch/root"
version=$("$scratch/root/usr/bin/corvell" -v) || fail "the packaged corvell -v failed"
printf '%s\n' "$version" | grep -q '^Version 1\.03\., built at ' ||
  fail "the packaged corvell -v printed: $version"
"$scratch/root/usr/bin/corvell-sim" --help | grep -q '^Usage: corvell-sim' ||
  fail "the packaged corvell-sim does not run"
echo "package check: $deb is good"
