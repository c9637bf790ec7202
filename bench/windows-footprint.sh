#!/usr/bin/env bash
# The Windows executable's footprint: its size stripped, and its resident memory when idle
# under Wine (the exe's own process, and every process of its private Wine prefix, the
# wineserver and Wine's own services included), next to the Linux executable's in the same
# run. Usage: bench/windows-footprint.sh [seconds idle before reading]
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
idle="${1:-5}"
"$ROOT/scripts/build" --target talvora-remote >/dev/null
"$ROOT/scripts/build-windows" --target talvora-remote >/dev/null
WIN_BUILD_DIR="${TALVORA_WIN_BUILD_DIR:-$ROOT/build-windows}"
exe="$WIN_BUILD_DIR/host/talvora-remote.exe"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
cleanup() {
  [ -n "${linux_pid:-}" ] && kill "$linux_pid" 2>/dev/null || true
  [ -n "${wine_pid:-}" ] && kill "$wine_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
HOME="$work/home" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1

x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$exe"
strip -o "$work/stripped-linux" "$BUILD_DIR/host/talvora-remote"
echo "size stripped: talvora-remote.exe $(stat -c %s "$work/stripped.exe") bytes," \
  "Linux talvora-remote $(stat -c %s "$work/stripped-linux") bytes"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
wait_for_url() { for _ in $(seq 300); do grep -q JANELA "$1" && return; sleep 0.1; done; }

HOME="$work/home" /usr/lib/wine/wine64 "$work/stripped.exe" -no-browser -print-url 2>"$work/wine.log" &
wine_pid=$!
"$BUILD_DIR/host/talvora-remote" -no-browser -print-url 2>"$work/linux.log" &
linux_pid=$!
wait_for_url "$work/wine.log"
wait_for_url "$work/linux.log"
sleep "$idle"

# Every process whose environment names this run's prefix.
total=0
for p in /proc/[0-9]*; do
  if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
    total=$((total + $(rss_kib "${p#/proc/}")))
  fi
done
echo "idle RSS after ${idle} s: talvora-remote.exe process $(rss_kib "$wine_pid") KiB," \
  "all processes of its Wine prefix $total KiB; Linux talvora-remote $(rss_kib "$linux_pid") KiB"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
