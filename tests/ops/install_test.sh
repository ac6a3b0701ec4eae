#!/usr/bin/env bash
# `make install` and `make uninstall` from a release tree of the test's
# own: a staged install (DESTDIR) for a Debian prefix puts every file in
# place and its ngd runs with the staged module; a real install under a
# prefix gives an ngd that finds its installed module by itself; uninstall
# takes it all away again.
# usage: install_test.sh SOURCE_DIR
. "$(dirname "$0")/lib.sh"
src=$1
"$src/scripts/install-deps" >/dev/null 2>&1 || skip "build dependencies missing (scripts/install-deps)"
make_work
build=$work/build
# Only what installs is built: the test tree needs none of the tests. A
# target that gains an install rule belongs in this list.
targets="ngd ngctl tallixctl tallix-export ng_tallix netgraph"
mk() { make -C "$src" --no-print-directory RELEASE="$build" JOBS="${TALLIX_TEST_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}" \
	INSTALL_TARGETS="$targets" "$@" >"$work/make.log" 2>&1 ||
	{ tail -30 "$work/make.log"; fail "make $*"; }; }

# run_installed NGD [ngd options]: start it, make a tallix node through
# the installed ngctl, and ask it for its versions with tallixctl.
run_installed() {
	local ngd=$1 bin
	shift
	bin=$(dirname "$ngd")
	local sock=$work/ngd.sock
	"$ngd" -s "$sock" "$@" 2>"$work/ngd.log" &
	local pid=$!
	for ((i = 0; i < 200; i++)); do [[ -S $sock ]] && break; sleep 0.05; done
	local ok=1
	NGD_SOCKET=$sock "$bin/ngctl" -s "$sock" mknode tallix probe >/dev/null 2>&1 &&
		NGD_SOCKET=$sock "$bin/tallixctl" probe:x stat v >"$work/version.out" 2>&1 &&
		grep -q '^NG_tallix API version: 3$' "$work/version.out" || ok=0
	kill -TERM "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null || true
	[[ $ok == 1 ]] || { cat "$work/ngd.log" "$work/version.out" 2>/dev/null; return 1; }
}

