"""Independent model of the signing request, checked with plistlib.

  tss_oracle.py fixture DIR        writes DIR/manifest.plist (binary) and DIR/ids.plist
  tss_oracle.py check DIR NONCEHEX ECID
                                   compares DIR/request.plist with the model
"""
import plistlib
import re
import sys


def fixture():
    rules = [
        "not a rule",
        {"Conditions": "nope", "Actions": {"WrongA": True}},
        {"Conditions": {"ApRawProductionMode": True}, "Actions": {"EPRO": True, "ESEC": 255}},
        {"Conditions": {"ApRawProductionMode": False}, "Actions": {"WrongB": True}},
        {"Conditions": {"ApInRomDFU": True}, "Actions": {"WrongC": True}},
        {"Conditions": {"ApDemotionPolicyOverride": "Demote"}, "Actions": {"WrongD": True}},
        {"Conditions": {"SomethingNew": True}, "Actions": {"WrongE": True}},
        {"Conditions": {"ApRawSecurityMode": 1}, "Actions": {"WrongF": True}},
        {"Conditions": {}, "Actions": {"ESEC": 254, "Flag": False, "Trusted": True}},
        {"Conditions": {"ApCurrentProductionMode": True, "ApRequiresImage4": True}, "Actions": {"EPRO": False}},
        {"Conditions": {"ApRawSecurityMode": True}},
    ]
    manifest = {
        "LoadableTrustCache": {
            "Digest": b"\x01" * 48,
            "Info": {"Path": "Image.dmg.trustcache", "RestoreRequestRules": rules},
            "Trusted": True,
            "Extra": "kept",
        },
        "PersonalizedDMG": {
            "Digest": b"\x02" * 48,
            "Info": {"Path": "Image.dmg"},
            "Name": "dmg",
            "Trusted": True,
            "Size": 12345,
        },
        "Untrusted": {"Info": {}, "Trusted": False, "Digest": b"3"},
        "NoTrusted": {"Info": {}, "Digest": b"4"},
        "NoInfo": {"Trusted": True, "Digest": b"5"},
        "NoDigest": {"Info": {}, "Trusted": True},
        "NotDict": "just text",
        "TrustedInInfo": {"Info": {"Trusted": True}},
        "TrustedNotBool": {"Info": {}, "Trusted": 1},
    }
    identities = [
        "not an identity",
        {"ApChipID": "0x8110", "Manifest": {"Decoy1": {"Info": {}, "Trusted": True}}},
        {"ApBoardID": "0x0C", "ApChipID": "0x8110", "Manifest": {"Decoy2": {"Info": {}, "Trusted": True}}},
        {"ApBoardID": "0X08", "ApChipID": "0x8110", "Manifest": {"Decoy3": {"Info": {}, "Trusted": True}}},
        {"ApBoardID": "0x08", "ApChipID": "0x8101", "Manifest": {"Decoy4": {"Info": {}, "Trusted": True}}},
        {"ApBoardID": "0x08", "ApChipID": "zz", "Manifest": {"Decoy5": {"Info": {}, "Trusted": True}}},
        {"ApBoardID": "0x0x08", "ApChipID": "+8110", "Manifest": manifest},
        {"ApBoardID": "0x08", "ApChipID": "0x8110", "Manifest": {"Decoy6": {"Info": {}, "Trusted": True}}},
    ]
    ids = {
        "Ap,OSLongVersion": "21A329",
        "BoardId": 8,
        "ApNoComma": "skip",
        "ap,lower": 1,
        "Ap,": "exact",
        "ChipID": 0x8110,
        "Ap,SikaFuse": 0,
        "Ap,Data": b"\x00\xff",
    }
    return {"BuildIdentities": identities, "ManifestVersion": 1}, ids


