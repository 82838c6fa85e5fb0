#!/usr/bin/env bash
# Installs the dependencies, builds Kestrix and runs the main program on its built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target kestrix
exec ./build/shell/kestrix "$@"
