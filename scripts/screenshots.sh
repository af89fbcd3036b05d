#!/usr/bin/env bash
# Builds what is missing and renders the README's pictures into docs/screenshots/ (offscreen, no display
# needed), in a private data folder so the shots never touch the user's settings. One section per program.
#   scripts/screenshots.sh             the Russian windows (the programs' own texts), docs/screenshots/
#   scripts/screenshots.sh --lang=en   the English windows of LevelMonitor and SrvSetup, docs/screenshots/en/
#   scripts/screenshots.sh --lang=all  both
set -euo pipefail
cd "$(dirname "$0")/.."

langs=(ru)
for arg in "$@"; do
  case "$arg" in
    --lang=ru) langs=(ru) ;;
    --lang=en) langs=(en) ;;
    --lang=all) langs=(ru en) ;;
    *) echo "usage: scripts/screenshots.sh [--lang=ru|en|all]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "${KAVRIN_JOBS:-3}" --target kavrin-screenshots kavrin-server-screenshots KavrinSrv kavrin-gauge-sim

out=docs/screenshots
mkdir -p "$out"
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait; rm -rf "$tmp"' EXIT
# A private data folder and server endpoint: the shots never touch the user's settings or server.
export KAVRIN_APPDATA="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp" QT_QPA_PLATFORM=offscreen
export KAVRIN_ENDPOINT="unix:$tmp/kavrinsrv.sock"
# The windows take their language from LANG, as the programs do; nothing else may override it.
unset LC_ALL LC_MESSAGES LANGUAGE

# --- Client components and LevelMonitor: the connection dialogs and the Modbus pages with live values
# from the simulated gauge (fixed seed and clock) through the server ---
build/tools/kavrin-gauge-sim/kavrin-gauge-sim --pty --seed 1 --clock 1773144000 >"$tmp/sim.out" 2>"$tmp/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
port=$(head -1 "$tmp/sim.out")
[ -n "$port" ] || { echo "screenshots.sh: the gauge simulator did not start:" >&2; cat "$tmp/sim.err" >&2; exit 1; }
# The direct setup page needs a second gauge, started in the radar unit's own protocol.
build/tools/kavrin-gauge-sim/kavrin-gauge-sim --pty --seed 1 --direct >"$tmp/sim2.out" 2>"$tmp/sim2.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/sim2.out" ] && break; sleep 0.1; done
port2=$(head -1 "$tmp/sim2.out")
[ -n "$port2" ] || { echo "screenshots.sh: the direct gauge simulator did not start:" >&2; cat "$tmp/sim2.err" >&2; exit 1; }
build/server/shell/KavrinSrv >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$tmp/kavrinsrv.sock" ] && break; sleep 0.1; done
[ -S "$tmp/kavrinsrv.sock" ] || { echo "screenshots.sh: the server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1; }

mkdir -p "$tmp/setup"
for lang in "${langs[@]}"; do
  case "$lang" in
    ru) dir="$out" locale=ru_RU.UTF-8 ;;
    en) dir="$out/en" locale=en_US.UTF-8 ;;
  esac
  mkdir -p "$dir"
  LANG=$locale build/tools/screenshots/kavrin-screenshots "$dir" --gauge "$port" --direct-gauge "$port2"

  # --- KavrinSrv and SrvSetup: the settings dialog and the server window (a data folder of their own) ---
  LANG=$locale KAVRIN_APPDATA="$tmp/setup" build/tools/server-screenshots/kavrin-server-screenshots "$dir"
done
