# The two commands of the README:
#   make example   set up, build, and run the bundled example end to end
#   make test      set up, build, and run every test
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build example test fuzz bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

example: build
	bash examples/run.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory fuzz

# The model-program parser under libFuzzer (clang), for a bounded time, seeded
# with the shipped model programs; any crash or failed check stops the run.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOMBRIX_FUZZ=ON -DOMBRIX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kelpix_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/host/compiler/kelpix_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_BUILD)/corpus tests/fixtures/programs

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target ombrix_bench
	$(BUILD)/bench/ombrix_bench

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
