#!/usr/bin/env bash
# Builds what is missing and renders the README's pictures into docs/screenshots/ (offscreen, no display
# needed). Each window's shot is a function of kavrin-screenshots; add new ones there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "${KAVRIN_JOBS:-3}" --target kavrin-screenshots

out=docs/screenshots
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A private data folder: the shots never touch the user's settings.
KAVRIN_APPDATA="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp" QT_QPA_PLATFORM=offscreen \
  build/tools/screenshots/kavrin-screenshots "$out"
