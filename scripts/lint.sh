#!/usr/bin/env bash
# Static checks of our code (src, tests, bench): clang-format in check mode, then clang-tidy with the
# checks of .clang-tidy over every file the build compiles. Fails on any difference or finding.
#   scripts/lint.sh                   both; clang-tidy needs a configured build (build/compile_commands.json)
#   scripts/lint.sh --format          only the format check (seconds; scripts/test.sh runs it)
#   scripts/lint.sh --tidy [FILE...]  only clang-tidy, over the given .cpp files or all of them
# LINT_JOBS (default 2) files are checked side by side; BUILD_DIR names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
jobs=${LINT_JOBS:-2}

run_format=1
run_tidy=1
case "${1:-}" in
  --format) run_tidy=0; shift ;;
  --tidy) run_format=0; shift ;;
  -*) echo "usage: scripts/lint.sh [--format | --tidy [FILE...]]" >&2; exit 2 ;;
esac

status=0

if [ "$run_format" = 1 ]; then
  command -v clang-format >/dev/null || { echo "lint: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 2; }
  # Only the names of the files that differ are printed, not every difference.
  unformatted=$(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 -P "$jobs" -n 50 clang-format --style=file --dry-run 2>&1 |
    sed -nE 's/^(.*):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\1/p' | sort -u)
  if [ -n "$unformatted" ]; then
    echo "lint: not formatted (run clang-format -i on them):"
    echo "$unformatted" | sort | sed 's/^/  /'
    status=1
  fi
fi

if [ "$run_tidy" = 1 ]; then
  command -v clang-tidy >/dev/null || { echo "lint: clang-tidy is missing (scripts/setup.sh installs it)" >&2; exit 2; }
  database="$build/compile_commands.json"
  if [ ! -f "$database" ]; then
    echo "lint: $database is missing; configure the build first (cmake -S . -B $build -G Ninja)" >&2
    exit 2
  fi
  if [ $# -gt 0 ]; then
    files=$(for f in "$@"; do realpath "$f"; done)
  else
    # Every source of ours the build compiles; generated files (moc) live in the build folder.
    files=$(python3 -c '
import json, re, sys
root = sys.argv[1]
own = re.compile(re.escape(root) + "/(src|tests|bench)/")
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[2])) if own.match(e["file"])})))
' "$root" "$database")
  fi
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
  started=$(date +%s)
  echo "$files" | tr '\n' '\0' | xargs -0 -P "$jobs" -n 1 sh -c \
    'clang-tidy -p "$1" --quiet --header-filter="^$2/(src|tests|bench)/" "$4" >"$3/$(echo "$4" | tr / _).log" 2>&1 || true' \
    sh "$build" "$root" "$logs"
  # A header's finding comes once per file that includes it: each finding with its notes is shown once.
  findings=$(cat "$logs"/*.log | awk '
    /^[^ ].*:[0-9]+:[0-9]+: (warning|error): / { keep = !seen[$0]++ }
    /^[0-9]+ (warning|error)s? generated\.$/ || /^Error while processing/ { keep = 0; next }
    keep')
  count=$(echo "$findings" | grep -cE '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' || true)
  echo "lint: clang-tidy checked $(echo "$files" | wc -l) files in $(($(date +%s) - started)) s"
  if [ "$count" -gt 0 ]; then
    echo "$findings"
    echo "lint: $count clang-tidy findings:"
    echo "$findings" | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' |
      sed -nE 's/.*\[([^]]+)\]$/\1/p; t; s/.*/(no check named)/p' | sort | uniq -c | sort -rn | sed 's/^/  /'
    status=1
  fi
fi

exit $status
