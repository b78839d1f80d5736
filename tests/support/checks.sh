# Sourced by the shell tests. Any step that fails ends the test and names itself (script,
# line, command, status) on standard error; `fail WHAT` ends it with the check that failed.
# A check is a command whose status says the truth: grep reads a file or a here-string, or a
# whole stream (grep >/dev/null), never a pipe it may leave early (the writer's SIGPIPE would
# fail the pipeline under pipefail); and a negated check ends in `|| fail`, because set -e
# ignores the status of `! command`.
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
