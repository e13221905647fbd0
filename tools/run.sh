#!/bin/sh
# `make run`: runs the program's main job on its built-in default. Until the
# program can run a guest, it also runs the execution core's demo routine.
set -eu
BUILD=${1:-build}
"$BUILD/quarrin"
exec "$BUILD/tools/core_demo"
