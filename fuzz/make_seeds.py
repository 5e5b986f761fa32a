#!/usr/bin/env python3
"""Writes the seed corpus in fuzz/corpus/<target>/. Run it again after
changing a seed; the files it writes are the ones committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
IQN = b"iqn.2026-10.com.belmunta:nuvelka"


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def bhs(op, flags, data=b"", lun=0, itt=1, f20=0, cmdsn=0, f28=0, tail=b"", ahs=0):
    h = bytearray(48)
    h[0] = op
    h[1] = flags
    h[4] = ahs
    h[5:8] = len(data).to_bytes(3, "big")
    h[8:16] = struct.pack(">Q", lun)
    h[16:20] = struct.pack(">I", itt)
    h[20:24] = struct.pack(">I", f20)
    h[24:28] = struct.pack(">I", cmdsn)
    h[28:32] = struct.pack(">I", f28)
    h[32:32 + len(tail)] = tail
    return bytes(h) + b"\0" * (4 * ahs) + pad4(data)


def kv(*pairs):
    return b"".join(k + b"=" + v + b"\0" for k, v in pairs)


def scsi(cdb, itt, cmdsn, edtl=0, flags=0x81, data=b""):
    return bhs(0x01, flags, data, itt=itt, f20=edtl, cmdsn=cmdsn, tail=cdb.ljust(16, b"\0"))


def data_out(itt, ttt, offset, data, final=True, datasn=0):
    tail = struct.pack(">IIII", 0, datasn, offset, 0)
    return bhs(0x05, 0x80 if final else 0, data, itt=itt, f20=ttt, tail=tail)


def rw10(op, lba, blocks):
    return bytes([op, 0]) + struct.pack(">IBHB", lba, 0, blocks, 0)


def rw16(op, lba, blocks):
    return bytes([op, 0]) + struct.pack(">QIBB", lba, blocks, 0, 0)


# ---- the connection stream: byte 0 = login mode | MaxRecvDataSegmentLength << 2
normal, two_stage, discovery, mrdsl_8192, mrdsl_512 = 1, 2, 3, 2 << 2, 1 << 2
commands = b"".join([
    scsi(bytes([0x00]), 2, 1),                                    # TEST UNIT READY
    scsi(bytes([0x12, 0, 0, 0, 96, 0]), 3, 2, 96, 0xC1),           # INQUIRY
    scsi(bytes([0x12, 1, 0x83, 0, 255, 0]), 4, 3, 255, 0xC1),      # INQUIRY VPD 0x83
    scsi(bytes([0x25]), 5, 4, 8, 0xC1),                            # READ CAPACITY(10)
    scsi(bytes([0x9E, 0x10]) + b"\0" * 8 + struct.pack(">I", 32), 6, 5, 32, 0xC1),
    scsi(bytes([0x1A, 0, 0x3F, 0, 255, 0]), 7, 6, 255, 0xC1),      # MODE SENSE(6)
    scsi(bytes([0xA0, 0, 0, 0, 0, 0]) + struct.pack(">I", 64), 8, 7, 64, 0xC1),  # REPORT LUNS
    scsi(rw10(0x28, 0, 8), 9, 8, 4096, 0xC1),                      # READ(10)
    scsi(rw10(0x2A, 8, 1), 10, 9, 512, 0xA1, b"\xab" * 512),       # WRITE(10), immediate data
    scsi(bytes([0x35]) + b"\0" * 9, 11, 10),                       # SYNCHRONIZE CACHE(10)
    scsi(rw16(0x88, 1 << 40, 1), 12, 11, 512, 0xC1),               # READ(16) out of range
    scsi(bytes([0xFF]), 13, 12),                                   # unknown opcode
    bhs(0x02, 0x81, itt=14, cmdsn=13),                             # ABORT TASK
    bhs(0x00, 0x80, b"ping!", itt=15, f20=0xFFFFFFFF, cmdsn=14),   # NOP-Out with 5 bytes
    bhs(0x40, 0x80, itt=0xFFFFFFFF, f20=0xFFFFFFFF, cmdsn=15),     # NOP-Out, no reply
    bhs(0x10, 0x80, itt=16),                                       # SNACK: Reject
    data_out(17, 0, 0, b"\0" * 8),                                 # Data-Out outside a write
    bhs(0x06, 0x80, itt=18, cmdsn=16),                             # Logout
])
put("fuzz_conn_stream", "normal-commands", bytes([normal]) + commands)
put("fuzz_conn_stream", "two-stage-mrdsl-512", bytes([two_stage | mrdsl_512]) + commands)

# A write solicited by R2T: 8 blocks, no immediate data, two Data-Out PDUs,
# a NOP-Out in between.
r2t_write = b"".join([
    scsi(rw10(0x2A, 64, 8), 2, 1, 4096, 0xA1),
    data_out(2, 0x52325400, 0, b"\x11" * 2048, final=False),
    bhs(0x00, 0x80, b"mid", itt=3, f20=0xFFFFFFFF, cmdsn=2),
    data_out(2, 0x52325400, 2048, b"\x22" * 2048, datasn=1),
    scsi(rw10(0x28, 64, 8), 4, 2, 4096, 0xC1),
    bhs(0x06, 0x80, itt=5, cmdsn=3),
])
put("fuzz_conn_stream", "r2t-write", bytes([two_stage | mrdsl_8192]) + r2t_write)

# Unsolicited Data-Out after a command with F clear, and a write past the end.
unsolicited = b"".join([
    scsi(rw10(0x2A, 100, 2), 2, 1, 1024, 0x21, b"\x33" * 512),
    data_out(2, 0xFFFFFFFF, 512, b"\x44" * 512),
    scsi(rw10(0x2A, 131071, 2), 3, 2, 1024, 0xA1, b"\x55" * 1024),
    scsi(rw16(0x8A, 131070, 2), 4, 3, 1024, 0xA1, b"\x66" * 1024),
])
put("fuzz_conn_stream", "unsolicited-and-edges", bytes([normal | mrdsl_8192]) + unsolicited)

put("fuzz_conn_stream", "discovery-text",
    bytes([discovery]) + bhs(0x04, 0x80, kv((b"SendTargets", b"All")), itt=2, f20=0xFFFFFFFF, cmdsn=1)
    + bhs(0x04, 0x80, kv((b"Other", b"x")), itt=3, f20=0xFFFFFFFF, cmdsn=2) + bhs(0x06, 0x80, itt=4, cmdsn=3))

# Odd framing: an additional header segment, a length that needs padding, a
# large declared data segment that never arrives.
odd = b"".join([
    bhs(0x00, 0x80, b"abcdefg", itt=2, f20=0xFFFFFFFF, cmdsn=1, ahs=1),
    bhs(0x00, 0x80, b"x", itt=3, f20=0xFFFFFFFF, cmdsn=2),
])
big = bytearray(bhs(0x00, 0x80, itt=4, f20=0xFFFFFFFF, cmdsn=3))
big[5:8] = (0xFFFFFF).to_bytes(3, "big")
put("fuzz_conn_stream", "odd-lengths", bytes([normal]) + odd + bytes(big) + b"\0" * 64)

# No prefix: the fuzzer's own login, a login for another target, a command
# before login.
own_login = bhs(0x43, 0x81, kv((b"InitiatorName", b"iqn.x:y"), (b"SessionType", b"Normal"),
                               (b"TargetName", IQN)), itt=1) \
    + bhs(0x43, 0x87, kv((b"MaxRecvDataSegmentLength", b"16777215")), itt=1) + scsi(bytes([0x00]), 2, 1)
put("fuzz_conn_stream", "raw-login", bytes([0]) + own_login)
put("fuzz_conn_stream", "wrong-target",
    bytes([0]) + bhs(0x43, 0x83, kv((b"TargetName", b"iqn.2026-10.other:disk")), itt=1))
put("fuzz_conn_stream", "before-login", bytes([0]) + scsi(bytes([0x00]), 1, 0))

# ---- login keys: flags byte, state byte, data segment
put("fuzz_login_keys", "security-discovery",
    bytes([0x81, 0]) + kv((b"InitiatorName", b"iqn.2026-10.org.ini:a"), (b"SessionType", b"Discovery")))
put("fuzz_login_keys", "operational-normal",
    bytes([0x87, 0]) + kv((b"TargetName", IQN), (b"MaxRecvDataSegmentLength", b"262144"),
                          (b"HeaderDigest", b"None")))
put("fuzz_login_keys", "wrong-target", bytes([0x83, 0]) + kv((b"TargetName", b"")))
put("fuzz_login_keys", "mrdsl-edges",
    bytes([0x04, 8]) + kv((b"MaxRecvDataSegmentLength", b"511"), (b"MaxRecvDataSegmentLength", b"16777216")))
put("fuzz_login_keys", "no-final-nul", bytes([0x87, 1]) + b"\0\0A=1\0SendTargets=All\0SessionType=Discovery")
put("fuzz_login_keys", "long-name", bytes([0x81, 0]) + b"InitiatorName=" + b"n" * 400 + b"\0")
put("fuzz_login_keys", "mrdsl-sign", bytes([0x87, 0]) + kv((b"MaxRecvDataSegmentLength", b"  +8192xyz")))

# ---- connect options: the last argument of nuvelka_connect
put("fuzz_connect_options", "two-lines", b'{"headers": "A: 1\\r\\nB: 2"}')
put("fuzz_connect_options", "escapes", b'{"headers":"q\\"x\\\\y\\u0041\\t\\ud83d\\ude00"}')
put("fuzz_connect_options", "all-keys", b'{"headers":"", "ca_file":"/etc/ssl/ca.pem", "verbose":true}')
put("fuzz_connect_options", "numbers", b'{"a":-9223372036854775808,"b":0,"c":12}')
put("fuzz_connect_options", "not-string", b'{"headers": [1, 2]}')
put("fuzz_connect_options", "unknown", b'{"chap_user":"u"}')
put("fuzz_connect_options", "trailing", b'{"headers":"abc"} x')
put("fuzz_connect_options", "plain-header", b"X-Token: abc")

# ---- hdr_add_extra: the extra header text
put("fuzz_hdr_add_extra", "crlf", b"A: 1\r\nB: 2")
put("fuzz_hdr_add_extra", "commas", b"A: 1, B: 2")
put("fuzz_hdr_add_extra", "quoted", b'"X: a, b", "Y: c"')
put("fuzz_hdr_add_extra", "ten", b"\n".join(b"H%d: %d" % (i, i) for i in range(10)))
put("fuzz_hdr_add_extra", "no-colon", b"junk\n  \"\"\n \" \" ,, Z: z  \r\n")
put("fuzz_hdr_add_extra", "fill", b"\n".join([b"L: " + b"x" * 500, b"M: " + b"y" * 600, b"N: z"]))

# ---- Content-Range values
for i, v in enumerate([b"bytes 0-99/1000", b"bytes 0-99", b"bytes 0-99/*", b"bytes */1000",
                       b"bytes 5-*/1000", b"bytes", b"bytes 100-99/1000", b"bytes=0-99",
                       b"bytes 0-99/1000 ", b"bytes 0 -99/1000", b"bytes 500-599/400",
                       b"Bytes 0-99/1000", b"bytes 0-99/50", b"bytes -5--3/7",
                       b"bytes 9223372036854775807-9223372036854775808/1"]):
    put("fuzz_content_range", "v%02d" % i, v)

# ---- PROPFIND answers
apache = (b'<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:"><D:response '
          b'xmlns:lp1="DAV:"><D:href>/dav/disk.img</D:href><D:propstat><D:prop>'
          b'<lp1:getcontentlength>67108864</lp1:getcontentlength></D:prop>'
          b'<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n')
put("fuzz_propfind_scan", "apache", apache)
put("fuzz_propfind_scan", "zero-then-size",
    b"<D:getcontentlength>0</D:getcontentlength><D:getcontentlength> \n73400320</D:getcontentlength>")
put("fuzz_propfind_scan", "no-gt", b"<getcontentlength")
put("fuzz_propfind_scan", "huge", b"<getcontentlength>99999999999999999999999</getcontentlength>")
put("fuzz_propfind_scan", "empty", b"")

# ---- fake Range: byte 0 = size index | range_support << 2 | HEAD << 4
for i, (sel, v) in enumerate([(2 | 1 << 2, b"bytes=0-9"), (2 | 1 << 2, b"bytes=90-"), (2 | 1 << 2, b"bytes=90"),
                              (2 | 1 << 2, b"bytes=90-200"), (2 | 1 << 2, b"bytes=100-"),
                              (2 | 1 << 2, b"items=0-9"), (2 | 2 << 2, b"bytes=0-100"),
                              (2 | 2 << 2, b"bytes=0-99"), (0 | 1 << 2, b"bytes=0-"),
                              (3 | 3 << 2, b"bytes=-500"), (3 | 1 << 2, b"bytes=10-5"),
                              (3 | 1 << 2 | 1 << 4, b"bytes=4000-4999"), (1 | 0 << 2, b"bytes=0-0"),
                              (3 | 1 << 2, b"bytes= 7-8,20-30"),
                              (3 | 2 << 2, b"bytes=-9223372036854775808-9223372036854775807")]):
    put("fuzz_fake_range", "r%02d" % i, bytes([sel]) + v)
