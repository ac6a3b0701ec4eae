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

.PHONY: all deps build test test-asan test-tsan bench clean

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

test-asan: deps $(ASAN)/CMakeCache.txt
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

test-tsan: deps $(TSAN)/CMakeCache.txt
	$(CMAKE) --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS) -L concurrency

test: test-asan test-tsan

bench: build
	$(CMAKE) --build $(RELEASE) -j $(JOBS) --target benchmarks

clean:
	rm -rf build
