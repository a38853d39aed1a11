#!/usr/bin/env bash
# Installs the application bundle in the user's Applications folder and
# registers it with the desktop, or removes both again.
#
#   scripts/install.sh install "<build>/bundle/Brindlex Desktop.app"
#   scripts/install.sh uninstall
#
# The bundle goes to ~/Applications/Brindlex Desktop.app, copied beside its
# place first and then renamed into it, so the folder never holds half a
# bundle. Registration is the bundle's own lsregister stand-in
# (Contents/Helpers/lsregister -f): the desktop entry
# ~/.local/share/applications/<identifier>.desktop and the icons under
# ~/.local/share/icons/hicolor/ ($XDG_DATA_HOME in place of ~/.local/share
# when set). Uninstalling removes the registration, the bundle and the
# update area beside it.
#
# Neither runs while the installed application runs or an update is being
# installed: both take the update area's locks (the application holds its
# runtime lock for its life, an update the intent lock), and both refuse an
# update area with an interrupted update, which the application recovers at
# its next start.
set -euo pipefail

fail() {
  echo "install: $*" >&2
  exit 1
}

[[ -n "${HOME:-}" && "$HOME" == /* ]] || fail "HOME is not set"
apps="$HOME/Applications"
app="$apps/Brindlex Desktop.app"
control="$apps/.brindlex-desktop-update"

# Holds the update area's two locks for the rest of the script.
lock_installation() {
  [[ -d "$control" ]] || return 0
  [[ ! -e "$control/current.json" ]] ||
    fail "an interrupted update waits for recovery: start the installed application once, then try again"
  # Only lock files the application made: a lock file made here would not
  # have the modes the update store expects.
  if [[ -f "$control/runtime.lock" ]]; then
    exec 8<"$control/runtime.lock"
    flock -n -x 8 || fail "Brindlex Desktop is running: quit it first"
  fi
  if [[ -f "$control/intent.lock" ]]; then
    exec 9<"$control/intent.lock"
    flock -n -x 9 || fail "an update of Brindlex Desktop is being installed: try again when it is done"
  fi
}

case "${1:-}" in
  install)
    [[ $# -eq 2 ]] || fail "usage: install.sh install BUNDLE"
    source=$2
    [[ -x "$source/Contents/MacOS/brindlex-client" && -f "$source/Contents/Info.plist" ]] ||
      fail "$source is no application bundle (make bundle makes one)"
    mkdir -p "$apps"
    lock_installation
    staged=$(mktemp -d "$apps/.Brindlex Desktop.app.install-XXXXXX")
    trap 'rm -rf "$staged"' EXIT
    cp -R --preserve=mode,timestamps "$source" "$staged/Brindlex Desktop.app"
    chmod -R go-w "$staged/Brindlex Desktop.app"
    if [[ -e "$app" ]]; then
      mv "$app" "$staged/previous.app"
    fi
    mv "$staged/Brindlex Desktop.app" "$app"
    "$app/Contents/Helpers/lsregister" -f "$app" || fail "the desktop registration failed"
    echo "install: installed $app"
    ;;
  uninstall)
    [[ $# -eq 1 ]] || fail "usage: install.sh uninstall"
    lock_installation
    if [[ -x "$app/Contents/Helpers/lsregister" ]]; then
      "$app/Contents/Helpers/lsregister" -u "$app" || fail "removing the desktop registration failed"
    fi
    rm -rf "$app"
    if [[ -d "$control" ]]; then
      rm -rf "$control"
    fi
    echo "install: removed $app"
    ;;
  *)
    fail "usage: install.sh install BUNDLE | uninstall"
    ;;
esac
