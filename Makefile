# Two commands for a fresh Debian 12 machine:
#   make run   installs what is missing, builds the default preset, runs `sdctl demo`
#   make test  installs what is missing, builds every preset, runs the tests of the
#              default and sanitizer builds, checks the Windows image and its install
#              kit, and runs the scenario tests against the image in the 32-bit bench
#   make package  builds the install kit, build/windows/sdminiport-<version>.zip
#
# JOBS=N limits the build's parallelism (the default is Ninja's own choice).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

PACKAGES := cmake ninja-build g++ make \
	libgtest-dev libgmock-dev libbenchmark-dev \
	g++-mingw-w64-i686 binutils-mingw-w64-i686 \
	libcli11-dev libfmt-dev nlohmann-json3-dev \
	g++-multilib googletest qemu-user

JOBS ?=
BUILD_FLAGS := $(if $(JOBS),--parallel $(JOBS),)
SDCTL := build/default/tools/sdctl/sdctl

.PHONY: run test package deps build-default build-debug build-windows build-image

run: build-default
	$(SDCTL) demo

# Every stage runs even when an earlier one failed, so one run shows all
# that is broken; the target fails if any stage did.
test: deps
	@failed=""; \
	for preset in default debug windows image; do \
	  echo "=== build: $$preset"; \
	  if ! $(MAKE) --no-print-directory build-$$preset; then failed="$$failed build-$$preset"; continue; fi; \
	  echo "=== test: $$preset"; \
	  ctest --preset $$preset || failed="$$failed test-$$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi; \
	echo "make test: all presets built and passed"

build-default build-debug build-windows build-image: build-%: deps
	cmake --preset $*
	cmake --build --preset $* $(BUILD_FLAGS)

package: build-windows
	cmake --build --preset windows --target package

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
