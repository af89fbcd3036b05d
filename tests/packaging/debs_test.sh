#!/usr/bin/env bash
# Builds the Debian packages from the built tree, checks them with lintian, unpacks them into a
# temporary root and runs the unpacked KavrinSrv, kavrinctl and kavrin-gauge-sim against each other.
#   debs_test.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-debs.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits up to 30 s for a condition; the limit only bounds a fault.
wait_for() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; return 1; }

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no package built"
server_deb=$(ls "$tmp"/out/kavrinsrv_*.deb 2>/dev/null) || fail "no kavrinsrv package among: ${debs[*]##*/}"
[ -x "$build/monitor/LevelMonitor" ] && { ls "$tmp"/out/kavrin-levelmonitor_*.deb >/dev/null || fail "no LevelMonitor package"; }
[ -x "$build/setup/SrvSetup" ] && { ls "$tmp"/out/kavrin-srvsetup_*.deb >/dev/null || fail "no SrvSetup package"; }

echo "== lintian"
for deb in "${debs[@]}"; do
  echo "-- ${deb##*/}: $(dpkg-deb -f "$deb" Depends)"
  lintian --fail-on error --allow-root "$deb" | tee "$tmp/lintian.out" ||
    fail "lintian found errors in ${deb##*/}"
  ! grep -q '^E:' "$tmp/lintian.out" || fail "lintian errors in ${deb##*/}"
done
# Dependencies come from the linked libraries, not from a hand-written list.
dpkg-deb -f "$server_deb" Depends | grep -q 'libgrpc++' || fail "kavrinsrv does not depend on libgrpc++"

echo "== unpack"
root="$tmp/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
for f in usr/bin/KavrinSrv usr/bin/kavrinctl usr/bin/kavrin-gauge-sim usr/bin/kavrin-bitbus-sim \
  usr/lib/systemd/user/kavrinsrv.service usr/share/bash-completion/completions/kavrinctl \
  usr/share/kavrin/proto/kavrinsrv.proto usr/share/doc/kavrinsrv/copyright usr/share/doc/kavrinsrv/server.md; do
  [ -e "$root/$f" ] || fail "$f is not in the packages"
done
for bin in "$root"/usr/bin/*; do
  [ -e "$root/usr/share/man/man1/${bin##*/}.1.gz" ] || fail "${bin##*/} has no man page"
done
for desktop in "$root"/usr/share/applications/*.desktop; do
  # Hints too (two main categories put a program twice in the menu).
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "${desktop##*/} is not valid: $out"
  [ -z "$out" ] || fail "desktop-file-validate ${desktop##*/}: $out"
done

echo "== systemd-analyze verify"
unit="$root/usr/lib/systemd/user/kavrinsrv.service"
grep -q "^ExecStart=/usr/bin/KavrinSrv$" "$unit" || fail "the unit does not start /usr/bin/KavrinSrv"
# The unit as shipped, but for its program, which is in the unpacked tree rather than in /usr/bin.
mkdir -p "$tmp/unit" "$tmp/xdg"
chmod 700 "$tmp/xdg"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/unit/kavrinsrv.service"
XDG_RUNTIME_DIR="$tmp/xdg" systemd-analyze --user verify --man=no "$tmp/unit/kavrinsrv.service" >"$tmp/verify.out" 2>&1 ||
  { cat "$tmp/verify.out"; fail "systemd-analyze verify refused the unit"; }
# Unknown keys are only warnings there; the unit has none.
[ ! -s "$tmp/verify.out" ] || { cat "$tmp/verify.out"; fail "systemd-analyze verify warned about the unit"; }

echo "== run the unpacked programs against each other"
export KAVRIN_APPDATA="$tmp/data"
export KAVRIN_ENDPOINT="unix:$tmp/run/kavrinsrv.sock"
"$root/usr/bin/kavrin-gauge-sim" --pty --addr 1 --seed 1 >"$tmp/sim.out" 2>"$tmp/sim.err" &
pids+=($!)
wait_for '[ -s "$tmp/sim.out" ]' || fail "the gauge simulator did not start: $(cat "$tmp/sim.err")"
port=$(head -1 "$tmp/sim.out")
"$root/usr/bin/KavrinSrv" >"$tmp/srv.out" 2>"$tmp/srv.err" &
srv=$!
pids+=($srv)
# The socket file appears when the server binds it, a moment before it listens: kavrinctl connecting
# in between finds no server running and tries to start one.
wait_for 'socat -u /dev/null "UNIX-CONNECT:$tmp/run/kavrinsrv.sock" 2>/dev/null' ||
  fail "the server did not start: $(cat "$tmp/srv.err")"
"$root/usr/bin/kavrinctl" modbus --transport rs485 --port "$port" --addr 1 --retries 3 \
  read-input 49212 1 f32 >"$tmp/ctl.out" 2>"$tmp/ctl.err" || fail "kavrinctl: $(cat "$tmp/ctl.out" "$tmp/ctl.err")"
cat "$tmp/ctl.out"
grep -q '"result":0' "$tmp/ctl.out" || fail "no good answer from the gauge"
# The installed Python example finds the installed proto and leaves nothing in the temporary folder.
mkdir -p "$tmp/example-tmp"
TMPDIR="$tmp/example-tmp" /usr/bin/python3 "$root/usr/share/doc/kavrinsrv/examples/mbcommaster_read.py" "$port" \
  >"$tmp/example.out" 2>&1 || fail "the installed example: $(cat "$tmp/example.out")"
grep -q '^Level: ' "$tmp/example.out" || fail "the installed example printed no level: $(cat "$tmp/example.out")"
[ -z "$(ls -A "$tmp/example-tmp")" ] || fail "the installed example left $(ls "$tmp/example-tmp") behind"

# systemctl stop sends SIGTERM: the orderly shut-down, which ends the log with its banner.
kill -TERM "$srv"
wait "$srv" || fail "the server exited with $? on SIGTERM"
pids=("${pids[@]/$srv/}")
log=$(ls "$KAVRIN_APPDATA"/Kavrin/KavrinSrv21/Logs/*.log)
grep -q "Закрытие сервера" "$log" || fail "the log has no shut-down banner"
grep -qP "\tOut\tOK\t" "$log" || fail "the log has no I/O record"
# The journal gets the server's standard streams: the records live in the day files only.
! grep -qP "Старт сервера|Закрытие сервера|\tOut\tOK\t" "$tmp/srv.out" "$tmp/srv.err" ||
  fail "log records are repeated on the server's standard streams"

echo "packages OK: ${debs[*]##*/}"
