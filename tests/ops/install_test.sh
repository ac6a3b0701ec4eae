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
targets="ngd ngctl tallixctl tallix-export ng_tallix ng_tallix6 ng_vlan ng_tee ng_etf netgraph"
mk() { make -C "$src" --no-print-directory RELEASE="$build" JOBS="${TALLIX_TEST_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}" \
	INSTALL_TARGETS="$targets" "$@" >"$work/make.log" 2>&1 ||
	{ tail -30 "$work/make.log"; fail "make $*"; }; }

# run_installed NGD [ngd options]: start it, make a tallix node through
# the installed ngctl, and ask it for its versions with tallixctl.
run_installed() {
	local ngd=$1 bin
	shift
	bin=$(dirname "$ngd")
	ngd_start "$work" "$ngd" "" "$@" || return 1
	local sock=$ngd_sock
	local ok=1
	NGD_SOCKET=$sock "$bin/ngctl" -s "$sock" mknode tallix probe >/dev/null 2>&1 &&
		NGD_SOCKET=$sock "$bin/tallixctl" probe:x stat v >"$work/version.out" 2>&1 &&
		grep -q '^NG_tallix API version: 3$' "$work/version.out" || ok=0
	ngd_stop TERM || true
	[[ $ok == 1 ]] || { cat "$work/ngd.log" "$work/version.out" 2>/dev/null; return 1; }
}

