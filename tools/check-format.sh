#!/usr/bin/env bash
# Fails when any C, C++ or protobuf file that git tracks differs from .clang-format, naming the
# places that differ. `clang-format-14 -i FILE` mends a file.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter is missing (tools/install-deps.sh installs it)" >&2; exit 1; }

list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.proto' > "$list"
count=$(tr -cd '\0' < "$list" | wc -c)
# --Werror makes each difference an error; xargs exits non-zero when any batch failed.
if ! xargs -0 -n 64 -P "$(nproc)" "$formatter" --dry-run --Werror < "$list"; then
  echo "check-format: the files named above differ from .clang-format (run $formatter -i on them)" >&2
  exit 1
fi
echo "check-format: $count files follow .clang-format"
