#!/usr/bin/env bash
# Builds the Debian packages from the tree in build/:
#   kavrinsrv            KavrinSrv, kavrinctl, the simulators, the systemd user unit, docs and the proto
#   kavrin-levelmonitor  LevelMonitor (English built in), its desktop entry and icon
#   kavrin-srvsetup      SrvSetup (English built in), its desktop entry and icon
#   scripts/package.sh [OUTPUT_DIR]              default: build/packages
#   scripts/package.sh --install [OUTPUT_DIR]    then installs them with apt-get (through sudo when not root)
# By hand, as root: apt-get install ./build/packages/*.deb (else with sudo in front).
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
case "${1:-}" in
  -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
  --install) install=1; shift ;;
  -*) echo "package.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac
out="${1:-build/packages}"

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb
cpack --config build/CPackConfig.cmake -B "$out"
rm -rf "$out/_CPack_Packages"
echo
ls -l "$out"/*.deb
if [ "$install" = 1 ]; then
  # Root on a minimal Debian has no sudo, and needs none.
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y "$out"/*.deb
fi
