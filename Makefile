# The two commands of the README:
#   make example   set up, build, and run the bundled example end to end
#   make test      set up, build, and run every test
BUILD ?= build
FUZZ_SECONDS ?= 60
FUZZ_PROGRAM_SECONDS = $(shell echo $$(( $(FUZZ_SECONDS) * 2 / 3 )))
FUZZ_CSV_SECONDS = $(shell echo $$(( $(FUZZ_SECONDS) - $(FUZZ_PROGRAM_SECONDS) )))
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The library and the program at -O2, the level every result is checked at,
# without debug information; the sanitized trees at -O1 with line tables only,
# enough for their reports to name file and line.
# Precompiled headers: clang reads of one only what a file uses, so they pay
# everywhere; the GNU compiler copies the whole image (about 100 MB for the
# tests) into each compiler process, which saves time with one or two
# compilers at once and costs more than it saves with many (measured on 8
# cores: the main build took 364 s with them, about 250 s without).
GCC_PCH ?= $(shell [ $(JOBS) -le 2 ] && echo ON || echo OFF)
RELEASE_FLAGS = -DOMBRIX_PCH=$(GCC_PCH) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
SANITIZED_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG"

.PHONY: setup configure build example test check tsan-build tsan asan-build asan fuzz bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The examples need the program and the library only.
example: configure
	cmake --build $(BUILD) -j $(JOBS) --target ombrix_cli
	bash examples/run.sh $(BUILD)

# Every check, one step after another; at the end, the time of each step.
STEPS = $(abspath $(BUILD))/step-times.tsv
TIMED = bash scripts/timed.sh $(STEPS)
test: setup
	@mkdir -p $(BUILD) && rm -f $(STEPS)
	@status=0; \
	$(TIMED) "build" $(MAKE) --no-print-directory build && \
	$(TIMED) "unit and end-to-end tests" $(MAKE) --no-print-directory check && \
	$(TIMED) "ThreadSanitizer build" $(MAKE) --no-print-directory tsan-build && \
	$(TIMED) "ThreadSanitizer runs" $(MAKE) --no-print-directory tsan && \
	$(TIMED) "AddressSanitizer build" $(MAKE) --no-print-directory asan-build && \
	$(TIMED) "AddressSanitizer runs" $(MAKE) --no-print-directory asan && \
	$(TIMED) "fuzzer runs" $(MAKE) --no-print-directory fuzz || status=$$?; \
	bash scripts/timed.sh --summary $(STEPS); \
	exit $$status

# The tests of the main tree, in parallel.
check:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The threaded parts (part threads, the job pool, thread-local keys, the
# locked tree operations, the host's threads and events, the data-set readers
# and writers, the solve's statistics rows) under ThreadSanitizer: any data
# race fails the run.
tsan-build: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZED_FLAGS) -DOMBRIX_PCH=$(GCC_PCH) -DOMBRIX_BENCH=OFF -DOMBRIX_TSAN=ON \
	  -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS=
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target model_test data_test framedata_test host_test simsolve_tsan_test spsdirect_tsan_test

# Each program runs in $(JOBS) shards (each a part of its tests), the shards
# $(JOBS) at a time, the longest program's (the data tests') first; each shard
# prints its own output at its end, and any failure fails the step.
TSAN_RUNS = tests/data/data_test \
  tests/frame/framedata_test \
  tests/frame/model_test \
  tests/host/host_test \
  "tests/sim/simsolve_tsan_test --gtest_filter=SimSolveStats.*" \
  "tests/sparse/spsdirect_tsan_test --gtest_filter=*Parallel*"
tsan: tsan-build
	@printf '%s\n' $(TSAN_RUNS) | while read -r run; do \
	   for shard in $$(seq 0 $$(($(JOBS) - 1))); do echo "$$shard $$run"; done; done | \
	 xargs -P $(JOBS) -I{} sh -c 'set -f; set -- {}; shard=$$1; shift; \
	   out=$$(GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$shard OPENBLAS_NUM_THREADS=1 \
	     TSAN_OPTIONS="halt_on_error=1 exitcode=66" $(TSAN_BUILD)/"$$@" --gtest_brief=1 2>&1); status=$$?; \
	   printf "%s\n%s\n" "tsan: $$* (shard $$shard)" "$$out"; exit $$status'

