#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors), builds the release configuration that run.sh builds (warnings are errors; its
# tests are not run again) and runs every test in private network, PID and mount namespaces: only
# loopback, a /tmp of the run's own, and every process a test leaves behind ends with the run.
# Before the build, scripts/check-layout.sh checks the layout of the desktop layer and the one log.
# Then it checks that the tests left nothing on the machine: /etc/pam.d/telvaro as it was, no new
# file in HOME or PulseAudio folder in /tmp, no server still running. Each check counts as one
# test in the closing line.
# Extra arguments go to ctest (for example: -R Sip).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" test

set +e
"$top/scripts/check-layout.sh" "$top"
layout=$?
set -e

build="$top/build/test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVARO_SANITIZE=ON -DTELVARO_WERROR=ON
cmake --build "$build" -j "$(nproc)"

checks_passed=0
checks_failed=0
check() {  # NAME RESULT(0 = passed) [WHY]
    if [ "$2" -eq 0 ]; then
        checks_passed=$((checks_passed + 1))
    else
        checks_failed=$((checks_failed + 1))
        echo "check failed: $1${3:+: $3}"
    fi
}

check "layout of the desktop layer and the one log" "$layout"

release="$top/build/release"
set +e
cmake -S "$top" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVARO_WERROR=ON &&
    cmake --build "$release" -j "$(nproc)"
check "release build" $?
set -e

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# What the checks compare: the PAM file, the names in HOME (the compiler cache aside: builds running
# beside the tests write there) and the PulseAudio and test folders in /tmp.
pam_state() { sha256sum /etc/pam.d/telvaro 2>/dev/null || echo absent; }
cache_dir=${CCACHE_DIR:-}
[ -n "$cache_dir" ] || ! command -v ccache >/dev/null || cache_dir=$(ccache -k cache_dir 2>/dev/null || true)
home_names() {
    find "$HOME" -xdev -maxdepth 3 ${cache_dir:+-path "$cache_dir" -prune -o} -print 2>/dev/null | sort
}
tmp_names() { find /tmp -mindepth 1 -maxdepth 1 \( -name 'pulse-*' -o -name 'telvaro*' \) 2>/dev/null | sort; }
pam_before=$(pam_state)
home_names >"$build/home-before.txt"
tmp_names >"$build/tmp-before.txt"
left="$build/left-running.txt"
left_in_tmp="$build/left-in-tmp.txt"
rm -f "$left" "$left_in_tmp"
# The tests' temporary folders, removed with the run even when a test died before removing its own.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/telvaro-run-XXXXXX")
# The run gets a /tmp of its own, which ends with it, unless the build lies in /tmp.
private_tmp=1
case "$build/" in /tmp/*) private_tmp= ;; esac

log="$build/ctest.log"
# A test that fails is run once more before it counts: tests with real peers share one machine.
run_ctest=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
           --repeat until-pass:2 "$@")
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
# The shell is the first process of the PID namespace: it lists what is still running once ctest
# is done, and its end ends the rest.
inner='ip link set lo up || exit 1
if [ -n "$PRIVATE_TMP" ]; then
    mount -t tmpfs -o mode=1777 telvaro-tmp /tmp && mkdir -m 700 /tmp/run || exit 1
    export TMPDIR=/tmp/run
fi
"$@"
rc=$?
running() {
    for d in /proc/[0-9]*; do [ "$d" != /proc/1 ] && [ -e "$d/exe" ] && return 0; done 2>/dev/null
    return 1
}
# A second for what is still ending: a server in its grace period, a test folder being removed.
for i in 1 2 3 4 5 6 7 8 9 10; do running && sleep 0.1; done
for d in /proc/[0-9]*; do
    [ "$d" != /proc/1 ] && [ -e "$d/exe" ] && read -r comm <"$d/comm" && echo "$comm (${d#/proc/})"
done 2>/dev/null >"$LEFT_RUNNING"
[ -z "$PRIVATE_TMP" ] || find /tmp -mindepth 1 -maxdepth 1 -name "pulse-*" -o -name "telvaro*" >"$LEFT_IN_TMP"
exit "$rc"'
set +e
# The network namespace keeps every SIP, RTP and STUN packet of the tests on this machine.
"${as_root[@]}" env TMPDIR="$run_tmp" LEFT_RUNNING="$left" PRIVATE_TMP="$private_tmp" \
    LEFT_IN_TMP="$left_in_tmp" \
    unshare --net --pid --fork --mount-proc -- bash -c "$inner" _ "${run_ctest[@]}" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
"${as_root[@]}" rm -rf "$run_tmp"

# The HOME check (and the /tmp one when the run had no /tmp of its own) takes any new name for the
# tests': nothing else should write there while the suite runs (as in CI).
[ "$(pam_state)" = "$pam_before" ]
check "/etc/pam.d/telvaro as it was" $?
new_home=$(home_names | comm -13 "$build/home-before.txt" -)
[ -z "$new_home" ]
check "no new file in $HOME" $? "$(echo $new_home)"
if [ -n "$private_tmp" ]; then
    new_tmp=$(cat "$left_in_tmp" 2>/dev/null || echo "no list")
else
    new_tmp=$(tmp_names | comm -13 "$build/tmp-before.txt" -)
fi
[ -z "$new_tmp" ]
check "no test folder left in /tmp" $? "$(echo $new_tmp)"
[ -f "$left" ] && [ ! -s "$left" ]
check "no test server left running" $? "$(cat "$left" 2>/dev/null | tr '\n' ' ')"
set -e

summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
if [ -n "$summary" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    [ "$checks_failed" -eq 0 ] || [ "$rc" -ne 0 ] || rc=1
    echo "$((total - failed + checks_passed)) passed, $((failed + checks_failed)) failed"
else
    echo "0 passed, 1 failed"
    [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
