# start_pg: a PostgreSQL server of the caller's own: unix socket in
# $work/pg, no TCP, stopped at exit. Skips when there is no server to run.
# Exports PGHOST, PGUSER and PGDATABASE for psql and the loader. Needs the
# caller's skip, fail, $work and cleanups (as tests/ops/lib.sh has them).
start_pg() {
	local pg_bin
	pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
	[[ -x $pg_bin/initdb && -x $pg_bin/pg_ctl ]] || skip "no PostgreSQL server (Debian package postgresql)"
	command -v psql >/dev/null || skip "no psql (Debian package postgresql-client)"
	pg_user=$(id -un)
	if [[ $(id -u) -eq 0 ]]; then
		id postgres >/dev/null 2>&1 || skip "running as root and there is no postgres user"
		pg_user=postgres
	fi
	mkdir "$work/pg"
	chown "$pg_user" "$work/pg"
	as_pg "$pg_bin/initdb" -D "$work/pg/data" -A trust -U tallix --no-sync >"$work/initdb.log" 2>&1 ||
		{ cat "$work/initdb.log"; fail "initdb"; }
	as_pg "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -t 60 \
		-o "-k $work/pg -c listen_addresses= -c fsync=off" start >/dev/null ||
		{ cat "$work/pg/log"; fail "the server did not start"; }
	cleanups+=("as_pg '$pg_bin/pg_ctl' -D '$work/pg/data' -m immediate stop >/dev/null 2>&1")
	export PGHOST=$work/pg PGUSER=tallix PGDATABASE=postgres
}
as_pg() { if [[ $pg_user == "$(id -un)" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }
