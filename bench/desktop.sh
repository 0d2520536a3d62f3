#!/usr/bin/env bash
# Measures telvaro, the desktop program, beside telvaro-engine on the same calls, in one private
# loopback namespace: Xvfb with openbox, a session bus with gnome-keyring, kamailio as registrar,
# one PulseAudio daemon with null devices for each phone and sipp calling each with PCMU.
# Prints each figure as median (range) for both and the ratio telvaro/engine. About 15 minutes.
#
#   bench/desktop.sh                 builds telvaro and telvaro-engine into build/release first
#   TELVARO_BUILD=/path/to/build bench/desktop.sh   measures the programs of that build instead
#   BENCH_SECONDS=60 BENCH_ROUNDS=3 BENCH_RUNS=6    CPU window, rounds, extra start/quit runs
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

for tool in kamailio sipp pulseaudio pactl sox python3 unshare Xvfb openbox xdotool xprop \
    dbus-daemon gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null || { echo "desktop.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

build=${TELVARO_BUILD:-}
if [ -z "$build" ]; then
    build="$top/build/release"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target telvaro telvaro-engine >/dev/null
fi
for prog in telvaro telvaro-engine; do
    [ -x "$build/bin/$prog" ] || { echo "desktop.sh: no $prog in $build/bin" >&2; exit 2; }
done

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -E)
# Only loopback exists in the namespace: no packet of the benchmark leaves the machine.
exec "${as_root[@]}" unshare --net -- bash -c 'ip link set lo up && exec python3 "$@"' _ \
    "$top/bench/desktop.py" "$build/bin/telvaro" "$build/bin/telvaro-engine"
