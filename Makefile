# The set-up commands: `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Sanitizer runs stop at the first report, with its stack.
SANITIZER_ENV = ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: all deps configure build run test asan tsan bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	$(MAKE) build
	./$(BUILD_DIR)/novatrio

# The run ends by naming the checks that did not run (a missing tool or
# third-party fixture) and why.
test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && { ctest --output-on-failure -j $(JOBS) --timeout 600; rc=$$?; \
	  $(CURDIR)/scripts/report-skipped Testing/Temporary/LastTest.log; exit $$rc; }

# AddressSanitizer with UBSan, and ThreadSanitizer: each its own build folder,
# then every test.
asan: deps
	$(SANITIZER_ENV) $(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DNOVATRIO_SANITIZE=address"

tsan: deps
	$(SANITIZER_ENV) $(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="$(CMAKE_FLAGS) -DNOVATRIO_SANITIZE=thread"

bench: build
	./bench/run

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
