// VERIFY(10/12/16) and WRITE SAME(10/16). VERIFY either checks that the
// blocks can be read (BYTCHK 0) or compares them with the data the
// initiator sends (BYTCHK 1: all of it; BYTCHK 3: one block against each).
// WRITE SAME repeats one block (or zeros, NDOB) over a range. WRITE AND
// VERIFY writes and reads the blocks back against what was sent; ORWRITE
// ORs the data into the blocks and COMPARE AND WRITE writes them only when
// they hold what it expects, both as one step against every other command
// (the transport holds their range alone: cmd_shape_t::atomic).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "scsi/scsi_cmds.h"

namespace {

constexpr uint32_t kPiece = 1u << 20;  // bytes read or written per cache call

struct range_t {
    uint64_t lba;
    uint64_t blocks;
};

range_t decode_range(const uint8_t *cdb) {
    switch (cdb[0]) {
    case 0x2f:  // VERIFY(10)
    case 0x41:  // WRITE SAME(10)
        return {be32_get(cdb + 2), be16_get(cdb + 7)};
    case 0x2e:  // WRITE AND VERIFY(10)
        return {be32_get(cdb + 2), be16_get(cdb + 7)};
    case 0xaf:  // VERIFY(12)
    case 0xae:  // WRITE AND VERIFY(12)
        return {be32_get(cdb + 2), be32_get(cdb + 6)};
    case 0x89:  // COMPARE AND WRITE
        return {be64_get(cdb + 2), cdb[13]};
    default:  // VERIFY(16), WRITE SAME(16), WRITE AND VERIFY(16), ORWRITE(16)
        return {be64_get(cdb + 2), be32_get(cdb + 10)};
    }
}

bool in_range(const blockcache_t *bc, const range_t &r) {
    const uint64_t n = bc->num_blocks;
    return r.lba <= n && n - r.lba >= r.blocks;
}

scsi_step miscompare(scsi_task_t &t, uint32_t offset) {
    scsi_check(t, kSenseMiscompare, kAscMiscompareDuringVerify);
    t.sense[0] |= 0x80;  // INFORMATION is valid: the offset of the first differing byte
    be32_put(t.sense + 3, offset);
    return scsi_step::done;
}

// Compares data with the disk from byte_off on; with repeat, the one block
// of data against every block. Returns 0 when equal, 1 on the first
// difference (its offset in *at), -1 when the disk cannot be read.
int compare(blockcache_t *bc, io_deadline deadline, uint64_t byte_off, uint64_t len, const uint8_t *data, bool repeat,
            uint64_t *at) {
    std::unique_ptr<uint8_t[]> disk(new (std::nothrow) uint8_t[kPiece]);
    if (!disk) return -1;
    for (uint64_t done = 0; done < len;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len - done, kPiece));
        if (io_failed(bc_read(bc, byte_off + done, disk.get(), n, deadline))) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t want = repeat ? data[(done + i) % kBlockSize] : data[done + i];
            if (disk[i] != want) {
                *at = done + i;
                return 1;
            }
        }
        done += n;
    }
    return 0;
}

// Reads the range piece by piece: the blocks can be read.
bool readable(blockcache_t *bc, io_deadline deadline, uint64_t byte_off, uint64_t byte_len) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return false;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (io_failed(bc_read(bc, byte_off + done, buf.get(), len, deadline))) return false;
        done += len;
    }
    return true;
}

}  // namespace

