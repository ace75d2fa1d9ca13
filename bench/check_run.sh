#!/usr/bin/env bash
# Runs one benchmark once, short, for the tests: passes when the command
# ends with status 0, reports no benchmark error and prints, for each
# PATTERN (an extended regular expression), a line that matches it.
#
#   check_run.sh PATTERN... -- COMMAND [ARGUMENT...]
set -uo pipefail

patterns=()
while (($#)) && [[ $1 != -- ]]; do
  patterns+=("$1")
  shift
done
if (($# < 2)); then
  echo "usage: check_run.sh PATTERN... -- COMMAND [ARGUMENT...]" >&2
  exit 2
fi
shift

output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if ((status != 0)); then
  echo "check_run: $(basename "$1") ended with status $status" >&2
  exit 1
fi
if grep -q 'ERROR OCCURRED' <<<"$output"; then
  echo "check_run: $(basename "$1") reported an error" >&2
  exit 1
fi
for pattern in "${patterns[@]}"; do
  if ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "check_run: $(basename "$1") printed no line matching: $pattern" >&2
    exit 1
  fi
done
