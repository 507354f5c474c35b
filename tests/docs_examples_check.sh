#!/usr/bin/env bash
# Runs every example of the user docs (docs/*.md) that calls zorhost, from
# the top of the tree as the docs show it, and compares what it prints,
# standard output and error together, with the lines the docs give under
# it. An example is a line "$ COMMAND" inside a ```sh block; the lines after
# it, up to the next command or the block's end, are what it prints. The
# docs' build/host/cli/zorhost and build/src/tembrax.so become this build's.
#   docs_examples_check.sh SOURCE_DIR ZORHOST MODULE
set -u
top=$1
zorhost=$2
module=$3
cd "$top" || exit 1

ran=0
failed=0
command=""
expected=""

check() {
  [ -n "$command" ] || return 0
  # Only the examples of zorhost itself; npm, pip and the like are not run.
  case $command in
    *build/host/cli/zorhost*|"cat docs/examples/"*) ;;
    *) command=""; return 0 ;;
  esac
  local run=${command//build\/host\/cli\/zorhost/$zorhost}
  run=${run//build\/src\/tembrax.so/$module}
  local actual
  actual=$(bash -c "$run" 2>&1; echo .)
  actual=${actual%.}
  ran=$((ran + 1))
  if [ "$actual" != "$expected" ]; then
    failed=$((failed + 1))
    echo "FAILED: $doc: \$ $command"
    diff <(printf '%s' "$expected") <(printf '%s' "$actual") | sed 's/^/  /'
  fi
  command=""
}

for doc in docs/*.md; do
  inside=0
  while IFS= read -r line || [ -n "$line" ]; do
    if [ $inside = 0 ]; then
      [ "$line" = '```sh' ] && inside=1 && command="" && expected=""
      continue
    fi
    if [ "$line" = '```' ]; then
      check
      inside=0
    elif [ "${line:0:2}" = '$ ' ]; then
      check
      command=${line:2}
      expected=""
    else
      expected+="$line"$'\n'
    fi
  done < "$doc"
done

echo "$ran examples run, $failed differ from the docs"
[ "$ran" -gt 0 ] && [ "$failed" = 0 ]
