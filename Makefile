# Each target does its own set-up: packages, configure, build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

# Configures a new build folder, and again whenever CMAKE_FLAGS is given, so
# `make test CMAKE_FLAGS=-DFISCORA_SANITIZE=ON` takes effect on an existing one.
configure: deps
	@if [ -n "$(strip $(CMAKE_FLAGS))" ] || [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/Fiscora

test: build
	bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	bash scripts/run-benches.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
