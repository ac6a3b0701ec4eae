#!/usr/bin/env bash
# The coverage of the fuzz corpora: replays each target's committed corpus,
# and the corpus a libFuzzer tree's runs grew if there is one, through the
# replay programs of a tree built with clang's source-based coverage, and
# prints the line and region coverage of each folder of the system (the
# code of ngd, ngctl and tallixctl that no target reaches included). The
# files for reading what stays unreached go to TREE/coverage/: report.txt
# (by file), unreached.txt (functions never entered, by folder) and html/.
# usage: coverage.sh TREE [GROWN_TREE]
# env:   LLVM_PROFDATA, LLVM_COV, LLVM_CXXFILT (default the clang-14 ones)
set -euo pipefail
tree=$1 grown=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
profdata=${LLVM_PROFDATA:-llvm-profdata-14} cov=${LLVM_COV:-llvm-cov-14} cxxfilt=${LLVM_CXXFILT:-llvm-cxxfilt-14}
targets=(rcvdata_fuzz rcvmsg_fuzz control_frame_fuzz record_file_fuzz compose_fuzz parse_fuzz tallix6_fuzz)
out=$tree/coverage
rm -rf "$out"
mkdir -p "$out/profiles"
objects=()
for t in "${targets[@]}"; do
	bin=$tree/tests/fuzz/$t
	[[ -x $bin ]] || { echo "coverage: no $bin" >&2; exit 1; }
	dirs=("$here/corpus/$t")
	[[ -n $grown && -d $grown/corpus/$t ]] && dirs+=("$grown/corpus/$t")
	LLVM_PROFILE_FILE="$out/profiles/$t.profraw" "$bin" "${dirs[@]}" >"$out/$t.log" 2>&1 ||
		{ echo "coverage: $t failed; see $out/$t.log" >&2; exit 1; }
	echo "coverage: $t: $(tail -n 1 "$out/$t.log")"
	objects+=(-object "$bin")
done
# The programs of the tree count too, unrun: the code of theirs that no
# target links in is unreached as well.
for p in platform/ngd/ngd platform/ngctl/ngctl tool/tallixctl; do
	[[ -x $tree/$p ]] && objects+=(-object "$tree/$p")
done
"$profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/fuzz.profdata"
objects=("${objects[@]:1}")  # the first object is a plain argument
ignore='(/usr/|/tests/|/build/)'
"$cov" report -instr-profile="$out/fuzz.profdata" -ignore-filename-regex="$ignore" "${objects[@]}" >"$out/report.txt"
"$cov" show -format=html -output-dir="$out/html" -instr-profile="$out/fuzz.profdata" \
	-ignore-filename-regex="$ignore" "${objects[@]}" >/dev/null
"$cov" export -instr-profile="$out/fuzz.profdata" -ignore-filename-regex="$ignore" "${objects[@]}" >"$out/export.json"
python3 - "$out" "$src" "$cxxfilt" <<'PY'
import json, os, subprocess, sys
out, src, cxxfilt = sys.argv[1:4]
folders = ["node", "include/netgraph", "platform/kern", "platform/ngd", "platform/libnetgraph", "tool"]
data = json.load(open(os.path.join(out, "export.json")))["data"][0]

def folder(path):
    rel = os.path.relpath(path, src)
    for f in folders:
        if rel.startswith(f + "/"):
            return f
    return None

sums = {f: [0, 0, 0, 0] for f in folders}
for fl in data["files"]:
    f = folder(fl["filename"])
    if f:
        s = fl["summary"]
        sums[f][0] += s["lines"]["covered"]; sums[f][1] += s["lines"]["count"]
        sums[f][2] += s["regions"]["covered"]; sums[f][3] += s["regions"]["count"]
pct = lambda a, b: 100.0 * a / b if b else 0.0
print("%-22s %18s %20s" % ("folder", "lines", "regions"))
for f in folders:
    lc, lt, rc, rt = sums[f]
    print("%-22s %6d/%-6d %5.1f%% %7d/%-7d %5.1f%%" % (f, lc, lt, pct(lc, lt), rc, rt, pct(rc, rt)))

# Functions never entered (a function compiled into several programs
# counts as entered when any of them entered it).
entered, seen = {}, {}
for fn in data["functions"]:
    name, fname = fn["name"], fn["filenames"][0]
    key = (fname, name)
    seen[key] = fn["regions"][0][0] if fn["regions"] else 0
    entered[key] = entered.get(key, False) or fn["count"] > 0
never = sorted(k for k, v in entered.items() if not v and folder(k[0]))
names = [k[1].split(":", 1)[-1] for k in never]
dem = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True, text=True).stdout.split("\n") if names else []
with open(os.path.join(out, "unreached.txt"), "w") as w:
    for (fname, _), d in zip(never, dem):
        w.write("%s:%d\t%s\n" % (os.path.relpath(fname, src), seen[(fname, _)], d))
PY
echo "coverage: by file in $out/report.txt, functions never entered in $out/unreached.txt, pages in $out/html/"
