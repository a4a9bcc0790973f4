#!/usr/bin/env bash
# The packaged and the user .desktop files are valid, and registering a build
# makes it the tovi: link handler. Runs in a private HOME.
set -euo pipefail
SRC=$1
BIN=$2
if ! command -v desktop-file-validate >/dev/null || ! command -v xdg-mime >/dev/null; then
  echo "desktop-file-utils or xdg-utils missing"; exit 77
fi
desktop-file-validate "$SRC/packaging/tovi.desktop"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
unset XDG_DATA_DIRS XDG_CONFIG_DIRS
"$SRC/scripts/register-url-handler" "$BIN"
desktop-file-validate "$XDG_DATA_HOME/applications/tovi.desktop"
grep -qxF "Exec=\"$(realpath "$BIN")\" %u" "$XDG_DATA_HOME/applications/tovi.desktop"
test "$(xdg-mime query default x-scheme-handler/tovi)" = tovi.desktop
