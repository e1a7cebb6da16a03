#!/usr/bin/env bash
# The PATH fallback as a Wine user sets it: a game folder without its interpreter, and WINEPATH
# naming the folder of one. The launcher, started from the shell, must start that one by its path
# with the bare name as the command line's first token.
#   winepath.sh RUNNER LAUNCHER STUB
set -u
runner=$1 launcher=$2 stub=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/game/launcher" "$dir/py"
cp "$launcher" "$dir/game/QVRA Online.exe"
: >"$dir/game/launcher/qvra_launcher.pyw"
cp "$stub" "$dir/py/pythonw.exe"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

WINEPATH=$(windows_path "$dir/py") "$runner" "$dir/game/QVRA Online.exe" --from-winepath
code=$?
[[ $code -eq 0 ]] || { echo "the launcher ended with $code"; exit 1; }
record=$dir/py/pythonw.exe.txt
for _ in $(seq 200); do
    [[ -s $record ]] && break
    sleep 0.05
done
[[ -s $record ]] || { echo "the interpreter on WINEPATH never ran"; exit 1; }
line=$(iconv -f UTF-16LE -t UTF-8 "$record" | head -n 1)
want="\"pythonw.exe\" \"$(windows_path "$dir/game/launcher/qvra_launcher.pyw")\" --from-winepath"
if [[ $line != "$want" ]]; then
    printf 'command line:\n  %s\nwanted:\n  %s\n' "$line" "$want"
    exit 1
fi
echo "started from WINEPATH: $line"
