#!/usr/bin/env bash
# The demo: a simulated radar level gauge on a pseudo-terminal, the exchange server, and kavrinctl
# polling the gauge's distance, level, volume and temperature through the server once a second.
#   scripts/demo.sh               runs until Ctrl-C
#   scripts/demo.sh --seconds N   stops by itself after N seconds
#   scripts/demo.sh --modem       reaches the gauge through the simulated modem and a dial
#   scripts/demo.sh --tftp        the gauge as a device on UDP, reached by TFTP instead of a serial line
#   scripts/demo.sh --tcp         mbpoll reads the gauge through the server's Modbus TCP frontend
#   scripts/demo.sh --monitor     LevelMonitor connected through the server to the gauge instead of kavrinctl
#                                 (needs a display; without one, the console demo runs)
#   scripts/demo.sh --build DIR   the programs already built in DIR: nothing is installed or built
# A row a second (one read of the four neighbouring registers each); a read that takes longer (a dial)
# delays only its own row. The demo ends with the reason when the server ends under it (exit status 1).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

seconds=0
modem=0
tftp=0
monitor=0
prebuilt=""
tcp=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) seconds="${1#--seconds=}"; shift ;;
    --modem) modem=1; shift ;;
    --tftp) tftp=1; shift ;;
    --monitor) monitor=1; shift ;;
    --tcp) tcp=1; shift ;;
    --build) prebuilt="${2:?--build needs a folder}"; shift 2 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "demo.sh: --seconds needs a whole number" >&2; exit 2 ;; esac

if [ "$monitor" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): LevelMonitor cannot be shown;" >&2
  echo "demo.sh: running the console demo instead." >&2
  monitor=0
fi
if [ -n "$prebuilt" ]; then
  bin=$(cd "$prebuilt" && pwd)
else
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  targets=(KavrinSrv kavrinctl kavrin-gauge-sim kavrin-modem-sim)
  [ "$monitor" = 1 ] && targets+=(LevelMonitor)
  cmake --build build -j "$(nproc)" --target "${targets[@]}"
  bin="$top/build"
fi
srv="$bin/server/shell/KavrinSrv"
ctl="$bin/tools/kavrinctl/kavrinctl"
sim="$bin/tools/kavrin-gauge-sim/kavrin-gauge-sim"
modemsim="$bin/tools/kavrin-modem-sim/kavrin-modem-sim"
mon="$bin/monitor/LevelMonitor"

# A private data folder and endpoint, so the demo never disturbs a server the user already runs.
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-demo.XXXXXX")
chmod 700 "$work"
export KAVRIN_APPDATA="$work/data"
export KAVRIN_ENDPOINT="unix:$work/kavrinsrv.sock"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo
  echo "Stopped. Server log: $(ls "$KAVRIN_APPDATA"/Kavrin/KavrinSrv21/Logs/*.log 2>/dev/null | head -1)"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ "$tftp" -eq 1 ]; then line=(--tftp 127.0.0.1:0); else line=(--pty); fi
