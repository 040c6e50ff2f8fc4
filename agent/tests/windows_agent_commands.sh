#!/usr/bin/env bash
# The Windows agent's one-shot commands under wine, on a temporary data
# folder: set writes the device's desired state, status prints it back;
# a developer-image folder below a user folder with a non-ASCII letter is
# stored, found by doctor and used by mount-ddi.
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
{"devices": [{"udid": "$udid", "device_id": 7}], "port": 27015, "watch_stdin": false, "lifetime": 300,
 "log": "$work/phone.log"}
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

# The image folder where the wizard's import puts it, below C:\Users\José.
[[ -n ${WINEPREFIX:-} && -d $WINEPREFIX/drive_c ]] || fail "no wine prefix in WINEPREFIX"
image_dir="$WINEPREFIX/drive_c/users/José/AppData/Local/Veltrani GPS/developer-image"
mkdir -p "$image_dir" "$WINEPREFIX/drive_c/users/José/empty"
trap 'cleanup; rm -rf "$WINEPREFIX/drive_c/users/José"' EXIT
head -c 4096 /dev/zero >"$image_dir/Image.dmg"
printf 'trust' >"$image_dir/Image.dmg.trustcache"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict/></plist>\n' >"$image_dir/BuildManifest.plist"
win_image='C:\Users\José\AppData\Local\Veltrani GPS\developer-image'
out="$(agent_run set-ddi-dir "$win_image")" || fail "set-ddi-dir failed: $out"
[[ $out == *"developer image folder set: $win_image"* ]] || fail "set-ddi-dir said: $out"

# doctor finds it (the selector matches no device: only the image is asked about).
out="$(agent_run doctor zz)" || fail "doctor failed: $out"
/usr/bin/python3 - "$out" "$win_image" <<'PY' || fail "doctor said: $out"
import json, sys
text, report = sys.argv[1], None
for at in (i for i, c in enumerate(text) if c == "{"):
    try:
        found = json.JSONDecoder().raw_decode(text[at:])[0]
    except ValueError:
        continue
    if isinstance(found, dict) and "ddi_source_found" in found:
        report = found
        break
assert report is not None, text
assert report["ddi_source_found"] is True, report
assert report["ddi_source"] == "custom", report
assert report["ddi_source_dir"] == sys.argv[2], report
assert report["ddi_custom_dir"] == sys.argv[2], report
PY

# mount-ddi takes the stored folder: with the image found it goes on to the
# device (the fake one has no mounter, so the mount itself fails later).
: >"$work/phone.log"
out="$(agent_run mount-ddi)" && fail "mount-ddi on the fake device succeeded: $out"
[[ $out != *"No developer image found"* ]] || fail "mount-ddi did not find the image: $out"
grep -q '"MessageType": "Connect"' "$work/phone.log" || fail "mount-ddi never reached the device: $out"
# The same folder given on the command line; an empty one beside it is no image.
: >"$work/phone.log"
out="$(agent_run mount-ddi "$win_image")" && fail "mount-ddi on the fake device succeeded: $out"
[[ $out != *"No developer image found"* ]] || fail "mount-ddi FOLDER did not find the image: $out"
out="$(agent_run mount-ddi 'C:\Users\José\empty')" && fail "mount-ddi of an empty folder succeeded: $out"
[[ $out == *"No developer image found"* ]] || fail "mount-ddi of an empty folder said: $out"
echo "agent commands: set, status, clear, set-ddi-dir, doctor and mount-ddi work under wine"
