#!/usr/bin/env bash
# Usage: install-deps.sh build|test
# Installs the Debian packages of scripts/packages.txt: "build" those of its [build] part (building
# and running the program), "test" those of both parts. Idempotent and non-interactive; uses sudo
# when not run as root. It starts, stops and reconfigures no service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
    build) parts=" build " ;;
    test) parts=" build test " ;;
    *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
mapfile -t pkgs < <(sed -e 's/#.*//' "$here/packages.txt" | awk -v parts="$parts" '
    /^\[[a-z]+\]/ { part = substr($1, 2, length($1) - 2); next }
    NF && index(parts, " " part " ") { print $1 }')
[ ${#pkgs[@]} -gt 0 ] || { echo "no packages for $1 in $here/packages.txt" >&2; exit 1; }

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get -q -o DPkg::Lock::Timeout=600 update

# Servers among the test packages (kamailio, coturn, avahi-daemon) would be started by their
# packages; the tests run their own copies, so Debian's policy hook keeps them from starting while
# they are installed. A hook the machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
remove_policy() { [ "$own_policy" -eq 0 ] || "${as_root[@]}" rm -f "$policy"; }
trap remove_policy EXIT
if [ ! -e "$policy" ]; then
    own_policy=1
    printf '#!/bin/sh\n# Telvaro install-deps.sh: no service starts while it installs.\nexit 101\n' |
        "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
fi
"${as_root[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"
