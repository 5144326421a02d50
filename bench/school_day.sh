#!/usr/bin/env bash
# A school day on one machine: seeds a school of N students, runs a Release
# server on a private MariaDB, drives the mixed load of bench_school_day
# (every agent's socket, status poll and presence report; teachers watching
# streams; two exam rooms handing in) and prints one row per school size and
# agent cache setting, then the headline: the largest N at which, with
# nothing dropped and no error, the server and MariaDB together stay below
# 140 % of one core, the worst HTTP p99 of the routes is below 50 ms and the
# relay p99 below 20 ms. Draws CPU and p99 against N into PLOT.
#
#   SIZES="2500 5000 7500 10000" CACHE_SECONDS="0 30" DURATION=60 bench/school_day.sh
#
# Knobs (environment): SIZES, CACHE_SECONDS (values of AGENT_CACHE_SECONDS),
# DURATION (seconds measured per row, after WARMUP seconds, 10 by default),
# PLOT (docs/school_day.png), RESULTS (a file the rows are added to; the
# table, plot and headline cover every row in it, so sizes can be measured
# in separate runs), LOGS (a folder the server's logs of each row are copied
# to, as school_day_N_cC.out/.err, for its access log).
# The server runs with everything on: the access log (ACCESS_LOG=true, to a
# file) and /metrics, which the load client reads every 15 s.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SIZES="${SIZES-2500 5000 7500 10000}"  # set but empty: report on RESULTS only
CACHE_SECONDS="${CACHE_SECONDS:-0 30}"
DURATION="${DURATION:-60}"
WARMUP="${WARMUP:-10}"
PLOT="${PLOT:-$ROOT/docs/school_day.png}"
BUILD="$ROOT/build-bench"

# gnuplot for the plot; wrk is the other benchmarks' load client.
missing=()
for p in gnuplot-nox wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# 10,000 agents are 20,000 connections on each side of loopback: raise this
# shell's descriptor limit, which the server, MariaDB and the client inherit.
# Without the privilege to raise the hard limit, the soft one goes up to it.
prlimit --pid $$ --nofile=1048576:1048576 2>/dev/null ||
  prlimit --pid $$ --nofile="$(ulimit -Hn)":"$(ulimit -Hn)" 2>/dev/null || true
largest=0
for n in $SIZES; do ((n > largest)) && largest=$n; done
if (($(ulimit -n) < 2 * largest + 1024)); then
  echo "warning: the descriptor limit is $(ulimit -n) and cannot be raised here: the server" \
    "holds about $((($(ulimit -n) - 256) / 2)) agents, the client as many; rows above that" \
    "show refused connections" >&2
fi

own_results=""
if [ -z "${RESULTS:-}" ]; then
  RESULTS="$(mktemp)"
  own_results=1
fi

# Nothing to measure (SIZES empty): only the table, plot and headline of
# RESULTS are made again.
if [ -n "$SIZES" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target tavrin-server bench_school_day >/dev/null
  SERVER_BIN="$BUILD/tavrin-server"
  # shellcheck source=bench/one_server.sh
  source "$ROOT/bench/one_server.sh"
  # shellcheck source=scripts/mariadb.sh
  source "$ROOT/scripts/mariadb.sh"

  DB_DIR="$WORK/db"
  DB_PORT="$(free_port)"
  finish() {
    if [ -n "$PID" ]; then
      kill "$PID" 2>/dev/null || true
      wait "$PID" 2>/dev/null || true
      PID=""
    fi
    mariadb_stop "$DB_DIR"
    cleanup
  }
  trap finish EXIT
  mariadb_start "$DB_DIR" "$DB_PORT" bench bench >/dev/null 2>&1
  DB_PID="$(cat "$DB_DIR/mysqld.pid")"
  sql() { mariadb --default-character-set=utf8mb4 -h127.0.0.1 -P"$DB_PORT" -ubench -pbench "$@"; }

  # The hand-in: a ZIP of about 1 MiB, source text and incompressible bytes.
  python3 - "$WORK/submission.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("bai_lam/main.c", "int main(void) { return 0; }\n" * 2000, zipfile.ZIP_DEFLATED)
    z.writestr("bai_lam/du_lieu.bin", os.urandom(1000 * 1024), zipfile.ZIP_STORED)
PY

  echo "== school day: sizes $SIZES, AGENT_CACHE_SECONDS $CACHE_SECONDS, ${WARMUP} s warm-up + ${DURATION} s measured" >&2
  for n in $SIZES; do
    for c in $CACHE_SECONDS; do
      db="school_day_$n"
      sql -e "DROP DATABASE IF EXISTS $db"
      rm -rf "$WORK/uploads" && mkdir -p "$WORK/uploads"
      # The first start creates the database; the school is seeded before any
      # request, so the agent caches start empty.
      start_server DB_HOST=127.0.0.1 DB_PORT="$DB_PORT" DB_USER=bench DB_PASSWORD=bench DB_NAME="$db" \
        JWT_SECRET=school-day-bench QLDT_TOKEN=x UPLOAD_DIR="$WORK/uploads" ACCESS_LOG=true \
        AGENT_CACHE_SECONDS="$c"
      python3 "$ROOT/bench/school_seed.py" "$n" | sql "$db"
      grep -m1 'descriptor limit' "$WORK/err.log" >&2 || true
      "$BUILD/bench/bench_school_day" --port "$PORT" --pid "$PID" --db-pid "$DB_PID" --students "$n" \
        --cache "$c" --warmup "$WARMUP" --seconds "$DURATION" --zip "$WORK/submission.zip" |
        tee -a "$RESULTS" >&2
      kill "$PID"
      wait "$PID" 2>/dev/null || true
      PID=""
      if [ -n "${LOGS:-}" ]; then
        mkdir -p "$LOGS"
        cp "$WORK/out.log" "$LOGS/school_day_${n}_c$c.out"
        cp "$WORK/err.log" "$LOGS/school_day_${n}_c$c.err"
      fi
    done
  done
fi

# The table: one row per size and cache setting.
awk '
  function field(line, key,   m) { return match(line, " " key "=[^ ]*") ? substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 2) : "-" }
  function lat(v) { sub(/\(n=.*/, "", v); gsub("/", " / ", v); return v }
  /^row / { row[$2 " " $3] = $0 }
  /^detail / { det[$2 " " $3] = $0 }
  END {
    print "| Students | Cache | Server CPU | MariaDB CPU | RSS | status p50 / p99 / max | sync-log p50 / p99 / max | submit p50 / p99 / max | Relay p99 | Dropped | Errors |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (k in row) keys[++n] = k
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) {
      split(keys[i], a); split(keys[j], b)
      sub("N=", "", a[1]); sub("N=", "", b[1]); sub("cache=", "", a[2]); sub("cache=", "", b[2])
      if (a[1] + 0 > b[1] + 0 || (a[1] + 0 == b[1] + 0 && a[2] + 0 > b[2] + 0)) { t = keys[i]; keys[i] = keys[j]; keys[j] = t }
    }
    for (i = 1; i <= n; i++) {
      r = row[keys[i]]; d = det[keys[i]]
      printf "| %s | %s s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
        field(r, "N"), field(r, "cache"), field(r, "cpu"), field(r, "db_cpu"), field(r, "rss"),
        lat(field(d, "status")), lat(field(d, "sync-log")), lat(field(d, "submit")),
        field(r, "relay_p99"), field(r, "dropped"), field(r, "errors")
    }
  }' "$RESULTS"

