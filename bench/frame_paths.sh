#!/usr/bin/env bash
# A frame's path from one instance to another: the server's Redis link
# (a thread of its own with a bounded queue), hiredis's async API on a poll
# loop, and direct TCP; at the reference rate and three times it. Needs
# redis-server on PATH; starts a throwaway one on a free loopback port.
#   bench/frame_paths.sh [seconds] [runs] [rate] [bytes]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_RUN="${1:-10}"
RUNS="${2:-1}"
RATE="${3:-1000}"
BYTES="${4:-102400}"
BUILD="${BUILD:-$ROOT/build-bench}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_frame_paths >/dev/null

WORK="$(mktemp -d)"
REDIS_PID=
cleanup() {
  if [ -n "$REDIS_PID" ]; then kill "$REDIS_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

REDIS_PORT="$(free_port)"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no >"$WORK/redis.log" 2>&1 &
REDIS_PID=$!
for _ in $(seq 1 50); do
  redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break
  sleep 0.1
done

# Frames of 100 KiB freed in turn can make glibc give the top of a thread's
# heap back and fault it in again for the next frame, depending on the order
# of a path's allocations rather than on the path: each is run again with the
# heap kept.
STEADY_HEAP="glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456"
for rate in "$RATE" "$((3 * RATE))"; do
  for heap in default kept; do
    echo "== $rate frames/s, heap $heap"
    tunables=""
    if [ "$heap" = kept ]; then tunables="$STEADY_HEAP"; fi
    for run in $(seq 1 "$RUNS"); do
      for path in redis-thread redis-async direct; do
        GLIBC_TUNABLES="$tunables" "$BUILD/bench/bench_frame_paths" "$path" --rate "$rate" \
          --bytes "$BYTES" --seconds "$SECONDS_PER_RUN" --redis-port "$REDIS_PORT" \
          --redis-pid "$REDIS_PID"
      done
    done
  done
done
