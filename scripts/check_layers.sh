#!/bin/sh
# The layers hold: platform/ includes nothing of watch/ or core/, and watch/
# nothing of core/. Prints each include that climbs a layer; fails if any.
set -eu
cd "$(dirname "$0")/.."
found=$(grep -n '#include "\(watch\|core\)/' platform/* || true)
found="$found$(grep -n '#include "core/' watch/* || true)"
if [ -n "$found" ]; then
  echo "An include climbs a layer (core/ > watch/ > platform/):" >&2
  echo "$found" >&2
  exit 1
fi
echo "layers hold: platform/ includes no watch/ or core/, watch/ no core/"
