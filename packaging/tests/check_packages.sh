#!/usr/bin/env bash
# check_packages.sh PACKAGES_DIR BUILD_DIR VERSION PACKAGE...
#
# The built packages before anything installs them: lintian finds no error
# and no warning that an override file of the package does not justify, and
# every override is still needed; no package carries a file of a stand-in or
# platform layer of the build tree; the libraries that this distribution
# cannot provide are declared by the names of the packages that provide
# them elsewhere.
set -euo pipefail

packages_dir=$1 build_dir=$2 version=$3
shift 3
arch=$(dpkg --print-architecture)
fail() {
    printf 'package check: FAILED: %s\n' "$*" >&2
    exit 1
}

debs=()
for name in "$@"; do
    deb=$packages_dir/${name}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "$deb is missing: run 'make package' first"
    debs+=("$deb")
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/lintian.out
status=0
# lintian leaves cache files of its own in its TMPDIR; they go with the scratch.
mkdir "$scratch/tmp"
TMPDIR=$scratch/tmp lintian --fail-on error,warning --display-info "${debs[@]}" >"$out" 2>&1 ||
    status=$?
grep -v '^running with root privileges' "$out" || true
((status == 0)) || fail "lintian reports errors or warnings (status $status)"
if grep -E 'unused-override|mismatched-override' "$out"; then
    fail "an override no longer matches what lintian reports"
fi
echo "package check: lintian: no errors, no warnings beyond the overrides"

# Files that only the stand-ins and platform layers build.
mapfile -t stand_ins < <(find "$build_dir/sim" "$build_dir/platform" ! -path '*/CMakeFiles/*' \
    \( -name '*.so*' -o -type f -perm -u+x \) -printf '%f\n' | sort -u)
((${#stand_ins[@]})) || fail "no stand-ins under $build_dir/sim and $build_dir/platform"
for deb in "${debs[@]}"; do
    while read -r mode path; do
        [ "${mode:0:1}" = - ] || continue
        for stand_in in "${stand_ins[@]}"; do
            [ "${path##*/}" != "$stand_in" ] || fail "$(basename "$deb") carries $path"
        done
    done < <(dpkg-deb -c "$deb" | awk '{ print $1, $6 }')
done
echo "package check: no package carries any of ${#stand_ins[@]} files of sim/ and platform/"

expect_depends() { # expect_depends PACKAGE DEPENDENCY...
    local deb=$packages_dir/${1}_${version}_${arch}.deb depends dependency
    [ -f "$deb" ] || return 0
    depends=$(dpkg-deb -f "$deb" Depends)
    for dependency in "${@:2}"; do
        [[ ", $depends," == *", $dependency"[\ ,]* ]] ||
            fail "$1 does not depend on '$dependency': $depends"
    done
    echo "package check: $1 depends on $depends"
}
expect_depends ups-hal-addon libhal1 libusb-0.1-4
expect_depends gpu-metrics 'libnvidia-ml1 | libnvidia-ml.so.1'
