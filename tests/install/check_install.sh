#!/bin/sh
# Installs the build in $1 into a scratch DESTDIR under the prefix /usr and checks that
# exactly the programs, the udev rule and the manual page arrive, and that the manual page
# documents every option the program takes.
set -eu
build=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch" cmake --install "$build" --prefix /usr >/dev/null
found=$(cd "$scratch" && find . -type f | sort)
expected="./usr/bin/corvell
./usr/bin/corvell-sim
./usr/lib/udev/rules.d/60-corvell.rules
./usr/share/man/man1/corvell.1"
if [ "$found" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
cmp "$scratch/usr/lib/udev/rules.d/60-corvell.rules" "$source_dir/udev/60-corvell.rules"
"$scratch/usr/bin/corvell" -v | grep -q '^Version 1\.03\.'

# Every option, in the page's own spelling (roff writes a dash as \-).
page="$scratch/usr/share/man/man1/corvell.1"
status=0
for option in -h --help -v -t -df -com -usb -usb-path -log -until -fail-on -timeout -list \
              -udev-rule CORVELL_PORT_DIR CORVELL_IDS XDG_CONFIG_HOME /etc/corvell/ids.conf \
              "EXIT STATUS" "SERIAL PORTS" FILES; do
  roff=$(printf '%s' "$option" | sed 's/-/\\-/g')
  if ! grep -qF -- "$roff" "$page"; then
    echo "the manual page does not name $option" >&2
    status=1
  fi
done
exit $status
