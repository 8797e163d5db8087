#!/bin/sh
# Runs COMMAND in a network namespace of its own, its loopback up, where one
# can be made: the fixed port 8003 is then the test's alone, whatever else on
# the machine holds it. Elsewhere COMMAND runs here and needs port 8003 free.
# Usage: own_network.sh COMMAND...
if command -v ip >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
