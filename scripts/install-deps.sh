#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# This is the one list; it installs only what is missing and may be run any
# number of times.
set -euo pipefail

packages=(
  # build, tests, benchmarks
  build-essential cmake ninja-build g++ pkg-config ccache make git
  googletest libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  # benchmark peers (spdlog) and the fuzzing compiler (clang 16 with its libFuzzer runtime)
  libspdlog-dev clang-16 libclang-rt-16-dev llvm-16
  # core libraries
  nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev libssl-dev openssl
  libre2-dev libsecret-1-dev libusrsctp-dev libc-ares-dev
  libzip-dev zipcmp zipmerge ziptool libplist-dev libplist-utils uuid-dev
  libnl-route-3-dev libbrotli-dev libglib2.0-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev fonts-noto-cjk
  # speech
  libpocketsphinx-dev pocketsphinx pocketsphinx-en-us libpulse-dev
  # components that tests start on loopback or in their own namespaces
  xvfb xauth openbox xdotool wmctrl imagemagick x11-apps x11-utils dbus dbus-x11 dbus-bin
  gnome-keyring libsecret-tools coturn dnsmasq espeak-ng sox chromium
  iproute2 nftables python3 procps
  # the path capture document is checked against its JSON schema
  python3-jsonschema
  # an independent ICE peer for interop tests
  libnice-dev libjson-glib-dev
  # independent WebRTC peers under Node (tests install their npm packages into a cache folder)
  nodejs
)
# Some nodejs builds carry npm; Debian's own needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
