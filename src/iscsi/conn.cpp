// The server thread and the connection loop: BHS framing, the login gate,
// the opcode dispatch and the session PDUs answered here (NOP-Out, Task
// Management, Logout, Reject).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "iscsi/iscsi.h"
#include "log.h"
#include "nuvelka_internal.h"

namespace {

constexpr uint32_t kNoTag = 0xffffffff;
constexpr uint8_t kFlagFinal = 0x80;
constexpr uint8_t kBitImmediate = 0x40;
constexpr uint32_t kMaxDlen = 0xffffff;  // the 24-bit DataSegmentLength field

enum : uint8_t {
    kOpNopOut = 0x00,
    kOpScsiCmd = 0x01,
    kOpTaskMgmt = 0x02,
    kOpLogin = 0x03,
    kOpText = 0x04,
    kOpLogout = 0x06,
    kOpNopIn = 0x20,
    kOpTaskMgmtRsp = 0x22,
    kOpLogoutRsp = 0x26,
    kOpReject = 0x3f,
};
constexpr uint8_t kRejectProtocolError = 0x04;

// Sends every byte the vector describes, resuming after partial sends.
int send_iov(int sock, iovec *iov, int n) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(n);
    while (mh.msg_iovlen > 0) {
        ssize_t w = sendmsg(sock, &mh, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return NUVELKA_E_NET;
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
    return 0;
}

// Header of a response that carries a status: opcode, F, ITT and the
// sequence numbers; StatSN advances.
void status_header(conn_t *c, uint8_t *rsp, uint8_t opcode, const uint8_t *req) {
    std::memset(rsp, 0, kBhsLen);
    rsp[0] = opcode;
    rsp[1] = kFlagFinal;
    std::memcpy(rsp + 16, req + 16, 4);
    be32_put(rsp + 24, c->statsn++);
    be32_put(rsp + 28, c->expcmdsn);
    be32_put(rsp + 32, c->maxcmdsn);
}

// Closes the socket when the connection ends, after giving up the shared
// handle if it is still this connection's. The handle is reset under
// g_client_lock, so a stop never shuts down a descriptor number that was
// closed and reused meanwhile.
class conn_guard_t {
public:
    explicit conn_guard_t(int sock) : sock_(sock) {}
    ~conn_guard_t() {
        if (sock_ < 0) return;
        release();
        close(sock_);
    }
    // Gives up the shared handle; the socket stays open.
    int release() {
        std::lock_guard lk(g_client_lock);
        int mine = sock_;
        g_client_sock.compare_exchange_strong(mine, -1);
        return sock_;
    }
    // The socket now belongs to someone else.
    void detach() { sock_ = -1; }
    conn_guard_t(const conn_guard_t &) = delete;
    conn_guard_t &operator=(const conn_guard_t &) = delete;

private:
    int sock_;
};

// Discovery sessions never touch the disk. Once one has logged in it is
// served on a thread of its own, so that an initiator may keep it open while
// it logs in to the disk on a second connection (libiscsi's iscsi-ls -s
// does). Normal sessions are still served one at a time by the server thread.
constexpr std::size_t kMaxDiscoveryThreads = 4;
struct discovery_registry {
    std::mutex lock;
    std::condition_variable done;
    std::vector<int> socks;  // sockets of the running discovery threads
};
// Never destroyed: a discovery thread may still be ending while the
// process exits.
discovery_registry &discovery() {
    static auto *r = new discovery_registry;
    return *r;
}

void set_socket_options(int sock) {
    int one = 1;
    int buf = kSockBuf;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
}

// Hands one PDU to its handler. Non-zero ends the connection.
int dispatch(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    switch (bhs[0] & 0x3f) {
    case kOpNopOut: return handle_nop_out(c, bhs, data, dlen);
    case kOpScsiCmd: return handle_scsi_cmd(c, bhs, data, dlen);
    case kOpTaskMgmt: return handle_task_mgmt(c, bhs);
    case kOpLogin: return handle_login(c, bhs, data, dlen);
    case kOpText: return handle_text(c, bhs, data, dlen);
    case kOpLogout:
        handle_logout(c, bhs);
        return NUVELKA_E_NET;  // the session is over whether or not the answer left
    default: return send_reject(c, bhs);
    }
}

enum class served { ended, discovery_logged_in };

// Reads and serves PDUs until one of them ends the connection, or, when
// may_hand_off is set, until a discovery session has logged in.
served serve(conn_t *c, bool may_hand_off) {
    for (;;) {
        uint8_t bhs[kBhsLen];
        if (conn_recv_all(c, bhs, kBhsLen) != 0) return served::ended;
        // Additional header segments are not used, only stepped over so the
        // data segment is found where it is.
        if (conn_skip(c, static_cast<uint32_t>(bhs[4]) * 4u) != 0) return served::ended;
        const uint32_t dlen = bhs_dlen(bhs);
        if (dlen > (c->logged_in ? kTargetMaxRecvDataSegment : kLoginMaxRecvDataSegment)) return served::ended;
        const uint32_t plen = pad4(dlen);
        std::unique_ptr<uint8_t[]> data;
        if (plen) {
            data.reset(new (std::nothrow) uint8_t[plen]);
            if (!data || conn_recv_all(c, data.get(), plen) != 0) return served::ended;
        }
        if (!c->logged_in && (bhs[0] & 0x3f) != kOpLogin) return served::ended;
        if (dispatch(c, bhs, data.get(), dlen) != 0) return served::ended;
        if (may_hand_off && c->logged_in && c->is_discovery) return served::discovery_logged_in;
    }
}

void serve_guarded(conn_t *c, bool may_hand_off, served *result) {
    try {
        *result = serve(c, may_hand_off);
    } catch (...) {
        // Nothing may leave a library thread; the connection just ends.
        *result = served::ended;
    }
}

void *discovery_main(void *arg) {
    std::unique_ptr<conn_t> c(static_cast<conn_t *>(arg));
    served ignored;
    serve_guarded(c.get(), false, &ignored);
    {
        std::lock_guard lk(discovery().lock);
        std::erase(discovery().socks, c->sock);
        close(c->sock);
    }
    discovery().done.notify_all();
    return nullptr;
}

// Moves a logged-in discovery session to a thread of its own. False when
// no thread can be had; the caller then goes on serving it itself.
bool hand_off_discovery(const conn_t &c) {
    std::lock_guard lk(discovery().lock);
    if (discovery().socks.size() >= kMaxDiscoveryThreads) return false;
    auto copy = std::make_unique<conn_t>(c);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, discovery_main, copy.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    copy.release();
    discovery().socks.push_back(c.sock);
    return true;
}

}  // namespace

int conn_recv_all(conn_t *c, uint8_t *buf, uint32_t len) {
    uint32_t got = 0;
    while (got < len) {
        ssize_t r = recv(c->sock, buf + got, len - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return NUVELKA_E_NET;
        got += static_cast<uint32_t>(r);
    }
    return 0;
}

int conn_send_all(conn_t *c, const uint8_t *buf, uint32_t len) {
    if (len == 0) return 0;
    iovec iov{const_cast<uint8_t *>(buf), len};
    return send_iov(c->sock, &iov, 1);
}

int conn_skip(conn_t *c, uint32_t len) {
    uint8_t sink[4096];
    while (len > 0) {
        const uint32_t n = len < sizeof sink ? len : static_cast<uint32_t>(sizeof sink);
        if (int rc = conn_recv_all(c, sink, n); rc != 0) return rc;
        len -= n;
    }
    return 0;
}

int send_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    static const uint8_t kZeros[4] = {};
    // A longer segment cannot be framed; nothing is sent rather than a
    // header that lies about its data.
    if (dlen > kMaxDlen) return NUVELKA_E_NET;
    bhs[4] = 0;
    bhs[5] = static_cast<uint8_t>(dlen >> 16);
    bhs[6] = static_cast<uint8_t>(dlen >> 8);
    bhs[7] = static_cast<uint8_t>(dlen);
    iovec iov[3];
    int n = 0;
    iov[n++] = {bhs, kBhsLen};
    if (dlen > 0) {
        iov[n++] = {const_cast<uint8_t *>(data), dlen};
        if (const uint32_t pad = pad4(dlen) - dlen; pad > 0)
            iov[n++] = {const_cast<uint8_t *>(kZeros), pad};
    }
    return send_iov(c->sock, iov, n);
}

uint32_t next_expcmdsn(const uint8_t *bhs) {
    // An immediate request does not advance CmdSN: the initiator's next
    // command carries the same number (every Login Request is immediate).
    const uint32_t cmdsn = be32_get(bhs + 24);
    return (bhs[0] & kBitImmediate) ? cmdsn : cmdsn + 1;
}

void conn_take_cmdsn(conn_t *c, const uint8_t *bhs) {
    c->expcmdsn = next_expcmdsn(bhs);
    c->maxcmdsn = be32_get(bhs + 24) + kCmdWindow;
}

int handle_nop_out(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    if (be32_get(bhs + 16) == kNoTag) {
        c->expcmdsn = next_expcmdsn(bhs);  // no answer wanted
        return 0;
    }
    conn_take_cmdsn(c, bhs);
    uint8_t rsp[kBhsLen];
    status_header(c, rsp, kOpNopIn, bhs);
    std::memcpy(rsp + 8, bhs + 8, 8);  // LUN
    be32_put(rsp + 20, kNoTag);
    return send_pdu(c, rsp, data, dlen);
}

// No task is ever outstanding when a request arrives, so every function is
// complete at once.
int handle_task_mgmt(conn_t *c, uint8_t *bhs) {
    conn_take_cmdsn(c, bhs);
    uint8_t rsp[kBhsLen];
    status_header(c, rsp, kOpTaskMgmtRsp, bhs);
    return send_pdu(c, rsp, nullptr, 0);
}

int handle_logout(conn_t *c, uint8_t *bhs) {
    log_event("logout: %.223s", c->initiator_name);
    conn_take_cmdsn(c, bhs);
    uint8_t rsp[kBhsLen];
    status_header(c, rsp, kOpLogoutRsp, bhs);
    return send_pdu(c, rsp, nullptr, 0);
}

int send_reject(conn_t *c, const uint8_t *bhs) {
    uint8_t rej[kBhsLen] = {};
    rej[0] = kOpReject;
    rej[1] = kFlagFinal;
    rej[2] = kRejectProtocolError;
    be32_put(rej + 16, kNoTag);
    be32_put(rej + 24, c->statsn++);
    be32_put(rej + 28, c->expcmdsn);
    be32_put(rej + 32, c->maxcmdsn);
    return send_pdu(c, rej, bhs, kBhsLen);
}

void conn_loop(int sock) {
    conn_guard_t guard(sock);
    g_client_sock.store(sock);
    // A stop that cleared g_running before the store above may have missed
    // this socket; then the connection is not served at all.
    if (!g_running.load()) return;
    conn_t c{};
    c.sock = sock;
    set_socket_options(sock);
    served result;
    serve_guarded(&c, true, &result);
    if (result == served::discovery_logged_in) {
        guard.release();
        if (hand_off_discovery(c)) {
            guard.detach();
            return;
        }
        serve_guarded(&c, false, &result);
    }
}

void end_discovery_sessions() {
    discovery_registry &d = discovery();
    std::unique_lock lk(d.lock);
    for (int s : d.socks) shutdown(s, SHUT_RDWR);
    d.done.wait(lk, [&d] { return d.socks.empty(); });
}

void *server_main(void *) {
    while (g_running.load()) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = accept4(g_listen_sock.load(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        conn_loop(s);
    }
    end_discovery_sessions();
    return nullptr;
}
