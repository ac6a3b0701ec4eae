#!/usr/bin/env bash
# The service's start refuses settings that someone other than root could
# have written, and lines that would have root write a file: each case a
# settings folder of the test's own, the configured ngd-start (its folder
# and its ngd read as the test's) and apply-settings; the start must fail
# with a line that names what it refused, its control characters escaped,
# and never reach ngd. A sound folder reaches it, with the joined graph
# file readable by root alone.
# usage: settings_trust_test.sh DIST_BUILD_DIR
. "$(dirname "$0")/lib.sh"
dist=$1
[[ -f $dist/ngd-start && -f $dist/apply-settings ]] || skip "no configured start-up scripts in $dist"
[[ $(id -u) -eq 0 ]] || skip "needs root to own the settings folder and give files to others"
user=$(id -un nobody 2>/dev/null) || skip "no user nobody"
make_work
fixed=$(sed -n 's/^fixed_conf=//p' "$dist/ngd-start")
ngd_bin=$(sed -n 's/^exec \([^ ]*\) .*/\1/p' "$dist/ngd-start")
[[ -n $fixed && -n $ngd_bin ]] || fail "cannot read ngd-start"
# The stand-in for ngd says it was reached and how the joined file is.
printf '#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -f ] && stat -c "reached ngd: %%a %%U" "$2"; shift; done\n' >"$work/ngd"
chmod 755 "$work/ngd"

# start CASE: runs ngd-start on $conf; its status, its output in $work/out.
start() {
	sed -e "s|^fixed_conf=.*|fixed_conf=$conf|" -e "s|^exec $ngd_bin |exec $work/ngd |" \
		"$dist/ngd-start" >"$work/ngd-start"
	RUNTIME_DIRECTORY=$work/run sh "$work/ngd-start" >"$work/out" 2>&1
}

fresh() {
	conf=$work/conf.$1
	mkdir -p "$conf"
	chmod 755 "$conf"
	echo "mkpeer lo: tallix in_ip lo_in" >"$conf/lo.ngctl"
	echo "acct_lo:lo threshold 100" >"$conf/lo.tallixctl"
	chmod 644 "$conf"/*
}

# Each case: a name, what is done to a sound folder, and what the refusal says.
cases=(
	"folder_owner|chown $user \$conf|settings folder .* is not root's"
	"folder_mode|chmod 775 \$conf|settings folder .* may be written by others than root (mode 775)"
	"parent_mode|mkdir -m 777 \$conf.up; mv \$conf \$conf.up/; conf=\$conf.up/\$(basename \$conf)|folder .*\\.up may be written by others than root (mode 777)"
	"file_owner|chown $user \$conf/lo.ngctl|settings file .*/lo.ngctl is not root's"
	"file_mode|chmod 666 \$conf/lo.tallixctl|settings file .*/lo.tallixctl may be written by others than root (mode 666)"
	"env_owner|echo NGD_OPTIONS=-p/tmp/x >\$conf/ngd.env; chown $user \$conf/ngd.env|settings file .*/ngd.env is not root's"
	"symlink_out|ln -s /etc/shadow \$conf/x.ngctl|x.ngctl is a symbolic link out of the settings folder (to /etc/shadow)"
	"newline_name|echo shutdown >\"\$conf/a\"\$'\\n'\"shutdown.ngctl\"|file name .*/a\\\\nshutdown.ngctl holds a control character"
	"control_line|printf 'name lo: x\\033[2Jy\\n' >\$conf/b.ngctl|b.ngctl:1: a line holds a control character: name lo: x\\\\033\\[2Jy"
)
for c in "${cases[@]}"; do
	IFS='|' read -r name action want <<<"$c"
	fresh "$name"
	eval "$action"
	if start; then fail "$name: the start went on: $(cat "$work/out")"; fi
	grep -q "^ngd-start: .*$want.*; not starting" "$work/out" || { cat "$work/out"; fail "$name: refused with another line"; }
	grep -q "reached ngd" "$work/out" && fail "$name: ngd was started"
	[[ $(wc -l <"$work/out") == 1 ]] || { cat -A "$work/out"; fail "$name: raw control bytes or more than one line"; }
done
pass "settings the start refuses: ${#cases[@]} cases, each named on one line"

fresh sound
ln -s lo.tallixctl "$conf/same.tallixctl"
start || { cat "$work/out"; fail "a sound folder was refused"; }
grep -q "^reached ngd: 600 root$" "$work/out" || { cat "$work/out"; fail "the joined graph file is not root's alone"; }
pass "a sound folder (a symbolic link inside it too) starts ngd; the joined file is 0600"

# apply-settings checks every line before it applies one: no option that
# names a file.
for line in "-w /etc/x acct:lo show" "-i -r /etc/shadow acct:lo show" "-iw/etc/x acct:lo show"; do
	fresh opt
	echo "$line" >"$conf/lo.tallixctl"
	if TALLIX_CONF_DIR=$conf NGD_SOCKET=$work/none.sock sh "$dist/apply-settings" 2>"$work/apply.err"; then
		fail "apply-settings took: $line"
	fi
	grep -q "a settings line takes no option but -i or -o" "$work/apply.err" || { cat "$work/apply.err"; fail "$line: refused with another line"; }
	grep -q "nothing applied" "$work/apply.err" || fail "$line: applied something"
done
[[ ! -e /etc/x ]] || fail "a file was written"
pass "settings lines that name files are refused before anything is applied"
