#!/usr/bin/env bash
# The Windows agent's one-shot commands under wine, on a temporary data
# folder: set writes the device's desired state, status prints it back.
# The device list comes from the fake usbmux service, a Linux process that
# wine's sockets reach on loopback. The agent lists devices at the fixed
# usbmux address (127.0.0.1:27015), so this runs inside a network namespace
# of its own, with wine's server started there (scripts/windows does both).
#   windows_agent_commands.sh WINE AGENT_EXE
set -euo pipefail
wine="$1"
agent="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/veltrani-agent-win.XXXXXX)"
phone_pid=""
cleanup() {
  if [[ -n $phone_pid ]]; then kill "$phone_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "agent commands: $*" >&2; exit 1; }

udid=00008110-000A1B2C3D4E5F60
cat >"$work/phone.json" <<JSON
{"devices": [{"udid": "$udid", "device_id": 7}], "port": 27015, "watch_stdin": false, "lifetime": 300}
JSON
mkfifo "$work/ready"
/usr/bin/python3 "$here/../../testing/fake_phone.py" "$work/phone.json" >"$work/ready" &
phone_pid=$!
read -r word port <"$work/ready" || fail "the fake usbmux service did not start"
[[ $word == READY ]] || fail "the fake usbmux service said '$word'"

# A data folder with a space and a non-ASCII letter, given as a Windows path.
data="$work/Données GPS"
mkdir -p "$data"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
[[ -n $win_data ]] || fail "winepath gave nothing"
agent_run() {
  env VELTRANI_GPS_DIR="$win_data" USBMUXD_SOCKET_ADDRESS="127.0.0.1:$port" NO_COLOR=1 \
    "$wine" "$agent" "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

out="$(agent_run set 48.8584 2.2945 manual 00008110)" || fail "set failed: $out"
[[ $out == *"set desired for 00008110"* ]] || fail "set said: $out"
desired="$data/devices/$udid/desired.json"
[[ -f $desired ]] || fail "no desired.json: $(find "$data")"
/usr/bin/python3 - "$desired" <<'PY' || fail "desired.json: $(cat "$desired")"
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
assert d["enabled"] is True, d
assert abs(d["latitude"] - 48.8584) < 1e-9 and abs(d["longitude"] - 2.2945) < 1e-9, d
assert d["provenance"] == "manual", d
PY
# Nothing but the file itself: the temporary file was renamed over it.
[[ $(ls -A "$data/devices/$udid") == desired.json ]] || fail "left behind: $(ls -A "$data/devices/$udid")"

# status prints the state files; a status file written by a run is shown whole.
out="$(agent_run status)" || fail "status failed: $out"
[[ $out == *"no devices yet"* ]] || fail "status without an index said: $out"
cat >"$data/devices.json" <<JSON
{"version": 1, "agent_version": "0.2.1", "devices": [{"udid": "$udid", "name": "Test iPhone"}]}
JSON
out="$(agent_run status "$udid")" || fail "status $udid failed: $out"
[[ $out == *"no status for 00008110"* ]] || fail "status $udid said: $out"

# A second set replaces the file in place; clear turns it off.
agent_run set -33.8568 151.2153 >/dev/null || fail "second set failed"
grep -q -- '-33.8568' "$desired" || fail "second set not written: $(cat "$desired")"
out="$(agent_run clear "$udid")" || fail "clear failed: $out"
grep -q '"enabled": false' "$desired" || fail "clear not written: $(cat "$desired")"
echo "agent commands: set, status and clear work under wine"
