#!/bin/sh
# The program's operator new and delete are the engine allocator's: the
# program, the C++ runtime and every other library that calls them bind to the
# program's own definitions, not to those of a library that also exports them
# (the mimalloc library does). The dynamic linker reports the bindings of a
# load that only relocates; the program itself does not run.
set -eu
program="$1"
bindings=$(mktemp)
trap 'rm -f "$bindings"' EXIT
LD_TRACE_LOADED_OBJECTS=1 LD_BIND_NOW=1 LD_WARN=1 LD_DEBUG=bindings "$program" >"$bindings" 2>&1

status=0
for symbol in _Znwm _Znam _ZnwmSt11align_val_t _ZdlPv _ZdlPvm _ZdaPv _ZdlPvSt11align_val_t; do
  lines=$(grep -F "normal symbol \`$symbol'" "$bindings" || true)
  if [ -z "$lines" ]; then
    echo "no binding of $symbol reported"
    status=1
    continue
  fi
  elsewhere=$(printf '%s\n' "$lines" | grep -vF " to $program [0]: " || true)
  if [ -n "$elsewhere" ]; then
    echo "$symbol is served by another object:"
    printf '%s\n' "$elsewhere"
    status=1
  fi
done
# The C++ runtime's own calls are among them.
if ! grep -F "libstdc++" "$bindings" | grep -F "normal symbol \`_Znwm'" | grep -qF " to $program [0]: "; then
  echo "the C++ runtime's operator new does not bind to the program"
  status=1
fi
exit $status
