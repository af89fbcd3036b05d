#!/usr/bin/env bash
# Builds what is missing and renders the README's pictures into docs/screenshots/ (offscreen, no display
# needed), in a private data folder so the shots never touch the user's settings. One section per program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null

out=docs/screenshots
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
offscreen() {
  KAVRIN_APPDATA="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp" QT_QPA_PLATFORM=offscreen "$@"
}

# --- Client components (and the windows of kavrin-screenshots): the connection dialog manager ---
cmake --build build -j "${KAVRIN_JOBS:-3}" --target kavrin-screenshots
offscreen build/tools/screenshots/kavrin-screenshots "$out"

# --- KavrinSrv and SrvSetup: the settings dialog and the server window ---
cmake --build build -j "${KAVRIN_JOBS:-3}" --target kavrin-server-screenshots
offscreen build/tools/server-screenshots/kavrin-server-screenshots "$out"
