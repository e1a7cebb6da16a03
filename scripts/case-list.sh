# Sourced: `case_list_numbers FILE BUILD [except]` prints the numbers of the cases of BUILD that the
# list FILE names (one extended regular expression a line, matching whole names; "#" starts a
# comment), or with `except` of every other case, as ctest's -I takes them ("0,0,0,N,N,..."): ctest's
# own -R and -E take at most ten groups. It fails, naming the line, when a line matches no case: a
# renamed case must not slip into or out of a run unnoticed.
case_list_numbers() {
  local file=$1 build=$2 mode=${3:-only} cases line n numbers="" status=0
  cases=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#\([0-9]*\): \([^ ]*\).*/\1 \2/p')
  local -A chosen=()
  while IFS= read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [[ -n $line ]] || continue
    local matched
    # Through the environment: awk -v would take the backslashes of "\." as its own escapes.
    matched=$(CASE_RE="^($line)\$" awk '$2 ~ ENVIRON["CASE_RE"] { print $1 }' <<<"$cases")
    if [[ -z $matched ]]; then
      echo "case list $file: '$line' matches no case of $build" >&2
      status=1
    fi
    for n in $matched; do chosen[$n]=1; done
  done <"$file"
  ((status == 0)) || return 1
  if [[ $mode == except ]]; then
    local all=("${!chosen[@]}")
    chosen=()
    for n in $(awk '{ print $1 }' <<<"$cases"); do chosen[$n]=1; done
    for n in "${all[@]}"; do unset "chosen[$n]"; done
  fi
  ((${#chosen[@]} > 0)) || { echo "case list $file leaves no case to run" >&2; return 1; }
  for n in $(printf '%s\n' "${!chosen[@]}" | sort -n); do numbers+=",$n"; done
  echo "0,0,0$numbers"
}
