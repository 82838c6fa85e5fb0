#!/usr/bin/env bash
# Runs the README's two commands on a fresh minimal Debian 12, as a new user's machine would be:
# a `debootstrap --variant=minbase bookworm` root made from this machine's own apt sources, with
# /proc, /sys and /dev bound into it, and a clean clone of this repository's HEAD inside.
# A used machine hides missing install steps; run this whenever dependencies or scripts change.
# Needs root. Not part of CI (it downloads a whole Debian root and builds everything in it).
#
#   bash tools/fresh-machine-check.sh [ROOT_DIR]     (default /var/tmp/kestrix-fresh-root)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/kestrix-fresh-root}"

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check: must run as root" >&2; exit 2; }
if ! command -v debootstrap > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap > /dev/null
fi

# The Debian mirror this machine already uses (deb822 sources first, then the one-line form).
mirror=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '/^deb / && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "fresh-machine-check: no Debian mirror in this machine's apt sources" >&2; exit 2; }

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2> /dev/null || true; done
}
trap cleanup EXIT

if [ -e "$root" ]; then
  for m in proc sys dev; do umount -l "$root/$m" 2> /dev/null || true; done
  rm -rf --one-file-system "$root"
fi
echo "== debootstrap --variant=minbase bookworm $root ($mirror) =="
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log"; exit 1; }

# The same apt sources as this machine (the Debian ones only), and its name resolution.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  [ -f "$f" ] && grep -q "debian" "$f" && cp "$f" "$root/etc/apt/sources.list.d/" 2> /dev/null || true
done
[ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"

for m in proc sys dev; do
  mount --rbind "/$m" "$root/$m"
  mount --make-rslave "$root/$m"
  mounted+=("$root/$m")
done

git clone -q "$repo" "$root/root/kestrix"

status=0
run_inside() {  # <README command>
  local command="$1" start end rc
  echo "== $command =="
  start=$(date +%s)
  set +e
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c "cd /root/kestrix && $command" > "$root.$(echo "$command" | tr -c 'a-z' '_').log" 2>&1
  rc=$?
  set -e
  end=$(date +%s)
  tail -15 "$root.$(echo "$command" | tr -c 'a-z' '_').log"
  echo "== $command: exit status $rc after $((end - start)) s =="
  [ "$rc" -eq 0 ] || status=1
}
run_inside "bash tools/run.sh"
run_inside "bash tools/test.sh"
[ "$status" -eq 0 ] && echo "fresh-machine-check: both commands passed" || echo "fresh-machine-check: FAILED"
exit "$status"
