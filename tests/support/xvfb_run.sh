#!/usr/bin/env bash
# xvfb_run.sh [--screen WxHxD] [--wm] -- COMMAND [ARG...]
# Runs COMMAND on an X server of its own (Xvfb) and exits with its status.
# The display number is chosen under a lock and held by the server's lock
# file, so runs started together never share a display; the client gets the
# server's cookie in a private authority file. With --wm, openbox
# manages the windows, and COMMAND starts only once openbox has finished
# starting (its --startup command has run): a window mapped while it is still
# starting can be left unmapped for good. Each wait is for a condition, with
# a ceiling far above what a loaded machine needs.
set -u
screen=1280x1024x24
wm=0
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --wm) wm=1; shift ;;
    --) shift; break ;;
    *) echo "xvfb_run: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "xvfb_run: no command" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tw-xvfb-XXXXXX") || exit 3
server_pid=
wm_pid=
clean_up() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap clean_up EXIT
trap 'exit 143' TERM INT

# Waits up to $2 tenths of a second for the condition command $1.
wait_for() {
  local i
  for ((i = 0; i < $2; ++i)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

cookie=$(mcookie) || exit 3
touch "$dir/server" "$dir/client"
# The server reads every entry of its authority file, whatever display it names.
xauth -q -f "$dir/server" add :0 . "$cookie" || exit 3

# A display number that no server holds: none has its lock file, its socket
# or its abstract socket. The choice and the start are made under a lock
# that all runs of this script take, and the server's own lock file keeps
# out the rest (a server that loses that race exits and the next number is
# tried). The server signals its parent (USR1) once it accepts connections
# when it starts with that signal ignored.
ready=
trap 'ready=1' USR1
exec 9>>"${TMPDIR:-/tmp}/tw-xvfb.lock"
flock 9
display=$((100 + $$ % 400))
for ((tries = 0; tries < 100; ++tries)); do
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ] ||
        grep -q "@/tmp/.X11-unix/X$display\$" /proc/net/unix 2>/dev/null; do
    display=$((display + 1))
  done
  ready=
  (trap '' USR1; exec Xvfb ":$display" -screen 0 "$screen" -nolisten tcp -noreset -auth "$dir/server" 9>&- >"$dir/xvfb.log" 2>&1) &
  server_pid=$!
  for ((i = 0; i < 1200 && ! ready; ++i)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ready" ] && break
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
  display=$((display + 1))
done
flock -u 9
exec 9>&-
if [ -z "$ready" ]; then
  echo "xvfb_run: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 3
fi
export DISPLAY=":$display"
export XAUTHORITY="$dir/client"
xauth -q add "$DISPLAY" . "$cookie" || exit 3

if [ "$wm" = 1 ]; then
  command -v openbox >/dev/null || { echo "xvfb_run: openbox is not installed" >&2; exit 3; }
  openbox --startup "touch '$dir/wm-ready'" >"$dir/wm.log" 2>&1 &
  wm_pid=$!
  if ! wait_for "[ -e '$dir/wm-ready' ] || ! kill -0 $wm_pid 2>/dev/null" 1200 || [ ! -e "$dir/wm-ready" ]; then
    echo "xvfb_run: openbox did not start:" >&2
    cat "$dir/wm.log" >&2
    exit 3
  fi
fi

"$@"
status=$?
exit "$status"
