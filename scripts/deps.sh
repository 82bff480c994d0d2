#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Packages already present are skipped; needs root (or sudo) when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev zlib1g-dev
  libfreetype-dev libharfbuzz-dev libfontconfig-dev
  fonts-liberation fonts-liberation2 fonts-wqy-microhei
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtiff-dev libtiff-tools libjpeg-turbo-progs libpng-dev
  python3 python3-pil imagemagick
  clang-format
  clang libclang-rt-14-dev
  doxygen help2man man-db
  python3-jsonschema librsvg2-bin
  nlohmann-json3-dev
  strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
