#!/bin/sh
# `make run`: runs the program's main job on its built-in default.
set -eu
BUILD=${1:-build}
exec "$BUILD/quarrin"
