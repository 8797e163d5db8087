#!/bin/sh
# The load run of load_driver against the built program, in a network
# namespace of its own so that port 8003 of the machine is not used. Exits 77
# (skipped) where unprivileged network namespaces or `ip` are not available.
# Usage: load_test.sh MIREVO LOAD_DRIVER [DRIVER OPTIONS...]
set -eu
[ $# -ge 2 ] || { echo "usage: $0 MIREVO LOAD_DRIVER [OPTIONS...]" >&2; exit 2; }
command -v ip >/dev/null 2>&1 || { echo "SKIP: no ip command (iproute2)"; exit 77; }
unshare -rn true 2>/dev/null || { echo "SKIP: network namespaces are not available here"; exit 77; }
MIREVO=$(realpath "$1")
DRIVER=$(realpath "$2")
shift 2
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' load "$DRIVER" "$MIREVO" "$@"