"$sim" "${line[@]}" --addr 1 --speed 9600 --seed 1 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -1 "$work/sim.out")
[ -n "$port" ] || { echo "demo.sh: the gauge simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }

if [ "$tcp" = 1 ]; then
  # The frontend on a port the system chooses; unit 1 is the gauge (docs/modbus-tcp.md).
  mkdir -p "$KAVRIN_APPDATA/Kavrin/KavrinSrv21"
  printf '[ModbusTcp]\nEnabled=1\nAddress=127.0.0.1:0\nUnit1=--transport rs485 --port %s --speed 9600 --addr 1 --retries 2 --answer-delay 500\n' \
    "$port" >"$KAVRIN_APPDATA/Kavrin/KavrinSrv21/KavrinSrv.ini"
fi
"$srv" >"$work/server.out" 2>&1 &
srvpid=$!
pids+=($srvpid)
sock="${KAVRIN_ENDPOINT#unix:}"
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "demo.sh: the server did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

# The server gone under the demo: say how it ended and stop, rather than print rows of nothing.
server_ended() {
  local status=0
  wait "$srvpid" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then how="killed by signal $((status - 128))"; else how="exit status $status"; fi
  echo "demo.sh: the server ended during the demo ($how); the end of its output:" >&2
  tail -n 5 "$work/server.out" >&2
  tail -n 1 "$work/kavrinctl.err" 2>/dev/null | sed 's/^/demo.sh: the last read: /' >&2
  exit 1
}

echo "Gauge simulator on $port, server (process $srvpid) on $KAVRIN_ENDPOINT (data in $KAVRIN_APPDATA)"

if [ "$monitor" = 1 ]; then
  # A private settings folder whose Settings.txt names the simulated gauge's port and speed: the
  # connection dialog opens with them selected, and the user's own settings stay untouched.
  export XDG_CONFIG_HOME="$work/config"
  mkdir -p "$XDG_CONFIG_HOME/Kavrin/LevelMonitor"
  printf '%s\n9600\n' "$port" >"$XDG_CONFIG_HOME/Kavrin/LevelMonitor/Settings.txt"
  echo "LevelMonitor: press \"Подключение\" (mode \"Соединение по ModBus\", address 1), then \"Старт чтения\";"
  echo "under a locale other than Russian: \"Connect\" (mode \"Modbus connection\"), then \"Start reading\"."
  echo "Closing LevelMonitor ends the demo."
  "$mon" &
  pids+=($!)
  wait "${pids[-1]}" || true
  exit 0
fi
if [ "$tcp" = 1 ]; then
  tcpport=""
  for _ in $(seq 100); do
    tcpport=$(grep -aho 'Modbus TCP: приём соединений на 127.0.0.1:[0-9]*' "$KAVRIN_APPDATA"/Kavrin/KavrinSrv21/Logs/*.log \
      2>/dev/null | head -1 | sed 's/.*://')
    [ -n "$tcpport" ] && break
    sleep 0.1
  done
  [ -n "$tcpport" ] || { echo "demo.sh: the Modbus TCP frontend did not start (see the server's log)" >&2; exit 1; }
  echo "Modbus TCP frontend on 127.0.0.1:$tcpport, unit 1 = the gauge"
  echo "mbpoll reads temperature, distance, level and volume (input registers 49209..49216) once a second; Ctrl-C stops."
  start=$(date +%s)
  while :; do
    echo "$(date +%H:%M:%S)"
    mbpoll -m tcp -p "$tcpport" -a 1 -t 3:float -B -r 49209 -c 4 -o 5 -1 127.0.0.1 | grep '^\[' || echo "  (mbpoll failed)"
    kill -0 "$srvpid" 2>/dev/null || server_ended
    if [ "$seconds" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$seconds" ]; then break; fi
    sleep 1
  done
  exit 0
fi
echo "Polling distance, level, volume and temperature once a second; Ctrl-C stops."

link=(modbus --transport rs485 --port "$port" --speed 9600 --addr 1 --retries 2 --answer-delay 500)
[ "$tftp" -eq 1 ] && link=(modbus --transport tftp --host "${port%:*}" --udp-port "${port##*:}" --addr 1 --retries 2
  --read-timeout 500)
if [ "$modem" = 1 ]; then
  # The modem simulator sits between the server and the gauge: every read below dials it first.
  "$modemsim" --relay "$port" --control "$work/modem-control" >"$work/modem.out" 2>"$work/modem.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/modem.out" ] && break; sleep 0.1; done
  modemport=$(head -1 "$work/modem.out")
  [ -n "$modemport" ] || { echo "demo.sh: the modem simulator did not start:" >&2; cat "$work/modem.err" >&2; exit 1; }
  echo "Modem simulator on $modemport, dialling 5551234 to reach the gauge"
  echo "(echo drop > $work/modem-control drops the carrier)"
  link=(modbus --transport modem --port "$modemport" --phone 5551234 --speed 9600 --addr 1 --retries 2
        --answer-delay 1000)
fi
# One read of the four neighbours (temperature, distance, level, volume) per row: one request, or one dial.
# Sets text; runs in the demo's own shell, so that an ended server ends the demo.
read_row() {
  local out
  out=$("$ctl" "${link[@]}" read-input 49208 4 f32 2>>"$work/kavrinctl.err") || true
  kill -0 "$srvpid" 2>/dev/null || server_ended
  text=$(/usr/bin/python3 -c '
import json, sys
line = sys.stdin.readline().strip()
try:
    r = json.loads(line) if line else {}
except ValueError:
    r = {}
v = r.get("value")
if r.get("result") == 0 and isinstance(v, list) and len(v) == 4:
    t, d, l, vol = v
    print("distance %.3f m  level %.3f m  volume %.3f m3  temperature %.3f C" % (d, l, vol, t))
elif "result" in r:
    print("no values (result %s: see docs/server.md)" % r["result"])
else:
    print("no values (kavrinctl: %s)" % sys.argv[1])' "$(tail -n 1 "$work/kavrinctl.err" 2>/dev/null | sed 's/^kavrinctl: //')" <<<"$out")
}

start=$(date +%s)
next=$(date +%s%N)
while :; do
  read_row
  printf '%s  %s\n' "$(date +%H:%M:%S)" "$text"
  if [ "$seconds" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$seconds" ]; then break; fi
  # Rows on a one-second grid; a read that took longer than that starts the next row at once.
  next=$((next + 1000000000))
  now=$(date +%s%N)
  if [ "$now" -lt "$next" ]; then
    wait_ns=$((next - now))
    sleep "$(printf '%d.%09d' $((wait_ns / 1000000000)) $((wait_ns % 1000000000)))"
  else
    next=$now
  fi
done
