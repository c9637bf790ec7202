# Shared paths for the project scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TALVORA_BUILD_DIR:-$ROOT/build}"
# Development settings live outside the source tree so no key is ever committed.
SETTINGS_DIR="${TALVORA_SETTINGS_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/talvora-remote-dev}"
SETTINGS_FILE="$SETTINGS_DIR/settings.cmake"