PARAMS = {"ApProductionMode": True, "ApSecurityMode": True, "ApSupportsImg4": True}
COND = {
    "ApRawProductionMode": "ApProductionMode",
    "ApCurrentProductionMode": "ApProductionMode",
    "ApRawSecurityMode": "ApSecurityMode",
    "ApRequiresImage4": "ApSupportsImg4",
    "ApDemotionPolicyOverride": "DemotionPolicy",
    "ApInRomDFU": "ApInRomDFU",
}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def unordered_same(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return set(a) == set(b) and all(unordered_same(a[k], b[k]) for k in a)
    return same(a, b)


def remove_key(d, key):
    # removal moves the last key into the gap
    keys = list(d.keys())
    if key not in d:
        return d
    i = keys.index(key)
    last = keys[-1]
    out_keys = keys[:]
    if last == key:
        out_keys.pop()
    else:
        out_keys[i] = last
        out_keys.pop()
    return {k: d[k] for k in out_keys}


def apply_rules(entry, rules):
    for rule in rules:
        if not isinstance(rule, dict) or not isinstance(rule.get("Conditions"), dict):
            continue
        ok = True
        for k, v in rule["Conditions"].items():
            p = COND.get(k)
            if p is None or p not in PARAMS or not unordered_same(PARAMS[p], v):
                ok = False
                break
        if not ok or not isinstance(rule.get("Actions"), dict):
            continue
        for k, v in rule["Actions"].items():
            if type(v) is int and v == 255:
                continue
            entry = remove_key(entry, k)
            entry[k] = v
    return entry


def board(text):
    while text.startswith("0x"):
        text = text[2:]
    if not re.fullmatch(r"\+?[0-9a-fA-F]+", text):
        return None
    n = int(text, 16)
    return n if n < 2**64 else None


def model(manifest_root, ids, nonce, ecid, uuid):
    req = {"@HostPlatformInfo": "mac", "@VersionInfo": "libauthinstall-1033.0.2", "@UUID": uuid}
    for k, v in ids.items():
        if k.startswith("Ap,"):
            req[k] = v
    req["@ApImg4Ticket"] = True
    req["@BBTicket"] = True
    req["ApBoardID"] = ids["BoardId"]
    req["ApChipID"] = ids["ChipID"]
    req["ApECID"] = ecid
    req["ApNonce"] = nonce
    req["ApProductionMode"] = True
    req["ApSecurityDomain"] = 1
    req["ApSecurityMode"] = True
    req["SepNonce"] = bytes(20)
    req["UID_MODE"] = False
    chosen = None
    for ident in manifest_root["BuildIdentities"]:
        if not isinstance(ident, dict) or not isinstance(ident.get("ApBoardID"), str):
            continue
        if board(ident["ApBoardID"]) != ids["BoardId"]:
            continue
        if not isinstance(ident.get("ApChipID"), str) or board(ident["ApChipID"]) != ids["ChipID"]:
            continue
        chosen = ident
        break
    manifest = chosen["Manifest"]
    rules = None
    ltc = manifest.get("LoadableTrustCache")
    if isinstance(ltc, dict) and isinstance(ltc.get("Info"), dict):
        r = ltc["Info"].get("RestoreRequestRules")
        if isinstance(r, list):
            rules = r
    for key, item in manifest.items():
        if not isinstance(item, dict) or "Info" not in item:
            continue
        if type(item.get("Trusted")) is not bool or not item["Trusted"]:
            continue
        entry = remove_key(dict(item), "Info")
        if rules is not None:
            entry = apply_rules(entry, rules)
        if "Digest" not in entry:
            entry["Digest"] = b""
        req[key] = entry
    return req


def main():
    if sys.argv[1] == "fixture":
        d = sys.argv[2]
        manifest, ids = fixture()
        with open(d + "/manifest.plist", "wb") as f:
            plistlib.dump(manifest, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
        with open(d + "/ids.plist", "wb") as f:
            plistlib.dump(ids, f, sort_keys=False)
        return 0
    d, nonce_hex, ecid = sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(d + "/request.plist", "rb") as f:
        got = plistlib.load(f, dict_type=dict)
    uuid = got.get("@UUID", "")
    if not re.fullmatch(r"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}", uuid):
        print("bad @UUID: %r" % uuid)
        return 1
    manifest, ids = fixture()
    want = model(manifest, ids, bytes.fromhex(nonce_hex), ecid, uuid)
    if not same(want, got):
        print("want keys:", list(want.keys()))
        print("got keys: ", list(got.keys()))
        for k in want:
            if k in got and not same(want[k], got[k]):
                print("differs at", k, "\n want", want[k], "\n got ", got[k])
        return 1
    return 0


sys.exit(main())
