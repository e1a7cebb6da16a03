#!/usr/bin/env bash
# Sourced by the scripts that run Windows programs under Wine: one prefix under build/wine (made
# once), a null sound card, an Xvfb display and one persistent server, all ended when the caller
# exits. Expects $root; sets $wine64.
wine_dir=$root/build/wine
wine64=/usr/lib/wine/wine64

mkdir -p "$wine_dir"
# One run at a time per prefix: a second run's final wineserver -k would end the first's tests.
exec 9>"$wine_dir/lock"
flock 9
export WINEPREFIX=$wine_dir/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# No sound card here: a null ALSA device gives WASAPI one default endpoint.
printf '</usr/share/alsa/alsa.conf>\npcm.!default { type null }\nctl.!default { type hw card 0 }\n' \
    >"$wine_dir/asound-null.conf"
export ALSA_CONFIG_PATH=$wine_dir/asound-null.conf

xvfb_pid=
stop() {
    wineserver -k 2>/dev/null || true
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap stop EXIT

# Direct3D 12 and windows need a display.
source "$root/scripts/xvfb.sh"
if ! xvfb_start "$wine_dir/display"; then
    echo "wine-env: Xvfb did not start" >&2
    exit 2
fi

# A prefix is made once and reused; the marker is written only after every setting is in.
if [[ ! -f $wine_dir/prefix-ready ]]; then
    wineboot -i >/dev/null 2>&1
    "$wine64" winecfg -v win10 >/dev/null 2>&1 # a new prefix reports Windows 7
    # Without a debugger entry a crashing program may exit 0 instead of with its exception code.
    "$wine64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
    "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
    touch "$wine_dir/prefix-ready"
fi

# One persistent server: a test process then starts in 0.05 s instead of 2.7 s.
wineserver -p 2>/dev/null || true # already running for this prefix: keep it
# The first program of a server starts Wine's service processes, which inherit its output and
# live as long as the server: started by ctest, they would hold ctest's pipes open until timeout.
"$wine64" cmd /c exit </dev/null >/dev/null 2>&1

