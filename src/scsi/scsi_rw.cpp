// The data path: READ/WRITE(6/10/12/16) against the block cache and
// SYNCHRONIZE CACHE, and the shape of a command (its block range, the data
// it sends, the buffer it needs, whether it may run without waiting) that
// a transport orders, budgets and runs commands by.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "scsi/scsi_cmds.h"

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
    case 0x34:  // PRE-FETCH(10)
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x41:  // WRITE SAME(10)
        return {be32_get(cdb + 2), be16_get(cdb + 7)};
    case 0xa8:
    case 0xaa:
    case 0xae:  // WRITE AND VERIFY(12)
    case 0xaf:  // VERIFY(12)
        return {be32_get(cdb + 2), be32_get(cdb + 6)};
    case 0x89:  // COMPARE AND WRITE
        return {be64_get(cdb + 2), cdb[13]};
    default: return {be64_get(cdb + 2), be32_get(cdb + 10)};
    }
}

constexpr uint8_t kCdbFua = 0x08;

// Decodes the range of a READ/WRITE CDB. Returns 0 when it can be served, else
// the ASC of the ILLEGAL REQUEST answer: protection information asked for
// (RDPROTECT/WRPROTECT: the unit has none), out of range (checked without any
// wrap), or a byte length above max_len.
uint8_t decode_transfer(const uint8_t *cdb, uint64_t n, uint64_t max_len, transfer_t *t) {
    if (cdb[0] != 0x08 && cdb[0] != 0x0a && (cdb[1] & 0xe0) != 0) return kAscInvalidField;
    const range_t r = cdb_range(cdb);
    if (r.lba > n || n - r.lba < r.blocks) return kAscLbaOutOfRange;
    if (r.blocks * kBlockSize > max_len) return kAscInvalidField;
    t->byte_off = r.lba * kBlockSize;
    t->byte_len = static_cast<uint32_t>(r.blocks * kBlockSize);
    return 0;
}

}  // namespace

cmd_shape_t cmd_shape(const uint8_t *cdb, uint64_t n) {
    cmd_shape_t s;
    const range_t r = cdb_range(cdb);
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88: case 0xa8:  // READ
        s.ranged = true;
        s.nowait_ok = true;
        s.data_in = r.blocks * kBlockSize;
        break;
    case 0x0a: case 0x2a: case 0x8a: case 0xaa:  // WRITE
    case 0x2e: case 0xae: case 0x8e:             // WRITE AND VERIFY
    case 0x8b:                                   // ORWRITE(16)
        s.ranged = true;
        s.writes = true;
        s.nowait_ok = cdb[0] == 0x0a || cdb[0] == 0x2a || cdb[0] == 0x8a || cdb[0] == 0xaa;
        s.atomic = cdb[0] == 0x8b;
        s.data_out = static_cast<int64_t>(r.blocks * kBlockSize);
        break;
    case 0x89:  // COMPARE AND WRITE: the blocks to compare, then those to write
        s.ranged = true;
        s.writes = true;
        s.atomic = true;
        s.data_out = static_cast<int64_t>(2 * r.blocks * kBlockSize);
        break;
    case 0x34: case 0x90:  // PRE-FETCH: reads into the cache, returns nothing
        s.ranged = true;
        s.data_out = 0;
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
        s.nowait_ok = true;
        s.data_out = 0;
        break;
    default: return s;
    }
    s.lba = r.lba;
    if (s.blocks == 0) s.blocks = r.blocks;
    // A range the command will refuse: no data is solicited for it and no
    // buffer held.
    if (!s.barrier && (r.lba > n || n - r.lba < r.blocks || r.blocks * kBlockSize > kMaxTransferBytes)) {
        if (s.data_out > 0) s.data_out = 0;
        s.data_in = 0;
    }
    return s;
}

namespace {

// A flush that the command waits for: suspended (nowait), or done here.
// The transport answers a suspended one through flushed and io_error.
scsi_step flush_go(scsi_lu_t &lu, scsi_task_t &t) {
    if (t.flushed) return scsi_status(t, kStatusGood);
    if (t.io_flush && t.io_error.code == errc::would_block) t.io_error = {};  // it must flush itself
    // A failed write-back leaves its chunks dirty for the next flush, but the
    // initiator must not believe its data is safe.
    if (io_failed(t.io_error)) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    if (t.nowait) {
        t.io_flush = true;
        return scsi_step::blocked;
    }
    if (io_failed(bc_flush(lu.bc, t.deadline, t.abandon))) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    return scsi_status(t, kStatusGood);
}

// What a WRITE was about to do when it was suspended: io_len bytes of its
// data at io_off (none once they are in), then with FUA a flush.
scsi_step write_go(scsi_lu_t &lu, scsi_task_t &t) {
    if (t.io_flush) return flush_go(lu, t);
    if (io_failed(t.io_error)) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    if (t.io_len) {
        const status_t rc = t.nowait ? status_t{bc_write_nowait(lu.bc, t.io_off, t.data_out, t.io_len), {}}
                                     : bc_write(lu.bc, t.io_off, t.data_out, t.io_len, t.deadline, t.abandon);
        if (rc.code == errc::would_block) return scsi_step::blocked;
        if (io_failed(rc)) return scsi_check(t, kSenseHardwareError, kAscWriteError);
        t.io_len = 0;
    }
    // FUA: the data must be on the server before the status says GOOD.
    if (t.io_fua) return flush_go(lu, t);
    return scsi_status(t, kStatusGood);
}

}  // namespace

