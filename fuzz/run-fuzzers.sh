#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 60),
# starting from its seed corpus in fuzz/corpus/<target>/. Prints the
# executions per target; fails if any target finds a crash, a leak, a time-out
# or a broken property. Findings are kept in build-fuzz/fuzz/findings/.
#
# usage: fuzz/run-fuzzers.sh [SECONDS]   (ZELAPI_QT=6 for the Qt 6 build)
set -euo pipefail

seconds=${1:-60}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qt=${ZELAPI_QT:-5}
build=$top/build-fuzz
[ "$qt" = 5 ] || build=$top/build-fuzz-qt$qt
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_escaping fuzz_filename fuzz_loginticket fuzz_parsers fuzz_ziproundtrip)

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DZELAPI_BUILD_FUZZ=ON \
    -DZELAPI_QT_MAJOR_VERSION="$qt" -DZELAPI_BUILD_TESTS=OFF -DZELAPI_BUILD_TOOLS=OFF \
    -DZELAPI_BUILD_DOCS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

# Qt's script engines keep their runtime tables for the life of the process.
export LSAN_OPTIONS="suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

status=0
for target in "${targets[@]}"; do
    # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
    work=$build/fuzz/work/$target
    findings=$build/fuzz/findings/$target
    log=$build/fuzz/$target.log
    mkdir -p "$work" "$findings"
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$top/fuzz/corpus/$target" \
        >"$log" 2>&1; then
        verdict="no finding"
    else
        verdict="FINDING (see $log and $findings)"
        status=1
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    printf '%-18s %10s executions in %s s: %s\n' "$target" "${executions:-?}" "$seconds" "$verdict"
    if [ $status -ne 0 ] && [ "$verdict" != "no finding" ]; then
        grep -E '^(finding:|==[0-9]+==ERROR|SUMMARY)' "$log" | head -n 5 || true
    fi
done
exit $status
