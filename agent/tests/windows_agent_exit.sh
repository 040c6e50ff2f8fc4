#!/usr/bin/env bash
# The Windows agent's end under wine, as its supervisor sees it: a
# supervised `run` holds a location on a fake phone (the fake usbmux
# service, its device tunnel on a TUN device, the location service behind
# it); the supervisor closes the agent's standard input, the agent clears the
# phone and must be gone well inside the 6 s the supervisor waits. Ten
# starts, each timed from the pipe's close to the process's end.
# While the location is held the agent wants a keep-awake power request,
# which wine refuses: the first start holds for a few ticks and its log must
# say so once, not once a tick.
# The fake phone's TUN device and the fixed usbmux address live in the
# network namespace scripts/windows runs us in.
#   windows_agent_exit.sh WINE AGENT_EXE
set -euo pipefail
wine="$1"
agent="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/veltrani-agent-exit.XXXXXX)"
phone_pid=""
agent_pid=""
cleanup() {
  exec 8>&- 2>/dev/null || true
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $phone_pid ]]; then kill "$phone_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "agent exit: $*" >&2; exit 1; }

starts=10
# Pipe's close to the process's end, at most (the supervisor's grace is 6 s).
limit_ms=2000
# Ticks of the first start, once the location is applied.
hold_s=3

udid=00008110-000A1B2C3D4E5F60
phone_log="$work/phone.log"
(
  cd "$work"
  for n in root host device; do openssl genrsa -out $n.key 2048 2>/dev/null; done
  openssl req -x509 -key root.key -out root.pem -days 3650 -subj /CN=Root \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  for n in host device; do
    openssl req -new -key $n.key -out $n.csr -subj "/CN=$n" 2>/dev/null
    openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -CAcreateserial -out $n.pem -days 3650 2>/dev/null
  done
) || fail "openssl could not make the phone's certificates"
/usr/bin/python3 - "$work" "$udid" "$phone_log" <<'PY' || fail "the phone's configuration could not be written"
import json, plistlib, sys
work, udid, log = sys.argv[1:4]
r = lambda n: open(f"{work}/{n}", "rb").read()
record = {"DeviceCertificate": r("device.pem"), "HostCertificate": r("host.pem"), "HostPrivateKey": r("host.key"),
          "RootCertificate": r("root.pem"), "RootPrivateKey": r("root.key"), "SystemBUID": "SYSTEM-BUID-1",
          "HostID": "HOST-ID-1", "EscrowBag": b"escrow", "WiFiMACAddress": "00:11:22:33:44:55", "UDID": udid}
open(f"{work}/pair-record.plist", "wb").write(plistlib.dumps(record))
net = "fd00:6:2::"
device = {
    "udid": udid, "device_id": 1,
    "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": udid, "UniqueChipID": 6618544826382382}},
    "tls": {"cert": f"{work}/device.pem", "key": f"{work}/device.key", "client_ca": f"{work}/root.pem"},
    "services": {
        "49160": {"name": "com.apple.amfi.lockdown", "kind": "plist_reply", "ssl": True,
                  "replies": [{"success": True, "status": True}]},
        "49300": {"name": "com.apple.mobile.house_arrest", "kind": "house_arrest", "ssl": True},
        "49200": {"name": "com.apple.internal.devicecompute.CoreDeviceProxy", "kind": "cdtunnel", "bridge": True,
                  "reply": {"serverAddress": net + "1", "serverRSDPort": 58783,
                            "clientParameters": {"address": net + "2", "netmask": "ffff:ffff:ffff:ffff::",
                                                 "mtu": 1500}}}},
    # The companion app's container holds the location too, as a phone
    # with the app does: its files are read through a session of their own.
    "app": {"documents": {"desired.json": json.dumps(
        {"version": 1, "enabled": True, "latitude": 48.8584, "longitude": 2.2945, "provenance": "from-app",
         "route_paused": False})}},
    "tunnel": {"server_address": net + "1", "rsd_port": 58783, "instruments_port": 50001, "mounter_port": 50002,
               "udid": udid, "mounted": True, "silent_instruments": 0, "silent_mounter": 0, "ifname": "vtphone2"}}
