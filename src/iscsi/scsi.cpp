// SCSI command set of the one logical unit: the command table, fixed-format
// sense, the geometry answers, REPORT SUPPORTED OPERATION CODES, and the two
// senders every SCSI answer goes through (SCSI Response and Data-In
// sequences).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "iscsi/iscsi.h"
#include "nuvelka.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace {

constexpr uint32_t kSenseSegmentMax = 256;
constexpr uint32_t kDefaultMrdsl = kDefaultMaxRecvDataSegment;

using cmd_handler_t = int (*)(const scsi_cmd_t &);

int cmd_good(const scsi_cmd_t &k) { return send_scsi_response(k.c, k.itt, kStatusGood, nullptr, 0); }

int cmd_request_sense(const scsi_cmd_t &k) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, kSenseNoSense, 0x00);  // no state is kept between commands
    return send_scsi_data(k.c, k.itt, sense, std::min<uint32_t>(kSenseLen, k.cdb[4]));
}

int cmd_read_capacity_10(const scsi_cmd_t &k) { return scsi_read_capacity_10(k.c, k.itt); }

int cmd_read(const scsi_cmd_t &k) { return scsi_read(k.c, k.bhs); }
int cmd_write(const scsi_cmd_t &k) { return scsi_write(k.c, k.bhs, k.data, k.dlen); }
int cmd_sync_cache(const scsi_cmd_t &k) { return scsi_sync_cache(k.c, k.bhs); }

// One supported command, or one service action of it: its handler and the
// CDB usage data REPORT SUPPORTED OPERATION CODES returns (the CDB's length,
// and per byte the bits the target looks at).
struct cmd_entry_t {
    uint8_t op;
    int16_t sa;  // -1: the command has no service actions
    cmd_handler_t fn;
    uint8_t cdb_len;
    uint8_t usage[16];
};

