# What the scenario checks share; sourced. run_program runs the program with
# its standard output and error kept in $work/out and $work/err; complain
# notes a failed check, and finish reports them all at the end.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

complain() {
	echo "FAIL: $*"
	fail=1
}

run_program() {
	"$1" >"$work/out" 2>"$work/err"
	local rc=$?
	[ "$rc" -eq 0 ] || complain "exit status $rc"
}

# finish <name> <out|err>: shows the end of that stream when a check failed.
finish() {
	if [ "$fail" -ne 0 ]; then
		local stream=output
		[ "$2" = err ] && stream=error
		echo "--- last lines of standard $stream:"
		tail -n 40 "$work/$2"
		exit 1
	fi
	echo "$1: passed"
}
