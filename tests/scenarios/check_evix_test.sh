#!/bin/bash
# Runs evix_test and checks its run: exit status 0, the prefixed pass line
# last on standard error, no payload mismatch, every offered packet come out
# again (256 of the marker scenario, 64 of each of the three loop
# scenarios), the four closing flushes in order, the prefix on every line,
# and the clocks moving together in 20 ms and 1 s steps.
# Usage: check_evix_test.sh <program>
program=$1
. "$(dirname "$0")/scenario_check.sh"
prefix='sys=\{[0-9]+\.[0-9]{6}\}, mono=\{[0-9]+\.[0-9]{6}\}: '

run_program "$program"
last=$(tail -n 1 "$work/err")
[[ "$last" =~ ^${prefix}OK:\ Test\ passed$ ]] || complain "last line is '$last'"
[ -s "$work/out" ] && complain "standard output is not empty"

grep -q 'payload mismatch!' "$work/err" && complain "a rebuilt packet lost its payload"
grep -q '(marker) mismatch!' "$work/err" && complain "the marker balance is off"

offered=$((4 * 64 + 3 * 64))
extracted=$(grep -Ec "^${prefix}extracted packet: " "$work/err")
[ "$extracted" -eq "$offered" ] || complain "$extracted packets came out, $offered went in"
added=$(grep -Ec "^${prefix}adding to ccid=" "$work/err")
[ "$added" -eq $((3 * 64)) ] || complain "$added loop packets added"

# Every line the program writes carries the prefix; a clean run logs nothing.
unprefixed=$(grep -Evc "^${prefix}" "$work/err")
[ "$unprefixed" -eq 0 ] && [ -s "$work/err" ] || complain "$unprefixed lines on standard error without the prefix"

# The clocks start at 0 and only ever move together, by 20 ms or by 1 s; each
# advance's line shows them after the move, microseconds with six digits.
steps=$(grep -E "^${prefix}clock_override_add$" "$work/err" | awk -F'[{}.]' '
	{ sys = $2 * 1000000 + $3; mono = $5 * 1000000 + $6
	  if (sys != mono) { print "sys " $2 "." $3 " but mono " $5 "." $6; exit }
	  d = sys - last; last = sys
	  if (d != 20000 && d != 1000000) { print "a step of " d " us to " $2 "." $3; exit } }')
[ -z "$steps" ] || complain "clock advances: $steps"

flushes=$(grep -Eo "^${prefix}Flushing CID [0-9]+$" "$work/err" | sed 's/.*: //')
want_flushes="Flushing CID 0
Flushing CID 1
Flushing CID 2
Flushing CID 3"
[ "$flushes" = "$want_flushes" ] || complain "flush lines: $(echo $flushes)"

finish evix_test err
