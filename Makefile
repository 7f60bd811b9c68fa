# Two commands for a fresh Debian 12 machine:
#   make run   installs what is missing, builds the default preset, runs `sdctl demo`
#   make test  installs what is missing, builds every preset, runs the tests of the
#              default and sanitizer builds, checks the Windows image, replays the
#              fuzz corpus and fuzzes each target briefly (about 20 s each)
#   make fuzz  fuzzes each target for FUZZ_TIME seconds (default 600), starting
#              from the seed corpus in fuzz/corpus/ and growing a copy of it under
#              build/fuzz/corpus/; findings land in build/fuzz/findings/
#
# JOBS=N limits the build's parallelism (the default is Ninja's own choice).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

PACKAGES := cmake ninja-build g++ make \
	libgtest-dev libgmock-dev libbenchmark-dev \
	g++-mingw-w64-i686 binutils-mingw-w64-i686 \
	libcli11-dev libfmt-dev nlohmann-json3-dev \
	clang-14 libclang-rt-14-dev

JOBS ?=
BUILD_FLAGS := $(if $(JOBS),--parallel $(JOBS),)
SDCTL := build/default/tools/sdctl/sdctl
FUZZ_TIME ?= 600
FUZZ_TARGETS := request_sequence_fuzz vendor_framing_fuzz hostile_hardware_fuzz csd_fuzz

.PHONY: run test deps fuzz build-default build-debug build-windows build-fuzz

run: build-default
	$(SDCTL) demo

# Every stage runs even when an earlier one failed, so one run shows all
# that is broken; the target fails if any stage did.
test: deps
	@failed=""; \
	for preset in default debug windows fuzz; do \
	  echo "=== build: $$preset"; \
	  if ! $(MAKE) --no-print-directory build-$$preset; then failed="$$failed build-$$preset"; continue; fi; \
	  echo "=== test: $$preset"; \
	  ctest --preset $$preset || failed="$$failed test-$$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi; \
	echo "make test: all presets built and passed"

build-default build-debug build-windows build-fuzz: build-%: deps
	cmake --preset $*
	cmake --build --preset $* $(BUILD_FLAGS)

# One target at a time, each for FUZZ_TIME seconds, at a lower priority.
fuzz: build-fuzz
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
deps:
	@missing=""; \
	for package in $(PACKAGES); do \
	  dpkg -s "$$package" 2>/dev/null | grep -q '^Status: install ok installed' || missing="$$missing $$package"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
