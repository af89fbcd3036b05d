#!/usr/bin/env bash
# Runs every benchmark of a build and prints their figures as one table. Figures depend on the
# machine and its load: compare runs made one after another on the same machine.
#
#   bench/run_all.sh [build dir (build)] [--quick]
set -euo pipefail

BUILD=build
QUICK=0
for a in "$@"; do
  case "$a" in
    --quick) QUICK=1 ;;
    *) BUILD="$a" ;;
  esac
done
BIN="$BUILD/bench"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

if [ "$QUICK" = 1 ]; then
  LOG_ARGS=(4 50000 "" 0 250000); COM_ARGS=(300); MB_ARGS=(300); AUT_ARGS=(1000 5000 100); SCALE_ARGS=(16 4 10)
else
  LOG_ARGS=(4 250000 "" 0 250000); COM_ARGS=(2000); MB_ARGS=(); AUT_ARGS=(); SCALE_ARGS=(64 8 60)
fi

rows=()
row() { rows+=("$(printf '%-18s | %-44s | %s' "$1" "$2" "$3")"); }

run() {  # name, binary, args...
  local name=$1 exe=$2
  shift 2
  if [ ! -x "$BIN/$exe" ]; then
    row "$name" "(not built: $BIN/$exe)" "-"
    return 1
  fi
  if ! "$BIN/$exe" "$@" >"$OUT/$name.txt" 2>"$OUT/$name.err"; then
    row "$name" "(failed, see below)" "-"
    sed 's/^/    /' "$OUT/$name.err" >&2
    return 1
  fi
}

if run log_keeper log/bench_log_keeper "${LOG_ARGS[@]}"; then
  f="$OUT/log_keeper.txt"
  row log_keeper "append median / p99 (ns)" "$(sed -n 's/^append: median \([0-9]*\) ns, p99 \([0-9]*\) ns.*/\1 \/ \2/p' "$f")"
  row log_keeper "producers (records/s)" "$(sed -n 's/^producers: \([0-9]*\) records.*/\1/p' "$f")"
  row log_keeper "written into the day file (records/s)" "$(sed -n 's/.*keeper wrote all in .* s (\([0-9]*\) records\/s).*/\1/p' "$f")"
  row log_keeper "offered (records/s)" "$(sed -n 's/.*, offered \(.*\)/\1/p' "$f")"
  row log_keeper "dropped records" "$(sed -n 's/^dropped: \([0-9]*\).*/\1/p' "$f")"
  row log_keeper "peak memory (MB)" "$(sed -n 's/^memory: peak RSS \([0-9.]*\) MB/\1/p' "$f")"
fi

if run com_transports transports/bench_com_transports "${COM_ARGS[@]}"; then
  while read -r line; do
    n=$(echo "$line" | sed -n 's/^ *\([0-9]*\) transport.*/\1/p')
    [ -n "$n" ] || continue
    med=$(echo "$line" | sed -n 's/.*overhead median *\([0-9.]*\) ms.*/\1/p')
    p99=$(echo "$line" | sed -n 's/.*p99 *\([0-9.]*\) ms.*/\1/p')
    cpu=$(echo "$line" | sed -n 's/.*process CPU \([0-9.]*\) us.*/\1/p')
    bad=$(echo "$line" | sed -n 's/.*answers not whole: \([0-9]*\).*/\1/p')
    row com_transports "$n link(s): overhead median / p99 (ms)" "$med / $p99"
    row com_transports "$n link(s): process CPU per exchange (us)" "$cpu"
    [ -z "$bad" ] || row com_transports "$n link(s): answers not whole" "$bad"
  done <"$OUT/com_transports.txt"
fi

if run modbus_master modbus/bench_modbus_master "${MB_ARGS[@]}"; then
  f="$OUT/modbus_master.txt"
  row modbus_master "kavrin master + RS-232 (req/s)" "$(awk '/^kavrin master \+ RS-232/ {print $5}' "$f")"
  row modbus_master "libmodbus master (req/s)" "$(awk '/^libmodbus master/ {print $3}' "$f")"
  row modbus_master "kavrin pipelined (req/s)" "$(awk '/^kavrin pipelined/ {print $4}' "$f")"
  row modbus_master "ratio kavrin / libmodbus" "$(sed -n 's/^ratio kavrin\/libmodbus req\/s: //p' "$f")"
fi

if run automation automation/bench_automation "${AUT_ARGS[@]}"; then
  while read -r what _ rate _ _ med _ _ p99 _; do
    case "$what" in dispatch | ev-burst | ev-single | inplace) ;; *) continue ;; esac
    row automation "$what: per s, median / p99 (us)" "$rate, $med / $p99"
  done <"$OUT/automation.txt"
fi

if run scale scale/bench_scale "${SCALE_ARGS[@]}"; then
  f="$OUT/scale.txt"
  row scale "$(sed -n 's/^scale: \(.*\), window.*/\1/p' "$f")" "$(sed -n 's/^exchanges: [0-9]* (\(.*\))/\1/p' "$f")"
  row scale "results per pair: min / median / max of" "$(sed -n 's/^results per pair: min \([0-9]*\), median \([0-9]*\), max \([0-9]*\) of \([0-9]*\).*/\1 \/ \2 \/ \3 of \4/p' "$f")"
  row scale "failed results" "$(sed -n 's/.*failed results \([0-9]*\).*/\1/p' "$f")"
  row scale "server CPU per exchange (ms)" "$(sed -n 's/^server CPU: \([0-9.]*\) ms per exchange.*/\1/p' "$f")"
  row scale "server CPU (% of a core)" "$(sed -n 's/^server CPU: .*, \([0-9.]*\) % of a core.*/\1/p' "$f")"
  row scale "context switches per exchange" "$(sed -n 's/.*; \([0-9.]*\) context switches per exchange/\1/p' "$f")"
  row scale "server idle CPU (% of a core)" "$(sed -n 's/^server idle CPU: \([0-9.]*\) %.*/\1/p' "$f")"
  row scale "server RSS (MB) / threads" "$(sed -n 's/^server RSS: \([0-9.]*\) MB, threads: \([0-9]*\)/\1 \/ \2/p' "$f")"
fi

printf '%-18s | %-44s | %s\n' benchmark figure value
printf '%s\n' "-------------------+----------------------------------------------+----------------"
printf '%s\n' "${rows[@]}"
