#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, only what is missing. Run as root (or with sudo).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  juce-modules-source juce-tools
  libasound2-dev libjack-jackd2-dev libwebkit2gtk-4.0-dev libgtk-3-dev
  libfreetype-dev libx11-dev libxcb1-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libgl-dev
  libgtest-dev libgmock-dev
  xvfb xauth procps xdotool x11-utils imagemagick jackd2 jalv lv2-dev liblilv-dev
  sox ffmpeg libebur128-dev python3-numpy python3-scipy
  chromium fonts-dejavu-core
)
# Node.js and npm count as present when their commands are (they may come from outside Debian).
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page test tools (driver for the system Chromium; never downloads a browser).
if [ -f "$here/tests/web/package.json" ] && [ ! -d "$here/tests/web/node_modules" ]; then
  (cd "$here/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
