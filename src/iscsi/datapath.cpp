// The data path: READ/WRITE(6/10/12/16) against the block cache and
// SYNCHRONIZE CACHE, and the shape of a command (its block range, the data
// it sends, the buffer it needs, whether it may run in place) that the
// connection loop orders, budgets and runs commands by.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "events.h"
#include "iscsi/iscsi.h"
#include "nuvelka.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace {

struct transfer_t {
    uint64_t byte_off;
    uint32_t byte_len;
};

struct range_t {
    uint64_t lba;
    uint64_t blocks;
};

// LBA and block count of the READ/WRITE CDB forms.
range_t cdb_range(const uint8_t *cdb) {
    switch (cdb[0]) {
    case 0x08:
    case 0x0a: return {(static_cast<uint64_t>(cdb[1] & 0x1f) << 16) | be16_get(cdb + 2), cdb[4] ? cdb[4] : 256u};
    case 0x28:
    case 0x2a:
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0x2f:  // VERIFY(10)
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x41:  // WRITE SAME(10)
        return {be32_get(cdb + 2), be16_get(cdb + 7)};
    case 0xa8:
    case 0xaa:
    case 0xaf:  // VERIFY(12)
        return {be32_get(cdb + 2), be32_get(cdb + 6)};
    default: return {be64_get(cdb + 2), be32_get(cdb + 10)};
    }
}

constexpr uint8_t kCdbFua = 0x08;

// The initiator is answered with a CHECK CONDITION; the host learns why
// from the last error.
bool failed(const status_t &rc) {
    if (!rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
    return !rc;
}

// Decodes the range of a READ/WRITE CDB. Returns 0 when it can be served, else
// the ASC of the ILLEGAL REQUEST answer: protection information asked for
// (RDPROTECT/WRPROTECT: the unit has none), out of range (checked without any
// wrap), or a byte length above max_len.
uint8_t decode_transfer(const uint8_t *cdb, uint64_t max_len, transfer_t *t) {
    if (cdb[0] != 0x08 && cdb[0] != 0x0a && (cdb[1] & 0xe0) != 0) return kAscInvalidField;
    const range_t r = cdb_range(cdb);
    const uint64_t n = iscsi_cache()->num_blocks;
    if (r.lba > n || n - r.lba < r.blocks) return kAscLbaOutOfRange;
    if (r.blocks * kBlockSize > max_len) return kAscInvalidField;
    t->byte_off = r.lba * kBlockSize;
    t->byte_len = static_cast<uint32_t>(r.blocks * kBlockSize);
    return 0;
}

}  // namespace

cmd_shape_t cmd_shape(const uint8_t *cdb) {
    cmd_shape_t s;
    const range_t r = cdb_range(cdb);
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88: case 0xa8:  // READ
        s.ranged = true;
        s.nowait_ok = true;
        s.data_in = r.blocks * kBlockSize;
        break;
    case 0x0a: case 0x2a: case 0x8a: case 0xaa:  // WRITE
    case 0x2e: case 0x8e:                        // WRITE AND VERIFY
        s.ranged = true;
        s.writes = true;
        s.nowait_ok = cdb[0] != 0x2e && cdb[0] != 0x8e;
        s.data_out = static_cast<int64_t>(r.blocks * kBlockSize);
        break;
    case 0x2f: case 0x8f: case 0xaf:  // VERIFY: BYTCHK 1 sends the blocks, 3 one block
        s.ranged = true;
        if ((cdb[1] & 0x06) == 0x02) s.data_out = static_cast<int64_t>(r.blocks * kBlockSize);
        else if ((cdb[1] & 0x06) == 0x06) s.data_out = r.blocks ? kBlockSize : 0;
        else if ((cdb[1] & 0x06) == 0) s.data_out = 0;
        break;
    case 0x41: case 0x93:  // WRITE SAME: one block of data, unless NDOB
        s.ranged = true;
        s.writes = true;
        // Zero blocks means "to the end of the medium".
        if (r.blocks == 0) s.blocks = UINT64_MAX;
        s.data_out = (cdb[1] & 0x01) ? 0 : kBlockSize;
        break;
    case 0x35: case 0x91:  // SYNCHRONIZE CACHE: after every earlier write
        s.barrier = true;
        s.data_out = 0;
        break;
    default: return s;
    }
    s.lba = r.lba;
    if (s.blocks == 0) s.blocks = r.blocks;
    // A range the command will refuse: no data is solicited for it and no
    // buffer held.
    const uint64_t n = iscsi_cache()->num_blocks;
    if (!s.barrier && (r.lba > n || n - r.lba < r.blocks || r.blocks * kBlockSize > kMaxTransferBytes)) {
        if (s.data_out > 0) s.data_out = 0;
        s.data_in = 0;
    }
    return s;
}

