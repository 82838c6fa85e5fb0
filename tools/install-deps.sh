#!/usr/bin/env bash
# Installs every build and test dependency of Kestrix from Debian's packages.
# Idempotent: re-running it only refreshes the package lists and installs what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Each subsystem lists the packages it needs in tools/deps/<subsystem>.txt (one per line, # comments).
mapfile -t packages < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

# One question to dpkg for every package (it names those it knows, and exits 1 when one is
# unknown): a process per package made the check crawl on a busy machine.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2> /dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

# Right after boot the package tool is often busy (automatic upgrades hold its locks for minutes):
# wait for its locks, with a bound, rather than fail at once. The locks are fcntl locks, which
# /proc/locks lists by the locked file's inode; apt-get is given the same bound for the moment
# between the look and its own locking.
lock_wait="${KESTRIX_PACKAGE_LOCK_WAIT:-900}"
read -r -a lock_files <<< "${KESTRIX_PACKAGE_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"

# The process id holding one of the locks; nothing when none is held. /proc/locks names a locked
# file as "major:minor:inode", the device's numbers in hexadecimal.
lock_holder() {
  local f id pid
  for f in "${lock_files[@]}"; do
    id="$(stat -L -c '%Hd %Ld %i' "$f" 2> /dev/null)" || continue
    read -r major minor inode <<< "$id"
    id="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")"
    pid="$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)"
    if [ -n "$pid" ]; then
      echo "$pid"
      return 0
    fi
  done
  return 0
}

waited=0
while holder="$(lock_holder)" && [ -n "$holder" ]; do
  if [ "$waited" -eq 0 ]; then
    echo "install-deps: waiting for the package tool's lock, held by process $holder" \
      "($(tr '\0' ' ' < "/proc/$holder/cmdline" 2> /dev/null | cut -c1-80)), for up to $lock_wait s"
  fi
  if [ "$waited" -ge "$lock_wait" ]; then
    echo "install-deps: the package tool's lock is still held by process $holder after $lock_wait s;" \
      "try again once it is done (KESTRIX_PACKAGE_LOCK_WAIT sets the wait in seconds)" >&2
    exit 1
  fi
  sleep 1
  waited=$((waited + 1))
done
[ "$waited" -eq 0 ] || echo "install-deps: the package tool's lock is free after $waited s"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_options=(-o "DPkg::Lock::Timeout=$lock_wait")
$SUDO apt-get "${apt_options[@]}" update -qq
$SUDO apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
