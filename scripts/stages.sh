# Sourced by the test scripts: `stage NAME COMMAND...` runs COMMAND and notes its wall time under
# NAME in $VESTRION_STAGE_LOG (made by the outermost script and shared with the ones it calls);
# `stage_table` prints the noted stages as a table. A failing command's stage is noted as failed
# and its status returned.
stage() {
  local name=$1 start status=0; shift
  start=$(date +%s)
  "$@" || status=$?
  [[ -n ${VESTRION_STAGE_LOG:-} ]] &&
    printf '%s\t%s\t%s\n' "$name" "$(( $(date +%s) - start ))" "$status" >>"$VESTRION_STAGE_LOG"
  return "$status"
}

stage_table() {
  [[ -n ${VESTRION_STAGE_LOG:-} && -s $VESTRION_STAGE_LOG ]] || return 0
  awk -F'\t' -v cores="$(nproc)" '
    BEGIN { printf "\nstage                       seconds  minutes  (%s cores)\n", cores }
    { total += $2; printf "%-27s %7d  %7.1f%s\n", $1, $2, $2 / 60, ($3 == 0 ? "" : "  FAILED (" $3 ")") }
    END { printf "%-27s %7d  %7.1f\n", "total", total, total / 60 }' "$VESTRION_STAGE_LOG" >&2
}
