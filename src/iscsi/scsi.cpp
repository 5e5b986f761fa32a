// SCSI command set of the one logical unit: the command table, fixed-format
// sense, the identification and geometry answers, and the two senders every
// SCSI answer goes through (SCSI Response and Data-In sequences).
#include <algorithm>
#include <cstring>

#include "iscsi/iscsi.h"
#include "nuvelka.h"
#include "storage/storage.h"

namespace {

constexpr uint32_t kSenseLen = 18;
constexpr uint32_t kSenseSegmentMax = 256;
constexpr uint32_t kDefaultMrdsl = kDefaultMaxRecvDataSegment;

constexpr char kVendor[] = "BELMUNTA";
constexpr char kProduct[] = "NUVELKA         ";
constexpr char kRevision[] = "1.0 ";
constexpr char kSerial[] = "BMNV000000000001";
static_assert(sizeof kVendor - 1 == 8 && sizeof kProduct - 1 == 16 && sizeof kRevision - 1 == 4 &&
              sizeof kSerial - 1 == 16);

void fill_sense(uint8_t *s, uint8_t sense_key, uint8_t asc) {
    std::memset(s, 0, kSenseLen);
    s[0] = 0x70;  // current error, fixed format
    s[2] = sense_key;
    s[7] = 10;  // additional sense length
    s[12] = asc;
}

// Data-In of the first min(built, alloc) bytes of an answer.
int send_answer(conn_t *c, uint32_t itt, const uint8_t *buf, uint32_t built, uint32_t alloc) {
    return send_data_in(c, itt, buf, std::min(built, alloc), kStatusGood, 1);
}

// One SCSI Command as the handlers see it.
struct scsi_cmd_t {
    conn_t *c;
    uint8_t *bhs;
    const uint8_t *cdb;
    uint32_t itt;
    uint32_t edtl;
    const uint8_t *data;
    uint32_t dlen;
    // An allocation length field of 0 stands for the command's edtl.
    uint32_t alloc(uint32_t field) const { return field ? field : edtl; }
};

using cmd_handler_t = int (*)(const scsi_cmd_t &);

int cmd_good(const scsi_cmd_t &k) { return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0); }

int cmd_request_sense(const scsi_cmd_t &k) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, 0x00, 0x00);  // NO SENSE: no state is kept between commands
    // The edtl never replaces a zero allocation length here.
    return send_answer(k.c, k.itt, sense, kSenseLen, k.cdb[4]);
}

int cmd_inquiry(const scsi_cmd_t &k) { return scsi_inquiry(k.c, k.itt, k.cdb, k.alloc(be16_get(k.cdb + 3))); }

int cmd_mode_sense_6(const scsi_cmd_t &k) {
    return scsi_mode_sense(k.c, k.itt, 0, k.alloc(k.cdb[4]), k.cdb[2] & 0x3f);
}

int cmd_mode_sense_10(const scsi_cmd_t &k) {
    return scsi_mode_sense(k.c, k.itt, 1, k.alloc(be16_get(k.cdb + 7)), k.cdb[2] & 0x3f);
}

int cmd_read_capacity_10(const scsi_cmd_t &k) { return scsi_read_capacity_10(k.c, k.itt); }

int cmd_service_action_in(const scsi_cmd_t &k) {
    if ((k.cdb[1] & 0x1f) == 0x10) return scsi_read_capacity_16(k.c, k.itt, k.alloc(be32_get(k.cdb + 10)));
    return cmd_good(k);
}

int cmd_report_luns(const scsi_cmd_t &k) { return scsi_report_luns(k.c, k.itt, k.alloc(be32_get(k.cdb + 6))); }

int cmd_read(const scsi_cmd_t &k) { return scsi_read(k.c, k.bhs); }
int cmd_write(const scsi_cmd_t &k) { return scsi_write(k.c, k.bhs, k.data, k.dlen); }
int cmd_sync_cache(const scsi_cmd_t &k) { return scsi_sync_cache(k.c, k.bhs); }

struct cmd_entry_t {
    uint8_t op;
    cmd_handler_t fn;
};

