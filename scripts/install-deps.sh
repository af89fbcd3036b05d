#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demos with. Idempotent: packages that
# are already present are left alone, and the package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libusb-1.0-0-dev umockdev libumockdev-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libxlsxwriter-dev python3-openpyxl
  libsimpleini-dev
  libfmt-dev
  prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  libmodbus-dev python3-pymodbus python3-grpcio python3-grpc-tools python3-serial python3-serial-asyncio
  socat tftpd-hpa dante-server mbpoll
  xvfb xauth trayer xdotool
  clang-format
  linux-perf strace
  lintian help2man qt6-l10n-tools qt6-tools-dev qt6-translations-l10n bash-completion desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
