// INQUIRY: the standard data and the vital product data pages (supported
// pages, unit serial number, device identification, block limits, block
// device characteristics). The serial number and the identifiers come from
// the remote file's name, so the same file is the same disk to an initiator
// (Windows and multipath key on them) and two files are two disks.
#include <algorithm>
#include <cstring>

#include "md5.h"
#include "scsi/scsi_cmds.h"

namespace {

constexpr char kVendor[] = "BELMUNTA";
constexpr char kProduct[] = "NUVELKA         ";
constexpr char kRevision[] = "1.0 ";
static_assert(sizeof kVendor - 1 == 8 && sizeof kProduct - 1 == 16 && sizeof kRevision - 1 == 4);

constexpr uint8_t kPages[] = {0x00, 0x80, 0x83, 0xb0, 0xb1};

static_assert(uint64_t{kMaxTransferBlocks} * 512 == kMaxTransferBytes);

uint32_t standard_data(uint8_t *buf, bool lun0) {
    buf[0] = lun0 ? 0x00 : 0x7f;  // direct access; or qualifier 3: no unit on this LUN
    buf[2] = 0x05;                // SPC-3
    buf[3] = 0x02;
    buf[4] = 96 - 5;
    // CmdQue: commands are queued and run concurrently (initiators such as
    // Linux keep one command in flight without it).
    buf[7] = 0x02;
    std::memcpy(buf + 8, kVendor, 8);
    std::memcpy(buf + 16, kProduct, 16);
    std::memcpy(buf + 32, kRevision, 4);
    // Version descriptors: iSCSI, SPC-3, SBC-3.
    be16_put(buf + 58, 0x0960);
    be16_put(buf + 60, 0x0300);
    be16_put(buf + 62, 0x04c0);
    return 96;
}

// Returns the page's length, or 0 when the page is not supported.
uint32_t vpd_page(const scsi_identity_t &id, uint8_t *buf, uint8_t page, bool lun0) {
    buf[0] = lun0 ? 0x00 : 0x7f;
    buf[1] = page;
    switch (page) {
    case 0x00:
        std::memcpy(buf + 4, kPages, sizeof kPages);
        be16_put(buf + 2, sizeof kPages);
        return 4 + sizeof kPages;
    case 0x80:
        std::memcpy(buf + 4, id.serial, 16);
        be16_put(buf + 2, 16);
        return 20;
    case 0x83: {
        uint8_t *d = buf + 4;
        // NAA, locally assigned (binary), of the logical unit.
        d[0] = 0x01;
        d[1] = 0x03;
        d[3] = 8;
        std::memcpy(d + 4, id.naa, 8);
        d += 12;
        // T10 vendor ID based (ASCII): vendor and serial number.
        d[0] = 0x02;
        d[1] = 0x01;
        d[3] = 24;
        std::memcpy(d + 4, kVendor, 8);
        std::memcpy(d + 12, id.serial, 16);
        d += 28;
        const auto n = static_cast<uint32_t>(d - buf);
        be16_put(buf + 2, static_cast<uint16_t>(n - 4));
        return n;
    }
    case 0xb0:  // block limits
        be16_put(buf + 2, 0x3c);
        buf[4] = 0x00;                          // WSNZ 0: a WRITE SAME of 0 blocks goes to the end
        buf[5] = kMaxCompareAndWriteBlocks;     // maximum COMPARE AND WRITE length
        be32_put(buf + 8, kMaxTransferBlocks);  // maximum transfer length
        be32_put(buf + 12, 4096);               // optimal: one cache chunk
        be64_put(buf + 36, kMaxTransferBlocks); // maximum WRITE SAME length
        return 64;
    case 0xb1:  // block device characteristics
        be16_put(buf + 2, 0x3c);
        be16_put(buf + 4, 0x0001);  // non-rotating medium
        return 64;
    default:
        return 0;
    }
}

}  // namespace

void scsi_identity_set(scsi_identity_t *id, const char *identity) {
    uint8_t md[16];
    belmunta_md5(identity, std::strlen(identity), md);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
        id->serial[2 * i] = kHex[md[i] >> 4];
        id->serial[2 * i + 1] = kHex[md[i] & 0x0f];
    }
    id->serial[16] = '\0';
    std::memcpy(id->naa, md + 8, 8);
    id->naa[0] = static_cast<uint8_t>(0x30 | (md[8] & 0x0f));  // NAA 3: locally assigned
}

scsi_step scsi_inquiry(scsi_lu_t &lu, scsi_task_t &t) {
    const bool evpd = (t.cdb[1] & 0x01) != 0;
    const uint8_t page = t.cdb[2];
    // A page code without EVPD, and the obsolete CmdDt bit, are refused.
    if ((!evpd && page != 0) || (t.cdb[1] & 0x02))
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    const bool lun0 = t.lun == 0;
    uint8_t buf[256] = {};
    const uint32_t n = evpd ? vpd_page(lu.identity, buf, page, lun0) : standard_data(buf, lun0);
    if (n == 0) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    const uint32_t alloc = be16_get(t.cdb + 3);
    return scsi_data(t, buf, std::min(n, alloc));
}
