# make            build korvel (release)
# make run ARGS="..."  build and run korvel with ARGS (a shell reads them: quote a URL
#                      holding & ; ? * as in ARGS="'https://host/f?a=1&b=2'")
# JOBS=n          compile jobs of every build (the number of processors by default)
# make test       build with AddressSanitizer and UBSan and run every test, then name
#                 the cases that skipped and print the figures tests measured
BUILD      ?= build/release
TEST_BUILD ?= build/asan
JOBS       ?= $(shell nproc)

.PHONY: all setup build run test clean bench
all: build

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) --target korvel -j $(JOBS)

run: build
	@./$(BUILD)/korvel $(ARGS)

test: setup
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_UNITY=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  grep -hE '^(korvel-test: skipped |figures: )' $(TEST_BUILD)/Testing/Temporary/LastTest.log 2>/dev/null; \
	  exit $$status

bench: build
	bench/run

clean:
	rm -rf build
