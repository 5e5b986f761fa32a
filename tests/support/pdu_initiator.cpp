// Raw-PDU iSCSI initiator for wire-level tests. Every wait is bounded by
// poll; nothing here knows the target's internals.
#include "pdu_initiator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ts {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutMs = 30000;
constexpr const char *kInitiatorName = "iqn.2026-10.test.nuvelka:pdu-initiator";
// Far above any transfer a test makes; guards against a bogus Buffer Offset.
constexpr uint64_t kMaxDataIn = 1ull << 30;

enum : uint8_t {
    OP_SCSI_CMD = 0x01,
    OP_LOGIN = 0x03,
    OP_DATA_OUT = 0x05,
    OP_LOGOUT = 0x06,
    OP_SCSI_RSP = 0x21,
    OP_LOGIN_RSP = 0x23,
    OP_DATA_IN = 0x25,
    OP_LOGOUT_RSP = 0x26,
    OP_R2T = 0x31,
    OP_REJECT = 0x3f,
    OP_IMMEDIATE = 0x40,
};

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Receives exactly n bytes before the deadline.
bool recv_exact(int fd, uint8_t *p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        int pr = poll(&pf, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// A status-bearing response advances the StatSN we acknowledge.
bool carries_statsn(const Pdu &p) {
    switch (p.opcode()) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x26: case 0x3f: return true;
    case OP_DATA_IN: return (p.flags() & 0x01) != 0;
    default: return false;
    }
}

std::string hex8(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%02x", unsigned(v));
    return b;
}

}  // namespace

uint32_t Pdu::u32(int off) const {
    return (uint32_t(bhs[off]) << 24) | (uint32_t(bhs[off + 1]) << 16) | (uint32_t(bhs[off + 2]) << 8) | bhs[off + 3];
}
uint16_t Pdu::u16(int off) const { return uint16_t((bhs[off] << 8) | bhs[off + 1]); }
uint64_t Pdu::u64(int off) const { return (uint64_t(u32(off)) << 32) | u32(off + 4); }

std::vector<std::pair<std::string, std::string>> parse_kv(const std::vector<uint8_t> &data) {
    std::vector<std::pair<std::string, std::string>> kv;
    size_t i = 0;
    while (i < data.size()) {
        size_t end = i;
        while (end < data.size() && data[end] != 0) ++end;
        std::string entry(data.begin() + long(i), data.begin() + long(end));
        if (!entry.empty()) {
            size_t eq = entry.find('=');
            if (eq == std::string::npos) kv.emplace_back(entry, "");
            else kv.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        i = end + 1;
    }
    return kv;
}

std::vector<uint8_t> make_kv(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<uint8_t> out;
    for (const auto &[k, v] : kv) {
        out.insert(out.end(), k.begin(), k.end());
        out.push_back('=');
        out.insert(out.end(), v.begin(), v.end());
        out.push_back(0);
    }
    return out;
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

PduInitiator::PduInitiator() : isid(unique_isid()) {}

PduInitiator::~PduInitiator() { close(); }

PduInitiator::Isid PduInitiator::unique_isid() {
    // Type "random" (0x80): B and C from the pid, so tests running in
    // parallel processes differ; the qualifier D counts instances here.
    static std::atomic<uint32_t> counter{0};
    const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
    const uint32_t pid = uint32_t(getpid());
    return {0x80, uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid ^ (n >> 16)), uint8_t(n >> 8), uint8_t(n)};
}

bool PduInitiator::connect(int port, int timeout_ms) {
    close();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        last_error = std::string("socket: ") + strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    int r = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd pf{s, POLLOUT, 0};
        int soerr = ETIMEDOUT;
        if (poll(&pf, 1, timeout_ms) == 1) {
            socklen_t l = sizeof soerr;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &l);
        }
        r = soerr == 0 ? 0 : -1;
        errno = soerr;
    }
    if (r != 0) {
        last_error = "connect to port " + std::to_string(port) + ": " + strerror(errno);
        ::close(s);
        return false;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = s;
    return true;
}

void PduInitiator::adopt(int fd) {
    close();
    fd_ = fd;
}

void PduInitiator::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PduInitiator::send_raw(const void *p, size_t n) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        pollfd pf{fd_, POLLOUT, 0};
        int pr = poll(&pf, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            last_error = "send: timed out or poll failed";
            return false;
        }
        ssize_t w = send(fd_, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
            last_error = std::string("send: ") + strerror(errno);
            return false;
        }
        b += w;
        n -= size_t(w);
    }
    return true;
}