// Protection fields are refused when non-zero, so they are not listed as
// used; DPO and FUA are (the device-specific parameter says DPOFUA).
constexpr cmd_entry_t kCommands[] = {
    {0x00, -1, cmd_good, 6, {0x00, 0, 0, 0, 0, 0}},                                       // TEST UNIT READY
    {0x03, -1, cmd_request_sense, 6, {0x03, 0x01, 0, 0, 0xff, 0}},                        // REQUEST SENSE
    {0x08, -1, cmd_read, 6, {0x08, 0x1f, 0xff, 0xff, 0xff, 0}},                           // READ(6)
    {0x0a, -1, cmd_write, 6, {0x0a, 0x1f, 0xff, 0xff, 0xff, 0}},                          // WRITE(6)
    {0x12, -1, scsi_inquiry, 6, {0x12, 0x01, 0xff, 0xff, 0xff, 0}},                       // INQUIRY
    {0x1a, -1, scsi_mode_sense, 6, {0x1a, 0x08, 0xff, 0xff, 0xff, 0}},                    // MODE SENSE(6)
    {0x1b, -1, cmd_good, 6, {0x1b, 0x01, 0, 0x0f, 0xf7, 0}},                              // START STOP UNIT
    {0x25, -1, cmd_read_capacity_10, 10, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},              // READ CAPACITY(10)
    {0x28, -1, cmd_read, 10, {0x28, 0x18, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},     // READ(10)
    {0x2a, -1, cmd_write, 10, {0x2a, 0x18, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},    // WRITE(10)
    {0x2f, -1, scsi_verify, 10, {0x2f, 0x16, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // VERIFY(10)
    {0x35, -1, cmd_sync_cache, 10, {0x35, 0x02, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // SYNCHRONIZE CACHE(10)
    {0x41, -1, scsi_write_same, 10, {0x41, 0x00, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // WRITE SAME(10)
    {0x5a, -1, scsi_mode_sense, 10, {0x5a, 0x08, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0}},    // MODE SENSE(10)
    {0x5e, 0x00, scsi_pr_in, 10, {0x5e, 0x1f, 0, 0, 0, 0, 0, 0xff, 0xff, 0}},             // PR IN: READ KEYS
    {0x5e, 0x01, scsi_pr_in, 10, {0x5e, 0x1f, 0, 0, 0, 0, 0, 0xff, 0xff, 0}},             // READ RESERVATION
    {0x5e, 0x02, scsi_pr_in, 10, {0x5e, 0x1f, 0, 0, 0, 0, 0, 0xff, 0xff, 0}},             // REPORT CAPABILITIES
    {0x5e, 0x03, scsi_pr_in, 10, {0x5e, 0x1f, 0, 0, 0, 0, 0, 0xff, 0xff, 0}},             // READ FULL STATUS
    {0x5f, 0x00, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // PR OUT: REGISTER
    {0x5f, 0x01, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // RESERVE
    {0x5f, 0x02, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // RELEASE
    {0x5f, 0x03, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // CLEAR
    {0x5f, 0x04, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // PREEMPT
    {0x5f, 0x05, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // PREEMPT AND ABORT
    {0x5f, 0x06, scsi_pr_out, 10, {0x5f, 0x1f, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0}},   // REGISTER AND IGNORE
    {0x88, -1, cmd_read, 16, {0x88, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x8a, -1, cmd_write, 16, {0x8a, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x8f, -1, scsi_verify, 16, {0x8f, 0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x91, -1, cmd_sync_cache, 16, {0x91, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x93, -1, scsi_write_same, 16, {0x93, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x9e, 0x10, scsi_read_capacity_16, 16, {0x9e, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // READ CAPACITY(16)
    {0xa0, -1, scsi_report_luns, 12, {0xa0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // REPORT LUNS
    {0xa3, 0x0c, scsi_report_supported_opcodes, 12, {0xa3, 0x1f, 0x87, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // REPORT SUPPORTED OPERATION CODES
    {0xa8, -1, cmd_read, 12, {0xa8, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},   // READ(12)
    {0xaa, -1, cmd_write, 12, {0xaa, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // WRITE(12)
    {0xaf, -1, scsi_verify, 12, {0xaf, 0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // VERIFY(12)
};

bool has_service_actions(uint8_t op) {
    return std::any_of(std::begin(kCommands), std::end(kCommands),
                       [op](const cmd_entry_t &e) { return e.op == op && e.sa >= 0; });
}

const cmd_entry_t *find_command(uint8_t op, int sa) {
    for (const cmd_entry_t &e : kCommands)
        if (e.op == op && (e.sa < 0 || e.sa == sa)) return &e;
    return nullptr;
}

// Commands that a logical unit number other than 0 still answers.
bool any_lun_command(uint8_t op) { return op == 0x12 || op == 0xa0 || op == 0x03; }

// The 12-byte command timeouts descriptor: no timeouts are specified.
uint32_t put_timeouts(uint8_t *p) {
    std::memset(p, 0, 12);
    be16_put(p, 10);
    return 12;
}

}  // namespace

void fill_sense(uint8_t *s, uint8_t sense_key, uint8_t asc, uint8_t ascq) {
    std::memset(s, 0, kSenseLen);
    s[0] = 0x70;  // current error, fixed format
    s[2] = sense_key;
    s[7] = 10;  // additional sense length
    s[12] = asc;
    s[13] = ascq;
}

int handle_scsi_cmd(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    conn_take_cmdsn(c, bhs);
    const scsi_cmd_t k{c, bhs, bhs + kOffCdb, be32_get(bhs + kOffItt), be32_get(bhs + kOffEdtl), data, dlen};
    const uint8_t op = k.cdb[0];
    // The one logical unit is LUN 0; other numbers answer only the commands
    // that tell an initiator there is nothing there.
    const bool lun0 = be64_get(bhs + kOffLun) == 0;
    if (!lun0 && !any_lun_command(op))
        return send_check_condition(c, k.itt, kSenseIllegalRequest, kAscLunNotSupported);
    const cmd_entry_t *e = find_command(op, k.cdb[1] & 0x1f);
    if (!e) {
        if (has_service_actions(op)) return send_check_condition(c, k.itt, kSenseIllegalRequest, kAscInvalidField);
        return send_check_condition(c, k.itt, kSenseIllegalRequest, kAscInvalidOpcode);
    }
    if (!lun0 && op == 0x03) {
        uint8_t sense[kSenseLen];
        fill_sense(sense, kSenseIllegalRequest, kAscLunNotSupported);
        return send_scsi_data(c, k.itt, sense, std::min<uint32_t>(kSenseLen, k.cdb[4]));
    }
    if (lun0 && scsi_pr_conflict(k)) return send_scsi_response(c, k.itt, kStatusReservationConflict, nullptr, 0);
    return e->fn(k);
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

int send_check_condition(conn_t *c, uint32_t itt, uint8_t sense_key, uint8_t asc, uint8_t ascq) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, sense_key, asc, ascq);
    return send_scsi_response(c, itt, kStatusCheckCondition, sense, kSenseLen);
}

namespace {

// What a Data-In sequence of `len` bytes sends: never more than the
// initiator expects; the difference either way is the residual of the
// final PDU.
struct data_in_plan_t {
    uint32_t len;
    uint8_t residual_flags = 0;
    uint32_t residual = 0;
};

data_in_plan_t plan_data_in(uint32_t len) {
    data_in_plan_t p{len};
    if (t_cmd) {
        if (len > t_cmd->edtl) {
            p.residual_flags = kFlagOverflow;
            p.residual = len - t_cmd->edtl;
            p.len = t_cmd->edtl;
        } else if (len < t_cmd->edtl) {
            p.residual_flags = kFlagUnderflow;
            p.residual = t_cmd->edtl - len;
        }
    }
    return p;
}

uint32_t data_in_mrdsl(const conn_t *c) { return c->initiator_mrdsl ? c->initiator_mrdsl : kDefaultMrdsl; }

// The header of one Data-In PDU of a sequence, without the sequence numbers
// and the data length.
void fill_data_in(uint8_t *bhs, uint32_t itt, uint32_t datasn, uint32_t off, bool last, bool with_status,
                  uint8_t status, const data_in_plan_t &p) {
    std::memset(bhs, 0, kBhsLen);
    bhs[kOffOpcode] = kOpDataIn;
    bhs[kOffFlags] = with_status ? static_cast<uint8_t>(kFlagFinal | kFlagStatus | p.residual_flags)
                                 : (last ? kFlagFinal : 0);
    bhs[kOffStatus] = with_status ? status : 0;
    be32_put(bhs + kOffItt, itt);
    be32_put(bhs + kOffTtt, kNoTag);
    be32_put(bhs + kOffDataSn, datasn);
    be32_put(bhs + kOffBufOffset, off);
    if (with_status) be32_put(bhs + kOffResidual, p.residual);
}

}  // namespace

int send_data_in(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status) {
    if (cmd_aborted()) return kConnKeep;
    const data_in_plan_t p = plan_data_in(len);
    len = p.len;
    if (len == 0 && final_with_status) {
        // No data: the status goes in a SCSI Response, not an empty Data-In.
        uint8_t bhs[kBhsLen] = {};
        bhs[kOffOpcode] = kOpScsiRsp;
        bhs[kOffFlags] = static_cast<uint8_t>(kFlagFinal | p.residual_flags);
        bhs[kOffStatus] = status;
        be32_put(bhs + kOffItt, itt);
        be32_put(bhs + kOffResidual, p.residual);
        return send_seq_pdu(c, bhs, nullptr, 0, true);
    }
    const uint32_t mrdsl = data_in_mrdsl(c);
    uint32_t off = 0;
    uint32_t datasn = 0;
    do {
        const uint32_t chunk = std::min(mrdsl, len - off);
        const bool last = off + chunk == len;
        const bool with_status = last && final_with_status;
        uint8_t bhs[kBhsLen];
        fill_data_in(bhs, itt, datasn++, off, last, with_status, status, p);
        if (int rc = send_seq_pdu(c, bhs, data + off, chunk, with_status); rc != 0) return rc;
        off += chunk;
    } while (off < len);
    return kConnKeep;
}

bool data_in_burst_t::begin(conn_t *c, uint32_t itt, uint32_t len) {
    if (cmd_aborted()) return false;
    const data_in_plan_t p = plan_data_in(len);
    const uint32_t mrdsl = data_in_mrdsl(c);
    const uint32_t pdus = p.len / mrdsl + (p.len % mrdsl != 0);
    if (pdus == 0 || pdus > kMaxPdus) return false;
    c_ = c;
    itt_ = itt;
    len_ = p.len;
    mrdsl_ = mrdsl;
    pdus_ = pdus;
    residual_ = p.residual;
    residual_flags_ = p.residual_flags;
    lk_ = std::unique_lock(c->send_lock);
    return true;
}

void data_in_burst_t::send_from(std::span<const std::span<const uint8_t>> pieces) {
    static const uint8_t kZeros[4] = {};
    std::size_t have = 0;
    for (const auto &pc : pieces) have += pc.size();
    if (!lk_.owns_lock() || have != len_) {
        rc_ = kConnEnd;  // not what begin() was told: nothing is sent
        return;
    }
    const data_in_plan_t p{len_, residual_flags_, residual_};
    std::vector<iovec> iov;
    iov.reserve(3 * pdus_ + pieces.size());
    std::size_t total = 0, pi = 0, poff = 0;  // pieces[pi] from byte poff
    for (uint32_t k = 0, off = 0; k < pdus_; ++k) {
        const uint32_t n = std::min(mrdsl_, len_ - off);
        const bool last = k + 1 == pdus_;
        uint8_t *bhs = bhs_[k];
        fill_data_in(bhs, itt_, k, off, last, last, kStatusGood, p);
        bhs_set_dlen(bhs, n);
        stamp_seq_unlocked(c_, bhs, last);
        iov.push_back({bhs, kBhsLen});
        for (uint32_t left = n; left > 0;) {
            const std::span<const uint8_t> &pc = pieces[pi];
            const std::size_t take = std::min<std::size_t>(left, pc.size() - poff);
            iov.push_back({const_cast<uint8_t *>(pc.data() + poff), take});
            left -= static_cast<uint32_t>(take);
            poff += take;
            if (poff == pc.size()) {
                ++pi;
                poff = 0;
            }
        }
        if (const uint32_t pad = pad4(n) - n; pad > 0) iov.push_back({const_cast<uint8_t *>(kZeros), pad});
        total += kBhsLen + pad4(n);
        off += n;
    }
    const ssize_t w = send_iov_now_unlocked(c_, iov.data(), static_cast<int>(iov.size()));
    if (w < 0) {
        rc_ = kConnEnd;
        return;
    }
    if (static_cast<std::size_t>(w) == total) return;
    // The socket is full: the rest is copied while the bytes are still there.
    rest_len_ = total - static_cast<std::size_t>(w);
    rest_.reset(new (std::nothrow) uint8_t[rest_len_]);
    if (!rest_) {
        rc_ = kConnEnd;  // a PDU sent in part cannot be left so
        return;
    }
    std::size_t skip = static_cast<std::size_t>(w), at = 0;
    for (const iovec &v : iov) {
        if (skip >= v.iov_len) {
            skip -= v.iov_len;
            continue;
        }
        std::memcpy(rest_.get() + at, static_cast<const uint8_t *>(v.iov_base) + skip, v.iov_len - skip);
        at += v.iov_len - skip;
        skip = 0;
    }
}

int data_in_burst_t::finish() {
    if (rc_ == kConnKeep && rest_) {
        iovec v{rest_.get(), rest_len_};
        rc_ = send_iov_unlocked(c_, &v, 1);
    }
    rest_.reset();
    rest_len_ = 0;
    if (lk_.owns_lock()) lk_.unlock();
    return rc_;
}

int send_scsi_data(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len) {
    return send_data_in(c, itt, data, len, kStatusGood, 1);
}

int scsi_read_capacity_10(conn_t *c, uint32_t itt) {
    uint8_t buf[8] = {};
    const uint64_t n = iscsi_cache()->num_blocks;
    be32_put(buf, static_cast<uint32_t>(std::min<uint64_t>(n ? n - 1 : 0, 0xffffffffu)));
    be32_put(buf + 4, kBlockSize);
    return send_scsi_data(c, itt, buf, sizeof buf);
}

int scsi_read_capacity_16(const scsi_cmd_t &k) {
    uint8_t buf[32] = {};
    const uint64_t n = iscsi_cache()->num_blocks;
    be64_put(buf, n ? n - 1 : 0);
    be32_put(buf + 8, kBlockSize);
    const uint32_t alloc = be32_get(k.cdb + 10);
    return send_scsi_data(k.c, k.itt, buf, std::min<uint32_t>(sizeof buf, alloc));
}

int scsi_report_luns(const scsi_cmd_t &k) {
    uint8_t buf[16] = {};
    be32_put(buf, 8);  // one LUN, LUN 0
    const uint32_t alloc = be32_get(k.cdb + 6);
    return send_scsi_data(k.c, k.itt, buf, std::min<uint32_t>(sizeof buf, alloc));
}

int scsi_report_supported_opcodes(const scsi_cmd_t &k) {
    const bool rctd = (k.cdb[2] & 0x80) != 0;
    const uint8_t options = k.cdb[2] & 0x07;
    const uint8_t req_op = k.cdb[3];
    const uint16_t req_sa = be16_get(k.cdb + 4);
    const uint32_t alloc = be32_get(k.cdb + 6);
    uint8_t buf[4 + sizeof kCommands / sizeof kCommands[0] * 20] = {};
    uint32_t n = 0;
    if (options == 0) {
        n = 4;
        for (const cmd_entry_t &e : kCommands) {
            uint8_t *d = buf + n;
            d[0] = e.op;
            if (e.sa >= 0) be16_put(d + 2, static_cast<uint16_t>(e.sa));
            d[5] = static_cast<uint8_t>((rctd ? 0x02 : 0) | (e.sa >= 0 ? 0x01 : 0));
            be16_put(d + 6, e.cdb_len);
            n += 8;
            if (rctd) n += put_timeouts(buf + n);
        }
        be32_put(buf, n - 4);
    } else if (options == 1 || options == 2) {
        // 1: a command without service actions; 2: one service action.
        if ((options == 1) == has_service_actions(req_op))
            return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
        const cmd_entry_t *e = find_command(req_op, options == 2 ? req_sa : -1);
        if (e && options == 2 && e->sa != req_sa) e = nullptr;
        buf[1] = static_cast<uint8_t>((rctd ? 0x80 : 0) | (e ? 0x03 : 0x01));  // supported / not supported
        n = 4;
        if (e) {
            be16_put(buf + 2, e->cdb_len);
            std::memcpy(buf + 4, e->usage, e->cdb_len);
            n += e->cdb_len;
        }
        if (rctd) n += put_timeouts(buf + n);
    } else {
        return send_check_condition(k.c, k.itt, kSenseIllegalRequest, kAscInvalidField);
    }
    return send_scsi_data(k.c, k.itt, buf, std::min(n, alloc));
}