scsi_step scsi_verify(scsi_lu_t &lu, scsi_task_t &t) {
    blockcache_t *bc = lu.bc;
    const uint8_t bytchk = (t.cdb[1] >> 1) & 0x03;
    // VRPROTECT: the unit has no protection information. BYTCHK 2 is reserved.
    if ((t.cdb[1] & 0xe0) != 0 || bytchk == 2)
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    const range_t r = decode_range(t.cdb);
    if (!in_range(bc, r)) return scsi_check(t, kSenseIllegalRequest, kAscLbaOutOfRange);
    // The advertised transfer limit holds here too: one command does not
    // read the whole disk while every other command waits.
    if (r.blocks > kMaxTransferBlocks)
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    const uint64_t byte_off = r.lba * kBlockSize;
    const uint64_t byte_len = r.blocks * kBlockSize;
    if (bytchk == 0) {
        if (!readable(bc, t.deadline, byte_off, byte_len))
            return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
        return scsi_status(t, kStatusGood);
    }
    // BYTCHK 1: the blocks themselves; 3: one block to compare with each.
    const uint64_t want = bytchk == 3 ? (r.blocks ? kBlockSize : 0) : byte_len;
    if (t.data_out_len < want) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    uint64_t at = 0;
    switch (compare(bc, t.deadline, byte_off, byte_len, t.data_out, bytchk == 3, &at)) {
    case 0: return scsi_status(t, kStatusGood);
    case 1: return miscompare(t, static_cast<uint32_t>(at));
    default: return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    }
}

scsi_step scsi_write_same(scsi_lu_t &lu, scsi_task_t &t) {
    blockcache_t *bc = lu.bc;
    const bool ndob = t.cdb[0] == 0x93 && (t.cdb[1] & 0x01);
    // WRPROTECT (no protection information), ANCHOR and UNMAP (no logical
    // block provisioning: READ CAPACITY(16) says LBPME 0) are refused.
    if ((t.cdb[1] & 0xf8) != 0) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    range_t r = decode_range(t.cdb);
    if (!in_range(bc, r)) return scsi_check(t, kSenseIllegalRequest, kAscLbaOutOfRange);
    // Zero blocks: from the LBA to the end of the disk. Either way no more
    // than the Block Limits page's MAXIMUM WRITE SAME LENGTH.
    if (r.blocks == 0) r.blocks = bc->num_blocks - r.lba;
    if (r.blocks > kMaxTransferBlocks) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    // Exactly one block of data, or none with NDOB (zeros).
    uint8_t pattern[kBlockSize] = {};
    if (!ndob) {
        if (t.edtl != kBlockSize || t.data_out_len != kBlockSize)
            return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
        std::memcpy(pattern, t.data_out, kBlockSize);
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    for (uint32_t i = 0; i < kPiece; i += kBlockSize) std::memcpy(buf.get() + i, pattern, kBlockSize);
    const uint64_t byte_off = r.lba * kBlockSize;
    const uint64_t byte_len = r.blocks * kBlockSize;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (io_failed(bc_write(bc, byte_off + done, buf.get(), len, t.deadline)))
            return scsi_check(t, kSenseHardwareError, kAscWriteError);
        done += len;
    }
    return scsi_status(t, kStatusGood);
}

namespace {

constexpr uint8_t kCdbFua = 0x08;

// Writes len bytes of data at byte_off piece by piece.
bool write_all(blockcache_t *bc, io_deadline deadline, uint64_t byte_off, uint64_t len, const uint8_t *data) {
    for (uint64_t done = 0; done < len;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len - done, kPiece));
        if (io_failed(bc_write(bc, byte_off + done, data + done, n, deadline))) return false;
        done += n;
    }
    return true;
}

// The common checks of WRITE AND VERIFY, ORWRITE and COMPARE AND WRITE:
// no protection information (the top three bits of byte 1), a range on
// the disk within the transfer limit. 0 when it may go on, else the ASC.
uint8_t check_write_range(const blockcache_t *bc, const scsi_task_t &t, const range_t &r) {
    if ((t.cdb[1] & 0xe0) != 0) return kAscInvalidField;
    if (!in_range(bc, r)) return kAscLbaOutOfRange;
    if (r.blocks > kMaxTransferBlocks) return kAscInvalidField;
    return 0;
}

}  // namespace

