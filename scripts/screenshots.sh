#!/usr/bin/env bash
# Builds what is missing and renders the README's pictures into docs/screenshots/ (offscreen, no display
# needed), in a private data folder so the shots never touch the user's settings. One section per program.
set -euo pipefail
cd "$(dirname "$0")/.."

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

# --- Client components and LevelMonitor: the connection dialogs and the Modbus pages with live values
# from the simulated gauge (fixed seed and clock) through the server ---
build/tools/kavrin-gauge-sim/kavrin-gauge-sim --pty --seed 1 --clock 1773144000 >"$tmp/sim.out" 2>"$tmp/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
port=$(head -1 "$tmp/sim.out")
[ -n "$port" ] || { echo "screenshots.sh: the gauge simulator did not start:" >&2; cat "$tmp/sim.err" >&2; exit 1; }
build/server/shell/KavrinSrv >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$tmp/kavrinsrv.sock" ] && break; sleep 0.1; done
[ -S "$tmp/kavrinsrv.sock" ] || { echo "screenshots.sh: the server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1; }

build/tools/screenshots/kavrin-screenshots "$out" --gauge "$port"

# --- KavrinSrv and SrvSetup: the settings dialog and the server window (a data folder of their own) ---
mkdir -p "$tmp/setup"
KAVRIN_APPDATA="$tmp/setup" build/tools/server-screenshots/kavrin-server-screenshots "$out"
