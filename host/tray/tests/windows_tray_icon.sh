#!/usr/bin/env bash
# The Windows tray's icon under wine, docked in a real X system tray
# (trayer) on a virtual display: the tray is started again and again and,
# each time, while its start-up box is up (no WebView2 runtime here, so the
# tray says so in a box), the docked icon's pixels are read off the screen:
# the icon must be drawn every time, not left blank. The box waits (the
# backend's test probe) until the pixels were read. wine can leave an icon
# blank when a window is mapped while the icon docks, so the tray adds its
# icon afresh once, a moment after its first box is up: the icon is looked
# at after that, and it must have happened once.
# Each of trayer's width types is tried: a panel of fixed width, and one
# that follows what its icons ask for (there the panel grows from nothing
# as the icon docks, which is where wine most often leaves it blank).
#   windows_tray_icon.sh WINE TRAY_EXE AGENT_EXE [STARTS [WIDTH_TYPES]]
set -euo pipefail
wine="$1"
tray="$2"
agent="$3"
starts="${4:-20}"
read -r -a width_types <<<"${5:-pixel request}"
work="$(mktemp -d /tmp/veltrani-tray-icon.XXXXXX)"
xvfb_pid=""
trayer_pid=""
tray_pid=""
report=()
x11_key='HKCU\Software\Wine\X11 Driver'
managed=""
cleanup() {
  : >"$work/box-hold" 2>/dev/null || true
  if [[ -n $tray_pid ]]; then wait "$tray_pid" 2>/dev/null || true; fi
  case "$managed" in
    "") ;;
    none) "$wine" reg delete "$x11_key" /v Managed /f >/dev/null 2>&1 || true ;;
    *) "$wine" reg add "$x11_key" /v Managed /d "$managed" /f >/dev/null 2>&1 || true ;;
  esac
  if [[ -n $trayer_pid ]]; then kill "$trayer_pid" 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tray icon: $* (starts so far: ${report[*]:-none})" >&2; exit 1; }
command -v trayer >/dev/null || fail "trayer (the X system tray) is missing"
command -v import >/dev/null || fail "ImageMagick's import is missing"
command -v xwininfo >/dev/null || fail "xwininfo is missing"

if [[ -z ${DISPLAY:-} ]]; then
  Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp -noreset 7>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$work/display")"
fi

# Watches the tray's panel on the screen: `look drawn SECONDS` until the
# icon docked in it is drawn, `look gone SECONDS` until the panel shows
# nothing but its background, `look panel SECONDS` until the panel is
# there. Prints "yes|no PIXELS COLOURS" (the pixels that are not the
# background, and how many colours they have). The geometry is read each
# time: the panel follows its icons in one of the width types, and the
# icon is looked at within its own docked window (wine's, inside the
# panel), so what an icon that went left behind on the panel does not
# count for the one added afresh.
cat >"$work/look.py" <<'PY'
import re, subprocess, sys, time

GEOMETRY = re.compile(r"(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)\s*$")

