#!/bin/sh
# script/check-layers on scratch trees with the repository's tables: a tree whose includes
# follow them passes; an include up a layer, an include of the status line from a link, a
# folder the table does not name and a source at the root each fail, naming the file. Then
# on a copy of the repository's own tree: it passes as it is, and each include planted
# against a rule (one platform's file from another or from the portable pieces, a project
# header in angle brackets, a platform's system header out of its folder) fails naming the
# file. script/check-test-map on the same copy: it passes as it is, and fails when a test
# source has no row or a row names a file that is gone.
#   check_layers_test.sh SOURCE_DIR
set -eu
src=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvell-layers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check_layers_test: $*" >&2
  exit 1
}

# A tree of its own: the table, and one source per case.
tree() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/docs" "$scratch/tree/link" "$scratch/tree/common"
  cp "$src/docs/architecture.md" "$scratch/tree/docs/"
  printf '#pragma once\n' >"$scratch/tree/common/output.h"
  printf '#include "common/output.h"\n#include "link/device.h"\n#include "platform/clock.h"\n' \
    >"$scratch/tree/link/device.cpp"
  git -C "$scratch/tree" init -q
}

# Adds the files, runs the check (script/check-layers unless `script` names another) and
# compares its status with `expected`; the output must name `file` when the check fails.
check() {
  expected=$1 file=$2 script=${3:-check-layers}
  git -C "$scratch/tree" add -A
  status=0
  "$src/script/$script" "$scratch/tree" >"$scratch/out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "status $status, not $expected, for $file: $(cat "$scratch/out")"
  if [ "$expected" -ne 0 ]; then
    grep -q "$file" "$scratch/out" || fail "the message does not name $file: $(cat "$scratch/out")"
  fi
}

tree
check 0 link/device.cpp

tree
printf '#include "app/bringup.h"\n' >"$scratch/tree/link/uart.cpp"
check 1 link/uart.cpp

tree
printf '#include "status/status_line.h"\n' >"$scratch/tree/link/usb.cpp"
check 1 link/usb.cpp

tree
mkdir -p "$scratch/tree/extra"
printf 'int x;\n' >"$scratch/tree/extra/x.cpp"
check 1 extra/x.cpp

tree
printf 'int x;\n' >"$scratch/tree/stray.cpp"
check 1 stray.cpp

# The repository's own tree, its tracked files as they are now.
copy() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  git -C "$src" ls-files -z | tr '\0' '\n' | grep -v '^fuzz/corpus/' |
    (cd "$src" && tar -cf - -T -) | tar -C "$scratch/tree" -xf -
  git -C "$scratch/tree" init -q
}

copy
check 0 "the tree as it is"
check 0 "the tree as it is" check-test-map

# Each line: the file, then the include planted at its end (the file is put back after).
while IFS='|' read -r file include; do
  cp "$scratch/tree/$file" "$scratch/kept"
  printf '%s\n' "$include" >>"$scratch/tree/$file"
  check 1 "$file"
  cp "$scratch/kept" "$scratch/tree/$file"
done <<'PLANTED'
platform/portable/utf8_text.cpp|#include "platform/libusb/libusb_errors.h"
platform/posix/clock.cpp|#include "platform/windows/handle.h"
platform/windows/clock.cpp|#include "platform/posix/file_descriptor.h"
link/uart.cpp|#include <app/bringup.h>
link/uart.cpp|#include <link/usb.h>
link/uart.cpp|#include <libusb.h>
link/uart.cpp|#include <libusb-1.0/libusb.h>
app/corvell.cpp|#include "platform/posix/file_descriptor.h"
status/status_line.cpp|#include <windows.h>
sim/board.cpp|#include <winusb.h>
tests/e2e/pace_test.cpp|#include <setupapi.h>
common/output.cpp|#include <termios.h>
utility/utility.cpp|#include <unistd.h>
target/usb_ids.cpp|#include <sys/ioctl.h>
platform/windows/clock.cpp|#include <poll.h>
platform/portable/usb_pieces.cpp|#include <unistd.h>
tests/windows/serial_port_probe.cpp|#include <termios.h>
PLANTED

# What the platforms' folders may include on purpose: a new libusb source with the
# facility headers, the portable pieces and libusb passes.
printf '#include <libusb.h>\n#include <unistd.h>\n#include "platform/portable/usb_pieces.h"\n#include "platform/usb_kit.h"\n#include "platform/libusb/libusb_errors.h"\n' \
  >"$scratch/tree/platform/libusb/new_piece.cpp"
check 0 platform/libusb/new_piece.cpp
rm "$scratch/tree/platform/libusb/new_piece.cpp"

# The test map: a test source without a row, and a row whose file is gone.
printf 'int x;\n' >"$scratch/tree/tests/status/extra_test.cpp"
check 1 tests/status/extra_test.cpp check-test-map
rm "$scratch/tree/tests/status/extra_test.cpp"
rm "$scratch/tree/tests/common/printable_test.cpp"
check 1 tests/common/printable_test.cpp check-test-map
echo "check_layers_test: ok"
