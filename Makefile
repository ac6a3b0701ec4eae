# Wraps configure, build and test. `make` builds the release tree;
# `make test` builds the sanitizer trees and runs every test.
JOBS    ?= $(shell nproc)
RELEASE ?= build/release
ASAN    ?= build/asan
TSAN    ?= build/tsan
CMAKE   ?= cmake

# A sanitizer report fails the run.
export ASAN_OPTIONS  ?= abort_on_error=0:halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build test test-asan test-tsan test-release bench clean demo install uninstall fuzz fuzz-ci fuzz-merge coverage soak soak-asan

# Where `make install` puts things; DESTDIR stages the install elsewhere.
PREFIX  ?= /usr/local
DESTDIR ?=

all: build

deps:
	@scripts/install-deps

$(RELEASE)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(RELEASE)/CMakeCache.txt
	$(CMAKE) --build $(RELEASE) -j $(JOBS)

$(ASAN)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTALLIX_SANITIZE=address,undefined

$(TSAN)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLIX_SANITIZE=thread

# Tests that time real traffic, real sockets or a host under load run after
# the others, one at a time, so that the machine's load is their own; one
# that fails is run again, up to three times in all.
SERIAL_TESTS = ^(soak|ops_|traffic\.|access\.|owner\.|tallixctl\.e2e\.|MisbehavingClients\.|HostFaults\.|ProviderTest\.)
CTEST_SERIAL = ctest --output-on-failure -R '$(SERIAL_TESTS)' --repeat until-pass:3

test-asan: deps $(ASAN)/CMakeCache.txt
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS) -E '$(SERIAL_TESTS)'
	cd $(ASAN) && $(CTEST_SERIAL)

test-tsan: deps $(TSAN)/CMakeCache.txt
	$(CMAKE) --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS) -L concurrency -E '$(SERIAL_TESTS)'
	cd $(TSAN) && $(CTEST_SERIAL) -L concurrency

# What a sanitizer tree cannot run (ngd under an address-space limit), on
# the release programs.
RELEASE_ONLY_TESTS = ^ops_memory_limit$$
test-release: deps $(RELEASE)/CMakeCache.txt
	$(CMAKE) --build $(RELEASE) -j $(JOBS) --target ngd ngctl tallixctl ng_tallix
	cd $(RELEASE) && ctest --output-on-failure -R '$(RELEASE_ONLY_TESTS)' --repeat until-pass:3

test: test-asan test-tsan test-release fuzz-ci

# Every benchmark program of the release tree, briefly, then the field
# comparison, which prints the Markdown results table and fails when a
# tool's totals disagree with the truth.
bench: build
	$(CMAKE) --build $(RELEASE) -j $(JOBS) --target benchmarks
	@set -e; for b in $$(find $(RELEASE)/bench -mindepth 2 -maxdepth 2 -type f -perm -u+x \
	    -name '*_bench' ! -name 'field_*' | sort); do \
		echo "== $$b" >&2; $$b --benchmark_min_time=0.1 >&2; done
	bench/field/run_field.sh -B $(RELEASE) -o $(RELEASE)/bench-results.md

