#!/usr/bin/env bash
# In-place development build: modules are written next to the package sources.
#   scripts/devbuild.sh [-B build-dir] [target ...]
# Targets are named after the module path with '_' (velmora_core_tiskwold).
# With no target everything is built (the check that compiles every kernel
# header in one unit, velmora_kernels_together, included). Run tests with
# PYTHONPATH=<checkout>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bdir="$root/build/dev"
if [ "${1:-}" = "-B" ]; then bdir=$2; shift 2; fi
py=${PYTHON:-python3}
if [ ! -f "$bdir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$bdir" -G Ninja -DVELMORA_INPLACE=ON \
    -DPython_EXECUTABLE="$(command -v "$py")" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
if [ $# -gt 0 ]; then
  args=(); for t in "$@"; do args+=(--target "$t"); done
  cmake --build "$bdir" "${args[@]}"
else
  cmake --build "$bdir"
fi
