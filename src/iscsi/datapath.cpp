// The data path: READ/WRITE(6/10/16) against the block cache, the R2T and
// Data-Out exchange of a write, and SYNCHRONIZE CACHE.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "iscsi/iscsi.h"
#include "nuvelka.h"
#include "storage/storage.h"

namespace {

constexpr uint32_t kMaxBurst = 262144;  // the MaxBurstLength declared at login
constexpr uint32_t kR2tTagBase = 0x52325400;  // "R2T" + R2TSN
constexpr uint32_t kNoTag = 0xffffffff;
constexpr uint8_t kOpNopOut = 0x00;
constexpr uint8_t kOpDataOut = 0x05;
constexpr uint8_t kFlagFinal = 0x80;
constexpr uint8_t kFlagRead = 0x40;

struct transfer_t {
    uint64_t byte_off;
    uint32_t byte_len;
};

constexpr uint8_t kCdbFua = 0x08;

// Decodes the range of a READ/WRITE CDB. Returns 0 when it can be served, else
// the ASC of the ILLEGAL REQUEST answer: protection information asked for
// (RDPROTECT/WRPROTECT: the unit has none), out of range (checked without any
// wrap), or a byte length above max_len or beyond 32 bits.
uint8_t decode_transfer(const uint8_t *cdb, uint64_t max_len, transfer_t *t) {
    uint64_t lba;
    uint64_t blocks;
    if (cdb[0] != 0x08 && cdb[0] != 0x0a && (cdb[1] & 0xe0) != 0) return kAscInvalidField;
    switch (cdb[0]) {
    case 0x08:
    case 0x0a:
        lba = (static_cast<uint64_t>(cdb[1] & 0x1f) << 16) | be16_get(cdb + 2);
        blocks = cdb[4] ? cdb[4] : 256;
        break;
    case 0x28:
    case 0x2a:
        lba = be32_get(cdb + 2);
        blocks = be16_get(cdb + 7);
        break;
    case 0xa8:
    case 0xaa:
        lba = be32_get(cdb + 2);
        blocks = be32_get(cdb + 6);
        break;
    default:
        lba = be64_get(cdb + 2);
        blocks = be32_get(cdb + 10);
        break;
    }
    const uint64_t n = g_bc.num_blocks;
    if (lba > n || n - lba < blocks) return kAscLbaOutOfRange;
    if (blocks * kBlockSize > max_len) return kAscInvalidField;
    t->byte_off = lba * kBlockSize;
    t->byte_len = static_cast<uint32_t>(blocks * kBlockSize);
    return 0;
}

// Receive buffer shared by the PDUs of one write; grows to the largest one.
class rx_buf_t {
public:
    // Null when n bytes could not be allocated (or n is 0 before any growth).
    uint8_t *get(uint32_t n) {
        if (n > cap_) {
            p_.reset(new (std::nothrow) uint8_t[n]);
            cap_ = p_ ? n : 0;
        }
        return p_.get();
    }

private:
    std::unique_ptr<uint8_t[]> p_;
    uint32_t cap_ = 0;
};

// One write in progress: stores data straight from each PDU's buffer, only
// inside the command's own range, and nothing more once a store has failed.
struct write_t {
    conn_t *c;
    const uint8_t *bhs;
    transfer_t t;
    uint64_t got = 0;  // data bytes received, immediate data included
    bool failed = false;
    data_sink_t sink = nullptr;  // where the data goes; the cache when null
    void *sink_ctx = nullptr;

