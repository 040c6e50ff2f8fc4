# The independent side of the property-list cross-check: Debian's plistlib.
#   check DIR N        read ours_<i>.bin/.xml, require both equal, write py_<i>.bin/.xml back
#   generate DIR N S   write gen_<i>.bin (and gen_<i>.xml when XML can carry it), keep the originals
#   verify DIR N       compare back_<i>.bin/.xml (our re-encodings) with the originals
import datetime
import math
import os
import pickle
import plistlib
import random
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def same(a, b, path="root"):
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            return f"{path}: keys {list(a.keys())!r} != {list(b.keys())!r}"
        for k in a:
            r = same(a[k], b[k], f"{path}.{k!r}")
            if r:
                return r
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            r = same(x, y, f"{path}[{i}]")
            if r:
                return r
        return None
    if isinstance(a, float):
        if a != b:
            return f"{path}: {a!r} != {b!r}"
        return None
    if a != b:
        return f"{path}: {a!r} != {b!r}"
    return None


def has_uid(v):
    if isinstance(v, plistlib.UID):
        return True
    if isinstance(v, dict):
        return any(has_uid(x) for x in v.values())
    if isinstance(v, list):
        return any(has_uid(x) for x in v)
    return False


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def dump(path, value, fmt):
    with open(path, "wb") as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=False)


XML_CHARS = "abcXYZ019 _-<>&\"'\t\n\u00e9\u263a\U0001F600"
BIN_CHARS = XML_CHARS + "\r\x01\x1f"


def gen(rng, depth, xml):
    kinds = ["int", "float", "bool", "bytes", "str", "date"]
    if not xml:
        kinds.append("uid")
    if depth < 4:
        kinds += ["list", "dict"] * 2
    k = rng.choice(kinds)
    chars = XML_CHARS if xml else BIN_CHARS
    if k == "int":
        return rng.choice([
            rng.randint(0, 255), rng.randint(0, 2**32), rng.randint(2**63, 2**64 - 1),
            rng.randint(-2**63, -1), -2**63, 2**64 - 1, 0])
    if k == "float":
        return rng.choice([rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300),
                           0.0, -0.0, math.inf, -math.inf, 5e-324, 0.1])
    if k == "bool":
        return rng.random() < 0.5
    if k == "bytes":
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 5, 20, 21, 100])))
    if k == "str":
        return "".join(rng.choice(chars) for _ in range(rng.randint(0, 20)))
    if k == "date":
        seconds = rng.randint(-3_000_000_000, 3_000_000_000)
        us = 0 if xml else rng.randint(0, 999_999)
        return EPOCH + datetime.timedelta(seconds=seconds, microseconds=us)
    if k == "uid":
        return plistlib.UID(rng.choice([0, rng.randint(0, 255), rng.randint(0, 2**64 - 1)]))
    if k == "list":
        return [gen(rng, depth + 1, xml) for _ in range(rng.randint(0, 6))]
    d = {}
    for _ in range(rng.randint(0, 6)):
        d["".join(rng.choice(chars) for _ in range(rng.randint(0, 8)))] = gen(rng, depth + 1, xml)
    return d


def main():
    mode, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    failures = []
    if mode == "check":
        for i in range(n):
            a = load(os.path.join(folder, f"ours_{i}.bin"))
            xml_path = os.path.join(folder, f"ours_{i}.xml")
            if os.path.exists(xml_path):
                r = same(a, load(xml_path))
                if r:
                    failures.append(f"value {i}: binary and XML differ: {r}")
            dump(os.path.join(folder, f"py_{i}.bin"), a, plistlib.FMT_BINARY)
            if not has_uid(a):
                dump(os.path.join(folder, f"py_{i}.xml"), a, plistlib.FMT_XML)
    elif mode == "generate":
        rng = random.Random(int(sys.argv[4]))
        originals = []
        for i in range(n):
            xml = i % 2 == 0
            v = gen(rng, 0, xml)
            originals.append(v)
            dump(os.path.join(folder, f"gen_{i}.bin"), v, plistlib.FMT_BINARY)
            if xml:
                dump(os.path.join(folder, f"gen_{i}.xml"), v, plistlib.FMT_XML)
        with open(os.path.join(folder, "originals.pickle"), "wb") as f:
            pickle.dump(originals, f)
    elif mode == "verify":
        with open(os.path.join(folder, "originals.pickle"), "rb") as f:
            originals = pickle.load(f)
        for i in range(n):
            for ext in ("bin", "xml"):
                path = os.path.join(folder, f"back_{i}.{ext}")
                if os.path.exists(path):
                    r = same(originals[i], load(path))
                    if r:
                        failures.append(f"value {i} ({ext}): {r}")
    for f in failures[:20]:
        print(f)
    print("failures:", len(failures))
    sys.exit(1 if failures else 0)


main()
