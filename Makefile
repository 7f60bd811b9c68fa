# Two commands for a fresh Debian 12 machine:
#   make run   installs what sdctl needs, builds only sdctl, runs `sdctl demo`
#   make test  installs what is missing, builds every preset, runs the tests of the
#              default and sanitizer builds, checks the Windows image and its install
#              kit, runs the scenario tests against the image in the 32-bit bench,
#              replays the driver's fuzz corpus and fuzzes each of its targets
#              briefly (about 20 s each), and fuzzes the iSCSI parser
#   make package  builds the install kit, build/windows/sdminiport-<version>.zip
#   make fuzz  fuzzes the iSCSI parser for FUZZ_SECONDS, then each of the driver's
#              targets for FUZZ_TIME seconds (default 600), starting from the seed
#              corpus in fuzz/corpus/<target>/ and growing a copy of it under
#              build/fuzz/corpus/; findings land in build/fuzz/findings/
#
# And `make install` installs sdctl, its bash completion and its manual page
# under PREFIX (default /usr/local), below DESTDIR when that is set.
#
# JOBS=N limits the build's parallelism (the default is Ninja's own choice).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

# What sdctl alone needs (the configuration step looks for GoogleTest too).
RUN_PACKAGES := cmake ninja-build g++ make libgtest-dev \
	libcli11-dev libfmt-dev nlohmann-json3-dev libasio-dev
# The image preset adds the 32-bit compiler, GoogleTest's sources and qemu-user;
# the real clients of `sdctl serve` and the fuzz targets' compiler come with the tests.
PACKAGES := $(RUN_PACKAGES) libgmock-dev libbenchmark-dev \
	g++-mingw-w64-i686 binutils-mingw-w64-i686 \
	g++-multilib googletest qemu-user \
	python3 libiscsi-bin libiscsi-dev qemu-utils qemu-block-extra qemu-system-x86 \
	busybox-static dosfstools mtools cpio clang-14 libclang-rt-14-dev clang-format-14

JOBS ?=
BUILD_FLAGS := $(if $(JOBS),--parallel $(JOBS),)
SDCTL := build/default/tools/sdctl/sdctl
PREFIX ?= /usr/local
FUZZ_TIME ?= 600
FUZZ_TARGETS := request_sequence_fuzz vendor_framing_fuzz hostile_hardware_fuzz csd_fuzz

.PHONY: run install test package deps run-deps build-default build-debug build-windows build-image \
	build-fuzz fuzz fuzz-iscsi fuzz-driver traces

run: run-deps
	cmake --preset default
	cmake --build --preset default --target sdctl $(BUILD_FLAGS)
	$(SDCTL) demo

install: run-deps
	cmake --preset default
	cmake --build --preset default --target sdctl sdctl_documents $(BUILD_FLAGS)
	DESTDIR="$(DESTDIR)" cmake --install build/default --prefix "$(PREFIX)"

# Every stage runs even when an earlier one failed, so one run shows all
# that is broken; the target fails if any stage did.
test: deps
	@failed=""; \
	for preset in default debug windows image fuzz; do \
	  echo "=== build: $$preset"; \
	  if ! $(MAKE) --no-print-directory build-$$preset; then failed="$$failed build-$$preset"; continue; fi; \
	  echo "=== test: $$preset"; \
	  ctest --preset $$preset || failed="$$failed test-$$preset"; \
	done; \
	echo "=== fuzz: the iSCSI PDU parser and login, $(FUZZ_SECONDS) s"; \
	$(MAKE) --no-print-directory fuzz-iscsi || failed="$$failed fuzz-iscsi"; \
	echo "=== format: every C++ file as clang-format-14 lays it out"; \
	./check-format.sh | tail -n 20 || failed="$$failed format"; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi; \
	echo "make test: all presets built and passed"

build-default build-debug build-windows build-image build-fuzz: build-%: deps
	cmake --preset $*
	cmake --build --preset $* $(BUILD_FLAGS)

# Records the register traces of tests/traces/ anew from the driver as it is
# (the trace test compares with them); git shows what changed.
traces: deps
	cmake --preset default
	cmake --build --preset default --target trace_golden_test $(BUILD_FLAGS)
	SD_RECORD_TRACES=1 build/default/trace_golden_test

package: build-windows
	cmake --build --preset windows --target package

fuzz: fuzz-iscsi fuzz-driver

# The driver's targets one at a time, each for FUZZ_TIME seconds, at a lower priority.
fuzz-driver: build-fuzz
	@for target in $(FUZZ_TARGETS); do \
	  corpus=build/fuzz/corpus/$$target; findings=build/fuzz/findings/$$target/; \
	  mkdir -p $$corpus $$findings; \
	  echo "=== fuzz: $$target for $(FUZZ_TIME) s"; \
	  nice -n 10 build/fuzz/fuzz/$$target -max_total_time=$(FUZZ_TIME) -timeout=60 \
	    -print_final_stats=1 -artifact_prefix=$$findings $$corpus fuzz/corpus/$$target \
	    2>&1 | grep -E '^(#[0-9]+ +(DONE|pulse)|stat::|==[0-9]+==|FINDING|  at:)' ; \
	done

# Installs the packages that are not installed yet; apt's lists are refreshed
# only when something is missing. Uses sudo only when not already root.
deps: PACKAGE_LIST = $(PACKAGES)
run-deps: PACKAGE_LIST = $(RUN_PACKAGES)
deps run-deps:
	@missing=""; \
	for package in $(PACKAGE_LIST); do \
	  dpkg -s "$$package" 2>/dev/null | grep -q '^Status: install ok installed' || missing="$$missing $$package"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

# The libFuzzer target for the iSCSI target's PDU parser and login, run for
# FUZZ_SECONDS from the seeds in fuzz/corpus.
FUZZ_SECONDS ?= 30
FUZZ_SOURCES := tools/iscsi/pdu.cpp tools/iscsi/chap.cpp tools/iscsi/target.cpp fuzz/iscsi_pdu_fuzz.cpp
build/fuzz/iscsi_pdu_fuzz: $(FUZZ_SOURCES) $(wildcard tools/iscsi/*.h) | deps
	mkdir -p build/fuzz
	clang++-14 -std=c++20 -O1 -g -Wall -Wextra -Wshadow -Werror \
	  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I. \
	  $(FUZZ_SOURCES) -o $@

fuzz-iscsi: build/fuzz/iscsi_pdu_fuzz
	mkdir -p build/fuzz/corpus-work
	build/fuzz/iscsi_pdu_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=1 \
	  build/fuzz/corpus-work fuzz/corpus 2>&1 | grep -E '^(stat::|Done|==|SUMMARY|ERROR)' ; \
	  exit $${PIPESTATUS[0]}
