# Set-up and everyday commands. Every target installs missing Debian packages first.
JOBS      ?= $(shell nproc)
BUILD     ?= build
PREFIX    ?= /usr/local
CMAKE_GEN  = cmake -G Ninja -DQUINTAROS_WERROR=ON
PROGRAMS   = quintarosd quintaros-tendwell quintaros-wallet quintaros-till quintaros-receipt-evidence

.PHONY: deps configure build run install test test-sanitize bench fuzz fuzz-deps clean

deps:
	@./scripts/deps.sh

configure: deps
	@$(CMAKE_GEN) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# run and install need only the five programs: tests and benchmarks are built by
# make build, make test and make bench.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@./scripts/run-devnet.sh $(BUILD)

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

test-sanitize: deps
	@$(CMAKE_GEN) -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUINTAROS_SANITIZE=ON -DQUINTAROS_BENCH=OFF > /dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 1800

bench: deps
	@$(CMAKE_GEN) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUINTAROS_TESTS=OFF > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

fuzz-deps: deps
	@./scripts/deps.sh --fuzz

# Builds the libFuzzer targets into build-fuzz/fuzz; run one with e.g.
#   build-fuzz/fuzz/types_json_fuzz -max_total_time=60
fuzz: fuzz-deps
	@CC=clang-16 CXX=clang++-16 $(CMAKE_GEN) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUINTAROS_FUZZ=ON > /dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-sanitize build-bench build-fuzz
