#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors) and runs every test in a private network namespace that holds only loopback.
# Extra arguments go to ctest (for example: -R Sip).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build="$top/build/test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVARO_SANITIZE=ON -DTELVARO_WERROR=ON
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

log="$build/ctest.log"
# A test that fails is run once more before it counts: tests with real peers share one machine.
run_ctest=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
           --repeat until-pass:2 "$@")
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
set +e
# The namespace keeps every SIP, RTP and STUN packet of the tests on this machine.
"${as_root[@]}" unshare --net -- bash -c 'ip link set lo up && exec "$@"' _ "${run_ctest[@]}" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
if [ -n "$summary" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    echo "$((total - failed)) passed, $failed failed"
else
    echo "0 passed, 1 failed"
    [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
