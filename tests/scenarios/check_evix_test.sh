#!/bin/bash
# Runs evix_test and checks its run: exit status 0, the prefixed pass line
# last on standard error, no payload mismatch, every offered packet come out
# again (256 of the marker scenario, 64 of each of the three loop
# scenarios), and the four closing flushes in order.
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

flushes=$(grep -Eo "^${prefix}Flushing CID [0-9]+$" "$work/err" | sed 's/.*: //')
want_flushes="Flushing CID 0
Flushing CID 1
Flushing CID 2
Flushing CID 3"
[ "$flushes" = "$want_flushes" ] || complain "flush lines: $(echo $flushes)"

finish evix_test err
