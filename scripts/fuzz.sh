#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS each (default 120), one after the
# other, each from a scratch copy of its seed corpus in fuzz/corpus/<name>/ (the repository's
# corpus never grows). Prints per target how long it ran, how many inputs it executed and what it
# found; a finding leaves its input in the scratch directory and fails the run.
# Usage: scripts/fuzz.sh BUILD_DIR [TARGET...]   (targets are the corpus names: json, range, ...)
set -uo pipefail

build=${1:?usage: scripts/fuzz.sh BUILD_DIR [TARGET...]}
shift
src=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-120}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in "$src"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Stack traces with function names and lines, for sanitizer reports of any kind.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
symbolizer=$(command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kivo-fuzz.XXXXXX")
failed=0
summary=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/${name}_fuzz"
  [[ -x $binary ]] || { echo "fuzz: no target $binary" >&2; exit 2; }
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/tmp" "$work/findings"
  cp "$src/fuzz/corpus/$name"/* "$work/corpus/"
  args=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1
        -artifact_prefix="$work/findings/")
  [[ -f $src/fuzz/$name.dict ]] && args+=(-dict="$src/fuzz/$name.dict")
  echo "fuzz: $name for ${seconds}s" >&2
  start=$(date +%s)
  # Forms spill large files to $TMPDIR; keep them in the scratch directory.
  TMPDIR="$work/tmp" "$binary" "${args[@]}" "$work/corpus" >"$work/log" 2>&1
  status=$?
  elapsed=$(($(date +%s) - start))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
  if [[ $status -eq 0 ]]; then
    found="nothing"
  else
    failed=1
    found="$(grep -m1 -E 'ERROR|runtime error|deadly signal|Timeout|out-of-memory' "$work/log" \
      || echo "exit status $status"); input: $(ls "$work/findings" | head -1)"
  fi
  summary+=("$(printf '%-13s %5ss %12s runs  %s' "$name" "$elapsed" "${runs:-?}" "$found")")
  echo "${summary[-1]}" >&2
done

echo "fuzz results:"
printf '%s\n' "${summary[@]}"
if [[ $failed -eq 0 ]]; then
  rm -rf "$scratch"
else
  echo "logs and findings: $scratch"
fi
exit $failed
