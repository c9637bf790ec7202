# Shared paths for the project scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TALVORA_BUILD_DIR:-$ROOT/build}"
# Development settings live outside the source tree so no key is ever committed.
SETTINGS_DIR="${TALVORA_SETTINGS_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/talvora-remote-dev}"
SETTINGS_FILE="$SETTINGS_DIR/settings.cmake"

# Configures a build folder from one of the builds CMakePresets.json names, unless it is
# configured already: `configure_preset <preset> <folder> [cmake arguments ...]`. The
# development settings are preloaded from the settings file (presets have no way to preload
# one). The folder is given, as the scripts let the environment move some of them.
configure_preset() {
  local preset=$1 dir=$2
  shift 2
  [ -f "$dir/CMakeCache.txt" ] && return
  (cd "$ROOT" && cmake --preset "$preset" -B "$dir" -C "$SETTINGS_FILE" "$@" >/dev/null)
}

# Warnings are errors in CI.
werror_option() {
  if [ "${CI:-}" = "true" ]; then echo -DTALVORA_WERROR=ON; else echo -DTALVORA_WERROR=OFF; fi
}