config = {"devices": [device], "pair_records": {udid: f"{work}/pair-record.plist"}, "port": 27015,
          "watch_stdin": False, "lifetime": 300, "log": log}
json.dump(config, open(f"{work}/phone.json", "w"))
PY
mkfifo "$work/ready"
/usr/bin/python3 "$here/../../testing/fake_phone.py" "$work/phone.json" >"$work/ready" 2>"$work/phone.err" &
phone_pid=$!
read -r word port <"$work/ready" || fail "the fake phone did not start: $(cat "$work/phone.err")"
[[ $word == READY ]] || fail "the fake phone said '$word'"

data="$work/data"
mkdir -p "$data"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
[[ -n $win_data ]] || fail "winepath gave nothing"
agent_env() {
  env VELTRANI_GPS_DIR="$win_data" USBMUXD_SOCKET_ADDRESS="127.0.0.1:$port" NO_COLOR=1 "$@"
}
out="$(agent_env "$wine" "$agent" set 48.8584 2.2945 manual 00008110 2>&1 | tr -d '\r')" || fail "set failed: $out"

# The phone's location commands for the device, one a line.
phone_commands() {
  /usr/bin/python3 - "$phone_log" "$udid" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except FileNotFoundError:
    lines = []
for line in lines:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("udid") == sys.argv[2] and e.get("event") in ("simulate", "stop_simulation"):
        print(e["event"])
PY
}
count() { phone_commands | grep -cx "$1" || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

times=()
for ((i = 1; i <= starts; i++)); do
  simulated=$(count simulate)
  cleared=$(count stop_simulation)
  rm -f "$work/pipe"
  mkfifo "$work/pipe"
  agent_env VELTRANI_SUPERVISED=1 "$wine" "$agent" run <"$work/pipe" >"$work/out.$i" 2>&1 &
  agent_pid=$!
  exec 8>"$work/pipe"  # the supervisor's end of the agent's standard input
  for _ in $(seq 300); do
    (($(count simulate) > simulated)) && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  (($(count simulate) > simulated)) ||
    fail "start $i: the phone never had the location applied; agent log: $(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r' | tail -30)"
  if ((i == 1)); then sleep "$hold_s"; fi
  t0=$(now_ms)
  exec 8>&-
  code=0
  wait "$agent_pid" || code=$?
  t1=$(now_ms)
  agent_pid=""
  ((code == 0)) || fail "start $i: the agent ended with $code: $(tr -d '\r' <"$work/out.$i" | tail -20)"
  (($(count stop_simulation) > cleared)) || fail "start $i: the phone saw no clear before the agent ended"
  times+=($((t1 - t0)))
  if ((i == 1)); then
    log="$(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r')"
    warned="$(grep -c "WARN.*keep-awake unavailable" <<<"$log" || true)"
    grep -q "keep-awake" <<<"$log" || fail "the agent never wanted keep-awake: $log"
    # Wine refuses power requests; a system that grants them logs "engaged".
    if ! grep -q "keep-awake engaged" <<<"$log"; then
      ((warned == 1)) || fail "keep-awake unavailable logged $warned times in ${hold_s} s of spoofing: $(grep "keep-awake" <<<"$log")"
    fi
  fi
done

sorted="$(printf '%s\n' "${times[@]}" | sort -n)"
worst="$(tail -1 <<<"$sorted")"
echo "agent exit: pipe closed to process end over $starts starts (ms): ${times[*]}; median $(sed -n "$((starts / 2))p" <<<"$sorted"), worst $worst"
((worst <= limit_ms)) || fail "an agent took $worst ms to end after its pipe closed (limit $limit_ms ms)"
