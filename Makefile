# The two commands of the README: `make test` and (with the application shell) `make run`.
BUILD ?= build
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)

# The components that run threads of their own, tested once more under
# ThreadSanitizer. It cannot share a build with AddressSanitizer, so they get a
# build of their own.
TSAN_TESTS := base_test agent_core_test agent_core_tools_test agent_core_sandbox_test local_test client_test app_vault_test app_test

# The page's Node.js and npm: the project's own in .node/ when
# scripts/install-deps brought them (the system's Node.js was missing or too
# old), else the first on the PATH; .node/bin may also hold only the project's
# npm, which then runs with that first node (the user's npm was too old).
export PATH := $(CURDIR)/.node/bin:$(PATH)

# Each step already uses every core through ninja and ctest; running steps side
# by side would only fight over them.
.NOTPARALLEL:

CCACHE := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
DEBUG_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" $(CCACHE)

# The application as it is meant to run: optimised, no sanitizers, no tests.
RUN_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Release $(CCACHE) -DTARNBECK_SANITIZE=OFF -DTARNBECK_TESTS=OFF

.PHONY: deps deps-run page configure build run run-build run-debug test test-asan test-tsan bench-build bench clean

# Everything the tests and benchmarks need; deps-run only what building and
# running the application needs.
deps:
	./scripts/install-deps

deps-run:
	./scripts/install-deps --run

# What the page's build reads (its type check covers the tests too), folders
# included so that a removed file counts as a change. Built only when one of
# them is newer than the built page: a rebuild rewrites every file of
# page/dist, and the application then embeds and links the page again.
PAGE_INPUTS := $(shell find page -mindepth 1 \( -path page/dist -o -path page/node_modules -o -path page/test-output \) -prune -o -print)

page/dist/index.html: $(PAGE_INPUTS) | deps-run
	cd page && npm run --silent build

# The page is built first: the application embeds page/dist.
page: deps-run page/dist/index.html

configure: deps page
	cmake -S . -B $(BUILD) $(DEBUG_CONFIG)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts a program in a window; without a display inside a virtual one
# (nothing to see then, but it shows that it starts), with GSettings kept in
# memory: there is no session bus to reach dconf through, and each setting the
# folder chooser writes would print a warning (a private bus's daemon prints
# lines of its own). The program starts through env, as xvfb-run takes a
# command, not assignments.
define start_app
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  $(1); \
	else \
	  echo "make run: no display; starting under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1600x1000x24" env GSETTINGS_BACKEND=memory $(1); \
	fi
endef

# The run build's own folder is configured once; after that ninja notices a
# changed build script by itself. Nothing is redone when nothing changed.
$(RUN_BUILD)/build.ninja: | page/dist/index.html
	cmake -S . -B $(RUN_BUILD) $(RUN_CONFIG)

run-build: deps-run page/dist/index.html $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target tarnbeck_app_program

# Builds the optimised application and opens its window.
run: run-build
	$(call start_app,$(RUN_BUILD)/tarnbeck/tarnbeck_app)

# The same window from the sanitizer build of `make test`, for chasing a fault;
# its leak report at exit would be about the system's GUI libraries, not ours.
run-debug: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnbeck_app_program
	$(call start_app,ASAN_OPTIONS=detect_leaks=0 $(BUILD)/tarnbeck/tarnbeck_app)

# ctest's report of the last run of test-asan, in its build folder.
CTEST_REPORT := Testing/Temporary/LastTest.junit.xml

# Every test under AddressSanitizer and UBSan, then the threaded components'
# tests under ThreadSanitizer; the benchmarks are built (not run) on the way so
# that they cannot rot unnoticed. Last come the tests that skipped, each with
# the reason it gave, which ctest itself shows only with -V.
test: test-asan bench-build test-tsan
	@./scripts/skipped-tests $(BUILD)/$(CTEST_REPORT)

test-asan: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit $(CTEST_REPORT)

# ThreadSanitizer needs its shadow memory at fixed addresses; with a wide
# address randomisation the kernel may already have put something there, and
# every TSan program then dies with "unexpected memory mapping" before main.
# Only then are the tests run with randomisation off (setarch -R), which some
# containers forbid.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(DEBUG_CONFIG) -DTARNBECK_SANITIZE=OFF -DTARNBECK_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; \
	bin() { find $(TSAN_BUILD) -type f -perm -u+x -name "$$1" | head -n 1; }; \
	run=""; \
	if "$$(bin base_test)" --gtest_list_tests 2>&1 | grep -q "unexpected memory mapping"; then \
	  echo "test-tsan: ThreadSanitizer cannot place its memory here; running with address randomisation off"; \
	  run="setarch $$(uname -m) -R"; \
	fi; \
	for t in $(TSAN_TESTS); do \
	  echo "test-tsan: $$t"; \
	  $$run "$$(bin $$t)" --gtest_brief=1; \
	done

# The application embeds the page, and the page's own bench measures its build.
bench-build: deps page
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CCACHE) \
	  -DTARNBECK_SANITIZE=OFF -DTARNBECK_TESTS=OFF -DTARNBECK_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

# The window's bench drives the application of the bench build in a virtual
# display, as the window suites do.
bench: bench-build
	@set -e; for b in $(BENCH_BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true
	cd page && npm run --silent bench
	xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench/window_live_bench.py --app $(BENCH_BUILD)/tarnbeck/tarnbeck_app

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(TSAN_BUILD) $(RUN_BUILD)
