#!/usr/bin/env bash
# Builds the packaging tests (the zipper's thread and the build object that
# drives it) with ThreadSanitizer in build-tsan and runs them.
#
# usage: tests/sanitizers/run-tsan.sh
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$top/build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
tests=(tst_zelzipper-zelapid tst_zelbuild-zelapi tst_zelbuild-zelapid)

cmake -S "$top" -B "$build" -DZELAPI_SANITIZE=thread -DZELAPI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${tests[@]}"

pattern=$(IFS='|'; echo "^(${tests[*]})\$")
(cd "$build" && ctest --output-on-failure --parallel "$jobs" -R "$pattern")
