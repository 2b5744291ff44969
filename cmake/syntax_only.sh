#!/bin/sh
# Compiler launcher of the benchmarks' check-only build: the compiler parses
# and type-checks the file, instantiates its templates and writes the
# dependency file, but generates no code; the object named by -o is left
# empty so the build tool counts the step as done.
out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
"$@" -fsyntax-only || exit $?
if [ -n "$out" ]; then : > "$out"; fi
