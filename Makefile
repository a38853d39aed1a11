# make run   installs what is missing, builds and starts the application
# make test  installs what is missing, builds and runs every test, then checks
#            that the run left no process, namespace or scratch folder behind
# make bundle     builds the application bundle, <build>/bundle/Brindlex Desktop.app
# make install    installs the bundle in ~/Applications and registers it with the desktop
# make uninstall  removes the installed bundle and its registration
# make bench builds and runs the benchmarks
# make test-sanitize  every unit test under AddressSanitizer and UndefinedBehaviorSanitizer
#                     (clang 16, build-sanitize; SANITIZE_TESTS keeps to the executables it names)
# make test-tsan      every unit test and the end-to-end executables of tests/peer and tests/bridge
#                     under ThreadSanitizer (g++ 12, build-tsan; SANITIZE_TESTS as above)
# make fuzz           lists the libFuzzer targets and runs each for FUZZ_SECONDS, JOBS at once
#                     (build-sanitize: the fuzz targets share the sanitized unit tests' objects), each
#                     with the max_len its source names; scripts/fuzz-grow.sh grows fuzz/corpus offline
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The release, sanitized and thread-sanitized trees together outgrow the
# cache's 5 GB default, which would evict one tree's objects while building
# another.
export CCACHE_MAXSIZE ?= 16G

.PHONY: all deps configure build run test bench clean test-sanitize test-tsan fuzz bundle install uninstall

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brindlex-client
	bash scripts/run.sh $(BUILD_DIR)

bundle: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bundle

install: bundle
	bash scripts/install.sh install "$(BUILD_DIR)/bundle/Brindlex Desktop.app"

uninstall:
	bash scripts/install.sh uninstall

test: build
	bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash scripts/bench.sh $(BUILD_DIR)

test-sanitize: deps
	bash scripts/sanitized-tests.sh address build-sanitize $(JOBS)

test-tsan: deps
	bash scripts/sanitized-tests.sh thread build-tsan $(JOBS)

FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/fuzz.sh build-sanitize $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