def windows():
    """The panel's geometry and those of the icons docked in it (None: no panel)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    panel, docked, depth = None, [], None
    for line in tree.splitlines():
        indent = len(line) - len(line.lstrip())
        if depth is not None and indent <= depth:
            break
        m = GEOMETRY.search(line)
        if depth is None:
            if '("panel" "trayer")' in line and m:
                panel, depth = tuple(int(g) for g in m.groups()), indent
        elif '("explorer.exe" "explorer.exe")' in line and m:
            docked.append(tuple(int(g) for g in m.groups()))
    return panel, docked

def pixels(area):
    w, h, x, y = area
    data = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"],
                          capture_output=True).stdout
    fields = data.split(maxsplit=4)
    if len(fields) < 5 or fields[0] != b"P6":
        return 0, 0
    pw, ph = int(fields[1]), int(fields[2])
    px = fields[4][: pw * ph * 3]
    # Close to the magenta tint counts as background (the tray blends it).
    other = [px[i : i + 3] for i in range(0, len(px), 3)
             if not (abs(px[i] - 0xFF) < 24 and px[i + 1] < 24 and abs(px[i + 2] - 0xFF) < 24)]
    return len(other), len(set(other))

want, seconds = sys.argv[1], float(sys.argv[2])
deadline = time.monotonic() + seconds
while True:
    panel, docked = windows()
    count, colours, ok = 0, 0, False
    if want == "panel":
        ok = panel is not None
    elif want == "drawn":
        # One icon: while two are there the old one is still going.
        if len(docked) == 1:
            count, colours = pixels(docked[0])
            ok = count >= 40 and colours >= 8
    elif panel is not None:
        count, colours = pixels(panel)
        ok = count == 0
    if ok or time.monotonic() >= deadline:
        print("yes" if ok else "no", count, colours)
        break
    time.sleep(0.05)
PY
look() { /usr/bin/python3 "$work/look.py" "$@"; }

data="$work/data"
mkdir -p "$data"
touch "$data/onboarding-done"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
win_agent="$("$wine" winepath -w "$agent" 2>/dev/null | tr -d '\r')"
win_hold="$("$wine" winepath -w "$work/box-hold" 2>/dev/null | tr -d '\r')"
[[ -n $win_hold ]] || fail "winepath gave nothing"
# No window manager runs here, and wine waits 2 s for one at every window
# it hides (the box, at each start): wine's windows are left unmanaged while
# the test runs (the setting is put back at its end). The icon blanks as
# often so.
managed="$("$wine" reg query "$x11_key" /v Managed 2>/dev/null | tr -d '\r' | awk '$1 == "Managed" { print $3 }' || true)"
managed="${managed:-none}"
"$wine" reg add "$x11_key" /v Managed /d N /f >/dev/null 2>&1 || fail "could not leave wine's windows unmanaged"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The tray: the screen's top left corner, a plain magenta background (no
# icon is magenta), icons docked from its left end.
start_trayer() {
  local width=()
  case "$1" in
    pixel) width=(--widthtype pixel --width 160) ;;
    request) width=(--widthtype request) ;;
    *) fail "no such width type: $1" ;;
  esac
  trayer --edge top --align left "${width[@]}" --heighttype pixel --height 32 \
    --transparent true --alpha 0 --tint 0xff00ff --SetDockType true >/dev/null 2>&1 &
  trayer_pid=$!
  [[ $(look panel 10) == yes* ]] || fail "trayer ($1) did not start"
}
stop_trayer() {
  kill "$trayer_pid" 2>/dev/null || true
  wait "$trayer_pid" 2>/dev/null || true
  trayer_pid=""
}

# One start of the tray with the icon looked at while its box is up; adds
# its time to the icon's drawing (ms) or the blank to the report.
start_once() {
  local mode="$1" i="$2" t0 state seen code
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
    fail "$mode start $i: no box after $(($(now_ms) - t0)) ms, the tray $state: $(tr -d '\r' <"$work/err" | tail -5)"
  fi
  # ...the tray adds its icon afresh...
  for _ in $(seq 600); do
    grep -q "veltrani-ui: tray icon added afresh" "$work/err" 2>/dev/null && break
    [[ -e $work/code ]] && break
    sleep 0.05
  done
  grep -q "veltrani-ui: tray icon added afresh: ok" "$work/err" ||
    fail "$mode start $i: the icon was not added afresh after the box: $(tr -d '\r' <"$work/err" | grep veltrani-ui)"
  # ...and the icon is docked and drawn within a few seconds; a blank one
  # stays blank.
  seen="$(look drawn 10)"
  if [[ $seen == yes* ]]; then
    shown=$((shown + 1))
    report+=("$(($(now_ms) - t0))")
  else
    seen="${seen#no }"
    report+=("blank(${seen% *}px)")
  fi
  : >"$work/box-hold"
  wait "$tray_pid" || true
  tray_pid=""
  code="$(cat "$work/code" 2>/dev/null || echo none)"
  [[ $code == 0 ]] || fail "$mode start $i: the tray ended with $code: $(tr -d '\r' <"$work/err" | tail -5)"
  [[ $(grep -c "veltrani-ui: tray icon added afresh" "$work/err") == 1 ]] ||
    fail "$mode start $i: the icon was added afresh more than once: $(tr -d '\r' <"$work/err" | grep veltrani-ui)"
  # The icon goes with the tray before the next start.
  [[ $(look gone 10) == yes* ]] || fail "$mode start $i: the icon stayed after the tray ended"
}

failed=()
for mode in "${width_types[@]}"; do
  start_trayer "$mode"
  shown=0
  report=()
  for ((i = 1; i <= starts; i++)); do start_once "$mode" "$i"; done
  stop_trayer
  echo "tray icon ($mode): $shown of $starts starts with the docked icon drawn while the box was up (ms from start: ${report[*]})"
  ((shown == starts)) || failed+=("$mode: blank in $((starts - shown)) of $starts starts")
done
report=()
((${#failed[@]} == 0)) || fail "the icon stayed blank (${failed[*]})"
