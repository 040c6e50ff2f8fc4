#!/usr/bin/env bash
# The Windows tray under wine on a virtual display, where no WebView2
# runtime exists: it takes its lock, starts the agent beside it, fails to
# create its status panel and says so in its box with the web-view message,
# stops the agent and ends with 0. A second tray started meanwhile ends at
# once without a second agent. The boxes close themselves (the backend's
# test probe) and also write their text to standard error.
#   windows_tray_start.sh WINE TRAY_EXE AGENT_EXE
set -euo pipefail
wine="$1"
tray="$2"
agent="$3"
work="$(mktemp -d /tmp/veltrani-tray-win.XXXXXX)"
xvfb_pid=""
cleanup() {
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

# The agent lists devices at an address where nothing answers: the tray's
# start-up does not depend on a phone.
run_tray() {
  env VELTRANI_GPS_DIR="$win_data" VELTRANI_AGENT_PATH="$win_agent" VELTRANI_UI_BOX_PROBE=1 \
    USBMUXD_SOCKET_ADDRESS=127.0.0.1:1 "$wine" "$tray" "$@"
}

run_tray >"$work/out" 2>"$work/err" &
tray_pid=$!
# The agent's log shows it started under the tray.
for _ in $(seq 600); do
  compgen -G "$data/logs/*" >/dev/null && break
  kill -0 "$tray_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -f $data/tray.lock ]] || fail "no tray.lock: $(ls -A "$data"); stderr: $(tr -d '\r' <"$work/err")"

# A second tray of the same user while the first runs: it ends at once.
if kill -0 "$tray_pid" 2>/dev/null; then
  run_tray >"$work/out2" 2>"$work/err2" || fail "the second tray failed"
  if grep -q "message box" "$work/err2"; then fail "the second tray showed a box: $(tr -d '\r' <"$work/err2")"; fi
fi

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
# The update framework's uninstall step comes before everything else: the
# tray cleans up (the onboarding marker goes) and ends, with no lock taken,
# no agent started and no box shown.
rm -rf "$data"
mkdir -p "$data"
touch "$data/onboarding-done"
code=0
run_tray --veltrani-update-uninstall >"$work/out3" 2>"$work/err3" || code=$?
((code == 0)) || fail "the uninstall step ended with $code: $(tr -d '\r' <"$work/err3")"
[[ ! -e $data/onboarding-done ]] || fail "the uninstall step left the onboarding marker"
[[ ! -e $data/tray.lock && ! -e $data/logs ]] || fail "the uninstall step went on with start-up: $(ls -A "$data")"
if grep -q "message box" "$work/err3"; then fail "the uninstall step showed a box: $(tr -d '\r' <"$work/err3")"; fi
echo "tray start: lock, agent, web-view message, a clean end and the uninstall step under wine"
