#!/usr/bin/python3
"""Golden SMP frames and CBOR bodies made by cbor2, an encoder independent of ours.

  cbor_golden.py --write tests/cbor_golden.inc   regenerate the table the C++ tests include
  cbor_golden.py --check tests/cbor_golden.inc   fail when the committed table differs

Requests: whole frames (8-byte header, then the body cbor2 encodes from a dict in key order) for
every command, and upload bodies at the offsets and data sizes where the heads change width.
Replies: bodies as a board sends them, decoded by the C++ tests; the hand-made ones (indefinite
lengths, a listing cut short) are checked here against cbor2's decoder first.
"""
import hashlib
import struct
import sys

import io

import cbor2
import cbor2.encoder


def dumps(value, canonical=False):
    """cbor2's encoder in Python; its C extension, where present, must agree except on floats,
    where Debian's (5.4.6) writes some halves (32768.0, 65504.0) in single precision."""
    out = io.BytesIO()
    cbor2.encoder.CBOREncoder(out, canonical=canonical).encode(value)
    return out.getvalue()

READ, WRITE = 0, 2


def pattern(length, seed=0):
    """The deterministic image bytes the C++ tests make the same way."""
    return bytes((i * 7 + 3 + seed) % 256 for i in range(length))


def frame(op, group, command, body, sequence=0):
    encoded = dumps(body)
    assert encoded == cbor2.dumps(body)
    return struct.pack(">BBHHBB", 0x08 | op, 0, len(encoded), group, sequence, command) + encoded


HASH = bytes(range(32))
IMAGE_70000 = pattern(70000)
IMAGE_300 = pattern(300, 1)
DECLARATION = {
    "lslot": bytes([0x11] * 32),
    "lup": bytes([0x22] * 32),
    "rslot": bytes([0x33] * 32),
    "rup": bytes([0x44] * 32),
    "ver": "corvane-2.4.1",
}

REQUESTS = [
    ("reset", frame(WRITE, 0, 5, {})),
    ("parameters", frame(READ, 0, 6, {})),
    ("image_state_read", frame(READ, 1, 0, {})),
    ("image_state_test", frame(WRITE, 1, 0, {"hash": HASH, "confirm": False})),
    ("image_state_confirm_running", frame(WRITE, 1, 0, {"hash": b"", "confirm": True})),
    ("declare", frame(WRITE, 0x43, 0, DECLARATION)),
    ("declare_redo", frame(WRITE, 0x43, 0, {**DECLARATION, "redo": True})),
    ("close", frame(WRITE, 0x43, 2, {"id": 0x12345678})),
    ("upload_first", frame(WRITE, 1, 1, {
        "off": 0, "image": 0, "len": 70000, "sha": hashlib.sha256(IMAGE_70000).digest(), "data": IMAGE_70000[:64]})),
]

# Upload bodies: (name, image, offset, length, with sha, data size) over the image of that length.
UPLOAD_BODIES = [
    ("upload_image_2", 2, 0, 300, True, 10),
    ("upload_no_sha", 0, 0, 300, False, 1),
    ("upload_off_23", 0, 23, 70000, False, 23),
    ("upload_off_24", 0, 24, 70000, False, 24),
    ("upload_off_255", 0, 255, 70000, False, 255),
    ("upload_off_256", 0, 256, 70000, False, 256),
    ("upload_off_65535", 0, 65535, 70000, False, 0),
    ("upload_off_65536", 0, 65536, 70000, False, 4),
]


def upload_body(image, offset, length, with_sha, size):
    source = IMAGE_300 if length == 300 else IMAGE_70000
    body = {"off": offset}
    if offset == 0:
        body["image"] = image
        body["len"] = length
        if with_sha:
            body["sha"] = hashlib.sha256(source).digest()
    body["data"] = source[offset:offset + size]
    assert dumps(body) == cbor2.dumps(body)
    return dumps(body)


