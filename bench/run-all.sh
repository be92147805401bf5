#!/usr/bin/env bash
# Runs every benchmark in turn; each prints its figures and, as its last line, its ratio.
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for bench in block-fetch small-files hashing metadata-answer polling connections; do
  echo "== $bench"
  "$dir/$bench.sh"
done
