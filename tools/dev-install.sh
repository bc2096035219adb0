#!/usr/bin/env bash
# Incremental developer build into the current environment (no build isolation,
# persistent build directory), serialised with a lock so parallel callers do not clash.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/genograph-dev-install.lock
flock 9
python -m pip install --no-build-isolation --no-deps -q \
  -C build-dir=build/dev "$@" .
