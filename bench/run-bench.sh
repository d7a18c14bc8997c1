#!/usr/bin/env bash
# Builds the benchmark drivers against the release library, makes the data in
# a temporary folder, measures every case and writes bench/RESULTS.md.
# Extra arguments go to bench.py (for example --rounds 3, or --scale 0.05 to
# try the script out on little data).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
packages=(cmake make g++ pkg-config qtbase5-dev qtscript5-dev libquazip1-qt5-dev zlib1g-dev
    python3 zip unzip p7zip-full curl)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    if [ -z "${ZEL_APT_UPDATED:-}" ]; then
        apt-get update -q
        export ZEL_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

build="$top/build-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELAPI_BUILD_BENCH=ON \
    -DZELAPI_BUILD_TESTS=OFF -DZELAPI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"

# About 6 GiB at the peak: the tree, the 2 GiB file and its archive, the
# 1 GiB archive and one download of it.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== disk for the data: $(df -h --output=avail "$work" | tail -1 | tr -d ' ') free"

python3 "$top/bench/bench.py" --drivers "$build/bench" --work "$work" \
    --results "$top/bench/RESULTS.md" "$@"
echo "== wrote $top/bench/RESULTS.md"
