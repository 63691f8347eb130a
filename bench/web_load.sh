#!/usr/bin/env bash
# Load on the REST and the auxiliary web server with wrk, beside a bare RESTinio hello handler with the
# same traits (web_load_server bare) as the reference, plain and over TLS 1.3, at 10 and 50 keep-alive
# connections on 127.0.0.1. Prints req/s, p50 and p99 per route, the ratio to the reference and the
# servers' resident memory after two consecutive identical runs.
#
#   bench/web_load.sh [build folder] (default: build); DURATION=10s and THREADS=2 by default.
set -euo pipefail

build=${1:-build}
server="$build/bench/web_load_server"
duration=${DURATION:-10s}
threads=${THREADS:-2}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/certs/rest"
(cd "$work/certs/rest" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 -subj /CN=127.0.0.1 \
        -out cert.pem -nodes -keyout key.pem 2>/dev/null &&
    cat cert.pem key.pem >server.pem &&
    openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe4096 -out dh4096.pem)

cat >"$work/put.lua" <<'EOF'
wrk.method = "PUT"
wrk.body = '{"DriverId":"d1","Type":"Meter"}'
wrk.headers["Content-Type"] = "application/json"
EOF

# start <name> <args...>: runs the server in its own folder and waits for its "ready".
start() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    cp -r "$work/certs" "$work/$name/"
    "$server" "$1" "$work/$name" "${@:2}" >"$work/$name.out" 2>&1 &
    pids+=($!)
    last_pid=$!
    for _ in $(seq 200); do
        grep -q ready "$work/$name.out" && return 0
        kill -0 "$last_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "$name did not start:" >&2
    cat "$work/$name.out" >&2
    exit 1
}

stop() {
    kill "$1"
    wait "$1" 2>/dev/null || true
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# run <label> <connections> <url> [lua]: prints one line.
run() {
    local label=$1 connections=$2 url=$3 script=${4:-}
    local args=(-t "$threads" -c "$connections" -d "$duration" --latency)
    [ -n "$script" ] && args+=(-s "$script")
    local out
    out=$(wrk "${args[@]}" "$url")
    local rps p50 p99 errors
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
    last_rps=$rps
    printf "%-34s %4s %12s %10s %10s %s\n" "$label" "$connections" "$rps" "$p50" "$p99" "$errors"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf "%-34s %4s %12s %10s %10s\n" "route" "conn" "req/s" "p50" "p99"
for tls in 0 1; do
    scheme=http
    [ "$tls" = 1 ] && scheme=https
    echo "== $scheme"
    start bare$tls bare 29900 "$tls"
    bare_pid=$last_pid
    declare -A bare_rps
    for c in 10 50; do
        run "bare hello GET /" "$c" "$scheme://127.0.0.1:29900/"
        bare_rps[$c]=$last_rps
    done
    stop "$bare_pid"

    start small$tls quillon 29992 28081 "$tls" 10
    small_pid=$last_pid
    for c in 10 50; do
        run "auxiliary GET /" "$c" "$scheme://127.0.0.1:28081/"
        echo "    ratio to bare: $(ratio "$last_rps" "${bare_rps[$c]}")"
        run "GET /api/version" "$c" "$scheme://127.0.0.1:29992/api/version"
        echo "    ratio to bare: $(ratio "$last_rps" "${bare_rps[$c]}")"
        run "GET /api/drivers (10)" "$c" "$scheme://127.0.0.1:29992/api/drivers"
        run "GET /api/driver/d1" "$c" "$scheme://127.0.0.1:29992/api/driver/d1"
        run "PUT /api/driver/d1" "$c" "$scheme://127.0.0.1:29992/api/driver/d1" "$work/put.lua"
    done
    stop "$small_pid"

    start large$tls quillon 29993 28082 "$tls" 200
    large_pid=$last_pid
    run "GET /api/drivers (200)" 10 "$scheme://127.0.0.1:29993/api/drivers"
    run "GET /api/drivers (200)" 50 "$scheme://127.0.0.1:29993/api/drivers"
    first=$(rss_kb "$large_pid")
    run "GET /api/drivers (200), again" 50 "$scheme://127.0.0.1:29993/api/drivers"
    second=$(rss_kb "$large_pid")
    echo "    resident memory after the two runs at 50: ${first} kB, ${second} kB"
    stop "$large_pid"
done
