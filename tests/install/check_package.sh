#!/bin/sh
# Checks the two Debian packages given (corvell and corvell-sim, in any order, as
# script/package prints them): their files, control data and maintainer scripts, the
# documents Debian asks for, lintian's verdict, and the packaged programs run from a
# scratch extraction.
set -eu
[ $# -eq 2 ] || { echo "usage: check_package.sh DEB DEB (corvell's and corvell-sim's)" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvell-package-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}

tool= sim=
for deb in "$@"; do
  case $(dpkg-deb -f "$deb" Package) in
    corvell) tool=$deb ;;
    corvell-sim) sim=$deb ;;
  esac
done
[ -n "$tool" ] && [ -n "$sim" ] || fail "$* are not the corvell and corvell-sim packages"

# Each package's files, directories left out.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
expect_files() {
  found=$(files_of "$1")
  [ "$found" = "$2" ] || fail "$(dpkg-deb -f "$1" Package) holds
$found
instead of
$2"
}
# The lab's files: every file of packaging/lava/ and the labgrid drivers, under
# /usr/share/corvell/.
lab_files=$(cd "$source_dir/packaging" && find lava labgrid -type f -name '*.py' -o -type f -name '*.yaml' -o -type f -name '*.jinja2' |
  sed 's|^|./usr/share/corvell/|')
[ -n "$lab_files" ] || fail "no LAVA or labgrid files in $source_dir/packaging"
expect_files "$tool" "$(printf '%s\n' ./usr/bin/corvell ./usr/lib/udev/rules.d/60-corvell.rules \
  ./usr/share/doc/corvell/changelog.gz ./usr/share/doc/corvell/copyright \
  ./usr/share/man/man1/corvell.1.gz $lab_files | sort)"
expect_files "$sim" "./usr/bin/corvell-sim
./usr/share/doc/corvell-sim/changelog.gz
./usr/share/doc/corvell-sim/copyright
./usr/share/man/man1/corvell-sim.1.gz"

# Control data, read as dpkg shows it: one version; corvell needs libusb and the C and
# C++ runtime, nothing of the simulator's (umockdev, GLib).
for deb in "$tool" "$sim"; do
  [ "$(dpkg-deb -f "$deb" Version)" = 1.03 ] || fail "$deb: the version is not 1.03"
done
depends=$(dpkg-deb -I "$tool" | sed -n 's/^ Depends: //p')
printf '%s\n' "$depends" | grep -q 'libusb-1\.0-0' || fail "corvell does not depend on libusb: $depends"
for dependency in $(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
  case $dependency in
    libc6 | libgcc-s1 | libstdc++6 | libusb-1.0-0) ;;
    *) fail "corvell depends on $dependency at run time: $depends" ;;
  esac
done
dpkg-deb -I "$sim" | grep -q '^ Depends: .*libumockdev' ||
  fail "corvell-sim does not depend on umockdev's library"

# The install script, run with a stand-in udevadm and a stand-in for udev's /run folder:
# it reloads the rules and triggers exactly the rule's identifiers, each alone.
dpkg-deb -e "$tool" "$scratch/control"
[ -x "$scratch/control/postinst" ] || fail "postinst is not executable"
dpkg-deb -x "$tool" "$scratch/root"
mkdir -p "$scratch/bin" "$scratch/run-udev"
cat > "$scratch/bin/udevadm" <<EOF
#!/bin/sh
echo "\$*" >> "$scratch/udevadm.log"
EOF
chmod +x "$scratch/bin/udevadm"
sed "s|/run/udev|$scratch/run-udev|g" "$scratch/control/postinst" > "$scratch/postinst"
PATH="$scratch/bin:$PATH" sh "$scratch/postinst" configure
rule=$scratch/root/usr/lib/udev/rules.d/60-corvell.rules
one_id='^SUBSYSTEM=="usb", ATTR{idVendor}=="\([0-9a-f]\{4\}\)", ATTR{idProduct}=="\([0-9a-f]\{4\}\)",'
rule_ids=$(sed -n "s/$one_id.*/\\1:\\2/p" "$rule" | sort)
[ -n "$rule_ids" ] || fail "the packaged rule names no identifiers"
others=$(grep -v -e '^#' -e '^$' "$rule" | grep -v "$one_id") || true
[ -z "$others" ] || fail "the packaged rule has lines for more than one identifier each: $others"
grep -qx 'control --reload-rules' "$scratch/udevadm.log" || fail "postinst does not reload udev"
triggered=$(sed -n 's/^trigger --action=change --subsystem-match=usb --attr-match=idVendor=\([0-9a-f]*\) --attr-match=idProduct=\([0-9a-f]*\)$/\1:\2/p' \
  "$scratch/udevadm.log" | sort)