constexpr cmd_entry_t kCommands[] = {
    {0x00, cmd_good},               // TEST UNIT READY
    {0x03, cmd_request_sense},      // REQUEST SENSE
    {0x08, cmd_read},               // READ(6)
    {0x0a, cmd_write},              // WRITE(6)
    {0x12, cmd_inquiry},            // INQUIRY
    {0x1a, cmd_mode_sense_6},       // MODE SENSE(6)
    {0x1b, cmd_good},               // START STOP UNIT: nothing to start or stop
    {0x25, cmd_read_capacity_10},   // READ CAPACITY(10)
    {0x28, cmd_read},               // READ(10)
    {0x2a, cmd_write},              // WRITE(10)
    {0x2f, cmd_good},               // VERIFY(10): nothing is verified
    {0x35, cmd_sync_cache},         // SYNCHRONIZE CACHE(10)
    {0x5a, cmd_mode_sense_10},      // MODE SENSE(10)
    {0x88, cmd_read},               // READ(16)
    {0x8a, cmd_write},              // WRITE(16)
    {0x91, cmd_sync_cache},         // SYNCHRONIZE CACHE(16)
    {0x9e, cmd_service_action_in},  // SERVICE ACTION IN(16)
    {0xa0, cmd_report_luns},        // REPORT LUNS
};

cmd_handler_t find_handler(uint8_t op) {
    for (const cmd_entry_t &e : kCommands)
        if (e.op == op) return e.fn;
    return nullptr;
}

}  // namespace

int handle_scsi_cmd(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    conn_take_cmdsn(c, bhs);
    const scsi_cmd_t k{c, bhs, bhs + 32, be32_get(bhs + 16), be32_get(bhs + 20), data, dlen};
    cmd_handler_t fn = find_handler(k.cdb[0]);
    if (!fn) return send_check_condition(c, k.itt, kSenseIllegalRequest, kAscInvalidOpcode);
    return fn(k);
}

int send_scsi_response(conn_t *c, uint32_t itt, uint8_t status, const uint8_t *sense, uint32_t senselen) {
    if (cmd_aborted()) return kConnKeep;  // an aborted command is not answered
    uint8_t bhs[kBhsLen] = {};
    bhs[kOffOpcode] = kOpScsiRsp;
    bhs[kOffFlags] = kFlagFinal;
    bhs[kOffStatus] = status;
    be32_put(bhs + kOffItt, itt);
    // A write whose Expected Data Transfer Length differs from its CDB.
    if (t_cmd && t_cmd->write && status == kStatusGood && t_cmd->residual_flags) {
        bhs[kOffFlags] |= t_cmd->residual_flags;
        be32_put(bhs + kOffResidual, t_cmd->residual);
    }
    if (!sense || senselen == 0) return send_seq_pdu(c, bhs, nullptr, 0, true);
    uint8_t seg[kSenseSegmentMax];
    senselen = std::min(senselen, kSenseSegmentMax - 2);
    be16_put(seg, static_cast<uint16_t>(senselen));
    std::memcpy(seg + 2, sense, senselen);
    return send_seq_pdu(c, bhs, seg, senselen + 2, true);
}

int send_check_condition(conn_t *c, uint32_t itt, uint8_t sense_key, uint8_t asc) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, sense_key, asc);
    return send_scsi_response(c, itt, kStatusCheckCondition, sense, kSenseLen);
}

int send_data_in(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status) {
    if (cmd_aborted()) return kConnKeep;
    // Never more than the initiator expects; the difference either way is
    // the residual of the final PDU.
    uint8_t residual_flags = 0;
    uint32_t residual = 0;
    if (t_cmd) {
        if (len > t_cmd->edtl) {
            residual_flags = kFlagOverflow;
            residual = len - t_cmd->edtl;
            len = t_cmd->edtl;
        } else if (len < t_cmd->edtl) {
            residual_flags = kFlagUnderflow;
            residual = t_cmd->edtl - len;
        }
    }
    if (len == 0 && final_with_status) {
        // No data: the status goes in a SCSI Response, not an empty Data-In.
        uint8_t bhs[kBhsLen] = {};
        bhs[kOffOpcode] = kOpScsiRsp;
        bhs[kOffFlags] = static_cast<uint8_t>(kFlagFinal | residual_flags);
        bhs[kOffStatus] = status;
        be32_put(bhs + kOffItt, itt);
        be32_put(bhs + kOffResidual, residual);
        return send_seq_pdu(c, bhs, nullptr, 0, true);
    }
    const uint32_t mrdsl = c->initiator_mrdsl ? c->initiator_mrdsl : kDefaultMrdsl;
    uint32_t off = 0;
    uint32_t datasn = 0;
    do {
        const uint32_t chunk = std::min(mrdsl, len - off);
        const bool last = off + chunk == len;
        const bool with_status = last && final_with_status;
        uint8_t bhs[kBhsLen] = {};
        bhs[kOffOpcode] = kOpDataIn;
        bhs[kOffFlags] = with_status ? static_cast<uint8_t>(kFlagFinal | kFlagStatus | residual_flags)
                                     : (last ? kFlagFinal : 0);
        bhs[kOffStatus] = with_status ? status : 0;
        be32_put(bhs + kOffItt, itt);
        be32_put(bhs + kOffTtt, kNoTag);
        be32_put(bhs + kOffDataSn, datasn++);
        be32_put(bhs + kOffBufOffset, off);
        if (with_status) be32_put(bhs + kOffResidual, residual);
        if (int rc = send_seq_pdu(c, bhs, data + off, chunk, with_status); rc != 0) return rc;
        off += chunk;
    } while (off < len);
    return kConnKeep;
}

