#!/bin/sh
# `make run`: the program on its built-in default, the demo disc with the
# BIOS that ships beside the program. With a display it opens the game
# window (close it to end); without one it runs headless for RUN_SECONDS
# (default 5) and then ends the run with SIGTERM, the orderly exit, which
# prints a summary of what ran. DISC=<image> runs another disc; when there is
# no such file, the demo disc runs instead, and a line says so.
set -u
BUILD=${1:-build}
DEMO=$BUILD/demo/quarrin-demo.cue
case "$DEMO" in /*) ;; *) DEMO="$PWD/$DEMO" ;; esac
DISC=${DISC:-$DEMO}
case "$DISC" in /*) ;; *) DISC="$PWD/$DISC" ;; esac
SECONDS_HEADLESS=${RUN_SECONDS:-5}
# The run's reports (psx_last_run_report.json ...) land in the build folder.
cd "$BUILD" || exit 1
PROGRAM=./quarrin

set --
if [ -e "$DISC" ]; then
    set -- --disc "$DISC"
elif [ -e "$DEMO" ]; then
    echo "run: no disc image at $DISC; running the demo disc $DEMO instead" >&2
    set -- --disc "$DEMO"
else
    echo "run: no disc image at $DISC and no demo disc at $DEMO; running the program without --disc" >&2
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
