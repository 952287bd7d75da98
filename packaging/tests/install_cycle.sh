#!/usr/bin/env bash
# install_cycle.sh PACKAGES_DIR BUILD_DIR SOURCE_DIR VERSION PACKAGE...
#
# Installs the packages on this machine, runs every deliverable from the
# place its package put it (against the stand-ins of the build tree, put in
# front with LD_LIBRARY_PATH), purges every package and checks that nothing
# they installed is left. Needs root.
#
# It touches nothing that was there before: it refuses to run when a package
# of the same name is installed, or when a file it would install exists
# already. Packages come from apt-get, so that dependencies come from the
# registry, except two whose dependency this distribution cannot meet:
# ups-hal-addon needs HAL's client library libhal1, which left Debian, and
# gpu-metrics NVML's libnvidia-ml1, which comes with NVIDIA's driver. Those
# two are installed with dpkg --force-depends after apt-get has met the rest
# of their dependencies, run with the stand-in of the missing library in
# front, and purged first, so the package system stays broken only while
# they run.
set -euo pipefail

packages_dir=$1 build_dir=$2 source_dir=$3 version=$4
shift 4
names=("$@")
declare -A forced=([ups-hal-addon]=libhal1 [gpu-metrics]=libnvidia-ml1)
lock=/run/lock/deliverables-package-test.lock
# The packages this test has installed and not yet purged, for a run that
# finds them after one that was killed.
ledger=/run/lock/deliverables-package-test.installed

say() { printf 'package test: %s\n' "$*"; }
fail() {
    say "FAILED: $*" >&2
    exit 1
}
status_of() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
is_present() { # installed, or anything but gone without a trace
    local s
    s=$(status_of "$1")
    [ -n "$s" ] && [ "$s" != not-installed ]
}
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q \
        --no-install-recommends "$@"
}
# The first file that a package installed whose path matches a pattern.
installed() {
    local path
    while IFS= read -r path; do
        if [ -f "$path" ]; then
            printf '%s\n' "$path"
            return
        fi
    done < <(dpkg -L "$1" | grep -E "$2")
    fail "$1 installs no file matching $2"
}

if [ "$(id -u)" != 0 ]; then
    say "installing packages needs root; skipped"
    exit 77
fi
arch=$(dpkg --print-architecture)
debs=()
for name in "${names[@]}"; do
    deb=$packages_dir/${name}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "$deb is missing: run 'make package' first"
    debs+=("$deb")
done

# One run at a time on this machine: two would install the same packages.
exec 9>"$lock"
flock -w 900 9 || fail "another package test has held $lock for 15 minutes"

if [ -s "$ledger" ]; then
    mapfile -t left <"$ledger"
    say "a run of this test was killed before it purged; purging what it installed: ${left[*]}"
    for name in "${left[@]}"; do
        if is_present "$name"; then dpkg --purge "$name" >/dev/null; fi
    done
    rm -f "$ledger"
fi

for name in "${names[@]}"; do
    if is_present "$name"; then
        fail "a package named $name is on this machine ($(status_of "$name")); this test" \
            "installs and purges its own, so it leaves that one alone and stops here"
    fi
done

# Every path in the packages: files must not exist yet, and the directories
# that do not exist yet must be gone again at the end.
scratch=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
files=$scratch/files new_dirs=$scratch/new-dirs
: >"$files"
: >"$new_dirs"
for deb in "${debs[@]}"; do
    while IFS= read -r path; do
        if [ "${path%/}" != "$path" ]; then
            [ -d "$path" ] || printf '%s\n' "${path%/}" >>"$new_dirs"
        elif [ -e "$path" ] || [ -L "$path" ]; then
            owner=$(dpkg -S "$path" 2>/dev/null | cut -d: -f1 || true)
            fail "$path, which $(basename "$deb") installs, exists already" \
                "(${owner:-no package}); this test leaves it alone and stops here"
        else
            printf '%s\n' "$path" >>"$files"
        fi
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; /^\/$/d')
done
sort -u -o "$new_dirs" "$new_dirs"
installed_packages() {
    # ${Package}, as apt-mark prints it (${binary:Package} adds :amd64 to
    # the Multi-Arch libraries).
    dpkg-query -W -f='${Package} ${db:Status-Status}\n' |
        awk '$2 == "installed" { print $1 }' | sort
}
installed_packages >"$scratch/before"

