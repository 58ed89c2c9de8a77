#!/usr/bin/env bash
# Compares the event lines of two builds of the intake and the encoder over
# millions of numbers (KIND numbers, bench/number_lines.cpp), strings
# (KIND strings, bench/string_lines.cpp) or objects (KIND objects,
# bench/object_lines.cpp: key order and equal keys): the working tree's
# against those of BASE, a git revision (by default main). Run it after
# changing how numbers or strings are read or written, or how objects
# close; each seed is four million of them. Not part of CI: a long run
# takes minutes.
#
# Usage: bench/line_differential.sh numbers|strings|objects [BASE [SEEDS]]
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
KIND=${1:-}
case $KIND in
  numbers) LINES=number_lines ;;
  strings) LINES=string_lines ;;
  objects) LINES=object_lines ;;
  *) echo "usage: bench/line_differential.sh numbers|strings|objects [BASE [SEEDS]]" >&2; exit 2 ;;
esac
BASE=${2:-main}
SEEDS=${3:-5}
PAYLOADS=1000000  # of four each
JOBS=${JOBS:-4}
WORK=$(mktemp -d /tmp/quorvane-line-diff.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Only the library is built, for both trees; the program is this tree's.
build_library() {
  local source=$1 build=$2
  cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target quorvane -j "$JOBS" >/dev/null
}
program() {
  local source=$1 build=$2 out=$3
  c++ -std=c++20 -O2 -I"$source/src" "$ROOT/bench/$LINES.cpp" "$build/libquorvane.a" -o "$out"
}

echo "== building $BASE and the working tree"
mkdir "$WORK/base"
git archive "$BASE" | tar -x -C "$WORK/base"
build_library "$WORK/base" "$WORK/base-build"
build_library "$ROOT" "$WORK/tree-build"
program "$WORK/base" "$WORK/base-build" "$WORK/base-lines"
program "$ROOT" "$WORK/tree-build" "$WORK/tree-lines"

status=0
for seed in $(seq "$SEEDS"); do
  "$WORK/base-lines" "$seed" "$PAYLOADS" >"$WORK/base.out"
  "$WORK/tree-lines" "$seed" "$PAYLOADS" >"$WORK/tree.out"
  rejected=$(grep -c '^REJECTED$' "$WORK/base.out" || true)
  if cmp -s "$WORK/base.out" "$WORK/tree.out"; then
    echo "seed $seed: $((4 * PAYLOADS)) $KIND, the same lines ($rejected payloads rejected by both)"
  else
    echo "seed $seed: the lines differ, first at:"
    cmp "$WORK/base.out" "$WORK/tree.out" | head -1 || true
    diff -a <(nl "$WORK/base.out") <(nl "$WORK/tree.out") | head -6 || true
    status=1
  fi
done
exit $status
