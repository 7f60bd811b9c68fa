# Two commands for a fresh Debian 12 machine:
#   make run   installs what sdctl needs, builds only sdctl, runs `sdctl demo`
#   make test  installs what is missing, builds every preset, runs the tests of the
#              default and sanitizer builds and checks the Windows image
#
# And `make install` installs sdctl, its bash completion and its manual page
# under PREFIX (default /usr/local), below DESTDIR when that is set.
#
# JOBS=N limits the build's parallelism (the default is Ninja's own choice).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

# What sdctl alone needs (the configuration step looks for GoogleTest too).
RUN_PACKAGES := cmake ninja-build g++ make libgtest-dev \
	libcli11-dev libfmt-dev nlohmann-json3-dev
PACKAGES := $(RUN_PACKAGES) libgmock-dev libbenchmark-dev \
	g++-mingw-w64-i686 binutils-mingw-w64-i686

JOBS ?=
BUILD_FLAGS := $(if $(JOBS),--parallel $(JOBS),)
SDCTL := build/default/tools/sdctl/sdctl
PREFIX ?= /usr/local

.PHONY: run install test deps run-deps build-default build-debug build-windows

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
	for preset in default debug windows; do \
	  echo "=== build: $$preset"; \
	  if ! $(MAKE) --no-print-directory build-$$preset; then failed="$$failed build-$$preset"; continue; fi; \
	  echo "=== test: $$preset"; \
	  ctest --preset $$preset || failed="$$failed test-$$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi; \
	echo "make test: all presets built and passed"

build-default build-debug build-windows: build-%: deps
	cmake --preset $*
	cmake --build --preset $* $(BUILD_FLAGS)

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
