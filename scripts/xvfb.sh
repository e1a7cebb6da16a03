# Sourced: starts an X server on a display of its own. Xvfb picks a free display number itself and
# writes it to the file once it is listening.
# xvfb_start FILE [WxHxDEPTH]: sets xvfb_pid and exports DISPLAY; returns 1 when the server did not
# start. The screen is 1280x1024x24 unless given.
xvfb_start() {
    local display_file=$1 screen=${2:-1280x1024x24}
    rm -f "$display_file"
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s $display_file ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -s $display_file ]] || return 1
    export DISPLAY=:$(tr -d '[:space:]' <"$display_file")
}