# The end-to-end tests (the program run as a child process on model programs
# and data; each test a process of its own, $(JOBS) at once, the costliest of
# the last run first) and the bundled examples under
# AddressSanitizer and UndefinedBehaviorSanitizer.  Every report is written to a log file of its
# own in $(ASAN_BUILD)/sanitizer-logs, whatever the exit status a test
# expects of the program; any log fails the run.  The suppressions of
# tests/sanitize/ubsan.supp and lsan.supp name reports that are known and being mended.
# Leaks are looked for in the examples, one run at a time: the leak checker's
# own tracer, which stops every thread at exit, was seen to crash (a fault
# of the checker, "Tracer caught signal 11") when many checked processes
# exit at once on a loaded machine, and the parallel tests are exactly that.
ASAN_LOGS = $(CURDIR)/$(ASAN_BUILD)/sanitizer-logs
ASAN_SANITIZERS = LSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="log_path=$(ASAN_LOGS)/ubsan:print_stacktrace=1:report_error_type=1:suppressions=$(CURDIR)/tests/sanitize/ubsan.supp"
ASAN_ENV = ASAN_OPTIONS="log_path=$(ASAN_LOGS)/asan:detect_leaks=1:strict_string_checks=1" $(ASAN_SANITIZERS)
# The end-to-end runs record eight frames of each allocation's and release's
# stack instead of thirty: every error is still caught and a report still
# names where the block was made and freed, for some seven per cent less processor
# time over the suite's thousands of processes.
ASAN_E2E_ENV = ASAN_OPTIONS="log_path=$(ASAN_LOGS)/asan:detect_leaks=0:strict_string_checks=1:malloc_context_size=8" $(ASAN_SANITIZERS) \
  OPENBLAS_NUM_THREADS=1
asan-build: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(SANITIZED_FLAGS) -DOMBRIX_PCH=ON -DOMBRIX_BENCH=OFF -DOMBRIX_SANITIZE=ON -DOMBRIX_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS=
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target ombrix_cli kelpix_fuzz csv_fuzz

# The test program of the main tree runs the sanitized program (it is only the
# driver: what is checked is the program it starts).  The end-to-end tests listed in
# tests/e2e/sanitizer-skip.txt are left out (they repeat what others run).
ASAN_E2E_SKIP := $(shell grep -v -e '^\#' -e '^$$' tests/e2e/sanitizer-skip.txt | paste -sd'|' -)
asan: asan-build configure
	cmake --build $(BUILD) -j $(JOBS) --target e2e_test
	rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	@status=0; \
	(cd $(BUILD) && env $(ASAN_E2E_ENV) OMBRIX_TEST_CLI=$(abspath $(ASAN_BUILD))/host/ombrix/ombrix \
	  ctest -L '^e2e_test$$' -E '^($(ASAN_E2E_SKIP))$$' -j $(JOBS) --output-on-failure) || status=1; \
	[ $$status -ne 0 ] || $(ASAN_ENV) bash examples/run.sh $(ASAN_BUILD) >/dev/null || status=1; \
	if [ -n "$$(ls -A $(ASAN_LOGS))" ]; then cat $(ASAN_LOGS)/*; echo "asan: sanitizer reports above"; status=1; fi; \
	exit $$status

# The model-program compiler and the CSV reader under libFuzzer, built in the
# sanitized tree (clang; the code under test carries the fuzzer's coverage
# and both sanitizers), both at once, for a bounded time each, seeded with the
# shipped model programs and data sets; any crash, leak, undefined behaviour or
# failed check stops the run and prints the fuzzer's whole output.  A run that
# passes prints the edges covered at its start and its end ("cov:") and its
# statistics.
FUZZ_CORPUS = $(ASAN_BUILD)/fuzz-corpus
FUZZ_ENV = UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
fuzz: asan-build
	rm -rf $(FUZZ_CORPUS) && mkdir -p $(FUZZ_CORPUS)/programs $(FUZZ_CORPUS)/csv $(FUZZ_CORPUS)/programs-seed $(FUZZ_CORPUS)/csv-seed
	find examples tests/fixtures -name '*.mdl' -exec cp --backup=numbered -t $(FUZZ_CORPUS)/programs-seed {} +
	find examples tests/fixtures -name '*.csv' -size -64k -exec cp --backup=numbered -t $(FUZZ_CORPUS)/csv-seed {} +
	@printf '%s\n' "host/compiler/kelpix_fuzz -max_total_time=$(FUZZ_PROGRAM_SECONDS) $(FUZZ_CORPUS)/programs $(FUZZ_CORPUS)/programs-seed" \
	  "host/data/csv_fuzz -max_total_time=$(FUZZ_CSV_SECONDS) $(FUZZ_CORPUS)/csv $(FUZZ_CORPUS)/csv-seed" | \
	  xargs -P 2 -I{} sh -c 'out=$$($(FUZZ_ENV) $(ASAN_BUILD)/{} -print_final_stats=1 2>&1); status=$$?; \
	    [ $$status -eq 0 ] && out=$$(printf "%s\n" "$$out" | grep -E "INITED|DONE|^Done |^stat::"); \
	    printf "%s\n%s\n" "fuzz: {}" "$$out"; exit $$status'

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target ombrix_bench
	$(BUILD)/bench/ombrix_bench

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