[ "$(grep -c '^trigger' "$scratch/udevadm.log")" -eq "$(printf '%s\n' "$triggered" | grep -c .)" ] ||
  fail "postinst triggers more than single identifiers: $(grep '^trigger' "$scratch/udevadm.log")"
[ "$triggered" = "$rule_ids" ] || fail "postinst triggers
$triggered
but the rule is for
$rule_ids"
cmp -s "$scratch/root/usr/lib/udev/rules.d/60-corvell.rules" "$source_dir/udev/60-corvell.rules" ||
  fail "the packaged rule is not udev/60-corvell.rules"
dpkg-deb -I "$tool" postrm | grep -q 'udevadm control --reload-rules' ||
  fail "postrm does not reload udev"

# The documents: the copyright file in the machine-readable format with the licence of
# LICENSE, a native package's changelog of this version.
dpkg-deb -x "$sim" "$scratch/root"
for package in corvell corvell-sim; do
  copyright=$scratch/root/usr/share/doc/$package/copyright
  head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package's copyright file is not in the machine-readable format"
  grep -qx 'Copyright: 2026 The corvell developers' "$copyright" || fail "$package: no copyright line"
  # The licence's text: the lines after the last "License:" line, unindented.
  awk '/^License: /{text=""; body=1; next} body{text=text $0 "\n"} END{printf "%s", text}' \
    "$copyright" | sed 's/^ //; s/^\.$//' > "$scratch/licence"
  tail -n +5 "$source_dir/LICENSE" | cmp -s - "$scratch/licence" ||
    fail "$package's copyright file does not hold LICENSE's text"
  version=$(dpkg-parsechangelog -l "$scratch/root/usr/share/doc/$package/changelog.gz" -S Version)
  [ "$version" = 1.03 ] || fail "$package's changelog is for version $version"
  gzip -t "$scratch/root/usr/share/man/man1/$package.1.gz" || fail "$package's manual page"
done

# lintian, the Debian archive's own check: no error, no warning.
lintian --fail-on error,warning "$tool" "$sim" || fail "lintian found the above"

version=$("$scratch/root/usr/bin/corvell" -v) || fail "the packaged corvell -v failed"
printf '%s\n' "$version" | grep -q '^Version 1\.03\., built at ' ||
  fail "the packaged corvell -v printed: $version"
"$scratch/root/usr/bin/corvell-sim" --help | grep -q '^Usage: corvell-sim' ||
  fail "the packaged corvell-sim does not run"

# The lab's files as packaged are the repository's, readable by all; the labgrid drivers
# load into Debian's labgrid (when it is installed) from where the package puts them.
for file in $lab_files; do
  cmp -s "$scratch/root/${file#./}" "$source_dir/packaging/${file#./usr/share/corvell/}" ||
    fail "$file is not packaging/${file#./usr/share/corvell/}"
  [ "$(stat -c %a "$scratch/root/${file#./}")" = 644 ] || fail "$file is not mode 644"
done
if /usr/bin/python3 -c 'import labgrid' 2> /dev/null; then
  /usr/bin/python3 -c 'import importlib.util, sys
spec = importlib.util.spec_from_file_location("corvelldriver", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
from labgrid.factory import target_factory
assert "CorvellDriver" in target_factory.drivers and "CorvellLoaderDriver" in target_factory.drivers' \
    "$scratch/root/usr/share/corvell/labgrid/corvelldriver.py" ||
    fail "the packaged labgrid drivers do not load into labgrid"
fi
echo "package check: $tool and $sim are good"
