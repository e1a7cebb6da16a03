#!/usr/bin/env bash
# Sets up the machine, builds the runtime for Linux with the stand-in title (its game library
# beside `qvra`, its disc tree under build/linux-release/title/game) and starts it on the title.
# Another executable may be given as the first argument.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset linux-release >/dev/null && cmake --build build/linux-release --target title || exit 1
exe="${1:-build/linux-release/title/game/PS3_GAME/USRDIR/EBOOT.BIN}"
# The file system calls find the game folder, the hard disk keeps the match record between runs.
PS3_VFS_ROOT="${PS3_VFS_ROOT:-build/linux-release/title/game}" PS3_HDD0_ROOT="${PS3_HDD0_ROOT:-build/linux-release/hdd0}" \
    PS3_TITLE_ID="${PS3_TITLE_ID:-NPQZ70412}" build/linux-release/bin/qvra "$exe"
code=$?
echo "qvra exited with code $code"
exit $code