int scsi_read(conn_t *c, const uint8_t *bhs) {
    const uint32_t itt = be32_get(bhs + kOffItt);
    transfer_t t;
    if (uint8_t asc = decode_transfer(bhs + kOffCdb, kMaxTransferBytes, &t); asc != 0)
        return send_check_condition(c, itt, kSenseIllegalRequest, asc);
    // Only what goes out is read: the Data-In sender cuts the sequence at the
    // Expected Data Transfer Length and reports the rest as the residual.
    const uint32_t n = t_cmd ? std::min(t.byte_len, t_cmd->edtl) : t.byte_len;
    // Run in place from the cache: the Data-In goes to the socket from the
    // cache's own bytes, not copied out first (at queue depth 1 that copy is
    // a good part of the command's time).
    if (data_in_burst_t burst; n && t_cmd && t_cmd->nowait && burst.begin(c, itt, t.byte_len)) {
        const bc_use_fn send = [](void *b, std::span<const bc_piece_t> pieces) {
            static_cast<data_in_burst_t *>(b)->send_from(pieces);
        };
        const errc rc = bc_read_nowait_with(iscsi_cache(), t.byte_off, burst.data_len(), send, &burst);
        const int sent = burst.finish();
        if (rc == errc::ok) return sent;
        if (rc == errc::would_block) return kConnWouldBlock;
        return send_check_condition(c, itt, kSenseHardwareError, kAscUnrecoveredRead);
    }
    std::unique_ptr<uint8_t[]> buf;
    if (n) {
        buf.reset(new (std::nothrow) uint8_t[n]);
        if (!buf) return send_scsi_response(c, itt, kStatusCheckCondition, nullptr, 0);
        const status_t rc = t_cmd && t_cmd->nowait
                                ? status_t{bc_read_nowait(iscsi_cache(), t.byte_off, buf.get(), n), {}}
                                : bc_read(iscsi_cache(), t.byte_off, buf.get(), n, cmd_deadline());
        if (rc.code == errc::would_block) return kConnWouldBlock;
        if (failed(rc)) return send_check_condition(c, itt, kSenseHardwareError, kAscUnrecoveredRead);
    }
    return send_data_in(c, itt, buf.get(), t.byte_len, kStatusGood, 1);
}

int scsi_write(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    const uint32_t itt = be32_get(bhs + kOffItt);
    transfer_t t;
    if (uint8_t asc = decode_transfer(bhs + kOffCdb, kMaxTransferBytes, &t); asc != 0)
        return send_check_condition(c, itt, kSenseIllegalRequest, asc);
    // With a short Expected Data Transfer Length only the whole blocks that
    // came are written; the response reports the rest as residual.
    uint32_t n = std::min(dlen, t.byte_len);
    n -= n % kBlockSize;
    const bool fua = bhs[kOffCdb] != 0x0a && (bhs[kOffCdb + 1] & kCdbFua);
    const bool nowait = t_cmd && t_cmd->nowait;
    if (fua && nowait) return kConnWouldBlock;  // its flush waits for the server
    if (n) {
        const status_t rc = nowait ? status_t{bc_write_nowait(iscsi_cache(), t.byte_off, data, n), {}}
                                   : bc_write(iscsi_cache(), t.byte_off, data, n, cmd_deadline());
        if (rc.code == errc::would_block) return kConnWouldBlock;
        if (failed(rc)) return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    }
    // FUA: the data must be on the server before the status says GOOD.
    if (fua && failed(bc_flush(iscsi_cache(), cmd_deadline())))
        return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    return send_scsi_response(c, itt, kStatusGood, nullptr, 0);
}

int scsi_sync_cache(conn_t *c, const uint8_t *bhs) {
    const uint32_t itt = be32_get(bhs + kOffItt);
    // A failed write-back leaves its chunks dirty for the next flush, but the
    // initiator must not believe its data is safe.
    if (failed(bc_flush(iscsi_cache(), cmd_deadline())))
        return send_check_condition(c, itt, kSenseHardwareError, kAscWriteError);
    return send_scsi_response(c, itt, kStatusGood, nullptr, 0);
}
