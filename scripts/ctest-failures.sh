#!/bin/sh
# Prints the whole output of each test that failed in the last ctest run of
# a build directory, from CTest's own log. A failure's output scrolls by
# among a thousand tests; printed again at the end of a stage, it stays in
# the tail of a long CI log.
#
# Usage: scripts/ctest-failures.sh BUILD_DIR
set -eu
log="$1/Testing/Temporary"
[ -f "$log/LastTestsFailed.log" ] || exit 0
sed 's/^[0-9]*://; s/  # .*//' "$log/LastTestsFailed.log" | while IFS= read -r name; do
    echo "== failed: $name"
    awk -v name="$name" '
        !on && (i = index($0, "Testing: " name)) {
            rest = substr($0, i + 9 + length(name))
            on = rest == "" || rest ~ /^ /
        }
        on { print }
        on && index($0, "\"" name) == 1 && / time elapsed: / { exit }' "$log/LastTest.log"
done