    void store(uint64_t rel, const uint8_t *p, uint32_t n) {
        if (failed || rel >= t.byte_len) return;
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, t.byte_len - rel));
        if (k == 0) return;
        const int rc = sink ? sink(sink_ctx, static_cast<uint32_t>(rel), p, k)
                            : bc_write(&g_bc, t.byte_off + rel, p, k);
        if (rc != 0) failed = true;
    }

    int send_r2t(uint32_t r2tsn) {
        uint8_t r2t[kBhsLen] = {};
        r2t[0] = 0x31;
        r2t[1] = 0x80;
        std::memcpy(r2t + 8, bhs + 8, 8);  // LUN
        std::memcpy(r2t + 16, bhs + 16, 4);  // ITT
        be32_put(r2t + 20, kR2tTagBase + r2tsn);
        be32_put(r2t + 24, c->statsn);
        be32_put(r2t + 28, c->expcmdsn);
        be32_put(r2t + 32, c->maxcmdsn);
        be32_put(r2t + 36, r2tsn);
        be32_put(r2t + 40, static_cast<uint32_t>(got));
        be32_put(r2t + 44, static_cast<uint32_t>(std::min<uint64_t>(t.byte_len - got, kMaxBurst)));
        return send_pdu(c, r2t, nullptr, 0);
    }

    // A ping while data is awaited: its data echoed under the current
    // sequence numbers, its CmdSN left aside.
    int answer_nop(const uint8_t *obhs, const uint8_t *ping, uint32_t len) {
        const uint32_t nitt = be32_get(obhs + 16);
        if (nitt == kNoTag) return 0;
        uint8_t nbhs[kBhsLen] = {};
        nbhs[0] = 0x20;
        nbhs[1] = 0x80;
        be32_put(nbhs + 16, nitt);
        be32_put(nbhs + 20, kNoTag);
        be32_put(nbhs + 24, c->statsn++);
        be32_put(nbhs + 28, c->expcmdsn);
        be32_put(nbhs + 32, c->maxcmdsn);
        return send_pdu(c, nbhs, ping, len);
    }

    // Solicits and reads Data-Out PDUs until got reaches byte_len. A non-zero
    // result ends the connection and the command gets no status.
    int collect() {
        rx_buf_t rx;
        // F clear on the command: unsolicited Data-Out follows before any R2T.
        bool solicit = (bhs[1] & kFlagFinal) != 0;
        for (uint32_t r2tsn = 0;;) {
            if (solicit)
                if (int rc = send_r2t(r2tsn++); rc != 0) return rc;
            solicit = true;
            for (bool final = false; !final;) {
                uint8_t obhs[kBhsLen];
                if (int rc = conn_recv_all(c, obhs, kBhsLen); rc != 0) return rc;
                // Additional header segments are stepped over, as the loop does.
                if (int rc = conn_skip(c, static_cast<uint32_t>(obhs[4]) * 4u); rc != 0) return rc;
                const uint32_t olen = bhs_dlen(obhs);
                if (olen > kTargetMaxRecvDataSegment) return NUVELKA_E_NET;
                const uint32_t oplen = pad4(olen);
                const uint8_t op = obhs[0] & 0x3f;
                if (op != kOpDataOut && op != kOpNopOut) {
                    conn_skip(c, oplen);
                    return NUVELKA_E_NET;
                }
                uint8_t *odata = rx.get(oplen);
                if (oplen && !odata) return NUVELKA_E_NET;
                if (int rc = conn_recv_all(c, odata, oplen); rc != 0) return rc;
                if (op == kOpNopOut) {
                    if (int rc = answer_nop(obhs, odata, olen); rc != 0) return rc;
                    continue;
                }
                store(be32_get(obhs + 40), odata, olen);
                got += olen;
                final = (obhs[1] & kFlagFinal) != 0;
            }
            if (got >= t.byte_len) return 0;
        }
    }
};

}  // namespace

int scsi_read(conn_t *c, const uint8_t *bhs) {
    const uint32_t itt = be32_get(bhs + 16);
    transfer_t t;
    if (uint8_t asc = decode_transfer(bhs + 32, kMaxReadBytes, &t); asc != 0)
        return send_check_condition(c, itt, kSenseIllegalRequest, asc);
    // Only what the initiator expects is sent (nothing without the R bit);
    // the rest is reported as the residual.
    const uint32_t edtl = (bhs[1] & kFlagRead) ? be32_get(bhs + 20) : 0;
    const uint32_t n = std::min(t.byte_len, edtl);
    std::unique_ptr<uint8_t[]> buf;
    if (n) {
        buf.reset(new (std::nothrow) uint8_t[n]);
        if (!buf) return send_scsi_response(c, itt, kStatusCheckCondition, nullptr, 0);
        if (bc_read(&g_bc, t.byte_off, buf.get(), n) != 0)
            return send_check_condition(c, itt, kSenseHardwareError, kAscUnrecoveredRead);
    }
    return send_data_in(c, itt, buf.get(), n, kStatusGood, 1, residual_of(edtl, t.byte_len));
}

int scsi_write(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    const uint32_t itt = be32_get(bhs + 16);
    transfer_t t;
    if (uint8_t asc = decode_transfer(bhs + 32, 0xffffffffu, &t); asc != 0)
        return send_check_condition(c, itt, kSenseIllegalRequest, asc);
    write_t w{c, bhs, t};
    w.store(0, data, dlen);
    w.got = dlen;
    if (w.got < t.byte_len)
        if (int rc = w.collect(); rc != 0) return rc;
    if (w.failed) return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    // FUA: the data must be on the server before the status says GOOD.
    if (bhs[32] != 0x0a && (bhs[33] & kCdbFua) && bc_flush(&g_bc) != 0)
        return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    return send_scsi_response(c, itt, kStatusGood, nullptr, 0);
}

int scsi_collect_data(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen, uint32_t len,
                      data_sink_t sink, void *ctx, bool *sink_failed) {
    write_t w{c, bhs, {0, len}};
    w.sink = sink;
    w.sink_ctx = ctx;
    w.store(0, data, dlen);
    w.got = dlen;
    int rc = 0;
    if (w.got < len) rc = w.collect();
    *sink_failed = w.failed;
    return rc;
}

int scsi_sync_cache(conn_t *c, const uint8_t *bhs) {
    const uint32_t itt = be32_get(bhs + 16);
    // A failed write-back leaves its chunks dirty for the next flush, but the
    // initiator must not believe its data is safe.
    if (bc_flush(&g_bc) != 0) return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    return send_scsi_response(c, itt, kStatusGood, nullptr, 0);
}
