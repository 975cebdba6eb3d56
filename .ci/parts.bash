# Sourced by the CI steps that run in parts (.ci/windows, .ci/packages,
# .ci/web), with parts_title set to the heading's first word: `part NAME`
# starts a part under a heading of its own after noting how long the one
# before took (in tenths of a second), `part ""` ends the last one, and
# report_parts prints the time of each. fail prints its words and ends the
# step.

part_name=""
part_start=0
part_times=()
part() {
  local now=$((${EPOCHREALTIME/./} / 100000))
  if [[ $part_name ]]; then
    local tenths=$((now - part_start))
    part_times+=("$(printf '%-44s %4d.%d s' "$part_name" $((tenths / 10)) $((tenths % 10)))")
  fi
  part_name=$1
  part_start=$now
  [[ $part_name ]] && printf '\n== %s: %s (%(%T)T)\n' "$parts_title" "$part_name" -1
  return 0
}

report_parts() {
  printf '\n== %s: time of each part\n' "$parts_title"
  printf '%s\n' "${part_times[@]}"
}

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}
