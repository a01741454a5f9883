# Shared by the runners in this folder (sourced; needs $work, $repeat and a die function).
#
# measure LABEL EXPECTED_EXIT COMMAND...: runs COMMAND REPEAT times; prints "seconds kilobytes"
# of the median run. Standard output of the command is dropped; its standard error is kept in
# $work/LABEL.err.
measure() {
  local label="$1" expected="$2"
  shift 2
  local runs=() i code
  for ((i = 0; i < repeat; ++i)); do
    set +e
    /usr/bin/time -f '%e %M' -o "$work/$label.time" "$@" >/dev/null 2>"$work/$label.err"
    code=$?
    set -e
    if [ "$code" -ne "$expected" ]; then
      cat "$work/$label.err" >&2
      die "$label exited with $code"
    fi
    runs+=("$(tail -n 1 "$work/$label.time")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(((repeat + 1) / 2))p"
}
