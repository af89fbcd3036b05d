#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a system tray host (trayer; Xvfb alone has no tray).
# A stand-in "xdg-open" comes first on PATH and appends what it is asked to open to $KAVRIN_OPENED_LOG,
# so a test sees what the program handed to the desktop without any file manager.
set -euo pipefail

tmp=$(mktemp -d)
xvfb="" trayer=""
cleanup() {
  for pid in $trayer $xvfb; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 300); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "with_tray_host: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

trayer --edge bottom --align right --widthtype request --height 32 --expand false >"$tmp/trayer.log" 2>&1 &
trayer=$!
for _ in $(seq 300); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<'OPENER'
#!/bin/sh
printf '%s\n' "$*" >>"$KAVRIN_OPENED_LOG"
OPENER
chmod +x "$tmp/bin/xdg-open"
export PATH="$tmp/bin:$PATH"
export KAVRIN_OPENED_LOG="$tmp/opened"
export QT_QPA_PLATFORM=xcb
# No OpenGL on the test display: Qt then leaves the GLX/Xlib path alone, whose locks the thread sanitizer
# cannot follow.
export QT_XCB_GL_INTEGRATION=none
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

"$@"
