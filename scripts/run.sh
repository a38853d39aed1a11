#!/usr/bin/env bash
# Starts the built application; under Xvfb when there is no display.
set -euo pipefail
build_dir=${1:-build}
app="$build_dir/shell/brindlex-client"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$app"
fi
exec "$app"
