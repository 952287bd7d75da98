#!/usr/bin/env bash
# Builds this project's own programs at two commits, the way two releases
# would be built: the same build type and source paths, from the sources of
# each commit (git archive, so no network and no checkout is
# touched). Keeps, per commit, the package tool stripped and unstripped, the
# USB stand-in library, the Q1 driver's poll tool and the updater core's test
# binary under CACHE/<commit>/. A commit already built is not built again.
#
#   make_release_pairs.sh SOURCE_REPO CACHE OLD_COMMIT NEW_COMMIT
#
# Prints one line per pair: "name old_path new_path".
set -euo pipefail

if (($# != 4)); then
  echo "usage: $0 SOURCE_REPO CACHE OLD_COMMIT NEW_COMMIT" >&2
  exit 2
fi
repo=$1
cache=$2
jobs=${JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
mkdir -p "$cache"

# The updater core's test binary was renamed between the two commits.
test_target() {
  if git -C "$repo" grep -q "project_gtest(updater_core_test" "$1" -- updater/tests; then
    echo updater_core_test
  else
    echo core_tests
  fi
}

build_commit() {
  local commit=$1 out=$cache/$1
  [[ -f $out/done ]] && return 0
  local work=$cache/work
  rm -rf "$work" "$out"
  mkdir -p "$work/src" "$out"
  git -C "$repo" archive "$commit" | tar -x -C "$work/src"
  local tests
  tests=$(test_target "$commit")
  echo "make_release_pairs: building $commit" >&2
  # The scratch paths are mapped away and no build run path is set (as in
  # an installed release), so the same commit gives the same bytes wherever
  # the cache lies.
  local map="-ffile-prefix-map=$work=/release"
  if ! cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" -DCMAKE_SKIP_BUILD_RPATH=ON \
    -DONLY='^(platform|sim|updater|tools/upk|ups-hal-addon)' >"$out.log" 2>&1 ||
    ! cmake --build "$work/build" -j "$jobs" --target upk usbsim ups-driver-poll "$tests" \
      >>"$out.log" 2>&1; then
    echo "make_release_pairs: building $commit failed, see $out.log" >&2
    exit 1
  fi
  local b=$work/build
  cp "$b/tools/upk/upk" "$out/upk"
  strip -o "$out/upk.stripped" "$out/upk"
  cp "$(find "$b/sim/usb" -name 'libusb*.so*' -type f | head -n 1)" "$out/libusb.so"
  cp "$b/ups-hal-addon/driver/ups-driver-poll" "$out/ups-driver-poll"
  cp "$(find "$b/updater/tests" -name "$tests" -type f | head -n 1)" "$out/updater-core-test"
  rm -rf "$work" "$out.log"
  touch "$out/done"
}

resolve() {
  git -C "$repo" rev-parse --short=12 "$1^{commit}" 2>/dev/null || {
    echo "make_release_pairs: commit $1 is not in $repo (a shallow clone?)" >&2
    exit 1
  }
}
old=$(resolve "$3")
new=$(resolve "$4")
build_commit "$old"
build_commit "$new"
for name in upk.stripped ups-driver-poll libusb.so upk updater-core-test; do
  echo "$name $cache/$old/$name $cache/$new/$name"
done