# 1. Staged install for /usr, as a Debian package build does it.
dest=$work/dest
mk install PREFIX=/usr DESTDIR="$dest"
moddir=$(dirname "$(find "$dest" -name ng_tallix.so -print -quit)")
[[ $moddir == "$dest"/usr/lib/*tallix/modules ]] || fail "module installed at ${moddir#$dest}"
want=(
	/usr/sbin/ngd /usr/sbin/ngctl /usr/sbin/tallixctl /usr/sbin/tallix-export
	/usr/sbin/tallix-billing /usr/sbin/tallix-load-pg
	/usr/libexec/tallix/ngd-start /usr/libexec/tallix/apply-settings
	/usr/lib/systemd/system/ngd.service
	/usr/share/man/man8/ngd.8 /usr/share/man/man8/ngctl.8 /usr/share/man/man8/tallixctl.8 /usr/share/man/man8/tallix-export.8
	/usr/share/man/man4/ng_tallix.4 /usr/include/tallix/ng_tallix.h
	/usr/share/doc/tallix/examples/eth0.ngctl /usr/share/doc/tallix/examples/eth0.tallixctl
	/usr/share/doc/tallix/examples/tallix-billing.cron
)
for f in "${want[@]}"; do
	[[ -f $dest$f ]] || fail "make install did not install $f"
	case $f in */sbin/* | */libexec/*) [[ -x $dest$f ]] || fail "$f is not executable" ;; esac
done
[[ -d $dest/etc/tallix ]] || fail "no /etc/tallix"
for f in "$dest"/usr/share/man/man*/*; do
	[[ -z $(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) ]] || fail "man page ${f#$dest} has warnings"
done
# Every program the unit and its helpers start is where they look for it.
for p in $(sed -n 's/^Exec[A-Za-z]*=//p' "$dest/usr/lib/systemd/system/ngd.service") \
	$(sed -n 's/^exec \([^ ]*\) .*/\1/p' "$dest/usr/libexec/tallix/ngd-start") \
	$(sed -n 's/^tallixctl=//p' "$dest/usr/libexec/tallix/apply-settings"); do
	[[ -x $dest$p ]] || fail "the service starts $p, which is not installed"
done
run_installed "$dest/usr/sbin/ngd" -m "$moddir" || fail "the staged ngd with -m $moddir"
pass "staged install for /usr: every file, and its ngd runs the staged module"
# Uninstall takes the staged files away, not the system's.
mk uninstall
grep -q "^removed $dest/usr/sbin/ngd$" "$work/make.log" || fail "uninstall did not remove the staged ngd"
grep -v "^removed $dest/" "$work/make.log" | grep '^removed' && fail "uninstall removed files outside $dest"
left=$(find "$dest" -type f)
[[ -z $left ]] || fail "uninstall of the staged install left: $left"
pass "uninstall of the staged install removes its files only"

# 2. A real install under a prefix: without the build tree, the installed
# ngd finds the installed module by itself.
prefix=$work/prefix
mk install PREFIX="$prefix"
rm -rf "$build/modules"
run_installed "$prefix/sbin/ngd" || fail "the installed ngd did not find its module"
pass "install under $prefix: ngd finds the installed module"

# The boot path of the service, with the installed helpers: ngd-start
# builds the graph of a per-interface startup file, apply-settings sets the
# hooks up. On the loopback interface of a namespace of the test's own.
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null; then
	ns=tallix-ops-boot-$$
	ip netns add "$ns" || fail "ip netns add"
	cleanups+=("ip netns del '$ns'")
	ip netns exec "$ns" ip link set lo up
	conf=$work/conf
	mkdir "$conf" "$work/run"
	printf '%s\n' "mkpeer lo: tallix in_ip lo_in" "name lo:in_ip acct_lo" \
		"connect lo: acct_lo: out_ip lo_out" >"$conf/lo.ngctl"
	printf '%s\n' "# loopback, bare IP packets" "acct_lo:lo threshold 500" \
		"acct_lo:lo dlt RAW" "" "acct_lo:lo verbose 1" >"$conf/lo.tallixctl"
	export TALLIX_CONF_DIR=$conf RUNTIME_DIRECTORY=$work/run NGD_SOCKET=$work/boot.sock
	ip netns exec "$ns" bash -c 'echo $$ >"$0"; exec "$1"' "$work/boot.pid" \
		"$prefix/libexec/tallix/ngd-start" 2>"$work/boot.log" &
	cleanups+=("kill -TERM \$(cat '$work/boot.pid') 2>/dev/null; wait")
	"$prefix/libexec/tallix/apply-settings" || { cat "$work/boot.log"; fail "apply-settings"; }
	"$prefix/sbin/tallixctl" -i acct_lo:lo stat h >"$work/hook.txt"
	grep -q $'^hash records threshold:\t\t500$' "$work/hook.txt" &&
		grep -q $'^data-link type:\t\t\t12 (RAW)$' "$work/hook.txt" &&
		grep -q $'^\t- verbose mode$' "$work/hook.txt" || { cat "$work/hook.txt"; fail "settings not applied"; }
	ip netns exec "$ns" ping -q -c 3 -i 0.2 127.0.0.1 >/dev/null
	sleep 0.3
	"$prefix/sbin/tallixctl" acct_lo:lo checkpoint
	"$prefix/sbin/tallixctl" -i acct_lo:lo show | grep -q $'^127.0.0.1\t8\t127.0.0.1\t0\t1\t3\t252$' ||
		fail "the echo requests were not accounted on lo_in"
	echo "acct_lo:lo dlt ether" >"$conf/more.tallixctl"
	if "$prefix/libexec/tallix/apply-settings" 2>"$work/apply.err"; then fail "a bad setting passed"; fi
	grep -q "more.tallixctl:1: acct_lo:lo dlt ether: tallixctl: ip_ctl_dlt: unknow DLT type: ether" "$work/apply.err" ||
		fail "bad setting reported as: $(cat "$work/apply.err")"
	kill -TERM "$(cat "$work/boot.pid")"
	wait
	pass "service start: startup graph built, settings applied, traffic accounted; a bad setting fails the start"
	unset TALLIX_CONF_DIR RUNTIME_DIRECTORY NGD_SOCKET
else
	echo "SKIP (part): the service start needs root for a network namespace"
fi

# 3. Uninstall leaves no file behind, nor tallix's own folders but the
# configuration folder, which holds the operator's files.
mk uninstall
left=$(find "$prefix" -type f)
[[ -z $left ]] || fail "uninstall left: $left"
left=$(find "$prefix" -type d -name tallix ! -path "$prefix/etc/tallix")
[[ -z $left ]] || fail "uninstall left tallix folders: $left"
pass "uninstall removes every installed file"
