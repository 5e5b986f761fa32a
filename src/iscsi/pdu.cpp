// PDU input and output: the one reader every received PDU goes through, and
// the writers, which send one whole PDU at a time under the connection's
// send lock so that PDUs of commands finishing at once never interleave.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <new>

#include "iscsi/iscsi.h"

int send_iov_unlocked(conn_t *c, iovec *iov, int n) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(n);
    while (mh.msg_iovlen > 0) {
        ssize_t w = sendmsg(c->sock, &mh, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return kConnEnd;
        auto left = static_cast<std::size_t>(w);
        while (mh.msg_iovlen > 0 && left >= mh.msg_iov->iov_len) {
            left -= mh.msg_iov->iov_len;
            ++mh.msg_iov;
            --mh.msg_iovlen;
        }
        if (left) {
            mh.msg_iov->iov_base = static_cast<uint8_t *>(mh.msg_iov->iov_base) + left;
            mh.msg_iov->iov_len -= left;
        }
    }
    return kConnKeep;
}

ssize_t send_iov_now_unlocked(conn_t *c, const iovec *iov, int n) {
    msghdr mh{};
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
        const ssize_t w = sendmsg(c->sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void stamp_seq_unlocked(conn_t *c, uint8_t *bhs, bool takes_statsn, cmd_ctx_t *x) {
    if (takes_statsn) cmd_status_leaves(c, x);
    be32_put(bhs + kOffStatSn, takes_statsn ? c->statsn++ : c->statsn);
    be32_put(bhs + kOffExpCmdSn, c->expcmdsn.load());
    be32_put(bhs + kOffMaxCmdSn, c->maxcmdsn.load());
}

void bhs_set_dlen(uint8_t *bhs, uint32_t dlen) {
    bhs[kOffAhsLen] = 0;
    bhs[kOffDlen] = static_cast<uint8_t>(dlen >> 16);
    bhs[kOffDlen + 1] = static_cast<uint8_t>(dlen >> 8);
    bhs[kOffDlen + 2] = static_cast<uint8_t>(dlen);
}

namespace {

int send_pdu_unlocked(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    static const uint8_t kZeros[4] = {};
    // A longer segment cannot be framed; nothing is sent rather than a
    // header that lies about its data.
    if (dlen > kMaxDlen) return kConnEnd;
    bhs_set_dlen(bhs, dlen);
    iovec iov[3];
    int n = 0;
    iov[n++] = {bhs, kBhsLen};
    if (dlen > 0) {
        iov[n++] = {const_cast<uint8_t *>(data), dlen};
        if (const uint32_t pad = pad4(dlen) - dlen; pad > 0) iov[n++] = {const_cast<uint8_t *>(kZeros), pad};
    }
    return send_iov_unlocked(c, iov, n);
}

}  // namespace

int conn_recv_all(conn_t *c, uint8_t *buf, uint32_t len) {
    uint32_t got = 0;
    while (got < len) {
        ssize_t r = recv(c->sock, buf + got, len - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return kConnEnd;
        got += static_cast<uint32_t>(r);
    }
    return kConnKeep;
}

int conn_skip(conn_t *c, uint32_t len) {
    uint8_t sink[4096];
    while (len > 0) {
        const uint32_t n = len < sizeof sink ? len : static_cast<uint32_t>(sizeof sink);
        if (int rc = conn_recv_all(c, sink, n); rc != 0) return rc;
        len -= n;
    }
    return kConnKeep;
}

int send_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    std::lock_guard lk(c->send_lock);
    return send_pdu_unlocked(c, bhs, data, dlen);
}

int send_seq_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen, bool takes_statsn, cmd_ctx_t *x) {
    std::lock_guard lk(c->send_lock);
    stamp_seq_unlocked(c, bhs, takes_statsn, x);
    return send_pdu_unlocked(c, bhs, data, dlen);
}

rx_result read_pdu(conn_t *c, pdu_t *p, uint32_t max_dlen, const data_place_fn &place) {
    auto failed = [] { return errno == EAGAIN || errno == EWOULDBLOCK ? rx_result::timed_out : rx_result::closed; };
    errno = 0;
    if (conn_recv_all(c, p->bhs, kBhsLen) != 0) return failed();
    // Additional header segments are not used, only stepped over so the
    // data segment is found where it is.
    if (conn_skip(c, static_cast<uint32_t>(p->bhs[kOffAhsLen]) * 4u) != 0) return failed();
    const uint32_t dlen = bhs_dlen(p->bhs);
    if (dlen > max_dlen) return rx_result::too_long;
    delete[] p->data;
    p->data = nullptr;
    p->placed = false;
    p->dlen = dlen;
    if (dlen == 0) return rx_result::ok;
    const uint32_t plen = pad4(dlen);
    if (uint8_t *dest = place ? place(p->bhs, dlen) : nullptr) {
        // Straight into place: one copy less for large write data.
        p->placed = true;
        if (conn_recv_all(c, dest, dlen) != 0 || conn_skip(c, plen - dlen) != 0) return failed();
        return rx_result::ok;
    }
    p->data = new (std::nothrow) uint8_t[plen];
    if (!p->data) return rx_result::closed;
    if (conn_recv_all(c, p->data, plen) != 0) return failed();
    return rx_result::ok;
}