cleanup() {
    local rc=$? name ours=() left=()
    trap - EXIT
    set +e
    # The forced packages first: they leave the package system broken.
    for name in "${!forced[@]}" "${names[@]}"; do
        if is_present "$name" && [[ " ${ours[*]} " != *" $name "* ]]; then ours+=("$name"); fi
    done
    if ((${#ours[@]})); then
        say "purging ${ours[*]}"
        dpkg --purge "${ours[@]}" >"$scratch/purge.log" 2>&1 || cat "$scratch/purge.log" >&2
    fi
    # Whatever apt-get brought in for them and nothing else needs.
    installed_packages >"$scratch/after"
    mapfile -t pulled < <(comm -13 "$scratch/before" "$scratch/after" |
        grep -xFf <(apt-mark showauto) || true)
    if ((${#pulled[@]})); then
        say "purging what apt-get installed for them: ${pulled[*]}"
        apt_get purge "${pulled[@]}" >"$scratch/purge-deps.log" 2>&1 ||
            cat "$scratch/purge-deps.log" >&2
    fi
    installed_packages >"$scratch/after"
    if [ -n "$(comm -13 "$scratch/before" "$scratch/after")" ]; then
        say "installed meanwhile by someone else, left alone:" \
            $(comm -13 "$scratch/before" "$scratch/after")
    fi
    for name in "${names[@]}"; do
        if is_present "$name"; then left+=("package $name ($(status_of "$name"))"); fi
    done
    while IFS= read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
    done < <(cat "$files" "$new_dirs")
    if ((${#left[@]})); then
        printf 'package test: left behind: %s\n' "${left[@]}" >&2
        rc=1
    elif ! apt-get check >"$scratch/check.log" 2>&1; then
        cat "$scratch/check.log" >&2
        rc=1
    else
        rm -f "$ledger"
        say "purged; nothing the packages installed is left"
    fi
    rm -rf "$scratch"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
printf '%s\n' "${names[@]}" >"$ledger"

run() { timeout 60 "$@"; }
expect_in() { # expect_in FILE TEXT WHAT
    grep -qF -- "$2" "$1" || {
        cat "$1" >&2
        fail "$3"
    }
}

regular=()
for i in "${!names[@]}"; do
    [ -n "${forced[${names[$i]}]:-}" ] || regular+=("${debs[$i]}")
done
say "apt-get install ${regular[*]##*/}"
apt_get install "${regular[@]}" >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log" >&2
    fail "apt-get install"
}

contains() { [[ " ${names[*]} " == *" $1 "* ]]; }

if contains upk && contains upk-updater; then
    say "upk and updater: an update signed with a key from the installed upk, applied by the" \
        "installed updater copied into an installation"
    upk=$(installed upk '^/usr/bin/upk$')
    updater=$(installed upk-updater '/updater$')
    cd "$scratch"
    run "$upk" keygen release.sec release.pub >/dev/null
    mkdir -p v1/share v2/share update
    echo 1.0 >v1/share/version
    echo old >v1/share/gone
    echo 1.1 >v2/share/version
    echo new >v2/share/added
    run "$upk" make-update --from v1 --to v2 --out update/update.upk --key release.sec
    run "$upk" verify --keys release.pub update/update.upk >/dev/null
    cp -a v1 app
    cp "$(dirname "$updater")"/updater* app/
    # As shipped, the keys file trusts no key.
    if env -u DISPLAY timeout 60 "$scratch/app/updater" "$scratch/update" "$scratch/app"; then
        fail "the updater applied an update with the keys file as shipped"
    fi
    expect_in update/update.status "failed: 6" "the refused update's status"
    cat release.pub >>app/updater.keys
    env -u DISPLAY timeout 60 "$scratch/app/updater" "$scratch/update" "$scratch/app" ||
        fail "the updater failed: $(cat update/update.status)"
    expect_in update/update.status succeeded "the update's status"
    cmp -s v2/share/version app/share/version && cmp -s v2/share/added app/share/added &&
        [ ! -e app/share/gone ] || fail "the installation is not at 1.1 after the update"
    cd - >/dev/null
fi

if contains sorbo-plugins && contains sorbo-plugin-host; then
    say "media-server plug-ins: each loaded by name from the installed directory by the host"
    host=$(installed sorbo-plugin-host '^/usr/bin/sorbo-plugin-host$')
    mapfile -t plugins < <(dpkg -L sorbo-plugins | grep '_plugin\.so$')
    ((${#plugins[@]} == 8)) || fail "sorbo-plugins holds ${#plugins[@]} plug-ins, not 8"
    for plugin in "${plugins[@]}"; do
        run "$host" info "$(basename "$plugin")" >"$scratch/info" ||
            fail "$host info $(basename "$plugin")"
        expect_in "$scratch/info" "type: PT_" "$(basename "$plugin") gives no type"
    done
    head -c 17640 /dev/zero |
        run "$host" encode wavenc_plugin.so --rate 44100 --channels 2 --samples 4410 \
            >"$scratch/silence.wav"
    [ "$(head -c 4 "$scratch/silence.wav")" = RIFF ] || fail "wavenc_plugin wrote no WAV stream"
    run "$host" metadata avmeta_plugin.so "$scratch/silence.wav" >"$scratch/meta" 2>/dev/null
    expect_in "$scratch/meta" "audio_codec: pcm_s16le" "avmeta_plugin on the WAV stream"
fi

if contains pil-test-plugin; then
    say "test plug-in: loaded through libltdl by the plug-in interface host from its directory"
    plugin=$(installed pil-test-plugin '/test\.so$')
    run "$build_dir/sim/pil-host/pil-host" "$(dirname "$plugin")" >"$scratch/pil" 2>&1 || {
        cat "$scratch/pil" >&2
        fail "pil-host on $(dirname "$plugin")"
    }
    expect_in "$scratch/pil" "Registering ourselves as a plugin" "the test plug-in's log"
fi

if contains nameserv-launcher; then
    say "launcher: its run path leads to the Java runtime; it runs with the real libjli and" \
        "with the stand-in"
    launcher=$(installed nameserv-launcher '^/usr/bin/nameserv-launcher$')
    program=$(readlink -f "$launcher")
    runpath='$ORIGIN/../lib/amd64/jli:$ORIGIN/../jre/lib/amd64/jli:$ORIGIN/../lib/amd64:$ORIGIN/../jre/lib/amd64'
    readelf -d "$program" >"$scratch/dynamic"
    expect_in "$scratch/dynamic" "Library runpath: [$runpath]" "the installed launcher's run path"
    # (ldd takes $ORIGIN from the name it is given; a run takes the program's own path.)
    jli=$(ldd "$program" | awk '$1 == "libjli.so" { print $3 }')
    [ -n "$jli" ] && [[ "$(readlink -f "$jli")" == /usr/lib/jvm/* ]] ||
        fail "libjli.so resolves to '$jli', not to the Java runtime's"
    # The real runtime starts and looks for the name server's class.
    run "$launcher" >"$scratch/java" 2>&1 && fail "the launcher succeeded without its class"
    expect_in "$scratch/java" "com.vexa.corba.se.impl.naming.cosnaming.TransientNameServer" \
        "the Java runtime's answer"
    LD_LIBRARY_PATH=$build_dir/sim/jli JLI_SIM_ARGS_FILE=$scratch/jli \
        run "$launcher" -ORBInitialPort 1050 || fail "the launcher with the libjli stand-in"
    expect_in "$scratch/jli" 'argv[1]="-ORBInitialPort"' "the arguments JLI_Launch got"
    expect_in "$scratch/jli" "library=\"$build_dir/sim/jli/libjli.so\"" "the libjli loaded"
fi

# The two whose dependency cannot be met here.
for name in "${!forced[@]}"; do
    contains "$name" || continue
    deb=$packages_dir/${name}_${version}_${arch}.deb
    depends=$(dpkg-deb -f "$deb" Depends)
    rest=$(tr ',' '\n' <<<"$depends" | grep -v "\b${forced[$name]}\b" | paste -sd, -)
    [ "$rest" != "$(tr ',' '\n' <<<"$depends" | paste -sd, -)" ] ||
        fail "$name does not declare ${forced[$name]}: $depends"
    say "dpkg -i --force-depends $name: ${forced[$name]} cannot be installed here; apt-get" \
        "installs the rest: $rest"
    apt_get satisfy "$rest" >"$scratch/apt.log" 2>&1 || {
        cat "$scratch/apt.log" >&2
        fail "apt-get satisfy $rest"
    }
done
for name in "${!forced[@]}"; do
    contains "$name" || continue
    dpkg -i --force-depends "$packages_dir/${name}_${version}_${arch}.deb" \
        >"$scratch/dpkg.log" 2>&1 || {
        cat "$scratch/dpkg.log" >&2
        fail "dpkg -i $name"
    }
done

if contains gpu-metrics; then
    say "gpu-metrics: run from its installed path with the NVML stand-in in front"
    gpu_metrics=$(installed gpu-metrics '^/usr/bin/gpu-metrics$')
    printf '[gpu]\nname = Tesla K80\n' >"$scratch/gpus.scenario"
    printf '\nquit\n' |
        LD_LIBRARY_PATH=$build_dir/sim/nvml/lib NVML_SIM_SCENARIO=$scratch/gpus.scenario \
            run "$gpu_metrics" >"$scratch/gpu" || fail "$gpu_metrics"
    [ "$(head -n1 "$scratch/gpu")" = begin ] && [ "$(tail -n1 "$scratch/gpu")" = end ] ||
        fail "gpu-metrics gave no begin/end block: $(cat "$scratch/gpu")"
    expect_in "$scratch/gpu" "$(uname -n):gpu.0.name:Tesla K80" "the GPU's name line"
fi

if contains ups-hal-addon; then
    addon=$(installed ups-hal-addon '/ups-hal-addon$')
    fdi=$(dpkg -L ups-hal-addon | grep -m1 '\.fdi$') || fail "ups-hal-addon installs no .fdi"
    say "ups-hal-addon: $fdi matches the known bridges and the simulated UPS; hald-sim starts" \
        "the addon from $(dirname "$addon")"
    python3 "$source_dir/packaging/tests/check_deviceinfo.py" "$fdi" \
        --table "$source_dir/ups-hal-addon/usb/transport.cpp"
    d=$scratch/ups
    mkdir -p "$d"
    printf 'device ups\nvendor_id 0665\nproduct_id 5161\n' >"$d/scenario"
    : >"$d/control"
    ids=$(awk '$1 == "vendor_id" { v = $2 } $1 == "product_id" { p = $2 } END { print v ":" p }' \
        "$d/scenario")
    mapfile -t properties < <(python3 "$source_dir/packaging/tests/check_deviceinfo.py" "$fdi" \
        --device "$ids" | sed 's/^/--property\n/')
    # The addon switches to the HAL daemon's account; nss_wrapper gives it one.
    printf 'root:x:0:0:root:/root:/bin/sh\nhaldaemon:x:0:0::/nonexistent:/usr/sbin/nologin\n' \
        >"$d/passwd"
    printf 'root:x:0:\n' >"$d/group"
    udi=/org/freedesktop/Hal/devices/usb_device_665_5161_ups
    USBSIM_SCENARIO=$d/scenario USBSIM_CONTROL=$d/control USBSIM_JOURNAL=$d/usb.journal \
        LD_LIBRARY_PATH=$build_dir/sim/usb/lib:$build_dir/platform/hal \
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/no-system-bus \
        LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD=$d/passwd NSS_WRAPPER_GROUP=$d/group \
        timeout 60 "$build_dir/sim/hald/hald-sim" --address "unix:dir=$d" \
        --journal "$d/hald.journal" --udi "$udi" "${properties[@]}" \
        --addon-dir "$(dirname "$addon")" >"$d/addon.out" 2>"$d/addon.err" &
    hald=$!
    for _ in $(seq 300); do
        grep -q 'battery.charge_level.current=' "$d/hald.journal" 2>/dev/null && break
        kill -0 $hald 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM $hald 2>/dev/null || true
    wait $hald || true
    grep -q "^ready $udi" "$d/hald.journal" && grep -q 'battery.charge_level.current=' \
        "$d/hald.journal" || {
        cat "$d/addon.err" "$d/hald.journal" >&2
        fail "the installed addon did not come up under hald-sim"
    }
    expect_in "$d/hald.journal" "exit $udi status 0" "the addon's exit on SIGTERM"
fi
say "every deliverable ran from its installed place"
