#!/usr/bin/env bash
# Installs everything tarnwell needs on a fresh Debian machine (system
# packages, a Python 3.13 venv in .venv) and builds and installs the package
# into that venv. Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build clang pkg-config
  libtbb-dev libspdlog-dev libfmt-dev libsimdjson-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev wordnet-base)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

find_python() {
  local c
  for c in "${TARNWELL_PYTHON:-}" "$HOME/.pyenv/versions/3.13.0/bin/python3.13" \
           "$(command -v python3.13 || true)" /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  # pyenv may know a 3.13.x under another patch version.
  for c in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

if [ ! -x .venv/bin/python ]; then
  PY=$(find_python) || { echo "setup: Python 3.13 not found" >&2; exit 1; }
  echo "setup: creating .venv with $PY"
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt "$@"
# Build in a persistent folder so that a second run only recompiles changes.
.venv/bin/python -m pip install -q --no-build-isolation \
  --config-settings=build-dir=build/python .
