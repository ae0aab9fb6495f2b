# The two entry points a new user needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
HTTP_PORT ?= 8080
WORKER_PORTS ?= 9001 9003
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test install deb sanitize fuzz bench soak soak-asan clean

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

# The binaries under $(PREFIX)/bin, stripped, the systemd units under
# $(PREFIX)/lib/systemd/system and, unless there is one, /etc/default/kestrune-relay; all
# under $(DESTDIR) if set.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# The Debian package, built with debhelper from a copy of the tree into $(DEB_DIR), then
# checked: lintian, its files, its maintainer scripts. Under two minutes on two cores: it
# compiles the programs again, with Debian's flags.
DEB_DIR ?= build-deb
DEB_JOBS ?= $(shell nproc)

deb:
	@scripts/install-deps build-essential debhelper lintian
	scripts/build-deb $(DEB_DIR) $(DEB_JOBS)

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then
# under ThreadSanitizer. The relay started by the end-to-end tests is built the same
# way, and a finding ends it at once, so the test that drove it fails.
SANITIZER_ENV = ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DRELAY_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j2 --timeout 300
	cmake -S . -B build-tsan -G Ninja -DRELAY_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan
	cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j2 --timeout 300

# The relay against the bare worker exchange, idle-connection cost and CPU per
# request; writes bench/README.md and bench/throughput.png; then TLS against plain HTTP
# and against nginx terminating TLS in front of the plain relay (bench/out/tls.txt). A few
# minutes.
bench: build
	@scripts/install-deps wrk gnuplot-nox nginx-light
	bench/run $(BUILD_DIR)
	bench/tls $(BUILD_DIR) | tee bench/out/tls.txt

# The relay under a fault schedule for SOAK_SECONDS (ledger workers killed and restarted,
# worker faults, relay restarts by SIGTERM and SIGKILL, clients of every kind), then a
# check of every payment against the workers' ledgers and the relay's log. SOAK_SEED
# replays a run; the summary and a plot go to $(BUILD_DIR)/soak.
SOAK_SECONDS ?= 60
SOAK_SEED ?=
SOAK_RSS_SLACK_MIB ?= 64
# SOAK_STRAYS=1 adds stray connections to the worker ports (see the README: without the
# host rules the relay turns them away only as far as it can tell them).
SOAK_STRAYS ?= 0
# SOAK_TLS=1 runs the relay with mutual TLS on its HTTP port (certificates made for the
# run) and every client through a TLS tunnel in front of it.
SOAK_TLS ?= 0
soak: build
	@scripts/install-deps gnuplot-nox
	$(BUILD_DIR)/tests/soak --relay $(BUILD_DIR)/kestrune-relay --seconds $(SOAK_SECONDS) \
		--seed "$(SOAK_SEED)" --out $(BUILD_DIR)/soak --rss-slack-mib $(SOAK_RSS_SLACK_MIB) \
		--strays $(SOAK_STRAYS) --tls $(SOAK_TLS)

# The same against the relay built with AddressSanitizer + UndefinedBehaviorSanitizer:
# a finding ends that relay process, and the soak fails on how it exited.
soak-asan: deps
	@scripts/install-deps gnuplot-nox
	cmake -S . -B build-asan -G Ninja -DRELAY_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan
	$(SANITIZER_ENV) build-asan/tests/soak --relay build-asan/kestrune-relay \
		--seconds $(SOAK_SECONDS) --seed "$(SOAK_SEED)" --out build-asan/soak --rss-slack-mib 2048 \
		--strays $(SOAK_STRAYS) --tls $(SOAK_TLS)

# Each fuzz target runs for FUZZ_SECONDS from its seed corpus (clang's libFuzzer). A
# single allocation over 64 MiB or a process over 2 GiB is a finding: the HTTP target's
# server has a 4 KiB body budget, so nothing a client sends may come near either.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = command_line router http_request

fuzz:
	@scripts/install-deps clang-14 libclang-rt-14-dev
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DRELAY_FUZZ=ON \
		-DRELAY_TESTS=OFF -DRELAY_SANITIZE=fuzzer $(CMAKE_FLAGS)
	cmake --build build-fuzz
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p build-fuzz/corpus-$$t build-fuzz/findings-$$t && \
		echo "fuzzing $$t for $(FUZZ_SECONDS)s" && \
		build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -max_len=8192 \
			-rss_limit_mb=2048 -malloc_limit_mb=64 \
			-print_final_stats=1 -artifact_prefix=build-fuzz/findings-$$t/ \
			build-fuzz/corpus-$$t fuzz/corpus/$$t 2>build-fuzz/fuzz-$$t.log \
			|| { tail -n 60 build-fuzz/fuzz-$$t.log; exit 1; }; \
		grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' build-fuzz/fuzz-$$t.log; \
	done

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz $(DEB_DIR)