bool PduInitiator::send_pdu(uint8_t bhs[48], const std::vector<uint8_t> &data, bool keep_dlen) {
    if (!keep_dlen) {
        if (data.size() > 0xffffff) {
            last_error = "data segment too long";
            return false;
        }
        bhs[5] = uint8_t(data.size() >> 16);
        bhs[6] = uint8_t(data.size() >> 8);
        bhs[7] = uint8_t(data.size());
    }
    std::vector<uint8_t> wire(bhs, bhs + 48);
    wire.insert(wire.end(), data.begin(), data.end());
    wire.resize(48 + ((data.size() + 3) & ~size_t(3)), 0);
    return send_raw(wire.data(), wire.size());
}

bool PduInitiator::recv_pdu(Pdu &out, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    out = Pdu{};
    if (!recv_exact(fd_, out.bhs, 48, deadline)) {
        last_error = "no PDU header (timeout or connection closed)";
        return false;
    }
    uint32_t dlen = out.dlen();
    std::vector<uint8_t> seg((dlen + 3) & ~uint32_t(3));
    if (!recv_exact(fd_, seg.data(), seg.size(), deadline)) {
        last_error = "short data segment (" + std::to_string(dlen) + " bytes announced)";
        return false;
    }
    seg.resize(dlen);
    out.data = std::move(seg);
    if (carries_statsn(out)) last_statsn = out.u32(24);
    return true;
}

bool PduInitiator::wait_closed(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    for (;;) {
        pollfd pf{fd_, POLLIN, 0};
        int pr = poll(&pf, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset counts as closed
    }
}

void PduInitiator::login_bhs(uint8_t bhs[48], uint8_t flags, uint32_t itt, uint32_t cmdsn) const {
    memset(bhs, 0, 48);
    bhs[0] = OP_IMMEDIATE | OP_LOGIN;
    bhs[1] = flags;
    memcpy(bhs + 8, isid.data(), isid.size());
    put32(bhs + 16, itt);
    put32(bhs + 24, cmdsn);
}

void PduInitiator::scsi_cmd_bhs(uint8_t bhs[48], uint32_t itt, uint32_t cmdsn, uint32_t edtl, const uint8_t *cdb,
                                size_t cdb_len, bool read, bool write) {
    memset(bhs, 0, 48);
    bhs[0] = OP_SCSI_CMD;
    bhs[1] = uint8_t(0x80 | (read ? 0x40 : 0) | (write ? 0x20 : 0) | 0x01);  // F, R, W, simple task
    put32(bhs + 16, itt);
    put32(bhs + 20, edtl);
    put32(bhs + 24, cmdsn);
    memcpy(bhs + 32, cdb, std::min<size_t>(cdb_len, 16));
}

namespace {

// One login exchange: send the request, expect a successful Login Response
// that echoes the asked-for transition.
bool login_step(PduInitiator &ini, uint8_t flags, uint32_t expstatsn,
                const std::vector<std::pair<std::string, std::string>> &kv, Pdu &rsp) {
    uint8_t bhs[48];
    ini.login_bhs(bhs, flags, ini.itt, ini.cmdsn);
    put32(bhs + 28, expstatsn);
    if (!ini.send_pdu(bhs, make_kv(kv))) return false;
    if (!ini.recv_pdu(rsp)) return false;
    if (rsp.opcode() != OP_LOGIN_RSP) {
        ini.last_error = "expected a Login Response, got opcode " + hex8(rsp.opcode());
        return false;
    }
    if (rsp.bhs[36] != 0) {
        ini.last_error = "login refused: status class " + hex8(rsp.bhs[36]) + " detail " + hex8(rsp.bhs[37]);
        return false;
    }
    if ((rsp.flags() & 0x80) != (flags & 0x80) || (rsp.flags() & 0x03) != (flags & 0x03)) {
        ini.last_error = "login stage not accepted: response flags " + hex8(rsp.flags());
        return false;
    }
    return true;
}

bool login(PduInitiator &ini, std::vector<std::pair<std::string, std::string>> sec,
           std::vector<std::pair<std::string, std::string>> op) {
    Pdu rsp;
    bool ok = login_step(ini, 0x81, 0, sec, rsp) && login_step(ini, 0x87, ini.last_statsn + 1, op, rsp);
    ++ini.itt;
    return ok;
}

}  // namespace

bool PduInitiator::login_discovery() {
    return login(*this,
                 {{"InitiatorName", kInitiatorName}, {"SessionType", "Discovery"}, {"AuthMethod", "None"}},
                 {{"HeaderDigest", "None"}, {"DataDigest", "None"}, {"MaxRecvDataSegmentLength", "262144"}});
}

bool PduInitiator::login_normal(const std::string &target_name, uint32_t mrdsl, bool clear_ua) {
    if (!login_normal_only(target_name, mrdsl)) return false;
    return !clear_ua || clear_unit_attention();
}

bool PduInitiator::clear_unit_attention() {
    // Each TEST UNIT READY reports (and clears) one condition; a target
    // keeps a few at most. Sent immediate, under a tag of its own, so the
    // session's CmdSN and ITT are where a test expects them after a login.
    constexpr uint32_t kClearTag = 0x55410000;  // "UA"
    const uint8_t tur[6] = {};
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t bhs[48];
        scsi_cmd_bhs(bhs, kClearTag + i, cmdsn, 0, tur, sizeof tur, false, false);
        bhs[0] |= OP_IMMEDIATE;
        put32(bhs + 28, last_statsn + 1);
        if (!send_pdu(bhs)) return false;
        Pdu rsp;
        if (!recv_pdu(rsp) || rsp.opcode() != OP_SCSI_RSP) {
            last_error = "no answer to the TEST UNIT READY after login";
            return false;
        }
        const bool ua = rsp.bhs[3] == 0x02 && rsp.data.size() >= 5 && (rsp.data[4] & 0x0f) == 0x06;
        if (!ua) return true;  // GOOD, or an answer that is not a unit attention
    }
    last_error = "unit attentions did not clear";
    return false;
}

