# Shared paths for the project scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TALVORA_BUILD_DIR:-$ROOT/build}"
# Development settings live outside the source tree so no key is ever committed.
SETTINGS_DIR="${TALVORA_SETTINGS_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/talvora-remote-dev}"
SETTINGS_FILE="$SETTINGS_DIR/settings.cmake"

# Configures a build folder from one of the builds CMakePresets.json names:
# `configure_preset <preset> <folder> [cmake arguments ...]`. The development settings are
# preloaded from the settings file (presets have no way to preload one). The folder is given,
# as the scripts let the environment move some of them.
#
# A folder is configured again, from a fresh cache, whenever what it was configured from has
# changed since: the presets, the settings file or the arguments. A preloaded setting never
# replaces a value already in the cache, so only a fresh cache takes a changed one. The
# folder's configure-stamp holds a hash of all three; while it matches, nothing is done.
configure_preset() {
  local preset=$1 dir=$2
  shift 2
  local stamp
  stamp=$({
    printf '%s\0' "$preset" "$@"
    cat "$ROOT/CMakePresets.json" "$SETTINGS_FILE"
  } | sha256sum | cut -d' ' -f1)
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/configure-stamp" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  local fresh=()
  [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
  rm -f "$dir/configure-stamp"
  (cd "$ROOT" && cmake --preset "$preset" "${fresh[@]}" -B "$dir" -C "$SETTINGS_FILE" "$@" >/dev/null)
  echo "$stamp" >"$dir/configure-stamp"
}

# The C++ files clang-format keeps in shape: every one git tracks in the project's own
# folders (scripts/format rewrites them, scripts/test checks them).
format_files() {
  (cd "$ROOT" && git ls-files -- \
    'agent/*' 'bench/*' 'cmake/*' 'devcloud/*' 'fuzz/*' 'host/*' 'platform/*' 'protocol/*' \
    'tests/*' 'update/*' |
    grep -E '\.(c|cc|cpp|h|hpp)$' | grep -vE '^fuzz/(corpus|regressions)/')
}

# The fuzz targets of a configured build folder, one a line, as fuzz/CMakeLists.txt defines
# them (`fuzz_targets <folder>`), and the source files one of them is about
# (`fuzz_covers <folder> <target>`).
fuzz_targets() {
  cut -d' ' -f1 "$1/fuzz/targets"
}
fuzz_covers() {
  awk -v t="$2" '$1 == t { $1 = ""; print substr($0, 2) }' "$1/fuzz/targets"
}

# Warnings are errors in CI.
werror_option() {
  if [ "${CI:-}" = "true" ]; then echo -DTALVORA_WERROR=ON; else echo -DTALVORA_WERROR=OFF; fi
}
