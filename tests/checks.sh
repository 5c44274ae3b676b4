# PASS/FAIL lines of the shell tests and their count (sourced, not run). The
# sourcing script prints its own summary from $passed and $failed.
passed=0
failed=0
pass() { echo "PASS $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
# check NAME command...: one PASS or FAIL line for the command's outcome.
check() {
  local name="$1"
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
