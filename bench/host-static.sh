#!/usr/bin/env bash
# Requests per second for GET /index.html over kept-alive connections on loopback, the console
# against nginx serving the same bytes on the same machine in the same run, plus the console's
# resident memory when idle. The goal is a ratio of at least 1.0, and a ratio counts only
# when the machine was quiet at the start (load average over the last minute at most 1).
# Usage: bench/host-static.sh [seconds per round] [rounds, at least 3]
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
secs="${1:-5}" rounds="${2:-3}"
((rounds >= 3)) || rounds=3
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start (1, 5, 15 min): $load_at_start"
"$ROOT/scripts/setup" >/dev/null
"$ROOT/scripts/build" --target talvora-remote >/dev/null

work=$(mktemp -d)
cleanup() {
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD_DIR/host/talvora-remote" -no-browser -print-url 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 50); do grep -q JANELA "$work/host.log" && break; sleep 0.1; done
host_origin=$(grep -o 'http://[0-9.:]*' "$work/host.log" | head -1)

# nginx serves exactly the bytes the console serves.
mkdir -p "$work/www"
curl -s "$host_origin/index.html" -o "$work/www/index.html"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3

rps() { wrk -t2 -c32 -d"${secs}s" "$1/index.html" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

rss_idle_before=$(awk '/VmRSS/ {print $2}' /proc/$host_pid/status)
host_runs=() nginx_runs=()
for i in $(seq "$rounds"); do
  host_runs+=("$(rps "$host_origin")")
  nginx_runs+=("$(rps "http://127.0.0.1:$nginx_port")")
done
sleep 1
rss_idle_after=$(awk '/VmRSS/ {print $2}' /proc/$host_pid/status)

host_med=$(printf '%s\n' "${host_runs[@]}" | median)
nginx_med=$(printf '%s\n' "${nginx_runs[@]}" | median)
echo "console  req/s (median of $rounds x ${secs}s): $host_med   [${host_runs[*]}]"
echo "nginx    req/s (median of $rounds x ${secs}s): $nginx_med   [${nginx_runs[*]}]"
ratio=$(awk -v a="$host_med" -v b="$nginx_med" 'BEGIN {printf "%.2f", a/b}')
echo "ratio console/nginx: ${ratio}x"
quiet=$(awk -v l="${load_at_start%% *}" 'BEGIN {print (l <= 1.0) ? 1 : 0}')
met=$(awk -v a="$host_med" -v b="$nginx_med" 'BEGIN {print (a >= b) ? 1 : 0}')
if ((quiet == 0)); then
  echo "not a result: the machine was loaded at the start (load average ${load_at_start%% *} > 1); run again on a quiet machine"
elif ((met == 1)); then
  echo "goal met: the console serves at least as many requests per second as nginx"
else
  echo "goal not met: the console serves fewer requests per second than nginx"
fi
echo "console resident memory idle: $((rss_idle_before / 1024)).$(((rss_idle_before % 1024) * 10 / 1024)) MiB at start, $((rss_idle_after / 1024)).$(((rss_idle_after % 1024) * 10 / 1024)) MiB after the load"
