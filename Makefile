# The two entry points a new user needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
HTTP_PORT ?= 8080
WORKER_PORTS ?= 9001 9003

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

run: build
	@scripts/run-demo $(BUILD_DIR) $(HTTP_PORT) $(WORKER_PORTS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2 --timeout 300

clean:
	rm -rf $(BUILD_DIR)
