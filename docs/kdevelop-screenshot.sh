#!/usr/bin/env bash
# Makes docs/images/kdevelop-remote-build.png: KDevelop started the README's
# way (./run ide) on a virtual display, Build Remotely pressed (its default
# shortcut), and the screen taken once the result has arrived.
# Needs xvfb, xdotool and imagemagick besides what ./run ide installs.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$top/docs/images/kdevelop-remote-build.png"
project="$top/build/ide/hello"
size=1280x800

for tool in Xvfb xdotool import; do
    if ! command -v "$tool" >/dev/null; then
        echo "missing $tool: apt-get install -y --no-install-recommends xvfb xdotool imagemagick" >&2
        exit 1
    fi
done

scratch=$(mktemp -d)
xvfb_pid=
ide_pid=
finish() {
    # Ends what this script started: ./run ide's process group (KDevelop
    # and the build service with it), then the display.
    if [ -n "$ide_pid" ]; then
        kill -TERM -- "-$ide_pid" 2>/dev/null || true
        wait "$ide_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
    return 0
}
trap finish EXIT

Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$scratch/display")"

# A window of the display's size: there is no window manager to place it.
setsid "$top/run" ide -qwindowgeometry "$size+0+0" >"$scratch/ide.log" 2>&1 &
ide_pid=$!

wait_for() {   # wait_for SECONDS CONDITION...
    local seconds=$1
    shift
    local tries=$((seconds * 2))
    until "$@"; do
        tries=$((tries - 1))
        if [ $tries -le 0 ] || ! kill -0 "$ide_pid" 2>/dev/null; then
            echo "gave up waiting for: $*" >&2
            tail -n 30 "$scratch/ide.log" >&2
            return 1
        fi
        sleep 0.5
    done
}
# The build folder comes first, if ./run has to build.
wait_for 900 xdotool search --class kdevelop >/dev/null
window=$(xdotool search --class kdevelop | tail -n 1)

# Build Remotely needs the project loaded; a job has begun once its builds folder exists.
press_build() {
    xdotool windowfocus --sync "$window" key ctrl+alt+shift+b
    sleep 1
    [ -d "$project/builds" ]
}
wait_for 120 press_build
wait_for 300 test -s "$project/builds/hello-linux.zip"
# Let the output view show the last lines, then give it most of the window
# (its splitter lies just above it).
sleep 2
xdotool mousemove 640 662 mousedown 1 mousemove 640 420 mousemove 640 300 mouseup 1
sleep 1
import -window root "$out"
echo "wrote $out"
