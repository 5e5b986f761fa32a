// SCSI command set of the one logical unit: the command table and the
// running of a task through it, fixed-format sense, the geometry answers
// and REPORT SUPPORTED OPERATION CODES.
#include <algorithm>
#include <cstring>
#include <new>

#include "scsi/scsi_cmds.h"

namespace {

scsi_step cmd_good(scsi_lu_t &, scsi_task_t &t) { return scsi_status(t, kStatusGood); }

// The sense data of a pending unit attention is returned (and the
// condition cleared) by scsi_execute; otherwise there is nothing to tell:
// no other state is kept between commands.
scsi_step cmd_request_sense(scsi_lu_t &, scsi_task_t &t) {
    uint8_t sense[kSenseLen];
    fill_sense(sense, kSenseNoSense, 0x00);
    return scsi_data(t, sense, std::min<uint32_t>(kSenseLen, t.cdb[4]));
}

// One supported command, or one service action of it: its handler and the
// CDB usage data REPORT SUPPORTED OPERATION CODES returns (the CDB's length,
// and per byte the bits the target looks at).
struct cmd_entry_t {
    uint8_t op;
    int16_t sa;  // -1: the command has no service actions
    scsi_fn fn;
    uint8_t cdb_len;
    uint8_t usage[16];
};

// Protection fields are refused when non-zero, so they are not listed as
// used; DPO and FUA are (the device-specific parameter says DPOFUA).
constexpr cmd_entry_t kCommands[] = {
    {0x00, -1, cmd_good, 6, {0x00, 0, 0, 0, 0, 0}},                                       // TEST UNIT READY
    {0x03, -1, cmd_request_sense, 6, {0x03, 0x01, 0, 0, 0xff, 0}},                        // REQUEST SENSE
    {0x08, -1, scsi_read, 6, {0x08, 0x1f, 0xff, 0xff, 0xff, 0}},                           // READ(6)
    {0x0a, -1, scsi_write, 6, {0x0a, 0x1f, 0xff, 0xff, 0xff, 0}},                          // WRITE(6)
    {0x12, -1, scsi_inquiry, 6, {0x12, 0x01, 0xff, 0xff, 0xff, 0}},                       // INQUIRY
    {0x16, -1, scsi_reserve6, 6, {0x16, 0, 0, 0, 0, 0}},                                  // RESERVE(6)
    {0x17, -1, scsi_release6, 6, {0x17, 0, 0, 0, 0, 0}},                                  // RELEASE(6)
    {0x1a, -1, scsi_mode_sense, 6, {0x1a, 0x08, 0xff, 0xff, 0xff, 0}},                    // MODE SENSE(6)
    {0x1b, -1, cmd_good, 6, {0x1b, 0x01, 0, 0x0f, 0xf7, 0}},                              // START STOP UNIT
    {0x25, -1, scsi_read_capacity_10, 10, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},              // READ CAPACITY(10)
    {0x28, -1, scsi_read, 10, {0x28, 0x18, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},     // READ(10)
    {0x2a, -1, scsi_write, 10, {0x2a, 0x18, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},    // WRITE(10)
    {0x2e, -1, scsi_write_verify, 10, {0x2e, 0x12, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // WRITE AND VERIFY(10)
    {0x2f, -1, scsi_verify, 10, {0x2f, 0x16, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // VERIFY(10)
    {0x34, -1, scsi_prefetch, 10, {0x34, 0x02, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // PRE-FETCH(10)
    {0x35, -1, scsi_sync_cache, 10, {0x35, 0x02, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0}},  // SYNCHRONIZE CACHE(10)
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
    {0x88, -1, scsi_read, 16, {0x88, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x8a, -1, scsi_write, 16, {0x8a, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x89, -1, scsi_compare_and_write, 16, {0x89, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff, 0, 0}},  // COMPARE AND WRITE
    {0x8b, -1, scsi_orwrite, 16, {0x8b, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // ORWRITE(16)
    {0x8e, -1, scsi_write_verify, 16, {0x8e, 0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // WRITE AND VERIFY(16)
    {0x8f, -1, scsi_verify, 16, {0x8f, 0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x90, -1, scsi_prefetch, 16, {0x90, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // PRE-FETCH(16)
    {0x91, -1, scsi_sync_cache, 16, {0x91, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x93, -1, scsi_write_same, 16, {0x93, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    {0x9e, 0x10, scsi_read_capacity_16, 16, {0x9e, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // READ CAPACITY(16)
    {0x9e, 0x12, scsi_get_lba_status, 16, {0x9e, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // GET LBA STATUS
    {0xa0, -1, scsi_report_luns, 12, {0xa0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // REPORT LUNS
    {0xa3, 0x0c, scsi_report_supported_opcodes, 12, {0xa3, 0x1f, 0x87, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // REPORT SUPPORTED OPERATION CODES
    {0xa8, -1, scsi_read, 12, {0xa8, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},   // READ(12)
    {0xaa, -1, scsi_write, 12, {0xaa, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // WRITE(12)
    {0xae, -1, scsi_write_verify, 12, {0xae, 0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},  // WRITE AND VERIFY(12)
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

// Commands that change the medium: refused on a write-protected unit.
// Some have no handler (yet); those stay unsupported opcodes.
bool writes_medium(uint8_t op) {
    switch (op) {
    case 0x04:                          // FORMAT UNIT
    case 0x0a: case 0x2a: case 0xaa: case 0x8a:  // WRITE
    case 0x2e: case 0xae: case 0x8e:    // WRITE AND VERIFY
    case 0x41: case 0x93:               // WRITE SAME
    case 0x42:                          // UNMAP
    case 0x48:                          // SANITIZE
    case 0x89:                          // COMPARE AND WRITE
    case 0x8b:                          // ORWRITE
    case 0x9c:                          // WRITE ATOMIC
        return true;
    default:
        return false;
    }
}

// Commands that a logical unit number other than 0 still answers.
bool any_lun_command(uint8_t op) { return op == 0x12 || op == 0xa0 || op == 0x03; }

// Commands a pending unit attention does not stop: INQUIRY and REPORT
// LUNS are answered and leave it pending; REQUEST SENSE returns it.
bool passes_unit_attention(uint8_t op) { return op == 0x12 || op == 0xa0; }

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

scsi_step scsi_execute(scsi_lu_t &lu, scsi_task_t &t) {
    const uint8_t op = t.cdb[0];
    // The one logical unit is LUN 0; other numbers answer only the commands
    // that tell an initiator there is nothing there.
    const bool lun0 = t.lun == 0;
    if (!lun0 && !any_lun_command(op)) return scsi_check(t, kSenseIllegalRequest, kAscLunNotSupported);
    const cmd_entry_t *e = find_command(op, t.cdb[1] & 0x1f);
    if (!e) {
        if (has_service_actions(op)) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidOpcode);
    }
    if (!lun0 && op == 0x03) {
        uint8_t sense[kSenseLen];
        fill_sense(sense, kSenseIllegalRequest, kAscLunNotSupported);
        return scsi_data(t, sense, std::min<uint32_t>(kSenseLen, t.cdb[4]));
    }
    if (lun0 && !passes_unit_attention(op)) {
        uint16_t ua = 0;
        if (scsi_ua_take(lu, t.nexus, true, &ua)) {
            const auto asc = static_cast<uint8_t>(ua >> 8), ascq = static_cast<uint8_t>(ua);
            if (op != 0x03) return scsi_check(t, kSenseUnitAttention, asc, ascq);
            uint8_t sense[kSenseLen];
            fill_sense(sense, kSenseUnitAttention, asc, ascq);
            return scsi_data(t, sense, std::min<uint32_t>(kSenseLen, t.cdb[4]));
        }
    }
    if (lun0 && scsi_pr_conflict(lu, t)) return scsi_status(t, kStatusReservationConflict);
    if (lu.read_only && writes_medium(op)) return scsi_check(t, kSenseDataProtect, kAscWriteProtected, 0x00);
    return e->fn(lu, t);
}

scsi_step scsi_resume(scsi_lu_t &lu, scsi_task_t &t) {
    if (const scsi_fn fn = t.resume) {
        t.resume = nullptr;
        const scsi_step step = fn(lu, t);
        if (step == scsi_step::blocked) t.resume = fn;
        return step;
    }
    return scsi_step::done;
}

scsi_step scsi_check(scsi_task_t &t, uint8_t sense_key, uint8_t asc, uint8_t ascq) {
    t.status = kStatusCheckCondition;
    fill_sense(t.sense, sense_key, asc, ascq);
    t.sense_len = kSenseLen;
    t.data = scsi_data_t::none;
    return scsi_step::done;
}

scsi_step scsi_status(scsi_task_t &t, uint8_t status) {
    t.status = status;
    t.sense_len = 0;
    t.data = scsi_data_t::none;
    return scsi_step::done;
}

scsi_step scsi_data(scsi_task_t &t, const uint8_t *data, uint32_t n) {
    uint8_t *room = t.small;
    if (n > scsi_task_t::kSmall) {
        t.heap.reset(new (std::nothrow) uint8_t[n]);
        if (!t.heap) return scsi_status(t, kStatusCheckCondition);
        room = t.heap.get();
    }
    if (n) std::memcpy(room, data, n);
    t.status = kStatusGood;
    t.sense_len = 0;
    t.data = scsi_data_t::bytes;
    t.data_in = room;
    t.data_len = n;
    return scsi_step::done;
}

scsi_step scsi_read_capacity_10(scsi_lu_t &lu, scsi_task_t &t) {
    uint8_t buf[8] = {};
    const uint64_t n = lu.bc->num_blocks;
    be32_put(buf, static_cast<uint32_t>(std::min<uint64_t>(n ? n - 1 : 0, 0xffffffffu)));
    be32_put(buf + 4, kBlockSize);
    return scsi_data(t, buf, sizeof buf);
}

scsi_step scsi_read_capacity_16(scsi_lu_t &lu, scsi_task_t &t) {
    uint8_t buf[32] = {};
    const uint64_t n = lu.bc->num_blocks;
    be64_put(buf, n ? n - 1 : 0);
    be32_put(buf + 8, kBlockSize);
    const uint32_t alloc = be32_get(t.cdb + 10);
    return scsi_data(t, buf, std::min<uint32_t>(sizeof buf, alloc));
}

scsi_step scsi_get_lba_status(scsi_lu_t &lu, scsi_task_t &t) {
    const uint64_t lba = be64_get(t.cdb + 2);
    const uint32_t alloc = be32_get(t.cdb + 10);
    const uint64_t n = lu.bc->num_blocks;
    if (lba >= n) return scsi_check(t, kSenseIllegalRequest, kAscLbaOutOfRange);
    // Fully provisioned: one descriptor, every block from the LBA on mapped.
    uint8_t buf[24] = {};
    be32_put(buf, 20);
    be64_put(buf + 8, lba);
    be32_put(buf + 16, static_cast<uint32_t>(std::min<uint64_t>(n - lba, 0xffffffffu)));
    buf[20] = 0x00;  // mapped
    return scsi_data(t, buf, std::min<uint32_t>(sizeof buf, alloc));
}

scsi_step scsi_report_luns(scsi_lu_t &, scsi_task_t &t) {
    uint8_t buf[16] = {};
    be32_put(buf, 8);  // one LUN, LUN 0
    const uint32_t alloc = be32_get(t.cdb + 6);
    return scsi_data(t, buf, std::min<uint32_t>(sizeof buf, alloc));
}

scsi_step scsi_report_supported_opcodes(scsi_lu_t &, scsi_task_t &t) {
    const bool rctd = (t.cdb[2] & 0x80) != 0;
    const uint8_t options = t.cdb[2] & 0x07;
    const uint8_t req_op = t.cdb[3];
    const uint16_t req_sa = be16_get(t.cdb + 4);
    const uint32_t alloc = be32_get(t.cdb + 6);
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
        if ((options == 1) == has_service_actions(req_op)) {
            // The field pointer names REPORTING OPTIONS (byte 2): the
            // command itself is supported, the options do not fit the
            // operation code asked about.
            scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
            t.sense[15] = 0xc0;  // SKSV, C/D: a field of the CDB
            be16_put(t.sense + 16, 2);
            return scsi_step::done;
        }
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
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    }
    return scsi_data(t, buf, std::min(n, alloc));
}
