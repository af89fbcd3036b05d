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
  LOG_ARGS=(4 50000 "" 0 250000); COM_ARGS=(300); MB_ARGS=(300); SRV_ARGS=(300); AUT_ARGS=(1000 5000 100)
  ARC_ARGS=(1); SCALE_ARGS=(16 4 10); MBTCP_ARGS=(16 4 10 1)
else
  LOG_ARGS=(4 250000 "" 0 250000); COM_ARGS=(2000); MB_ARGS=(); SRV_ARGS=(); AUT_ARGS=(); ARC_ARGS=()
  SCALE_ARGS=(64 8 60); MBTCP_ARGS=(64 8 30 3)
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
  row modbus_master "libmodbus master (req/s)" "$(awk '$1 == "libmodbus" {print $2}' "$f")"
  row modbus_master "libmodbus + frame silence (req/s)" "$(awk '$1 == "libmodbus-with-silence" {print $2}' "$f")"
  row modbus_master "kavrin, gap framing (req/s)" "$(awk '$1 == "kavrin" && $2 == "gap-framing" && NF == 6 {print $3}' "$f")"
  row modbus_master "kavrin, fast framing (req/s)" "$(awk '$1 == "kavrin" && $2 == "fast-framing" && NF == 6 {print $3}' "$f")"
  row modbus_master "kavrin pipelined, gap framing (req/s)" "$(awk '$2 == "pipelined" && $3 == "gap-framing" {print $4}' "$f")"
  row modbus_master "kavrin pipelined, fast framing (req/s)" "$(awk '$2 == "pipelined" && $3 == "fast-framing" {print $4}' "$f")"
  row modbus_master "ratio gap framing / libmodbus" "$(sed -n 's/^ratio gap-framing\/libmodbus req\/s: //p' "$f")"
  row modbus_master "ratio fast framing / libmodbus" "$(sed -n 's/^ratio fast-framing\/libmodbus req\/s: //p' "$f")"
  row modbus_master "ratio fast pipelined / libmodbus" "$(sed -n 's/^ratio fast-framing pipelined\/libmodbus req\/s: //p' "$f")"
  row modbus_master "ratio fast / libmodbus + silence" "$(sed -n 's/^ratio fast-framing\/libmodbus-with-silence req\/s: //p' "$f")"
fi

if run modbus_server modbus/bench_modbus_server "${SRV_ARGS[@]}"; then
  f="$OUT/modbus_server.txt"
  row modbus_server "libmodbus master (req/s)" "$(awk '$1 == "libmodbus" {print $2}' "$f")"
  for c in blocking queued; do
    for m in gap fast; do
      row modbus_server "$c client, $m framing (req/s)" "$(awk -v c=$c -v m=$m-framing '$1 == c && $2 == m {print $3}' "$f")"
    done
    for m in gap fast; do
      row modbus_server "ratio $c, $m framing / libmodbus" "$(sed -n "s/^ratio $c $m-framing\/libmodbus: //p" "$f")"
    done
  done
  fails=$(awk '$1 == "blocking" || $1 == "queued" {n += $6} END {print n + 0}' "$f")
  [ "$fails" = 0 ] || row modbus_server "failed reads" "$fails"
fi

if run automation automation/bench_automation "${AUT_ARGS[@]}"; then
  while read -r what _ rate _ _ med _ _ p99 _; do
    case "$what" in dispatch | ev-burst | ev-single | inplace) ;; *) continue ;; esac
    row automation "$what: per s, median / p99 (us)" "$rate, $med / $p99"
  done <"$OUT/automation.txt"
fi

if run archive_read archive/bench_archive_read "${ARC_ARGS[@]}"; then
  while read -r line; do
    baud=$(echo "$line" | sed -n 's/^ *\([0-9]*\) baud:.*/\1/p')
    [ -n "$baud" ] || continue
    rate=$(echo "$line" | sed -n 's/.*baud: *\([0-9.]*\) exchanges.*/\1/p')
    med=$(echo "$line" | sed -n 's/.*median *\([0-9.]*\) ms.*/\1/p')
    limit=$(echo "$line" | sed -n 's/.*line limit *\([0-9.]*\) ms (wire \([0-9.]*\) + server waits \([0-9.]*\)).*/\1 (\2 + \3)/p')
    row archive_read "$baud baud: daily records read (exchanges/s)" "$rate"
    over=$(echo "$line" | sed -n 's/.*overhead *\([-0-9.]*\) ms.*/\1/p')
    row archive_read "$baud baud: per record median / limit (ms)" "$med / $limit"
    row archive_read "$baud baud: beyond waits + gauge delay (ms)" "$over"
  done <"$OUT/archive_read.txt"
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

if run modbus_tcp modbus-tcp/bench_modbus_tcp "${MBTCP_ARGS[@]}"; then
  f="$OUT/modbus_tcp.txt"
  while read -r design _ _ cpu _ _ _ p50 _ _ p99; do
    row modbus_tcp "$design: CPU per exchange ms (median)" "$cpu"
    row modbus_tcp "$design: latency p50 / p99 ms (medians)" "$p50 / $p99"
  done < <(sed -n 's#^\([a-z-]*\) *CPU/exchange ms [0-9.]* / \([0-9.]*\) / [0-9.]* *latency p50 ms [0-9.]* / \([0-9.]*\) / [0-9.]* *p99 ms [0-9.]* / \([0-9.]*\) / [0-9.]*#\1 x x \2 x x x \3 x x \4#p' "$f")
  row modbus_tcp "answers wrong / failed" "$(awk '$2 ~ /^[0-9]+$/ {w += $4; f += $5} END {print w + 0 " / " f + 0}' "$f")"
fi

printf '%-18s | %-44s | %s\n' benchmark figure value
printf '%s\n' "-------------------+----------------------------------------------+----------------"
printf '%s\n' "${rows[@]}"
