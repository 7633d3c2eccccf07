# Thin wrappers: each target installs what it needs first.
JOBS ?= $(shell nproc)
TEST_DIR ?= build-test
RELEASE_DIR ?= build-release
TSAN_DIR ?= build-tsan

.PHONY: setup test tsan build run bench clean

setup:
	bash scripts/setup.sh

RELEASE_CONFIGURE = cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
TSAN_CONFIGURE = cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DVANTREL_TSAN=ON -DVANTREL_TESTS=ON
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Tests are built with AddressSanitizer and UndefinedBehaviorSanitizer: the code reads untrusted files.
# The routing floor's tests (graph manager, route pipeline, EV routes: the shared state
# that every call switches and searches) also run under ThreadSanitizer.
# First the benchmarks are built as `make bench` builds them (without running them):
# that is the service, the fixtures and every benchmark, optimised as `make build`
# builds them. g++ warns at -O3 where it does not at -Og, and warnings are errors.
test: setup
	/usr/bin/python3 scripts/check_floors.py
	BUILD_ONLY=1 bash scripts/bench.sh
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	$(TSAN_CONFIGURE)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target vantrel_routing_tests
	cd $(TSAN_DIR)/vantrel && $(TSAN_ENV) VANTREL_SHARED_DATA=$(abspath ../shared/data) \
		./vantrel_routing_tests --gtest_brief=1
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --timeout 600 -j $(JOBS)

# Every test program that runs no gRPC server or client, under ThreadSanitizer.
tsan: setup
	$(TSAN_CONFIGURE)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target test_programs
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure --timeout 600 -j $(JOBS)

build: setup
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(RELEASE_DIR)

bench: setup
	bash scripts/bench.sh

clean:
	rm -rf $(TEST_DIR) $(RELEASE_DIR) $(TSAN_DIR) $(BENCH_DIR)
