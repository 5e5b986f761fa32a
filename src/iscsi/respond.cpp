// The one way a SCSI command's answer leaves: a finished task of the
// command set becomes its Data-In sequence and SCSI Response, cut at the
// Expected Data Transfer Length with the residual reported, and dropped
// for a command that was aborted. A READ's data is sent from the cache's
// own bytes when it is there.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "iscsi/iscsi.h"

namespace {

constexpr uint32_t kSenseSegmentMax = 256;
constexpr uint32_t kDefaultMrdsl = kDefaultMaxRecvDataSegment;

bool aborted(const cmd_ctx_t *x) { return x && x->aborted && x->aborted->load(); }

// A read's Data-In sequence sent from bytes its caller holds only for a
// moment (the cache's own, in slots pinned for it): send_from() sends what
// the socket takes at once straight from them and copies the rest, which
// finish() sends once the caller has let go. send_lock is held from begin()
// to finish() (or the end of the object), so nothing comes in between.
class data_in_burst_t {
public:
    // False, with nothing held, for a sequence longer than one send takes
    // (too many PDUs at the initiator's segment length), an empty one, or
    // an aborted command: those go through send_data_in.
    bool begin(conn_t *c, cmd_ctx_t *x, uint32_t itt, uint32_t len);
    // The sequence's bytes, in order: `len` cut at the Expected Data
    // Transfer Length, as send_data_in cuts it.
    void send_from(std::span<const std::span<const uint8_t>> pieces);
    // kConnKeep once all of it is sent, kConnEnd when the connection failed.
    int finish();
    // The length send_from() wants.
    uint32_t data_len() const { return len_; }

private:
    static constexpr uint32_t kMaxPdus = 64;
    std::unique_lock<std::mutex> lk_;
    conn_t *c_ = nullptr;
    cmd_ctx_t *x_ = nullptr;
    uint32_t itt_ = 0, len_ = 0, mrdsl_ = 0, pdus_ = 0, residual_ = 0;
    uint8_t residual_flags_ = 0;
    uint8_t bhs_[kMaxPdus][kBhsLen];
    std::unique_ptr<uint8_t[]> rest_;  // what the socket did not take at once
    std::size_t rest_len_ = 0;
    int rc_ = kConnKeep;
};

}  // namespace

int send_scsi_response(conn_t *c, cmd_ctx_t *x, uint32_t itt, uint8_t status, const uint8_t *sense,
                       uint32_t senselen) {
    if (aborted(x)) return kConnKeep;  // an aborted command is not answered
    uint8_t bhs[kBhsLen] = {};
    bhs[kOffOpcode] = kOpScsiRsp;
    bhs[kOffFlags] = kFlagFinal;
    bhs[kOffStatus] = status;
    be32_put(bhs + kOffItt, itt);
    // A write whose Expected Data Transfer Length differs from its CDB.
    if (x && x->write && status == kStatusGood && x->residual_flags) {
        bhs[kOffFlags] |= x->residual_flags;
        be32_put(bhs + kOffResidual, x->residual);
    }
    if (!sense || senselen == 0) return send_seq_pdu(c, bhs, nullptr, 0, true, x);
    uint8_t seg[kSenseSegmentMax];
    senselen = std::min(senselen, kSenseSegmentMax - 2);
    be16_put(seg, static_cast<uint16_t>(senselen));
    std::memcpy(seg + 2, sense, senselen);
    return send_seq_pdu(c, bhs, seg, senselen + 2, true, x);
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

data_in_plan_t plan_data_in(const cmd_ctx_t *x, uint32_t len) {
    data_in_plan_t p{len};
    if (x) {
        if (len > x->edtl) {
            p.residual_flags = kFlagOverflow;
            p.residual = len - x->edtl;
            p.len = x->edtl;
        } else if (len < x->edtl) {
            p.residual_flags = kFlagUnderflow;
            p.residual = x->edtl - len;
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

int send_data_in(conn_t *c, cmd_ctx_t *x, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status) {
    if (aborted(x)) return kConnKeep;
    const data_in_plan_t p = plan_data_in(x, len);
    len = p.len;
    if (len == 0 && final_with_status) {
        // No data: the status goes in a SCSI Response, not an empty Data-In.
        uint8_t bhs[kBhsLen] = {};
        bhs[kOffOpcode] = kOpScsiRsp;
        bhs[kOffFlags] = static_cast<uint8_t>(kFlagFinal | p.residual_flags);
        bhs[kOffStatus] = status;
        be32_put(bhs + kOffItt, itt);
        be32_put(bhs + kOffResidual, p.residual);
        return send_seq_pdu(c, bhs, nullptr, 0, true, x);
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
        if (int rc = send_seq_pdu(c, bhs, data + off, chunk, with_status, x); rc != 0) return rc;
        off += chunk;
    } while (off < len);
    return kConnKeep;
}

bool data_in_burst_t::begin(conn_t *c, cmd_ctx_t *x, uint32_t itt, uint32_t len) {
    if (aborted(x)) return false;
    const data_in_plan_t p = plan_data_in(x, len);
    const uint32_t mrdsl = data_in_mrdsl(c);
    const uint32_t pdus = p.len / mrdsl + (p.len % mrdsl != 0);
    if (pdus == 0 || pdus > kMaxPdus) return false;
    c_ = c;
    x_ = x;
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
        stamp_seq_unlocked(c_, bhs, last, x_);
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

int complete_command(conn_t *c, cmd_ctx_t *x, uint32_t itt, scsi_lu_t &lu, scsi_task_t &t) {
    if (t.data == scsi_data_t::cache) {
        // Only what goes out is read: the Data-In sender cuts the sequence
        // at the Expected Data Transfer Length and reports the rest as the
        // residual.
        const uint32_t n = x ? std::min(t.data_len, x->edtl) : t.data_len;
        // Run in place from the cache: the Data-In goes to the socket from
        // the cache's own bytes, not copied out first (at queue depth 1 that
        // copy is a good part of the command's time).
        if (data_in_burst_t burst; n && x && x->nowait && burst.begin(c, x, itt, t.data_len)) {
            const bc_use_fn send = [](void *b, std::span<const bc_piece_t> pieces) {
                static_cast<data_in_burst_t *>(b)->send_from(pieces);
            };
            const scsi_step step = scsi_data_with(lu, t, burst.data_len(), send, &burst);
            const int sent = burst.finish();
            if (step == scsi_step::blocked) return kConnWouldBlock;
            if (t.data == scsi_data_t::cache) return sent;
            // The disk could not be read: the task says so now.
        } else if (n) {
            if (scsi_data_load(lu, t, n) == scsi_step::blocked) return kConnWouldBlock;
        }
        if (t.data == scsi_data_t::cache) return send_data_in(c, x, itt, nullptr, t.data_len, t.status, 1);
    }
    if (t.data == scsi_data_t::bytes) return send_data_in(c, x, itt, t.data_in, t.data_len, t.status, 1);
    return send_scsi_response(c, x, itt, t.status, t.sense_len ? t.sense : nullptr, t.sense_len);
}
