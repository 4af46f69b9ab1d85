#!/bin/sh
# Formats every C and C++ source of the project with clang-format-16 and the
# project's .clang-format, or with --check only reports the files that differ
# (exit 1).
#
# Usage: scripts/format.sh [--check]
set -eu
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-16}
command -v "$format" >/dev/null || { echo "format: $format not found" >&2; exit 2; }

if [ "${1:-}" = --check ]; then
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 "$format" --dry-run -Werror
else
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 "$format" -i
fi
