#!/usr/bin/env bash
# Records what one build of the tool prints for every file of the test corpus
# and fixtures (info, info --json, tree --fields, tree --fields --json,
# chapters, chapters --json: standard output, standard error and exit
# status), or compares another build's output with such a record.
#
#   tools/compare_cli_output.sh record  TOOL DIR   # writes DIR/<n>.<command>
#   tools/compare_cli_output.sh compare TOOL DIR   # prints every difference
#
# The record stays outside the repository (a build folder): it is large.
set -euo pipefail

mode=${1:?record or compare}
tool=$(cd "$(dirname "${2:?the tool}")" && pwd)/$(basename "$2")
dir=${3:?a folder for the record}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
commands=("info" "info --json" "tree --fields" "tree --fields --json" "chapters" "chapters --json")

mkdir -p "$dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
differ=0 files=0
cd "$root"
while IFS= read -r -d '' file; do
  files=$((files + 1))
  key=$(printf '%s' "$file" | tr '/ ' '__')
  for command in "${commands[@]}"; do
    name=$key.$(printf '%s' "$command" | tr ' ' '_')
    out=$scratch/out
    # shellcheck disable=SC2086
    rc=0; "$tool" $command "$file" >"$out" 2>"$out.err" </dev/null || rc=$?
    { cat "$out"; echo "---- stderr"; cat "$out.err"; echo "---- exit $rc"; } >"$out.all"
    if [ "$mode" = record ]; then
      mv "$out.all" "$dir/$name"
    elif ! cmp -s "$out.all" "$dir/$name"; then
      differ=$((differ + 1))
      echo "== $command $file"
      diff "$dir/$name" "$out.all" | head -20 || true
    fi
  done
done < <(find tests/corpus tests/fixtures -type f ! -name '*.md' -print0 | sort -z)
echo "$files files, ${#commands[@]} commands each; $differ outputs differ"
[ "$differ" = 0 ]
