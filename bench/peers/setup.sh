#!/bin/sh
# Installs the peer tools the side-by-side benchmark compares against (Debian's packages), and
# what building our side, the Python package kdetools, takes. Run as root.
set -eu

PACKAGES="python3-numpy python3-scipy python3-sklearn python3-matplotlib python3-statsmodels
          cmake g++ python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pybind11 pybind11-dev"

# Another apt or dpkg run may hold the lock for a while; wait for it instead of failing.
retry() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 30 ]; then
            echo "setup.sh: '$*' still failing after $tries tries" >&2
            exit 1
        fi
        echo "setup.sh: '$*' failed (package lock busy?); retrying in 10 s" >&2
        sleep 10
    done
}

export DEBIAN_FRONTEND=noninteractive
retry apt-get -o DPkg::Lock::Timeout=120 update
# shellcheck disable=SC2086
retry apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends $PACKAGES

/usr/bin/python3 -c 'import numpy, scipy, sklearn, matplotlib, statsmodels; print("peers ready: numpy", numpy.__version__, "scipy", scipy.__version__, "scikit-learn", sklearn.__version__, "statsmodels", statsmodels.__version__, "matplotlib", matplotlib.__version__)'
