#!/usr/bin/env bash
# The Windows tray under wine on a virtual display, where no WebView2
# runtime exists: it takes its lock, starts the agent beside it, fails to
# create its status panel and says so in its box with the web-view message,
# stops the agent and ends with 0. A second tray started meanwhile ends at
# once without a second agent. The boxes close themselves (the backend's
# test probe) and also write their text to standard error; the same probe
# holds the tray where it would make its status panel until a file of ours
# exists.
# The agent drives a fake phone (the fake usbmux service, its device tunnel
# on a TUN device, the location service behind it) that holds a location
# set before the tray started; the tray's end stops the agent, so the last
# location command the phone sees is the clear. The fake phone's TUN device
# and addresses live in the network namespace scripts/windows runs us in.
#   windows_tray_start.sh WINE TRAY_EXE AGENT_EXE
set -euo pipefail
wine="$1"
tray="$2"
agent="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/veltrani-tray-win.XXXXXX)"
xvfb_pid=""
phone_pid=""
cleanup() {
  : >"$work/hold" 2>/dev/null || true
  if [[ -n $phone_pid ]]; then kill "$phone_pid" 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tray start: $*" >&2; exit 1; }

# The display wine's prefix started with (scripts/windows gives one); a
# virtual one of Xvfb's own numbering otherwise.
if [[ -z ${DISPLAY:-} ]]; then
  command -v Xvfb >/dev/null || fail "Xvfb is missing"
  Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp -noreset 7>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$work/display")"
fi

data="$work/data"
mkdir -p "$data"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
win_agent="$("$wine" winepath -w "$agent" 2>/dev/null | tr -d '\r')"
touch "$data/onboarding-done"
win_hold="$("$wine" winepath -w "$work/hold" 2>/dev/null | tr -d '\r')"
[[ -n $win_hold ]] || fail "winepath gave nothing"

# The phone: its pairing record's certificates made here, one device with
# iOS 17 behind the fake usbmux service on the fixed usbmux address (our
# namespace's own), its tunnel and services.
udid=00008110-000A1B2C3D4E5F60
# shellcheck source=../../../testing/wine_phone.sh
source "$here/../../../testing/wine_phone.sh"
wine_phone_start "$work" "$udid" "fd00:6:1::" vtphone1

run_env() {
  env VELTRANI_GPS_DIR="$win_data" VELTRANI_AGENT_PATH="$win_agent" VELTRANI_UI_BOX_PROBE=1 \
    VELTRANI_UI_PROBE_HOLD="$win_hold" USBMUXD_SOCKET_ADDRESS="127.0.0.1:$port" NO_COLOR=1 "$@"
}
run_tray() { run_env "$wine" "$tray" "$@"; }

# The location the phone is to hold, set before the tray starts.
out="$(run_env "$wine" "$agent" set 48.8584 2.2945 manual 00008110 2>&1 | tr -d '\r')" || fail "set failed: $out"
[[ -f $data/devices/$udid/desired.json ]] || fail "set wrote no desired.json: $out"


run_tray >"$work/out" 2>"$work/err" &
tray_pid=$!
# The agent's log shows it started under the tray.
for _ in $(seq 600); do
  compgen -G "$data/logs/*" >/dev/null && break
  kill -0 "$tray_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -f $data/tray.lock ]] || fail "no tray.lock: $(ls -A "$data"); stderr: $(tr -d '\r' <"$work/err")"

# The tray waits before its status panel while the agent it started applies
# the location.
for _ in $(seq 900); do
  [[ $(phone_commands) == *simulate* ]] && break
  kill -0 "$tray_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ $(phone_commands) != *simulate* ]]; then
  fail "the phone never had the location applied; agent log: $(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r' | tail -40); phone: $(tail -5 "$phone_log" 2>/dev/null)"
fi

# A second tray of the same user while the first runs: it ends at once.
if kill -0 "$tray_pid" 2>/dev/null; then
  run_tray >"$work/out2" 2>"$work/err2" || fail "the second tray failed"
  if grep -q "message box" "$work/err2"; then fail "the second tray showed a box: $(tr -d '\r' <"$work/err2")"; fi
fi

# The tray goes on: no panel, the agent stopped, the box, the end.
: >"$work/hold"
code=0
wait "$tray_pid" || code=$?
err="$(tr -d '\r' <"$work/err")"
((code == 0)) || fail "the tray ended with $code; stderr: $err"

expected='Veltrani GPS could not create its status panel.\n\nThis usually means the Microsoft Edge WebView2 runtime is missing. It comes with Windows 11 and with up-to-date Windows 10, so it is normally already there — if it isn'"'"'t, Microsoft provides it free:\n\nhttps://developer.microsoft.com/microsoft-edge/webview2/\n\nThen start Veltrani GPS again.\n\nTechnical detail: '
box="$(grep -F 'veltrani-ui: message box' <<<"$err" || true)"
[[ $(grep -c . <<<"$box") == 1 ]] || fail "not one box: $err"
# The box's text with its line breaks written as \n, then the system's own
# text for the missing runtime.
[[ $box == "veltrani-ui: message box \"Veltrani GPS\": $expected"?* ]] || fail "the box said: $box"
# The same text on standard error, as every start-up failure is.
plain="$(printf '%b' "$expected")"
[[ $err == *"$plain"* ]] || fail "no message on standard error: $err"

# The agent was started once (the second tray started none) and was
# stopped through its closed input, which clears every device before it exits.
log="$(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r')"
[[ $(grep -c "agent started" <<<"$log") == 1 ]] || fail "not one agent start in its log: $log"
grep -q "supervisor exited (stdin closed)" <<<"$log" || fail "the agent was not stopped through its input: $log"
if "$wine" tasklist 2>/dev/null | grep -qi veltrani-gps-agent; then fail "an agent is left running"; fi
# The agent's last word to the phone was the clear.
commands="$(phone_commands)"
[[ $(tail -1 <<<"$commands") == stop_simulation ]] || fail "the phone's last location command is not the clear: $(tr '\n' ' ' <<<"$commands")"
# The update framework's uninstall step comes before everything else: the
# tray cleans up (the onboarding marker and its Open at Login entry go) and
# ends, with no lock taken, no agent started and no box shown.
rm -rf "$data"
mkdir -p "$data"
touch "$data/onboarding-done"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
win_tray="$("$wine" winepath -w "$tray" 2>/dev/null | tr -d '\r')"
"$wine" reg add "$run_key" /v "Veltrani GPS" /t REG_SZ /d "\"$win_tray\"" /f >/dev/null 2>&1 || fail "reg add failed"
"$wine" reg query "$run_key" /v "Veltrani GPS" >/dev/null 2>&1 || fail "the Run value was not written"
code=0
run_tray --veltrani-update-uninstall >"$work/out3" 2>"$work/err3" || code=$?
((code == 0)) || fail "the uninstall step ended with $code: $(tr -d '\r' <"$work/err3")"
[[ ! -e $data/onboarding-done ]] || fail "the uninstall step left the onboarding marker"
[[ ! -e $data/tray.lock && ! -e $data/logs ]] || fail "the uninstall step went on with start-up: $(ls -A "$data")"
if grep -q "message box" "$work/err3"; then fail "the uninstall step showed a box: $(tr -d '\r' <"$work/err3")"; fi
if "$wine" reg query "$run_key" /v "Veltrani GPS" >/dev/null 2>&1; then fail "the uninstall step left the Run value"; fi
# A copy whose WebView2Loader.dll is gone: the box says the installation is
# incomplete (not that the runtime is missing) and still gives the system's text.
mkdir -p "$work/bare"
cp "$tray" "$work/bare/"
code=0
run_env "$wine" "$work/bare/$(basename "$tray")" >"$work/out4" 2>"$work/err4" || code=$?
err="$(tr -d '\r' <"$work/err4")"
((code == 0)) || fail "the tray without its loader ended with $code: $err"
box="$(grep -F 'veltrani-ui: message box' <<<"$err" || true)"
expected='Veltrani GPS could not create its status panel.\n\nThe installation of Veltrani GPS is incomplete: WebView2Loader.dll, which should sit next to this application, could not be loaded. Reinstall Veltrani GPS to repair it.\n\nTechnical detail: '
[[ $box == "veltrani-ui: message box \"Veltrani GPS\": $expected"*0x8007007E* ]] || fail "without its loader the box said: $box"
echo "tray start: lock, agent, web-view message, the phone's location cleared ($(tr '\n' ' ' <<<"$commands")), a clean end, the uninstall step (Run value removed) and a copy without its loader under wine"