LISTING = {
    "images": [
        {"image": 0, "slot": 0, "version": "1.2.3", "hash": HASH, "bootable": True, "pending": False,
         "confirmed": True, "active": True, "permanent": False},
        {"image": 0, "slot": 1, "version": "1.3.0", "hash": bytes([0xAB] * 32), "bootable": True, "pending": True,
         "confirmed": False, "active": False, "permanent": True},
    ],
    "splitStatus": 0,
}

# Indefinite containers, as the boards' encoders write them.
INDEFINITE_LISTING = (b"\xbf" + dumps("images") + b"\x9f\xbf" + dumps("slot") + b"\x01"
                      + dumps("pending") + b"\xf5\xff\xff\xff")
# The same, cut short after a key whose value no longer fitted and closed with breaks.
CUT_LISTING = (b"\xbf" + dumps("images") + b"\x9f\xbf" + dumps("slot") + b"\x01"
               + dumps("hash") + b"\xff\xff\xff")

REPLIES = [
    ("listing", dumps(LISTING)),
    ("listing_indefinite", INDEFINITE_LISTING),
    ("listing_cut", CUT_LISTING),
    ("upload_reply", dumps({"rc": 0, "off": 4096})),
    ("declare_reply", dumps({"open": True, "id": 7, "ver": "corvane-2.4.1", "next": 1, "ldone": False,
                                   "rdone": True, "rseen": True, "lhash": HASH, "rtag": b"\x01\x02\x03\x04",
                                   "ttl": 300, "guard": False})),
    ("session_refused", dumps({"err": {"rc": 11}})),
    ("integers", dumps([0, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
                              -1, -24, -25, -256, -257, -2**64])),
    ("simple", cbor2.dumps([True, False, None, cbor2.undefined, "", "é€𝄞", b"", cbor2.CBORTag(1, 1700000000)])),
    # Canonical form writes each float in the shortest precision that keeps it, as ours does.
    ("floats", dumps([0.0, -0.0, 1.5, 65504.0, 5.960464477539063e-08, 100000.0, 3.4028234663852886e+38, 0.1,
                            float("inf"), float("-inf"), float("nan")], canonical=True)),
    ("big_bytes", dumps({"data": pattern(5000)})),
    ("indefinite_strings", b"\x5f\x42\x01\x02\x41\x03\xff"),
]


def check_hand_made():
    assert cbor2.loads(INDEFINITE_LISTING) == {"images": [{"slot": 1, "pending": True}]}
    assert cbor2.loads(b"\x5f\x42\x01\x02\x41\x03\xff") == b"\x01\x02\x03"
    try:
        cbor2.loads(CUT_LISTING)
    except cbor2.CBORDecodeError:
        pass
    else:
        raise AssertionError("the cut listing must not decode as it is")


def c_string(data):
    return '"' + data.hex() + '"'


def render():
    check_hand_made()
    lines = ["// Generated by cbor_golden.py with python3-cbor2; run it with --write to change this file.", ""]
    lines.append("inline constexpr GoldenBytes kGoldenFrames[] = {")
    lines += ["    {{ \"{}\", {} }},".format(name, c_string(data)) for name, data in REQUESTS]
    lines.append("};")
    lines.append("")
    lines.append("inline constexpr GoldenUpload kGoldenUploads[] = {")
    for name, image, offset, length, with_sha, size in UPLOAD_BODIES:
        body = upload_body(image, offset, length, with_sha, size)
        lines.append("    {{ \"{}\", {}, {}, {}, {}, {}, {} }},".format(
            name, image, offset, length, "true" if with_sha else "false", size, c_string(body)))
    lines.append("};")
    lines.append("")
    lines.append("inline constexpr GoldenBytes kGoldenReplies[] = {")
    lines += ["    {{ \"{}\", {} }},".format(name, c_string(data)) for name, data in REPLIES]
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--write", "--check"):
        sys.exit(__doc__)
    text = render()
    if sys.argv[1] == "--write":
        with open(sys.argv[2], "w") as out:
            out.write(text)
        return
    with open(sys.argv[2]) as committed:
        if committed.read() != text:
            sys.exit(sys.argv[2] + " differs from what cbor2 makes now; run cbor_golden.py --write")


if __name__ == "__main__":
    main()