# 1. Staged install for /usr, as a Debian package build does it.
dest=$work/dest
mk install PREFIX=/usr DESTDIR="$dest"
moddir=$(dirname "$(find "$dest" -name ng_tallix.so -print -quit)")
[[ $moddir == "$dest"/usr/lib/*tallix/modules ]] || fail "module installed at ${moddir#$dest}"
want=(
	/usr/sbin/ngd /usr/sbin/ngctl /usr/sbin/tallixctl /usr/sbin/tallix-export
	/usr/sbin/tallix-billing /usr/sbin/tallix-load-pg /usr/sbin/tallix-report
	/usr/sbin/tallix-load-ch /usr/sbin/tallix-ch-cluster
	/usr/share/man/man8/tallix-load-pg.8 /usr/share/man/man8/tallix-load-ch.8
	/usr/libexec/tallix/ngd-start /usr/libexec/tallix/apply-settings /usr/libexec/tallix/billing-run
	/usr/lib/systemd/system/ngd.service
	/usr/share/man/man8/ngd.8 /usr/share/man/man8/ngctl.8 /usr/share/man/man8/tallixctl.8
	/usr/share/man/man8/tallix-report.8 /usr/share/man/man8/tallix-export.8
	/usr/share/man/man8/tallix-billing.8
	/usr/share/man/man4/ng_tallix.4 /usr/include/tallix/ng_tallix.h
	/usr/share/man/man4/ng_tallix6.4 /usr/include/tallix/ng_tallix6.h
	/usr/share/doc/tallix/examples/eth0.ngctl /usr/share/doc/tallix/examples/eth0.tallixctl
	/usr/share/doc/tallix/examples/tallix-billing.cron /usr/share/doc/tallix/examples/billing.args
	/usr/lib/sysusers.d/tallix.conf /usr/lib/tmpfiles.d/tallix.conf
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
for p in $(sed -n 's/^Exec[A-Za-z]*=\([^ ]*\).*/\1/p' "$dest/usr/lib/systemd/system/ngd.service") \
	$(sed -n 's/^exec \([^ ]*\) .*/\1/p' "$dest/usr/libexec/tallix/ngd-start") \
	$(sed -n 's/^tallixctl=//p' "$dest/usr/libexec/tallix/apply-settings"); do
	[[ -x $dest$p ]] || fail "the service starts $p, which is not installed"
done
run_installed "$dest/usr/sbin/ngd" -m "$moddir" || fail "the staged ngd with -m $moddir"
# The ClickHouse loader reads files with the PostgreSQL loader's readers, found beside it.
"$dest/usr/sbin/tallix-load-ch" --version >/dev/null || fail "the staged tallix-load-ch does not run"
# tallix-report finds its parts in share/tallix/python of its prefix.
"$dest/usr/sbin/tallix-report" --version >/dev/null || fail "the staged tallix-report does not run"
pass "staged install for /usr: every file, and its ngd runs the staged module"
# Uninstall takes the staged files away, not the system's.
mk uninstall
grep -q "^removed $dest/usr/sbin/ngd$" "$work/make.log" || fail "uninstall did not remove the staged ngd"
grep -v "^removed $dest/" "$work/make.log" | grep '^removed' && fail "uninstall removed files outside $dest"
left=$(find "$dest" -type f)
[[ -z $left ]] || fail "uninstall of the staged install left: $left"
pass "uninstall of the staged install removes its files only"

# 2. A real install under a prefix: the installed ngd loads from its
# installed folder only, even while the build tree's folder is there.
prefix=$work/prefix
mk install PREFIX="$prefix"
[[ -d $build/modules ]] || fail "the build tree has no module folder"
run_installed "$prefix/sbin/ngd" || fail "the installed ngd did not find its module"
grep -q "modules from $prefix/lib/tallix/modules\$" "$work/ngd.log" ||
	fail "the installed ngd loads from elsewhere: $(grep 'modules from' "$work/ngd.log")"
rm -rf "$build/modules"
run_installed "$prefix/sbin/ngd" || fail "the installed ngd did not find its module"
pass "install under $prefix: ngd loads from its installed module folder only"

# The users and groups of the installed sysusers.d entry, made in a system
# root of the test's own and seen as the system's files in a mount
# namespace: the unit's default `-a tallix` finds its group, and the cron
# example's billing run, as the billing user in it, closes a period while
# the graph stays root's.
if [[ $(id -u) -eq 0 ]] && command -v systemd-sysusers >/dev/null && command -v unshare >/dev/null; then
	sysroot=$work/sysroot
	mkdir -p "$sysroot/etc"
	systemd-sysusers --root="$sysroot" "$prefix/lib/sysusers.d/tallix.conf" >"$work/sysusers.log" 2>&1 ||
		{ cat "$work/sysusers.log"; fail "systemd-sysusers"; }
	grep -q '^tallix:x:[0-9]*:tallix-billing$' "$sysroot/etc/group" || fail "no accounting group: $(cat "$sysroot/etc/group")"
	opts=$(sed -n 's/^Environment="NGD_OPTIONS=\(.*\)"$/\1/p' "$prefix/lib/systemd/system/ngd.service")
	[[ $opts == "-a tallix" ]] || fail "the unit's NGD_OPTIONS: $opts"
	cron_user=$(awk '$6 == "tallix-billing" {print $6}' "$prefix/share/doc/tallix/examples/tallix-billing.cron")
	[[ $cron_user == tallix-billing ]] || fail "the cron example does not bill as tallix-billing"
	mkdir -p "$work/records"
	cat >"$work/access.sh" <<'SH'
set -eu
prefix=$1 work=$2 sysroot=$3 opts=$4
mount --bind "$sysroot/etc/group" /etc/group
mount --bind "$sysroot/etc/passwd" /etc/passwd
chown tallix-billing:tallix "$work/records"
sock=$work/acct.sock
# shellcheck disable=SC2086
"$prefix/sbin/ngd" -s "$sock" $opts -e 'mknode pcap src' -e 'mkpeer src: tallix out acct_in' \
	-e 'name src:out acct' -e 'mknode pcap src2' -e 'connect src2: acct: out acct_out' 2>"$work/acct.log" &
for ((i = 0; i < 200; i++)); do [[ -S $sock ]] && break; sleep 0.05; done
as_billing() { setpriv --reuid tallix-billing --regid tallix-billing --init-groups env PATH="$prefix/sbin:$PATH" NGD_SOCKET="$sock" "$@"; }
rc=0
as_billing tallix-billing -d "$work/records" acct:acct >"$work/billing.out" 2>&1 || rc=1
if as_billing ngctl -s "$sock" shutdown acct: >"$work/shutdown.out" 2>&1; then rc=2; fi
grep -q 'Operation not permitted' "$work/shutdown.out" || rc=3
"$prefix/sbin/ngctl" -s "$sock" show acct: | grep -q acct_out || rc=4
kill -TERM %1
wait || true
exit $rc
SH
	rc=0
	unshare -m bash "$work/access.sh" "$prefix" "$work" "$sysroot" "$opts" || rc=$?
	[[ $rc -eq 0 ]] || { cat "$work/billing.out" "$work/shutdown.out" "$work/acct.log" 2>/dev/null; fail "billing as tallix-billing under ngd $opts (step $rc)"; }
	pass "sysusers.d makes the accounting group and billing user; billing runs as that user under ngd $opts, which refuses it the graph"
else
	echo "SKIP (part): the accounting group and billing user need root, systemd-sysusers and unshare"
fi

# The boot path of the service, with the installed helpers: ngd-start
# builds the graph of a per-interface startup file and has ngd run
# apply-settings before its interfaces capture; the unit's stop bills a
# last period. On the loopback interface of a namespace of the test's own,
# with echo requests flowing all the while.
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
	printf '%s\n' "# billed at stop" "-d $work/records acct_lo:lo" >"$conf/billing.args"
	export TALLIX_CONF_DIR=$conf RUNTIME_DIRECTORY=$work/run NGD_SOCKET=$work/boot.sock
	ip netns exec "$ns" ping -q -c 1500 -i 0.002 127.0.0.1 >/dev/null 2>&1 &
	ping_pid=$!
	cleanups+=("kill $ping_pid 2>/dev/null")
	sleep 0.2
	ip netns exec "$ns" bash -c 'echo $$ >"$0"; exec "$1"' "$work/boot.pid" \
		"$prefix/libexec/tallix/ngd-start" 2>"$work/boot.log" &
	cleanups+=("kill -TERM \$(cat '$work/boot.pid') 2>/dev/null; wait")
	for ((i = 0; i < 200; i++)); do
		grep -q "apply-settings done; interfaces capture" "$work/boot.log" && break
		sleep 0.05
	done
	grep -q "apply-settings done; interfaces capture" "$work/boot.log" || { cat "$work/boot.log"; fail "settings not applied at start"; }
	"$prefix/sbin/tallixctl" -i acct_lo:lo stat h >"$work/hook.txt"
	grep -q $'^hash records threshold:\t\t500$' "$work/hook.txt" &&
		grep -q $'^data-link type:\t\t\t12 (RAW)$' "$work/hook.txt" &&
		grep -q $'^\t- verbose mode$' "$work/hook.txt" || { cat "$work/hook.txt"; fail "settings not applied"; }
	sleep 0.5
	"$prefix/sbin/ngctl" -s "$NGD_SOCKET" ifstats lo >"$work/ifstats.txt"
	grep -Eq '^  hook in_ip +[1-9][0-9]* frames delivered, 0 refused by the peer$' "$work/ifstats.txt" ||
		{ cat "$work/ifstats.txt" "$work/boot.log"; fail "frames refused at start, or none delivered"; }
	kill "$ping_pid" 2>/dev/null; wait "$ping_pid" 2>/dev/null || true
	pass "service start: graph built, settings applied before capture: no frame refused at start"

	# Settings files are checked whole before anything is applied.
	echo "acct_lo:lo threshold 777" >"$conf/a.tallixctl"
	echo "acct_lo:lo threshold 10O000" >"$conf/more.tallixctl"
	if "$prefix/libexec/tallix/apply-settings" 2>"$work/apply.err"; then fail "a bad number passed"; fi
	grep -q "more.tallixctl:1: acct_lo:lo threshold 10O000: not a whole number" "$work/apply.err" ||
		fail "bad number reported as: $(cat "$work/apply.err")"
	"$prefix/sbin/tallixctl" -i acct_lo:lo stat h | grep -q $'^hash records threshold:\t\t500$' ||
		fail "a setting was applied before the bad line was found"
	rm "$conf/a.tallixctl"
	echo "acct_lo:lo dlt ether" >"$conf/more.tallixctl"
	if "$prefix/libexec/tallix/apply-settings" 2>"$work/apply.err"; then fail "a bad setting passed"; fi
	grep -q "more.tallixctl:1: acct_lo:lo dlt ether: tallixctl: ip_ctl_dlt: unknow DLT type: ether" "$work/apply.err" ||
		fail "bad setting reported as: $(cat "$work/apply.err")"
	pass "settings: a bad number fails before anything is applied, a bad setting fails"

	# The unit's stop, as systemd runs it before ngd's SIGTERM: one last
	# billing period of what was accounted.
	ip netns exec "$ns" ping -q -c 3 -i 0.2 127.0.0.1 >/dev/null
	sleep 0.3
	stop=$(sed -n 's/^ExecStop=//p' "$prefix/lib/systemd/system/ngd.service")
	[[ -n $stop ]] || fail "the unit has no ExecStop"
	eval "$stop" >"$work/stop.out" 2>&1 || { cat "$work/stop.out"; fail "the unit's stop did not bill: $stop"; }
	"$prefix/sbin/tallixctl" -r "$work"/records/acct_lo.lo_in.*.rec >"$work/stop.rec" 2>&1 || true
	grep -q $'^127.0.0.1\t127.0.0.1\t' "$work/stop.rec" ||
		{ cat "$work/stop.out" "$work/stop.rec"; ls -la "$work/records"; cat "$work"/records/*.ledger; fail "the stop billed no echo requests on lo_in"; }
	grep -q $'\tacct_lo\tlo_in\t' "$work"/records/billing.*.ledger || fail "no ledger line from the stop"
	kill -TERM "$(cat "$work/boot.pid")"
	wait
	pass "the unit's stop bills the last period"

	# A settings program that fails ends ngd: the start fails.
	echo "acct_lo:nohook verbose 1" >"$conf/more.tallixctl"
	if ip netns exec "$ns" timeout 60 "$prefix/libexec/tallix/ngd-start" 2>"$work/boot2.log"; then
		fail "ngd went on after its settings failed"
	fi
	grep -q "apply-settings failed" "$work/boot2.log" || { cat "$work/boot2.log"; fail "no word of the failed settings"; }
	pass "failed settings fail the start"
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
