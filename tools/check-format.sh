#!/usr/bin/env bash
# Fails when any C, C++ or protobuf file of the tree (tracked by git, or new and not ignored)
# differs from .clang-format or has a line wider than its 120 columns, naming the places.
# `clang-format-14 -i FILE` mends the first; the second is mostly a comment or a raw string, which
# clang-format leaves as they are (ReflowComments is off, so that tables and lists in comments
# keep their shape): wrap them by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter is missing (tools/install-deps.sh installs it)" >&2; exit 1; }

list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.proto' > "$list"
count=$(tr -cd '\0' < "$list" | wc -c)
# --Werror makes each difference an error; xargs exits non-zero when any batch failed.
if ! xargs -0 -n 64 -P "$(nproc)" "$formatter" --dry-run --Werror < "$list"; then
  echo "check-format: the files named above differ from .clang-format (run $formatter -i on them)" >&2
  exit 1
fi
# Columns are characters, as clang-format counts them (UTF-8 text is one column a character).
limit=$(sed -n 's/^ColumnLimit: *//p' .clang-format | head -n 1)
if ! python3 - "$list" "$limit" << 'PY'
import sys
paths = [p for p in open(sys.argv[1], "rb").read().decode().split("\0") if p]
limit, wide = int(sys.argv[2]), 0
for path in paths:
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            columns = len(line.rstrip("\n").expandtabs(8))
            if columns > limit:
                wide += 1
                print(f"{path}:{number}: {columns} columns, more than {limit}")
sys.exit(1 if wide else 0)
PY
then
  echo "check-format: the lines named above are wider than $limit columns (wrap them)" >&2
  exit 1
fi
echo "check-format: $count files follow .clang-format"
