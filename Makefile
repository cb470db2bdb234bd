# The README's commands: `make run`, `make bridge` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build test run bridge bench clean

deps:
	@bash scripts/install-deps

# CMake's configure step; $(1): the test programs, ON or OFF.
cmake_configure = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFONTDOCK_TESTS=$(1) $(CMAKE_ARGS) >/dev/null

# Runs $(1) holding the build folder's lock: `make run` and `make bridge` started together would
# otherwise both write CMake's and ninja's files there.
define locked
	@mkdir -p $(BUILD_DIR)
	@flock -n $(BUILD_DIR)/.build.lock true || echo "make: another make builds in $(BUILD_DIR); waiting for it"
	@{ flock 9 && $(1); } 9>$(BUILD_DIR)/.build.lock
endef

configure: deps
	$(call locked,$(call cmake_configure,ON))

build: deps
	$(call locked,$(call cmake_configure,ON) && cmake --build $(BUILD_DIR) -j $(JOBS))

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 900

# One program alone: what it needs installed, no test program built.
define program
	@bash scripts/install-deps --run
	$(call locked,$(call cmake_configure,OFF) && cmake --build $(BUILD_DIR) -j $(JOBS) --target $(1))
endef

run:
	$(call program,fontdock)
	@bash scripts/run-demo $(BUILD_DIR)

bridge:
	$(call program,mcpbridge)
	@bash scripts/run-bridge $(BUILD_DIR) $(BRIDGE_FLAGS)

bench:
	@bash scripts/install-deps --bench
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFONTDOCK_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
