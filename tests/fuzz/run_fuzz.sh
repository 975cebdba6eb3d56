#!/usr/bin/env bash
# Runs a fuzz target as a test: run_fuzz.sh TARGET WORKDIR SEEDS [libFuzzer options...]
# The target starts from the committed seeds and from what earlier runs in
# this build folder found (WORKDIR/corpus, where it adds what it finds), and
# prints its statistics at the end. When it fails, every input it saved
# (crash-, leak-, timeout-, oom-) is printed in base64 and in hex, so that
# the test's output alone is enough to reproduce it (doc/testing.md).
set -uo pipefail
target=$1 workdir=$2 seeds=$3
shift 3
mkdir -p "$workdir/corpus" "$workdir/artifacts"
rm -f "$workdir"/artifacts/*
"$target" -print_final_stats=1 -artifact_prefix="$workdir/artifacts/" "$@" "$workdir/corpus" "$seeds"
status=$?
if ((status != 0)); then
  for input in "$workdir"/artifacts/*; do
    [[ -f $input ]] || continue
    echo "== $(basename "$input"): $(stat -c %s "$input") bytes, in base64:"
    base64 -w 76 "$input"
    echo "== in hex:"
    od -A d -t x1 -v "$input"
    echo "== to reproduce: save the base64 above as input.b64, then"
    echo "   base64 -d input.b64 > input && $target input"
  done
  echo "run_fuzz.sh: $(basename "$target") failed with status $status"
fi
exit $status
