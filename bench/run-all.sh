#!/usr/bin/env bash
# Runs every benchmark in turn; each prints its figures and, as its last line, its ratio or
# figure. A benchmark that fails does not stop the others; the run fails at the end, naming it.
set -uo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
failed=()
for bench in block-fetch small-files hashing metadata-answer polling polling-one-file digest-cache \
             connections several-servers polling-expiry \
             invalidation; do
  echo "== $bench"
  "$dir/$bench.sh" || failed+=("$bench")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
