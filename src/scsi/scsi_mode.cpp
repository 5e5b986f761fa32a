// MODE SENSE(6) and (10): the mode parameter header and the Caching and
// Control pages. Nothing can be changed (there is no MODE SELECT) and
// nothing is saved, so the changeable values are all zero and the default
// values are the current ones.
#include <algorithm>
#include <cstring>

#include "scsi/scsi_cmds.h"

namespace {

constexpr uint8_t kPageCaching = 0x08;
constexpr uint8_t kPageControl = 0x0a;
constexpr uint8_t kPageAll = 0x3f;
constexpr uint8_t kPcChangeable = 1;
constexpr uint8_t kPcSaved = 3;
// Device-specific parameter: DPOFUA (FUA writes reach the server before
// their status), and WP on a write-protected unit.
constexpr uint8_t kDeviceSpecific = 0x10;
constexpr uint8_t kWriteProtect = 0x80;

uint32_t caching_page(uint8_t *p, bool changeable) {
    std::memset(p, 0, 20);
    p[0] = kPageCaching;
    p[1] = 0x12;
    // Writes are acknowledged from the cache (WCE): without it an initiator
    // takes the disk for write-through and never sends SYNCHRONIZE CACHE.
    if (!changeable) p[2] = 0x04;
    return 20;
}

uint32_t control_page(uint8_t *p, bool changeable) {
    std::memset(p, 0, 12);
    p[0] = kPageControl;
    p[1] = 0x0a;
    if (!changeable) {
        p[2] = 0x02;               // GLTSD: no log parameters are saved
        p[3] = 0x10;               // queue algorithm modifier 1: unrestricted reordering
        be16_put(p + 8, 0xffff);   // busy timeout: unlimited
    }
    return 12;
}

}  // namespace

scsi_step scsi_mode_sense(scsi_lu_t &lu, scsi_task_t &t) {
    const bool is_10 = t.cdb[0] == 0x5a;
    const uint8_t pc = t.cdb[2] >> 6;
    const uint8_t page = t.cdb[2] & 0x3f;
    const uint8_t subpage = t.cdb[3];
    const uint32_t alloc = is_10 ? be16_get(t.cdb + 7) : t.cdb[4];
    if (pc == kPcSaved) return scsi_check(t, kSenseIllegalRequest, kAscSavingNotSupported);
    const bool all = page == kPageAll && (subpage == 0 || subpage == 0xff);
    if (!all && (subpage != 0 || (page != kPageCaching && page != kPageControl)))
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    uint8_t buf[64] = {};
    uint32_t n = is_10 ? 8 : 4;  // header; no block descriptor
    const bool changeable = pc == kPcChangeable;
    if (all || page == kPageCaching) n += caching_page(buf + n, changeable);
    if (all || page == kPageControl) n += control_page(buf + n, changeable);
    // MODE DATA LENGTH counts the bytes after its own field.
    const uint8_t device_specific = kDeviceSpecific | (lu.read_only ? kWriteProtect : 0);
    if (is_10) {
        be16_put(buf, static_cast<uint16_t>(n - 2));
        buf[3] = device_specific;
    } else {
        buf[0] = static_cast<uint8_t>(n - 1);
        buf[2] = device_specific;
    }
    return scsi_data(t, buf, std::min(n, alloc));
}
