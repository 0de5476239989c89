#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs the main job.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
echo "Built: $(ls build/cmd/*/varnelo* build/devtools/*/varnelo-devserver 2>/dev/null | tr '\n' ' ')"
