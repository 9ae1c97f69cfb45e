#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each, several at once, and prints per target the
# executions, the corpus size and the findings. A finding makes the script fail; its input stays in
# BUILD/fuzz-findings/TARGET/ and the command that replays it is printed.
#
#   bench/fuzz.sh [SECONDS] [TARGET...]     (targets are the names in fuzz/, without .cc)
#
# BUILD is build/fuzz (the fuzz preset), or $FUZZ_BUILD. At most min(cores, 8) targets run at once, or $FUZZ_JOBS.
# The corpus each target grows lives in BUILD/fuzz-corpus/TARGET; the seeds in fuzz/corpus/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
case "$seconds" in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cc; do targets+=("$(basename "$src" .cc)"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "fuzz.sh: $build/fuzz_$t is not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2; exit 2; }
done

jobs=${FUZZ_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && [ -z "${FUZZ_JOBS:-}" ] && jobs=8
[ "$jobs" -lt 1 ] && jobs=1

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for s in /usr/lib/llvm-19/bin/llvm-symbolizer llvm-symbolizer-19 llvm-symbolizer; do
  if p=$(command -v "$s" 2>/dev/null); then export ASAN_SYMBOLIZER_PATH="$p"; break; fi
done

run_one() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  rm -f "$findings"/*
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  local rc=0
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 </dev/null || rc=$?
  echo "$rc" >"$log.rc"
}

start=$(date +%s)
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true
elapsed=$(( $(date +%s) - start ))

failed=0
printf '%-18s %12s %10s %8s %9s\n' target executions exec/s corpus findings
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$build/fuzz-corpus/$t" -type f | wc -l)
  found=$(find "$build/fuzz-findings/$t" -type f | wc -l)
  # A run that stopped with an error but left no input (a start-up failure, say) still fails the script.
  [ "$rc" -ne 0 ] && [ "$found" -eq 0 ] && found="error"
  printf '%-18s %12s %10s %8s %9s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$found"
  [ "$found" = 0 ] || failed=1
done
echo "total: ${elapsed}s, ${#targets[@]} targets, at most $jobs at once, ${seconds}s each"

if [ "$failed" -ne 0 ]; then
  echo >&2
  for t in "${targets[@]}"; do
    log="$build/fuzz-logs/$t.log"
    rc=$(cat "$log.rc" 2>/dev/null || echo 1)
    for f in "$build/fuzz-findings/$t"/*; do
      [ -f "$f" ] || continue
      echo "FINDING in $t: $(grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" || echo "see $log")" >&2
      echo "  replay: $build/fuzz_$t $f" >&2
    done
    if [ "$rc" -ne 0 ] && ! compgen -G "$build/fuzz-findings/$t/*" >/dev/null; then
      echo "FAILED $t (exit $rc) without an input; log: $log" >&2
    fi
  done
  echo "(full reports in $build/fuzz-logs/)" >&2
  exit 1
fi
