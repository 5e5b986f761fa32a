// VERIFY(10/12/16) and WRITE SAME(10/16). VERIFY either checks that the
// blocks can be read (BYTCHK 0) or compares them with the data the
// initiator sends (BYTCHK 1: all of it; BYTCHK 3: one block against each).
// WRITE SAME repeats one block (or zeros, NDOB) over a range.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "iscsi/iscsi.h"
#include "storage/storage.h"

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
    case 0xaf:  // VERIFY(12)
        return {be32_get(cdb + 2), be32_get(cdb + 6)};
    default:  // VERIFY(16), WRITE SAME(16)
        return {be64_get(cdb + 2), be32_get(cdb + 10)};
    }
}

bool in_range(const range_t &r) {
    const uint64_t n = g_bc.num_blocks;
    return r.lba <= n && n - r.lba >= r.blocks;
}

int send_miscompare(const scsi_cmd_t &k, uint32_t offset) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, kSenseMiscompare, kAscMiscompareDuringVerify);
    sense[0] |= 0x80;  // INFORMATION is valid: the offset of the first differing byte
    be32_put(sense + 3, offset);
    return send_scsi_response(k.c, k.itt, kStatusCheckCondition, sense, kSenseLen);
}

// Compares the data as it arrives with the disk. In one-block mode every
// block of the range is compared with the one block received.
struct compare_t {
    uint64_t byte_off;
    uint64_t byte_len;
    bool one_block;
    bool read_failed = false;
    bool differs = false;
    uint64_t differs_at = 0;
    uint8_t block[kBlockSize] = {};
    std::unique_ptr<uint8_t[]> disk{new (std::nothrow) uint8_t[kPiece]};

    // Compares n bytes of data with the disk at rel (rel + n within the range).
    bool compare(uint64_t rel, const uint8_t *data, uint64_t n, bool repeat) {
        for (uint64_t done = 0; done < n;) {
            const auto len = static_cast<uint32_t>(std::min<uint64_t>(n - done, kPiece));
            if (!disk || bc_read(&g_bc, byte_off + rel + done, disk.get(), len) != 0) {
                read_failed = true;
                return false;
            }
            for (uint32_t i = 0; i < len; ++i) {
                const uint8_t want = repeat ? data[(done + i) % kBlockSize] : data[done + i];
                if (disk[i] != want) {
                    differs = true;
                    differs_at = rel + done + i;
                    return false;
                }
            }
            done += len;
        }
        return true;
    }

    static int sink(void *ctx, uint32_t rel, const uint8_t *p, uint32_t n) {
        auto *self = static_cast<compare_t *>(ctx);
        if (self->one_block) {
            std::memcpy(self->block + rel, p, std::min<uint32_t>(n, kBlockSize - rel));
            return 0;
        }
        return self->compare(rel, p, n, false) ? 0 : 1;
    }
};

// Reads the range piece by piece: the blocks can be read.
bool readable(uint64_t byte_off, uint64_t byte_len) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return false;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (bc_read(&g_bc, byte_off + done, buf.get(), len) != 0) return false;
        done += len;
    }
    return true;
}

struct block_sink_t {
    uint8_t block[kBlockSize] = {};
    static int sink(void *ctx, uint32_t rel, const uint8_t *p, uint32_t n) {
        auto *self = static_cast<block_sink_t *>(ctx);
        if (rel < kBlockSize) std::memcpy(self->block + rel, p, std::min<uint32_t>(n, kBlockSize - rel));
        return 0;
    }
};

}  // namespace

int scsi_verify(const scsi_cmd_t &k) {
    const uint8_t bytchk = (k.cdb[1] >> 1) & 0x03;
    // VRPROTECT: the unit has no protection information. BYTCHK 2 is reserved.
    if ((k.cdb[1] & 0xe0) != 0 || bytchk == 2)
        return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    const range_t r = decode_range(k.cdb);
    if (!in_range(r)) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscLbaOutOfRange);
    // The advertised transfer limit holds here too: one command does not
    // read the whole disk while every other command waits.
    if (r.blocks > kMaxTransferBlocks)
        return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    const uint64_t byte_off = r.lba * kBlockSize;
    const uint64_t byte_len = r.blocks * kBlockSize;
    if (bytchk == 0) {
        if (!readable(byte_off, byte_len))
            return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscUnrecoveredRead);
        return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0);
    }
    const uint64_t want = bytchk == 3 ? (r.blocks ? kBlockSize : 0) : byte_len;
    // Never more than the initiator will send.
    const auto len = static_cast<uint32_t>(std::min<uint64_t>(want, k.edtl));
    compare_t cmp{byte_off, byte_len, bytchk == 3};
    bool stopped = false;
    if (int rc = scsi_collect_data(k.c, k.bhs, k.data, k.dlen, len, compare_t::sink, &cmp, &stopped); rc != 0)
        return rc;
    if (bytchk == 3 && len == kBlockSize) cmp.compare(0, cmp.block, byte_len, true);
    if (cmp.read_failed) return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscUnrecoveredRead);
    if (cmp.differs) return send_miscompare(k, static_cast<uint32_t>(cmp.differs_at));
    if (len < want) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0, residual_of(k.edtl, want));
}

int scsi_write_same(const scsi_cmd_t &k) {
    const bool ndob = k.cdb[0] == 0x93 && (k.cdb[1] & 0x01);
    // WRPROTECT (no protection information), ANCHOR and UNMAP (no logical
    // block provisioning: READ CAPACITY(16) says LBPME 0) are refused.
    if ((k.cdb[1] & 0xf8) != 0) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    const range_t r = decode_range(k.cdb);
    if (r.blocks == 0 || r.blocks > kMaxTransferBlocks)  // WSNZ, and the advertised limit
        return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    if (!in_range(r)) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscLbaOutOfRange);
    block_sink_t pattern;
    if (!ndob) {
        // Exactly one block of data.
        if (k.edtl != kBlockSize) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
        bool failed = false;
        if (int rc = scsi_collect_data(k.c, k.bhs, k.data, k.dlen, kBlockSize, block_sink_t::sink, &pattern, &failed);
            rc != 0)
            return rc;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscWriteError);
    for (uint32_t i = 0; i < kPiece; i += kBlockSize) std::memcpy(buf.get() + i, pattern.block, kBlockSize);
    const uint64_t byte_off = r.lba * kBlockSize;
    const uint64_t byte_len = r.blocks * kBlockSize;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (bc_write(&g_bc, byte_off + done, buf.get(), len) != 0)
            return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscWriteError);
        done += len;
    }
    return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0);
}