# A self-contained accounting session on real traffic, in network
# namespaces of its own (needs root).
# The build is told in a line or two; its whole output is in the log.
demo: deps
	@log=$(RELEASE)/build.log; mkdir -p $(RELEASE); start=$$(date +%s); \
	echo "== building $(RELEASE) (output in $$log)"; \
	{ [ -f $(RELEASE)/CMakeCache.txt ] || $(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >$$log 2>&1 && \
	$(CMAKE) --build $(RELEASE) -j $(JOBS) >>$$log 2>&1 || { tail -30 $$log; echo "== build failed; see $$log" >&2; exit 1; }; \
	echo "== built in $$(( $$(date +%s) - start )) s: $$(grep -c 'Built target' $$log) targets, $$(grep -c 'warning:' $$log) compiler warnings"
	scripts/demo $(RELEASE)

# The release tree is configured for PREFIX, since ngd has the module
# folder compiled in. INSTALL_TARGETS narrows the build to what installs.
# The DESTDIR of the install is kept beside CMake's manifest (which lists
# the paths without it), so that uninstall removes what install put there.
INSTALL_TARGETS ?= all
install: deps
	$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(RELEASE) -j $(JOBS) --target $(INSTALL_TARGETS)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(RELEASE)
	@printf '%s\n' "$(DESTDIR)" >$(RELEASE)/install_destdir.txt

# Removes every file of the last install from the release tree, under the
# DESTDIR of that install, then the folders of tallix's own that are left
# empty. The configuration folder stays: it holds the operator's files.
uninstall:
	@test -f $(RELEASE)/install_manifest.txt -a -f $(RELEASE)/install_destdir.txt || \
		{ echo "uninstall: nothing installed from $(RELEASE)" >&2; exit 1; }
	@dest=$$(cat $(RELEASE)/install_destdir.txt); \
	while IFS= read -r f || [ -n "$$f" ]; do \
		if [ -e "$$dest$$f" ] || [ -L "$$dest$$f" ]; then rm -f -- "$$dest$$f" && echo "removed $$dest$$f"; fi; \
	done <$(RELEASE)/install_manifest.txt; \
	sed -n 's|^\(.*/tallix\)/.*|\1|p' $(RELEASE)/install_manifest.txt | sort -ru | \
		while IFS= read -r d; do find "$$dest$$d" -depth -type d -empty -delete 2>/dev/null; done; \
	rm -f $(RELEASE)/install_manifest.txt $(RELEASE)/install_destdir.txt

clean:
	rm -rf build

# The fuzz targets as libFuzzer programs, in a clang tree of their own;
# each runs FUZZ_SECONDS, side by side, with FUZZ_JOBS workers each
# (FUZZ_TARGETS narrows the run; FUZZ_NICE lowers its priority; FUZZ_LEAKS=exit
# looks for leaks as each fuzzer process ends, see run_fuzz.sh). fuzz-ci is
# the short run that `make test` ends with, when clang is there (the
# corpora replay in the sanitizer tree either way). fuzz-merge adds to the
# committed corpora what the runs grew that reaches new code; coverage
# replays the corpora in a tree built with clang's source-based coverage
# and prints the coverage of each folder.
FUZZ            ?= build/fuzz
FUZZ_SECONDS    ?= 60
FUZZ_CI_SECONDS ?= 20
FUZZ_JOBS       ?= 1
FUZZ_NICE       ?= 0
FUZZ_LEAKS      ?= input
FUZZ_TARGETS    ?=
FUZZ_CC         ?= clang-14
FUZZ_CXX        ?= clang++-14
COVERAGE        ?= build/coverage

$(FUZZ)/CMakeCache.txt: | deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) $(CMAKE) -S . -B $(FUZZ) -DTALLIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz: deps $(FUZZ)/CMakeCache.txt
	$(CMAKE) --build $(FUZZ) -j $(JOBS) --target fuzz_targets
	FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_NICE=$(FUZZ_NICE) FUZZ_LEAKS=$(FUZZ_LEAKS) tests/fuzz/run_fuzz.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-merge: deps $(FUZZ)/CMakeCache.txt
	$(CMAKE) --build $(FUZZ) -j $(JOBS) --target fuzz_targets
	tests/fuzz/merge_corpus.sh $(FUZZ) $(FUZZ_TARGETS)

$(COVERAGE)/CMakeCache.txt: | deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) $(CMAKE) -S . -B $(COVERAGE) -DTALLIX_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug

coverage: deps $(COVERAGE)/CMakeCache.txt
	$(CMAKE) --build $(COVERAGE) -j $(JOBS) --target fuzz_targets ngd ngctl tallixctl
	tests/fuzz/coverage.sh $(COVERAGE) $(FUZZ)

fuzz-ci: deps
	@if command -v $(FUZZ_CXX) >/dev/null; then \
		$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS); \
	else echo "fuzz-ci: no $(FUZZ_CXX): the fuzzers do not run (the corpora replay in make test)"; fi

# ngd on a veth in namespaces of its own, real traffic and a billing loop
# for SOAK_SECONDS (needs root); soak-asan runs the same on the programs of
# the AddressSanitizer tree.
SOAK_SECONDS ?= 600
soak: build
	bash tests/soak/soak.sh $(RELEASE)/platform/ngd/ngd $(RELEASE)/platform/ngctl/ngctl \
		$(RELEASE)/tool/tallixctl $(RELEASE)/modules $(SOAK_SECONDS)

soak-asan: deps $(ASAN)/CMakeCache.txt
	$(CMAKE) --build $(ASAN) -j $(JOBS) --target ngd ngctl tallixctl ng_tallix
	bash tests/soak/soak.sh $(ASAN)/platform/ngd/ngd $(ASAN)/platform/ngctl/ngctl \
		$(ASAN)/tool/tallixctl $(ASAN)/modules $(SOAK_SECONDS)
