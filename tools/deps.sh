#!/bin/sh
# Installs the Debian packages the build and the tests need, and only those
# that are missing. As root it runs apt-get itself; otherwise it prints the
# one command to run with sudo and fails.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config ccache libsdl2-dev libtoml11-dev libfmt-dev \
libstb-dev libxxhash-dev zlib1g-dev liblzma-dev libzstd-dev libflac-dev libgtest-dev libgmock-dev \
libbenchmark-dev gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu mame-tools xvfb python3 \
imagemagick x11-apps xdotool libgl-dev libegl-dev libopengl-dev libgl1-mesa-dri \
libegl-mesa0 libglx-mesa0 zip unzip xdelta3 genisoimage"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

echo "deps: installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "deps: not root; run this, then try again:"
    echo "  sudo apt-get update && sudo apt-get install -y$missing"
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing </dev/null
