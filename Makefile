# Front door of the tree: `make run` and `make test` do all set-up on a
# fresh Debian machine (packages, configure, build).

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
ASAN      ?= build-asan
FUZZ      ?= build-fuzz
TSAN      ?= build-tsan
CMAKEFLAGS ?=

# What `make run` builds: the daemon and its plug-ins, not the tests and
# benchmarks that `make build` adds.
RUN_TARGETS = tallowfen scanlet

# -a comes before -l: the host feed file is named after the access log
# given so far (var/access.log.ztfeed).
# -b 0:0 leaves the socket buffer sizes to the kernel (see README.md).
# -j 1 keeps a log that reaches its size limit (-J, 50 MB) and compresses
# it, where the binary's default deletes it.
RUN_CMD = $(BUILD)/tallowfen -f -L 127.0.0.1:8080 -b 0:0 -j 1 \
	-s conf/section.xml -c conf/tallowfen.xml -m $(BUILD)/modules/ \
	-a var/access.log -l var/tallowfen.log -e var/extended.log \
	-r var/performance.log

.PHONY: all deps configure build test unit-test asan-test tsan-test fuzz-test run bench clean

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWFEN_WERROR=ON $(CMAKEFLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTALLOWFEN_WERROR=ON \
		-DTALLOWFEN_SANITIZE=ON $(CMAKEFLAGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS) -L 'unit|e2e-asan'

tsan-test: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWFEN_TSAN=ON $(CMAKEFLAGS)
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore

fuzz-test: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTALLOWFEN_FUZZ=ON $(CMAKEFLAGS)
	cmake --build $(FUZZ) -j $(JOBS)
	tests/fuzz/run.sh 30 $(FUZZ)

test: unit-test asan-test tsan-test fuzz-test

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	mkdir -p var/tmp var/cache var/zonetags var/urlblacklist $(BUILD)/modules
	@echo "$(RUN_CMD)"
	exec $(RUN_CMD)

bench: build
	@for b in $(BUILD)/bench/bench_*; do \
	  case $$b in *bench_origin) continue;; esac; \
	  echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)