scsi_step scsi_write_verify(scsi_lu_t &lu, scsi_task_t &t) {
    blockcache_t *bc = lu.bc;
    const uint8_t bytchk = (t.cdb[1] >> 1) & 0x03;
    // BYTCHK 0: the blocks are read back; 1: compared with the data too.
    // The single-block form (3) belongs to VERIFY, 2 is reserved.
    if (bytchk > 1) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    const range_t r = decode_range(t.cdb);
    if (uint8_t asc = check_write_range(bc, t, r); asc != 0) return scsi_check(t, kSenseIllegalRequest, asc);
    // With a short Expected Data Transfer Length only the whole blocks that
    // came are written and verified, as WRITE does.
    uint64_t n = std::min<uint64_t>(t.data_out_len, r.blocks * kBlockSize);
    n -= n % kBlockSize;
    const uint64_t byte_off = r.lba * kBlockSize;
    if (!write_all(bc, t.deadline, byte_off, n, t.data_out)) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    if (n == 0) return scsi_status(t, kStatusGood);
    // Verified against the medium, not the cache: the blocks go to the
    // server first.
    if (io_failed(bc_flush(bc, t.deadline))) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    if (bytchk == 0) {
        if (!readable(bc, t.deadline, byte_off, n)) return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
        return scsi_status(t, kStatusGood);
    }
    uint64_t at = 0;
    switch (compare(bc, t.deadline, byte_off, n, t.data_out, false, &at)) {
    case 0: return scsi_status(t, kStatusGood);
    case 1: return miscompare(t, static_cast<uint32_t>(at));
    default: return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    }
}

scsi_step scsi_orwrite(scsi_lu_t &lu, scsi_task_t &t) {
    blockcache_t *bc = lu.bc;
    const range_t r = decode_range(t.cdb);
    if (uint8_t asc = check_write_range(bc, t, r); asc != 0) return scsi_check(t, kSenseIllegalRequest, asc);
    uint64_t len = std::min<uint64_t>(t.data_out_len, r.blocks * kBlockSize);
    len -= len % kBlockSize;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return scsi_check(t, kSenseHardwareError, kAscWriteError);
    const uint64_t byte_off = r.lba * kBlockSize;
    for (uint64_t done = 0; done < len;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len - done, kPiece));
        if (io_failed(bc_read(bc, byte_off + done, buf.get(), n, t.deadline)))
            return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
        for (uint32_t i = 0; i < n; ++i) buf[i] |= t.data_out[done + i];
        if (io_failed(bc_write(bc, byte_off + done, buf.get(), n, t.deadline)))
            return scsi_check(t, kSenseHardwareError, kAscWriteError);
        done += n;
    }
    if ((t.cdb[1] & kCdbFua) && len && io_failed(bc_flush(bc, t.deadline)))
        return scsi_check(t, kSenseHardwareError, kAscWriteError);
    return scsi_status(t, kStatusGood);
}

scsi_step scsi_compare_and_write(scsi_lu_t &lu, scsi_task_t &t) {
    blockcache_t *bc = lu.bc;
    const range_t r = decode_range(t.cdb);
    if ((t.cdb[1] & 0xe0) != 0 || r.blocks > kMaxCompareAndWriteBlocks)
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    if (!in_range(bc, r)) return scsi_check(t, kSenseIllegalRequest, kAscLbaOutOfRange);
    // The data is the blocks to compare, then the blocks to write: exactly
    // that, or the command is refused with nothing done.
    const uint64_t len = r.blocks * kBlockSize;
    if (t.edtl != 2 * len || t.data_out_len != 2 * len)
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    if (len == 0) return scsi_status(t, kStatusGood);
    const uint64_t byte_off = r.lba * kBlockSize;
    uint64_t at = 0;
    switch (compare(bc, t.deadline, byte_off, len, t.data_out, false, &at)) {
    case 0: break;
    case 1: return miscompare(t, static_cast<uint32_t>(at));
    default: return scsi_check(t, kSenseHardwareError, kAscUnrecoveredRead);
    }
    if (!write_all(bc, t.deadline, byte_off, len, t.data_out + len))
        return scsi_check(t, kSenseHardwareError, kAscWriteError);
    if ((t.cdb[1] & kCdbFua) && io_failed(bc_flush(bc, t.deadline)))
        return scsi_check(t, kSenseHardwareError, kAscWriteError);
    return scsi_status(t, kStatusGood);
}