# The plot: CPU and p99 against N, one line per cache setting.
if command -v gnuplot >/dev/null; then
  PLOT_WORK="$(mktemp -d)"
  caches="$(grep -o ' cache=[0-9]*' "$RESULTS" | cut -d= -f2 | sort -nu)"
  for c in $caches; do
    grep "^row .* cache=$c " "$RESULTS" | sed 's/[A-Za-z_0-9]*=//g; s/%//g; s/MiB//; s/ms//g' |
      awk '{ print $2, $4, $5, $4 + $5, $7, $8 }' | sort -n >"$PLOT_WORK/plot_$c.dat"
  done
  {
    echo "set terminal pngcairo size 1200,500 font ',10'"
    echo "set output '$PLOT'"
    echo "set multiplot layout 1,2 title 'School day on one 2-core machine (load client on the same cores)'"
    echo "set xlabel 'students'; set key top left; set grid"
    echo "set ylabel '% of one core'; set title 'CPU'"
    plots=()
    for c in $caches; do
      plots+=("'$PLOT_WORK/plot_$c.dat' using 1:4 with linespoints title 'server + MariaDB, cache $c s'")
      plots+=("'$PLOT_WORK/plot_$c.dat' using 1:2 with linespoints dashtype 2 title 'server, cache $c s'")
    done
    plots+=("140 with lines linecolor 'black' dashtype 3 title 'goal'")
    (IFS=,; echo "plot ${plots[*]}")
    echo "set ylabel 'p99, ms'; set title 'Latency'; set logscale y"
    plots=()
    for c in $caches; do
      plots+=("'$PLOT_WORK/plot_$c.dat' using 1:5 with linespoints title 'HTTP (worst route), cache $c s'")
      plots+=("'$PLOT_WORK/plot_$c.dat' using 1:6 with linespoints dashtype 2 title 'relay, cache $c s'")
    done
    plots+=("50 with lines linecolor 'black' dashtype 3 title 'HTTP goal'")
    plots+=("20 with lines linecolor 'black' dashtype 4 title 'relay goal'")
    (IFS=,; echo "plot ${plots[*]}")
    echo "unset multiplot"
  } >"$PLOT_WORK/plot.gp"
  gnuplot "$PLOT_WORK/plot.gp" && echo "plot: $PLOT" >&2
  rm -rf "$PLOT_WORK"
else
  echo "gnuplot is missing: no plot" >&2
fi

# The headline: the largest N whose row meets every goal (the cheaper cache
# setting on a tie), then the row that decided it.
awk '
  /^row / {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] + 0 }
    ok = v["dropped"] == 0 && v["errors"] == 0 && v["cpu"] + v["db_cpu"] < 140 &&
         v["http_p99"] < 50 && v["relay_p99"] < 20
    if (ok && (v["N"] > best_n || (v["N"] == best_n && v["cpu"] + v["db_cpu"] < best_cpu))) {
      best_n = v["N"]; best_cpu = v["cpu"] + v["db_cpu"]; best_c = v["cache"]
      best = $0; sub(/^row /, "", best)
    }
  }
  END {
    if (best == "") { print "no row met the goals"; print "headline: none"; exit }
    print best
    printf "headline: %d students (cache %d s)\n", best_n, best_c
  }' "$RESULTS"
[ -z "$own_results" ] || rm -f "$RESULTS"
