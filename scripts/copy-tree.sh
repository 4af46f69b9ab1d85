#!/bin/sh
# Copies the working tree (uncommitted and untracked files included, ignored
# ones such as build directories left out) into DEST, which must not exist.
#
# Usage: scripts/copy-tree.sh DEST
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DEST" >&2; exit 2; }
dest=$1
[ ! -e "$dest" ] || { echo "copy-tree: $dest exists" >&2; exit 1; }
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
cd "$(dirname "$0")/.."
# A checkout lists its files with git; a copy (even one inside another
# checkout's build directory) takes everything but build output.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files -z --cached --others --exclude-standard |
        tar -cf - --null --no-recursion --ignore-failed-read -T - 2>/dev/null | tar -xf - -C "$dest"
else
    tar -cf - --exclude='./build*' --exclude=./dist . | tar -xf - -C "$dest"
fi
