#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt. Idempotent and non-interactive;
# uses sudo when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(sed -e 's/#.*//' "$here/packages.txt" | awk 'NF {print $1}')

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
"${as_root[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"
# Services pulled in by packages must not keep running on the host: tests start their own.
for svc in kamailio coturn avahi-daemon; do
    "${as_root[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
