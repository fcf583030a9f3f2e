#!/bin/sh
# Installs the build in $1 into a scratch DESTDIR under the prefix /usr and checks that
# exactly the programs, the udev rule, the manual pages, the documents and the lab's files
# (LAVA's and labgrid's) arrive, that the shipped rule is the one corvell prints for its
# built-in identifiers, and that each manual page documents every option of its program.
set -eu
build=$1
source_dir=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvell-install-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch" cmake --install "$build" --prefix /usr >/dev/null
found=$(cd "$scratch" && find . -type f | sort)
# With the lab's files: packaging/lava/ and the labgrid drivers under /usr/share/corvell/.
lab_files=$(cd "$source_dir/packaging" && find lava labgrid -type f -name '*.py' -o -type f -name '*.yaml' -o -type f -name '*.jinja2' |
  sed 's|^|./usr/share/corvell/|')
expected=$(printf '%s\n' ./usr/bin/corvell ./usr/bin/corvell-sim ./usr/lib/udev/rules.d/60-corvell.rules \
  ./usr/share/doc/corvell-sim/changelog.gz ./usr/share/doc/corvell-sim/copyright \
  ./usr/share/doc/corvell/changelog.gz ./usr/share/doc/corvell/copyright \
  ./usr/share/man/man1/corvell-sim.1.gz ./usr/share/man/man1/corvell.1.gz $lab_files | sort)
if [ "$found" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
cmp "$scratch/usr/lib/udev/rules.d/60-corvell.rules" "$source_dir/udev/60-corvell.rules"
"$scratch/usr/bin/corvell" -v | grep -q '^Version 1\.03\.'

# The shipped rule's lines are those corvell -udev-rule prints with no identifier file and
# no CORVELL_IDS in force (the comments may differ).
status=0
if [ -e /etc/corvell/ids.conf ]; then
  echo "the rule's identifiers not compared: /etc/corvell/ids.conf overrides them here"
else
  mkdir "$scratch/home"
  env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home" \
    "$scratch/usr/bin/corvell" -udev-rule | grep -v '^#' > "$scratch/printed.rules"
  grep -v '^#' "$source_dir/udev/60-corvell.rules" > "$scratch/shipped.rules"
  if ! cmp -s "$scratch/printed.rules" "$scratch/shipped.rules"; then
    echo "udev/60-corvell.rules is not what corvell -udev-rule prints:" >&2
    diff "$scratch/shipped.rules" "$scratch/printed.rules" >&2 || true
    status=1
  fi
fi

# Every option, in each page's own spelling (roff writes a dash as \-): corvell's named
# here, corvell-sim's as its --help lists them.
names() {
  page=$1
  shift
  text=$(gzip -dc "$scratch/usr/share/man/man1/$page.gz")
  for option in "$@"; do
    roff=$(printf '%s' "$option" | sed 's/-/\\-/g')
    if ! printf '%s\n' "$text" | grep -qF -- "$roff"; then
      echo "the manual page $page does not name $option" >&2
      status=1
    fi
  done
}
names corvell.1 -h --help -v -t -df -com -usb -usb-path -log -until -fail-on -timeout -list \
  -udev-rule -load-only -check-files -variant CORVELL_PORT_DIR CORVELL_IDS XDG_CONFIG_HOME /etc/corvell/ids.conf \
  "EXIT STATUS" "SERIAL PORTS" FILES 130
sim_options=$("$scratch/usr/bin/corvell-sim" --help | sed -n 's/^ *\(-h, \)\{0,1\}\(--[a-z-]*\).*/\2/p')
[ -n "$sim_options" ] || { echo "corvell-sim --help lists no options" >&2; status=1; }
# shellcheck disable=SC2086
names corvell-sim.1 $sim_options "EXIT STATUS" CORVELL_PORT_DIR
exit $status