bool PduInitiator::login_normal_only(const std::string &target_name, uint32_t mrdsl) {
    std::vector<std::pair<std::string, std::string>> sec = {{"InitiatorName", kInitiatorName},
                                                            {"SessionType", "Normal"}};
    if (!target_name.empty()) sec.emplace_back("TargetName", target_name);
    sec.emplace_back("AuthMethod", "None");
    return login(*this, sec,
                 {{"HeaderDigest", "None"},
                  {"DataDigest", "None"},
                  {"MaxRecvDataSegmentLength", std::to_string(mrdsl)},
                  {"InitialR2T", "No"},
                  {"ImmediateData", "Yes"},
                  {"FirstBurstLength", "65536"},
                  {"MaxBurstLength", "262144"},
                  {"MaxOutstandingR2T", "1"},
                  {"MaxConnections", "1"},
                  {"DataPDUInOrder", "Yes"},
                  {"DataSequenceInOrder", "Yes"},
                  {"ErrorRecoveryLevel", "0"},
                  {"DefaultTime2Wait", "2"},
                  {"DefaultTime2Retain", "0"}});
}

bool PduInitiator::logout() {
    uint8_t bhs[48] = {};
    bhs[0] = OP_IMMEDIATE | OP_LOGOUT;
    bhs[1] = 0x80;  // reason 0: close the session
    put32(bhs + 16, itt++);
    put32(bhs + 24, cmdsn);
    put32(bhs + 28, last_statsn + 1);
    Pdu rsp;
    if (!send_pdu(bhs) || !recv_pdu(rsp)) return false;
    if (rsp.opcode() != OP_LOGOUT_RSP || rsp.bhs[2] != 0) {
        last_error = "bad Logout Response: opcode " + hex8(rsp.opcode()) + " response " + hex8(rsp.bhs[2]);
        return false;
    }
    return true;
}

