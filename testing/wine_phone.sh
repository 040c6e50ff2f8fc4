# Sourced by the wine tests: one iOS 17 phone behind the fake usbmux service
# on the fixed usbmux address, its pairing record's certificates made here,
# its device tunnel on a TUN device of the network namespace scripts/windows
# runs the tests in, the location service behind it, and the companion app's
# container holding a location (48.8584, 2.2945).
# The caller defines fail.
#   wine_phone_start WORK UDID NET IFNAME
# starts it and sets phone_pid, port (the usbmux port) and phone_log.
#   phone_commands
# prints the location commands the phone saw for UDID, oldest first, one a line.

wine_phone_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

wine_phone_start() {
  local work="$1" udid="$2" net="$3" ifname="$4"
  phone_log="$work/phone.log"
  wine_phone_udid="$udid"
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
  /usr/bin/python3 - "$work" "$udid" "$phone_log" "$net" "$ifname" <<'PY' || fail "the phone's configuration could not be written"
import json, plistlib, sys
work, udid, log, net, ifname = sys.argv[1:6]
r = lambda n: open(f"{work}/{n}", "rb").read()
record = {"DeviceCertificate": r("device.pem"), "HostCertificate": r("host.pem"), "HostPrivateKey": r("host.key"),
          "RootCertificate": r("root.pem"), "RootPrivateKey": r("root.key"), "SystemBUID": "SYSTEM-BUID-1",
          "HostID": "HOST-ID-1", "EscrowBag": b"escrow", "WiFiMACAddress": "00:11:22:33:44:55", "UDID": udid}
open(f"{work}/pair-record.plist", "wb").write(plistlib.dumps(record))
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
    # The companion app's container holds the location, as a phone with
    # the app does: its files are read through a session of their own.
    "app": {"documents": {"desired.json": json.dumps(
        {"version": 1, "enabled": True, "latitude": 48.8584, "longitude": 2.2945, "provenance": "from-app",
         "route_paused": False})}},
    "tunnel": {"server_address": net + "1", "rsd_port": 58783, "instruments_port": 50001, "mounter_port": 50002,
               "udid": udid, "mounted": True, "silent_instruments": 0, "silent_mounter": 0, "ifname": ifname}}
config = {"devices": [device], "pair_records": {udid: f"{work}/pair-record.plist"}, "port": 27015,
          "watch_stdin": False, "lifetime": 300, "log": log}
json.dump(config, open(f"{work}/phone.json", "w"))
PY
  mkfifo "$work/ready"
  /usr/bin/python3 "$wine_phone_dir/fake_phone.py" "$work/phone.json" >"$work/ready" 2>"$work/phone.err" &
  phone_pid=$!
  local word
  read -r word port <"$work/ready" || fail "the fake phone did not start: $(cat "$work/phone.err")"
  [[ $word == READY ]] || fail "the fake phone said '$word'"
}

phone_commands() {
  /usr/bin/python3 - "$phone_log" "$wine_phone_udid" <<'PY'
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
