#!/bin/sh
# `make run`: the program on its built-in default, the demo disc with the
# BIOS that ships beside the program. With a display it opens the game
# window (close it to end); without one it runs headless for RUN_SECONDS
# (default 5) and then ends the run with SIGTERM, the orderly exit, which
# prints a summary of what ran. DISC=<image> runs another disc.
set -u
BUILD=${1:-build}
DISC=${DISC:-$BUILD/demo/quarrin-demo.cue}
case "$DISC" in /*) ;; *) DISC="$PWD/$DISC" ;; esac
SECONDS_HEADLESS=${RUN_SECONDS:-5}
# The run's reports (psx_last_run_report.json ...) land in the build folder.
cd "$BUILD" || exit 1
PROGRAM=./quarrin

set --
if [ -e "$DISC" ]; then
    set -- --disc "$DISC"
else
    echo "run: no disc image at $DISC; starting without a disc" >&2
fi

has_display() {
    [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return 1
    command -v xdpyinfo >/dev/null 2>&1 || return 0
    xdpyinfo >/dev/null 2>&1
}

if has_display; then
    exec "$PROGRAM" "$@"
fi

echo "run: no display; running headless for ${SECONDS_HEADLESS} s"
"$PROGRAM" --headless "$@" &
pid=$!
waited=0
while [ "$waited" -lt "$SECONDS_HEADLESS" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
done
if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
fi
wait "$pid"
status=$?
echo "run: quarrin exited with status $status"
exit "$status"
