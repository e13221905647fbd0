#!/bin/sh
# The host's C++ compiler without optimisation (the last -O wins).
exec c++ "$@" -O0
