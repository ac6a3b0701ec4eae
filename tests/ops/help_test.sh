#!/usr/bin/env bash
# -h, --help and --version of ngd, ngctl, tallix-billing and the loaders: the help on
# standard output with status 0, starting with the usage; the version as
# "NAME REVISION"; an unknown option gives the usage on standard error and
# status 2.
# usage: help_test.sh NGD NGCTL BILLING
. "$(dirname "$0")/lib.sh"
make_work
for prog in "$@"; do
	name=$(basename "$prog")
	[[ -x $prog ]] || skip "no $prog"
	for opt in -h --help; do
		"$prog" "$opt" >"$work/out" 2>"$work/err" || fail "$name $opt: status $?"
		grep -q "^usage: $name " "$work/out" || { cat "$work/out"; fail "$name $opt: no usage on standard output"; }
		grep -q -- "--version" "$work/out" || fail "$name $opt: the help does not name --version"
		[[ ! -s $work/err ]] || fail "$name $opt: wrote to standard error"
	done
	"$prog" --version >"$work/out" 2>&1 || fail "$name --version: status $?"
	grep -Eq "^$name [^ ]+" "$work/out" && [[ $(wc -l <"$work/out") == 1 ]] ||
		{ cat "$work/out"; fail "$name --version"; }
	rc=0
	"$prog" --no-such-option >"$work/out" 2>"$work/err" || rc=$?
	[[ $rc == 2 ]] && grep -q "usage: $name " "$work/err" || { cat "$work/err"; fail "$name: a bad option gave status $rc"; }
done
pass "help, version and usage of: $(for p in "$@"; do basename "$p"; done | tr '\n' ' ')"