scsi_step scsi_read(scsi_lu_t &lu, scsi_task_t &t) {
    transfer_t x;
    if (uint8_t asc = decode_transfer(t.cdb, lu.bc->num_blocks, kMaxTransferBytes, &x); asc != 0)
        return scsi_check(t, kSenseIllegalRequest, asc);
    // The bytes stay where they are until they are sent: the transport takes
    // what goes out (at most the Expected Data Transfer Length) straight from
    // the cache when it can, so a hit is never copied first.
    t.status = kStatusGood;
    t.sense_len = 0;
    t.data = scsi_data_t::cache;
    t.cache_off = x.byte_off;
    t.data_len = x.byte_len;
    return scsi_step::done;
}

scsi_step scsi_data_with(scsi_lu_t &lu, scsi_task_t &t, uint32_t n, bc_use_fn use, void *ctx) {
    if (io_failed(t.io_error)) return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    const errc rc = bc_read_nowait_with(lu.bc, t.cache_off, n, use, ctx, t.cache_noted);
    if (rc == errc::would_block) return scsi_step::blocked;
    if (rc != errc::ok) return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    return scsi_step::done;
}

scsi_step scsi_data_load(scsi_lu_t &lu, scsi_task_t &t, uint32_t n) {
    if (io_failed(t.io_error)) return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    t.heap.reset(new (std::nothrow) uint8_t[n]);
    if (!t.heap) return scsi_status(t, kStatusCheckCondition);
    const status_t rc = t.nowait ? status_t{bc_read_nowait(lu.bc, t.cache_off, t.heap.get(), n, t.cache_noted), {}}
                                 : bc_read(lu.bc, t.cache_off, t.heap.get(), n, t.deadline, t.abandon);
    if (rc.code == errc::would_block) return scsi_step::blocked;
    if (io_failed(rc)) return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    t.data = scsi_data_t::bytes;
    t.data_in = t.heap.get();
    return scsi_step::done;
}

scsi_step scsi_write(scsi_lu_t &lu, scsi_task_t &t) {
    transfer_t x;
    if (uint8_t asc = decode_transfer(t.cdb, lu.bc->num_blocks, kMaxTransferBytes, &x); asc != 0)
        return scsi_check(t, kSenseIllegalRequest, asc);
    // With a short Expected Data Transfer Length only the whole blocks that
    // came are written; the response reports the rest as residual.
    uint32_t n = std::min(t.data_out_len, x.byte_len);
    n -= n % kBlockSize;
    t.io_off = x.byte_off;
    t.io_len = n;
    t.io_fua = t.cdb[0] != 0x0a && (t.cdb[1] & kCdbFua);
    const scsi_step step = write_go(lu, t);
    if (step == scsi_step::blocked) t.resume = write_go;
    return step;
}

scsi_step scsi_sync_cache(scsi_lu_t &lu, scsi_task_t &t) {
    const scsi_step step = flush_go(lu, t);
    if (step == scsi_step::blocked) t.resume = flush_go;
    return step;
}

namespace {

// At most this much of a PRE-FETCH is loaded: half the cache, so that one
// command does not push out everything else; a longer one loads its start.
constexpr uint64_t kPrefetchMax = uint64_t{kSlotCount} * kChunkSize / 2;

// Loads the chunks under [io_off, io_off + io_len) into the cache: reading
// one block of each is enough to bring its whole chunk in.
scsi_step prefetch_load(scsi_lu_t &lu, scsi_task_t &t) {
    uint8_t scratch[kBlockSize];
    const uint64_t end = t.io_off + t.io_len;
    for (uint64_t off = t.io_off; off < end;) {
        const uint64_t len = std::min<uint64_t>(kBlockSize, end - off);
        if (io_failed(bc_read(lu.bc, off, scratch, static_cast<uint32_t>(len), t.deadline)))
            return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
        off = (off / kChunkSize + 1) * kChunkSize;
    }
    return scsi_step::done;
}

}  // namespace

scsi_step scsi_prefetch(scsi_lu_t &lu, scsi_task_t &t) {
    const range_t r = cdb_range(t.cdb);
    const uint64_t n = lu.bc->num_blocks;
    if (r.lba > n || n - r.lba < r.blocks) return scsi_check(t, kSenseIllegalRequest, kAscLbaOutOfRange);
    // Zero blocks: from the LBA to the end of the disk.
    const uint64_t blocks = r.blocks ? r.blocks : n - r.lba;
    t.io_off = r.lba * kBlockSize;
    t.io_len = static_cast<uint32_t>(std::min<uint64_t>(blocks * kBlockSize, kPrefetchMax));
    // The answer is GOOD, not CONDITION MET, even when it all fits: the
    // initiators in use (libiscsi's checks among them) take CONDITION MET
    // for a failure. IMMED: the status goes at once, the loading after it.
    if (t.cdb[1] & 0x02) {
        t.after = prefetch_load;
        return scsi_status(t, kStatusGood);
    }
    if (prefetch_load(lu, t) == scsi_step::done && t.status != kStatusGood) return scsi_step::done;
    return scsi_status(t, kStatusGood);
}
