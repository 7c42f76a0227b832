#!/usr/bin/env bash
# Installs every system package marrowlark needs to build, test, fuzz and run.
# Idempotent: packages already present are left alone, and apt is only asked when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  libssl-dev libargon2-dev zlib1g-dev libicu-dev nlohmann-json3-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  # the window, and its end-to-end tests under a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev
  webkit2gtk-driver xvfb xauth x11-utils xdotool imagemagick dunst libnotify-bin
  at-spi2-core fonts-dejavu-core nodejs
  # the engine's crypto through libgcrypt (the Windows build's backend, also tested natively)
  libgcrypt20-dev
  # the Windows build (scripts/build-windows.sh): cross compiler, the target's
  # libraries, googletest's sources, Wine to run the tests, and the Unicode
  # data the tokenizer's tables are generated from
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev googletest
  wine64 unicode-data python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
