#!/usr/bin/env bash
# Measures telvaro-engine beside baresip in one private loopback namespace: kamailio as registrar,
# one PulseAudio daemon with null devices for each phone, sipp calling each phone with PCMU.
# Prints every figure for both phones as median (range) of interleaved rounds, with the ratio
# Telvaro/baresip. Takes about five minutes.
#
#   bench/compare.sh                 builds telvaro-engine into build/release first, as run.sh does
#   TELVARO_ENGINE=/path/to/telvaro-engine bench/compare.sh   measures that binary instead
#       (from a build or install tree: calls load lib/telvaro/telvaro-media.so beside its bin/)
#   BENCH_SECONDS=30 BENCH_ROUNDS=3 BENCH_RUNS=6   CPU window, rounds, extra start/quit runs
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

for tool in kamailio baresip sipp pulseaudio pactl sox python3 unshare; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

engine=${TELVARO_ENGINE:-}
if [ -z "$engine" ]; then
    build="$top/build/release"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target telvaro-engine >/dev/null
    engine="$build/bin/telvaro-engine"
fi
[ -x "$engine" ] || { echo "compare.sh: no telvaro-engine at $engine" >&2; exit 2; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
# Only loopback exists in the namespace: no packet of the benchmark leaves the machine.
exec "${as_root[@]}" unshare --net -- bash -c 'ip link set lo up && exec python3 "$@"' _ \
    "$top/bench/compare.py" "$engine"