namespace {

// Sends a SCSI Command and collects its answer. When `out_data` is given,
// R2Ts are answered with Data-Out PDUs of at most `mrdsl` bytes from it.
PduInitiator::ScsiResult run_command(PduInitiator &ini, const uint8_t *cdb, size_t cdb_len, uint32_t edtl,
                                     bool read, bool write, const std::vector<uint8_t> &immediate,
                                     const std::vector<uint8_t> *out_data, uint32_t mrdsl) {
    PduInitiator::ScsiResult res;
    const uint32_t task = ini.itt++;
    uint8_t bhs[48];
    PduInitiator::scsi_cmd_bhs(bhs, task, ini.cmdsn++, edtl, cdb, cdb_len, read, write);
    put64(bhs + 8, ini.lun);
    put32(bhs + 28, ini.last_statsn + 1);
    if (!ini.send_pdu(bhs, immediate)) return res;

    for (;;) {
        Pdu p;
        if (!ini.recv_pdu(p, kIoTimeoutMs)) return res;
        res.pdus.push_back(p);
        switch (p.opcode()) {
        case OP_DATA_IN: {
            uint64_t off = p.u32(40);
            if (off + p.data.size() > kMaxDataIn) {
                ini.last_error = "Data-In beyond any sane buffer offset";
                return res;
            }
            if (res.data.size() < off + p.data.size()) res.data.resize(off + p.data.size());
            std::copy(p.data.begin(), p.data.end(), res.data.begin() + long(off));
            if (p.flags() & 0x01) {
                res.status = p.bhs[3];
                res.ok = true;
                return res;
            }
            break;
        }
        case OP_SCSI_RSP:
            res.status = p.bhs[3];
            if (p.data.size() >= 2) {
                size_t slen = std::min<size_t>((size_t(p.data[0]) << 8) | p.data[1], p.data.size() - 2);
                res.sense.assign(p.data.begin() + 2, p.data.begin() + 2 + long(slen));
            }
            res.ok = true;
            return res;
        case OP_R2T: {
            if (!out_data) {
                ini.last_error = "unexpected R2T";
                return res;
            }
            const uint32_t ttt = p.u32(20), off = p.u32(40), want = p.u32(44);
            if (want == 0 || off > out_data->size() || out_data->size() - off < want) {
                ini.last_error = "R2T asks for bytes beyond the write";
                return res;
            }
            uint32_t sent = 0, datasn = 0;
            while (sent < want) {
                uint32_t n = std::min(want - sent, mrdsl);
                uint8_t dbhs[48] = {};
                dbhs[0] = OP_DATA_OUT;
                dbhs[1] = sent + n == want ? 0x80 : 0x00;
                put64(dbhs + 8, ini.lun);
                put32(dbhs + 16, task);
                put32(dbhs + 20, ttt);
                put32(dbhs + 28, ini.last_statsn + 1);
                put32(dbhs + 36, datasn++);
                put32(dbhs + 40, off + sent);
                const auto first = out_data->begin() + long(off + sent);
                if (!ini.send_pdu(dbhs, std::vector<uint8_t>(first, first + n))) return res;
                sent += n;
            }
            break;
        }
        case OP_REJECT:
            ini.last_error = "command rejected, reason " + hex8(p.bhs[2]);
            return res;
        default:
            break;  // e.g. a NOP-In: kept in pdus, the command goes on
        }
    }
}

// READ/WRITE(10) when the address and count fit, (16) otherwise.
std::vector<uint8_t> rw_cdb(bool write, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> cdb;
    if (lba <= 0xffffffffull && blocks <= 0xffff) {
        cdb.assign(10, 0);
        cdb[0] = write ? 0x2a : 0x28;
        put32(&cdb[2], uint32_t(lba));
        put16(&cdb[7], uint16_t(blocks));
    } else {
        cdb.assign(16, 0);
        cdb[0] = write ? 0x8a : 0x88;
        put64(&cdb[2], lba);
        put32(&cdb[10], blocks);
    }
    return cdb;
}

}  // namespace

PduInitiator::ScsiResult PduInitiator::scsi(const uint8_t *cdb, size_t cdb_len, uint32_t edtl, bool read,
                                            bool write, const std::vector<uint8_t> &immediate) {
    return run_command(*this, cdb, cdb_len, edtl, read, write, immediate, nullptr, 0);
}

PduInitiator::ScsiResult PduInitiator::write_blocks(uint64_t lba, const std::vector<uint8_t> &data,
                                                    uint32_t first_burst, uint32_t mrdsl) {
    if (data.size() % 512 != 0 || data.size() > 0xffffffffull || mrdsl == 0) {
        last_error = "write_blocks: data must be whole 512-byte blocks below 4 GiB, mrdsl non-zero";
        return {};
    }
    const uint32_t blocks = uint32_t(data.size() / 512);
    const std::vector<uint8_t> cdb = rw_cdb(true, lba, blocks);
    const size_t imm = std::min<size_t>({data.size(), first_burst, mrdsl});
    std::vector<uint8_t> immediate(data.begin(), data.begin() + long(imm));
    return run_command(*this, cdb.data(), cdb.size(), uint32_t(data.size()), false, true, immediate, &data,
                       mrdsl);
}

PduInitiator::ScsiResult PduInitiator::read_blocks(uint64_t lba, uint32_t blocks) {
    if (uint64_t(blocks) * 512 > 0xffffffffull) {
        last_error = "read_blocks: transfer longer than 4 GiB";
        return {};
    }
    const std::vector<uint8_t> cdb = rw_cdb(false, lba, blocks);
    return run_command(*this, cdb.data(), cdb.size(), blocks * 512u, true, false, {}, nullptr, 0);
}

}  // namespace ts
