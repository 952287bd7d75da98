# Thin entry points; CMake presets do the work.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# ON makes every compiler warning an error (CI builds so).
WERROR ?= OFF

# Configures a preset once, and again when WERROR changes.
configure = test -f build/$(1)/build.ninja && \
	grep -qx 'WARNINGS_AS_ERRORS:BOOL=$(WERROR)' build/$(1)/CMakeCache.txt || \
	cmake --preset $(1) -DWARNINGS_AS_ERRORS=$(WERROR)

.PHONY: all deps build asan package test check demo bench install fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@$(call configure,default)
	cmake --build --preset default -j $(JOBS)

asan: deps
	@$(call configure,asan)
	cmake --build --preset asan -j $(JOBS)

# Debian packages of every deliverable, from the default build, into
# build/default/packages.
package: build
	cmake --build --preset default --target package

# The packages first: the package tests install them. The format and dialect
# are checked before any test runs.
test: build asan package
	scripts/check-style
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The tree's format and dialect (scripts/check-style --fix rewrites the tree).
check: build
	scripts/check-style

demo: build
	scripts/demo build/default

bench: build
	ctest --preset bench

install: build
	cmake --install build/default --prefix $(PREFIX)

fuzz: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
