#!/usr/bin/env bash
# Builds the command-line extractor in Release and extracts each archive given into the
# current folder (or the folder given with -o).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmake -S "$here" -B "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DSTOWLY_TESTS=OFF > /dev/null
cmake --build "$here/build/release" -j "$(nproc)" --target stowly-extract > /dev/null
exec "$here/build/release/tools/stowly-extract" "$@"
