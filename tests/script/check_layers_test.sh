#!/bin/sh
# script/check-layers on scratch trees with the repository's include table: a tree whose
# includes follow it passes; an include up a layer, an include of the status line from a
# link, a folder the table does not name and a source at the root each fail, naming the
# file.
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

# Adds the files, runs the check and compares its status with `expected`; the output must
# name `file` when the check fails.
check() {
  expected=$1 file=$2
  git -C "$scratch/tree" add -A
  status=0
  "$src/script/check-layers" "$scratch/tree" >"$scratch/out" 2>&1 || status=$?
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
echo "check_layers_test: ok"
