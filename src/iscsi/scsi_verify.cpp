// VERIFY(10/12/16) and WRITE SAME(10/16). VERIFY either checks that the
// blocks can be read (BYTCHK 0) or compares them with the data the
// initiator sends (BYTCHK 1: all of it; BYTCHK 3: one block against each).
// WRITE SAME repeats one block (or zeros, NDOB) over a range.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "events.h"
#include "iscsi/iscsi.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace {

// The initiator is answered with a CHECK CONDITION; the host learns why
// from the last error.
bool failed(const status_t &rc) {
    if (!rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
    return !rc;
}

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
    const uint64_t n = iscsi_cache()->num_blocks;
    return r.lba <= n && n - r.lba >= r.blocks;
}

int send_miscompare(const scsi_cmd_t &k, uint32_t offset) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, kSenseMiscompare, kAscMiscompareDuringVerify);
    sense[0] |= 0x80;  // INFORMATION is valid: the offset of the first differing byte
    be32_put(sense + 3, offset);
    return send_scsi_response(k.c, k.itt, kStatusCheckCondition, sense, kSenseLen);
}

// Compares data with the disk from byte_off on; with repeat, the one block
// of data against every block. Returns 0 when equal, 1 on the first
// difference (its offset in *at), -1 when the disk cannot be read.
int compare(uint64_t byte_off, uint64_t len, const uint8_t *data, bool repeat, uint64_t *at) {
    std::unique_ptr<uint8_t[]> disk(new (std::nothrow) uint8_t[kPiece]);
    if (!disk) return -1;
    for (uint64_t done = 0; done < len;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len - done, kPiece));
        if (failed(bc_read(iscsi_cache(), byte_off + done, disk.get(), n, cmd_deadline()))) return -1;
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
bool readable(uint64_t byte_off, uint64_t byte_len) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return false;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (failed(bc_read(iscsi_cache(), byte_off + done, buf.get(), len, cmd_deadline()))) return false;
        done += len;
    }
    return true;
}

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
    // BYTCHK 1: the blocks themselves; 3: one block to compare with each.
    const uint64_t want = bytchk == 3 ? (r.blocks ? kBlockSize : 0) : byte_len;
    if (k.dlen < want) return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    uint64_t at = 0;
    switch (compare(byte_off, byte_len, k.data, bytchk == 3, &at)) {
    case 0: return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0);
    case 1: return send_miscompare(k, static_cast<uint32_t>(at));
    default: return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscUnrecoveredRead);
    }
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
    // Exactly one block of data, or none with NDOB (zeros).
    uint8_t pattern[kBlockSize] = {};
    if (!ndob) {
        if (k.edtl != kBlockSize || k.dlen != kBlockSize)
            return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
        std::memcpy(pattern, k.data, kBlockSize);
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscWriteError);
    for (uint32_t i = 0; i < kPiece; i += kBlockSize) std::memcpy(buf.get() + i, pattern, kBlockSize);
    const uint64_t byte_off = r.lba * kBlockSize;
    const uint64_t byte_len = r.blocks * kBlockSize;
    for (uint64_t done = 0; done < byte_len;) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(byte_len - done, kPiece));
        if (failed(bc_write(iscsi_cache(), byte_off + done, buf.get(), len, cmd_deadline())))
            return send_check_condition(k.c, k.itt, kSenseHardwareError, kAscWriteError);
        done += len;
    }
    return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0);
}
