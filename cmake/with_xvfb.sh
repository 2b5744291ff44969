#!/bin/sh
# Runs a command on an X server of its own: with_xvfb.sh WxHxD command...
# Xvfb chooses a free display number itself and reports it (-displayfd), so
# tests that start at the same moment never end up on one server, as they
# could with xvfb-run -a, whose second server fails on the first's lock and
# whose clients then lose the display when the first run ends.
# -noreset: by default the server resets whenever its last client leaves and
# refuses connections meanwhile, so a client that probes the display and opens
# it again (the thumbnail worker does) could find it gone; a desktop session's
# server stays up between clients.
set -u
screen="$1"
shift
dir=$(mktemp -d) || exit 1
mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" &
server=$!
read -r number < "$dir/display"
rm -rf "$dir"
if [ -z "$number" ]; then
  echo "with_xvfb.sh: Xvfb did not start" >&2
  wait "$server"
  exit 1
fi
# Xvfb has no GPU: WebKit's accelerated compositing would draw every page
# through Mesa's software GL, about 40% of the window tests' CPU time (142
# against 85 CPU-seconds for the desktop tests). Pages, WebGL included, draw
# the same without it.
WEBKIT_DISABLE_COMPOSITING_MODE=1 DISPLAY=":$number" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
