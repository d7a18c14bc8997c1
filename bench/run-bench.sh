#!/usr/bin/env bash
# Run through ./run bench, which installs the packages it needs (zip, 7z,
# pigz, curl, python3). Builds the benchmark drivers against the release library, makes the data in
# a temporary folder, measures every case and writes bench/RESULTS.md (or the
# file of a later --results).
# Extra arguments go to bench.py (for example --rounds 3, or --scale 0.05 to
# try the script out on little data).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELAPI_BUILD_BENCH=ON \
    -DZELAPI_BUILD_TESTS=OFF -DZELAPI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"

# About 7 GiB at the peak: the tree, the 100,000 tiny files, the 512 MiB and
# 2 GiB files and their archives, the 1 GiB archive and one download of it.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== disk for the data: $(df -h --output=avail "$work" | tail -1 | tr -d ' ') free"

python3 "$top/bench/bench.py" --drivers "$build/bench" --work "$work" \
    --results "$top/bench/RESULTS.md" "$@"
