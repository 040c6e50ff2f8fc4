#!/usr/bin/env bash
# The Windows tray's icon under wine, docked in a real X system tray
# (trayer) on a virtual display: the tray is started again and again and,
# each time, while its start-up box is up (no WebView2 runtime here, so the
# tray says so in a box), the docked icon's pixels are read off the screen:
# the icon must be drawn every time, not left blank. The box waits (the
# backend's test probe) until the pixels were read.
#   windows_tray_icon.sh WINE TRAY_EXE AGENT_EXE [STARTS]
set -euo pipefail
wine="$1"
tray="$2"
agent="$3"
starts="${4:-20}"
work="$(mktemp -d /tmp/veltrani-tray-icon.XXXXXX)"
xvfb_pid=""
trayer_pid=""
tray_pid=""
cleanup() {
  : >"$work/box-hold" 2>/dev/null || true
  if [[ -n $tray_pid ]]; then wait "$tray_pid" 2>/dev/null || true; fi
  if [[ -n $trayer_pid ]]; then kill "$trayer_pid" 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tray icon: $* (starts so far: ${report[*]:-none})" >&2; exit 1; }
command -v trayer >/dev/null || fail "trayer (the X system tray) is missing"
command -v import >/dev/null || fail "ImageMagick's import is missing"

if [[ -z ${DISPLAY:-} ]]; then
  Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp -noreset 7>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$work/display")"
fi

# The tray: the screen's top left corner, a plain magenta background (no
# icon is magenta), icons docked from its left end.
width=160 height=32
trayer --edge top --align left --widthtype pixel --width "$width" --heighttype pixel --height "$height" \
  --transparent true --alpha 0 --tint 0xff00ff --SetDockType true >/dev/null 2>&1 &
trayer_pid=$!

# Pixels of the tray that are not its background (0 for a blank or absent
# icon), and how many colours they have.
drawn() {
  import -window root -crop "${width}x${height}+0+0" -depth 8 ppm:- 2>/dev/null | /usr/bin/python3 -c '
import sys
data = sys.stdin.buffer.read()
fields = data.split(maxsplit=4)
if len(fields) < 5 or fields[0] != b"P6":
    print("0 0"); sys.exit()
w, h = int(fields[1]), int(fields[2])
px = fields[4][: w * h * 3]
pixels = [px[i : i + 3] for i in range(0, len(px), 3)]
background = bytes((0xFF, 0x00, 0xFF))
# Close to the tint counts as background (the tray blends it).
def near(p):
    return abs(p[0] - 0xFF) < 24 and p[1] < 24 and abs(p[2] - 0xFF) < 24
other = [p for p in pixels if not near(p)]
print(len(other), len(set(other)))
'
}
for _ in $(seq 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"trayer"' && break
  sleep 0.1
done
xwininfo -root -tree 2>/dev/null | grep -q '"trayer"' || fail "trayer did not start"

data="$work/data"
mkdir -p "$data"
touch "$data/onboarding-done"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
win_agent="$("$wine" winepath -w "$agent" 2>/dev/null | tr -d '\r')"
win_hold="$("$wine" winepath -w "$work/box-hold" 2>/dev/null | tr -d '\r')"
[[ -n $win_hold ]] || fail "winepath gave nothing"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

shown=0
report=()
report=()
for ((i = 1; i <= starts; i++)); do
  rm -f "$work/box-hold" "$work/code" "$work/err"
  t0=$(now_ms)
  (
    code=0
    env VELTRANI_GPS_DIR="$win_data" VELTRANI_AGENT_PATH="$win_agent" VELTRANI_UI_BOX_PROBE=1 \
      VELTRANI_UI_PROBE_BOX_HOLD="$win_hold" USBMUXD_SOCKET_ADDRESS=127.0.0.1:9 NO_COLOR=1 \
      "$wine" "$tray" >"$work/out" 2>"$work/err" || code=$?
    echo "$code" >"$work/code"
  ) &
  tray_pid=$!
  # The box is up...
  for _ in $(seq 600); do
    grep -q "veltrani-ui: message box" "$work/err" 2>/dev/null && break
    [[ -e $work/code ]] && break
    sleep 0.05
  done
  if ! grep -q "veltrani-ui: message box" "$work/err"; then
    state="still running"
    [[ -e $work/code ]] && state="ended with $(cat "$work/code")"
    fail "start $i: no box after $(($(now_ms) - t0)) ms, the tray $state: $(tr -d '\r' <"$work/err" | tail -5)"
  fi
  # ...and the icon is docked and drawn within a few seconds; a blank one
  # stays blank.
  pixels="0 0"
  for _ in $(seq 100); do
    pixels="$(drawn)"
    ((${pixels% *} >= 40 && ${pixels#* } >= 8)) && break
    sleep 0.05
  done
  if ((${pixels% *} >= 40 && ${pixels#* } >= 8)); then
    shown=$((shown + 1))
    report+=("$(($(now_ms) - t0))")
  else
    report+=("blank(${pixels% *}px)")
  fi
  : >"$work/box-hold"
  wait "$tray_pid" || true
  tray_pid=""
  code="$(cat "$work/code" 2>/dev/null || echo none)"
  [[ $code == 0 ]] || fail "start $i: the tray ended with $code: $(tr -d '\r' <"$work/err" | tail -5)"
  # The icon goes with the tray before the next start.
  for _ in $(seq 100); do
    pixels="$(drawn)"
    ((${pixels% *} == 0)) && break
    sleep 0.05
  done
done
echo "tray icon: $shown of $starts starts with the docked icon drawn while the box was up (ms from start: ${report[*]})"
((shown == starts)) || fail "the icon stayed blank in $((starts - shown)) of $starts starts"
