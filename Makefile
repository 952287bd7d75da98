# Thin entry points; CMake presets do the work.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps build asan package test demo bench install fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@test -f build/default/build.ninja || cmake --preset default
	cmake --build --preset default -j $(JOBS)

asan: deps
	@test -f build/asan/build.ninja || cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# Debian packages of every deliverable, from the default build, into
# build/default/packages.
package: build
	cmake --build --preset default --target package

# The packages first: the package tests install them.
test: build asan package
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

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
