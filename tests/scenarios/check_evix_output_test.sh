#!/bin/bash
# Runs evix_output_test and checks its run: exit status 0, the pass line
# last, the six scenario headings in order, and the whole trace on standard
# output (the simulated clock makes it the same on every run) against the
# expected one, which pins every dequeue line of every scenario; nothing on
# standard error.
# Usage: check_evix_output_test.sh <program> <expected stdout>
program=$1
expected=$2
. "$(dirname "$0")/scenario_check.sh"

run_program "$program"
last=$(tail -n 1 "$work/out")
[ "$last" = "OK: Test passed" ] || complain "last line is '$last'"

# The trace is all on standard output; a clean run logs nothing.
[ -s "$work/err" ] && complain "standard error: $(head -n 3 "$work/err")"

headings=$(grep '^===' "$work/out")
want_headings="===test_output_consecutive===
===test_output_interleaved===
===test_output_2together===
===test_output_frame_lost===
===test_output_flush===
===test_output_seqnum_wraparound==="
[ "$headings" = "$want_headings" ] || complain "scenario headings: $(echo $headings)"

# Dequeue lines per scenario, as a quick summary before the full comparison.
counts=$(awk '/^===/ { if (name) print name, n; name = $0; n = 0 } /: dequeue: / { n++ }
	END { print name, n }' "$work/out")
want_counts="===test_output_consecutive=== 12
===test_output_interleaved=== 12
===test_output_2together=== 12
===test_output_frame_lost=== 12
===test_output_flush=== 12
===test_output_seqnum_wraparound=== 6"
[ "$counts" = "$want_counts" ] || complain "dequeue lines per scenario: $(echo $counts)"

if ! diff -u "$expected" "$work/out"; then
	complain "trace differs from $expected"
fi

finish evix_output_test out
