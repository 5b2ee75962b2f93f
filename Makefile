# Entry points for people and CI. See README.md.
BUILD_DIR      ?= build
TEST_BUILD_DIR ?= build-test
TSAN_BUILD_DIR ?= build-tsan
BENCH_BUILD_DIR ?= build-bench
WINDOWS_BUILD_DIR ?= build-windows
JOBS           ?= $(shell nproc)

.PHONY: deps build test test-build tsan-build demo demo-windows windows windows-all clean bench bench-peers format

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The Linux suite runs on an address- and undefined-behaviour-sanitizer build ($(TEST_BUILD_DIR)),
# the threaded parts also on a thread-sanitizer build ($(TSAN_BUILD_DIR)), the Windows program and
# its unit tests under Wine. scripts/timed.sh prints each phase's time.
test: deps
	@bash scripts/timed.sh "Windows build" $(MAKE) --no-print-directory windows-all
	@bash scripts/timed.sh "Thread-sanitizer build" $(MAKE) --no-print-directory tsan-build
	@bash scripts/timed.sh "Sanitizer build" $(MAKE) --no-print-directory test-build
	@bash scripts/run-tests.sh $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR) $(WINDOWS_BUILD_DIR) $(JOBS)

# The build the Linux tests run on. The end-to-end tests run the Windows program and the
# thread-sanitizer program too, when those are built.
test-build: deps
	@cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_SANITIZE=ON \
		-DNV_UNITY_TESTS=ON \
		-DNV_WINDOWS_EXE=$(abspath $(WINDOWS_BUILD_DIR))/norvane_mcp_cli.exe \
		-DNV_TSAN_PROGRAM=$(abspath $(TSAN_BUILD_DIR))/norvane_mcp_cli >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# The program and the unit tests of its threaded parts with ThreadSanitizer.
tsan-build: deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

# The Windows program, cross-compiled with mingw-w64: $(WINDOWS_BUILD_DIR)/norvane_mcp_cli.exe.
windows: deps
	@cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DNV_UNITY_TESTS=ON >/dev/null
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS) --target norvane_mcp_cli

# The Windows program with its unit tests and test tools.
windows-all: windows
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The same session through the Windows program under Wine (the server is the Linux one).
demo-windows: build windows
	@bash scripts/demo.sh $(BUILD_DIR) $(abspath $(WINDOWS_BUILD_DIR))/norvane_mcp_cli.exe

# Release build of the program, the local server and the driver, then the side-by-side run against
# 127.0.0.1:8080 (so never while the tests run). Rows for the Node.js bridges appear once
# make bench-peers has installed them.
bench: deps
	@cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_TESTS=OFF -DNV_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	@$(BENCH_BUILD_DIR)/nv_bench --cli $(BENCH_BUILD_DIR)/norvane_mcp_cli \
		--server $(BENCH_BUILD_DIR)/nv_local_server --node-modules interop/node_modules $(BENCH_ARGS)

# The bridges compared against, pinned as optional packages in interop/package.json.
bench-peers:
	npm ci --prefix interop --include=optional --no-audit --no-fund

# Lays the sources out as .clang-format says (make test fails on any file that differs).
format: deps
	@bash scripts/check-format.sh --fix

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR) $(BENCH_BUILD_DIR) $(WINDOWS_BUILD_DIR)
