#!/bin/sh
# Runs a driver of the built program (the checks are in the driver) with the
# program in MIREVO_PROGRAM. Both run in a network namespace of their own, so
# the program's fixed port 8003 is not the machine's. Exits 77 (skipped)
# where network namespaces or `ip` are not available.
# Usage: driver_test.sh MIREVO DRIVER
set -eu
MIREVO=$(realpath "$1")
DRIVER=$(realpath "$2")

if [ "${3:-}" != inside ]; then
  command -v ip >/dev/null 2>&1 || { echo "SKIP: no ip command (iproute2)"; exit 77; }
  unshare -rn true 2>/dev/null ||
    { echo "SKIP: network namespaces are not available here"; exit 77; }
  exec unshare -rn sh "$0" "$MIREVO" "$DRIVER" inside
fi

ip link set lo up
unset DISPLAY WAYLAND_DISPLAY
MIREVO_PROGRAM="$MIREVO" exec "$DRIVER"
