#!/usr/bin/env bash
# Sets up the machine, builds the runtime for Linux and starts it on the stand-in title.
# Until the stand-in title exists, `qvra` is started on an executable that is not there yet and
# ends with its "load failed" exit code 1.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux-release >/dev/null && cmake --build build/linux-release --target qvra || exit 1
exe="${1:-build/linux-release/title/game/PS3_GAME/USRDIR/EBOOT.BIN}"
build/linux-release/src/app/qvra "$exe"
code=$?
echo "qvra exited with code $code"
exit $code
