#!/usr/bin/env bash
# Installs and builds tarnwell, then runs the demo on real text.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