int scsi_inquiry(conn_t *c, uint32_t itt, const uint8_t *cdb, uint32_t alloc_len) {
    uint8_t buf[256] = {};
    uint32_t n = 0;
    if ((cdb[1] & 0x01) == 0) {
        buf[2] = 0x05;  // SPC-3
        buf[3] = 0x02;
        buf[4] = 0x1f;
        std::memcpy(buf + 8, kVendor, 8);
        std::memcpy(buf + 16, kProduct, 16);
        std::memcpy(buf + 32, kRevision, 4);
        n = 36;
    } else {
        buf[1] = cdb[2];
        switch (cdb[2]) {
        case 0x00:  // supported pages
            buf[3] = 3;
            buf[5] = 0x80;
            buf[6] = 0x83;
            n = 7;
            break;
        case 0x80:  // unit serial number
            buf[3] = 16;
            std::memcpy(buf + 4, kSerial, 16);
            n = 20;
            break;
        case 0x83:  // device identification: one T10 vendor ID based designator
            buf[3] = 28;
            buf[4] = 0x01;
            buf[5] = 0x01;
            buf[7] = 24;
            std::memcpy(buf + 8, kVendor, 8);
            std::memcpy(buf + 16, kSerial, 16);
            n = 32;
            break;
        default:
            return send_check_condition(c, itt, kSenseIllegalRequest, kAscInvalidField);
        }
    }
    return send_answer(c, itt, buf, n, alloc_len);
}

int scsi_read_capacity_10(conn_t *c, uint32_t itt) {
    uint8_t buf[8] = {};
    const uint64_t n = g_bc.num_blocks;
    be32_put(buf, static_cast<uint32_t>(std::min<uint64_t>(n ? n - 1 : 0, 0xffffffffu)));
    be32_put(buf + 4, kBlockSize);
    return send_data_in(c, itt, buf, sizeof buf, kStatusGood, 1);
}

int scsi_read_capacity_16(conn_t *c, uint32_t itt, uint32_t alloc_len) {
    uint8_t buf[32] = {};
    const uint64_t n = g_bc.num_blocks;
    be64_put(buf, n ? n - 1 : 0);
    be32_put(buf + 8, kBlockSize);
    return send_answer(c, itt, buf, sizeof buf, alloc_len);
}

int scsi_mode_sense(conn_t *c, uint32_t itt, int is_10, uint32_t alloc_len, uint8_t page_code) {
    uint8_t buf[64] = {};
    uint32_t n = is_10 ? 8 : 4;  // header only: no block descriptor, not write-protected
    // Writes are acknowledged from the cache, so the Caching page says so
    // (WCE); without it an initiator takes the disk for write-through and
    // never sends SYNCHRONIZE CACHE.
    if (page_code == 0x08 || page_code == 0x3f) {
        buf[n] = 0x08;
        buf[n + 1] = 0x12;
        buf[n + 2] = 0x04;  // WCE
        n += 20;
    }
    // MODE DATA LENGTH counts the bytes after its own field.
    if (is_10)
        be16_put(buf, static_cast<uint16_t>(n - 2));
    else
        buf[0] = static_cast<uint8_t>(n - 1);
    return send_answer(c, itt, buf, n, alloc_len);
}

int scsi_report_luns(conn_t *c, uint32_t itt, uint32_t alloc_len) {
    uint8_t buf[16] = {};
    be32_put(buf, 8);  // one LUN, LUN 0
    return send_answer(c, itt, buf, sizeof buf, alloc_len);
}
