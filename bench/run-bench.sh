#!/usr/bin/env bash
# Run through ./run bench, which installs the packages it needs (zip, 7z,
# pigz, curl, python3, Qt 6). Builds the benchmark drivers against the release library (the upload
# drivers also against its Qt 6 build), makes the data in
# a temporary folder, measures every case and writes bench/RESULTS.md (or the
# file of a later --results); then builds zel and zel-buildd and adds the
# edit loop's tables (bench/editloop.py), on loopback and on a loopback
# shaped to 50 Mbit/s, to bench/RESULTS.md.
# Extra arguments go to bench.py (for example --rounds 3, or --scale 0.05 to
# try the script out on little data).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build="$top/build-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELAPI_BUILD_BENCH=ON \
    -DZELAPI_BUILD_TESTS=OFF -DZELAPI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
# The upload drivers again with Qt 6, whose upload takes another path.
build_qt6="$top/build-bench-qt6"
cmake -S "$top" -B "$build_qt6" -DCMAKE_BUILD_TYPE=Release -DZELAPI_BUILD_BENCH=ON \
    -DZELAPI_BUILD_TESTS=OFF -DZELAPI_BUILD_TOOLS=OFF -DZELAPI_QT_MAJOR_VERSION=6 >/dev/null
cmake --build "$build_qt6" --parallel "$jobs" --target zel-bench-upload zel-bench-qnam-post

# About 7 GiB at the peak: the tree, the 100,000 tiny files, the 512 MiB and
# 2 GiB files and their archives, the 1 GiB archive and one download of it.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== disk for the data: $(df -h --output=avail "$work" | tail -1 | tr -d ' ') free"

python3 "$top/bench/bench.py" --drivers "$build/bench" --qt6-drivers "$build_qt6/bench" --work "$work" \
    --results "$top/bench/RESULTS.md" "$@"

# The edit loop needs the tools: zel against zel-buildd on loopback.
build_tools="$top/build-bench-tools"
cmake -S "$top" -B "$build_tools" -DCMAKE_BUILD_TYPE=Release -DZELAPI_BUILD_TESTS=OFF \
    -DZELAPI_BUILD_DOCS=OFF >/dev/null
cmake --build "$build_tools" --parallel "$jobs" --target zel zel-buildd
editloop_work="$work/editloop"
mkdir -p "$editloop_work"
for shape in "" 50mbit; do
    rm -rf "${editloop_work:?}"/*
    python3 "$top/bench/editloop.py" --zel "$build_tools/tools/zel/zel" \
        --zel-buildd "$build_tools/tools/zel-buildd/zel-buildd" --work "$editloop_work" \
        --results "$top/bench/RESULTS.md" ${shape:+--shape "$shape"}
done
