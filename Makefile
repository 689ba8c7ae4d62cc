# One-command set-up: `make run` starts the registry, `make test` runs every test.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_CXX ?= clang++-16
JOBS ?= $(shell nproc)
RUN_ARGS ?= -listen_addr=:8089 -base-path=./data -log_dir=./data/logs

.PHONY: deps build run test test-asan fuzz bench format clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p ./data/logs
	./$(BUILD)/kivo-registry $(RUN_ARGS)

# The packages only the tests need (the S3 gateway, the browser, the deployment checks, etcd) install
# while the build runs.
test: deps $(BUILD)/build.ninja
	@bash scripts/install-deps.sh --s3 --browser --deploy --etcd & deps=$$!; \
	  cmake --build $(BUILD) -j $(JOBS); built=$$?; \
	  wait $$deps && exit $$built
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DKIVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

# libFuzzer targets under fuzz/, built by clang with the sanitizers, each run for FUZZ_SECONDS
# (FUZZ_TARGETS="json range" runs some of them). Not part of CI.
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKIVO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_TARGETS)

bench: build
	@bash scripts/install-deps.sh --bench --s3
	@bash bench/run.sh

format:
	@find src tests bench fuzz -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
