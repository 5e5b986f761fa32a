// The PDU stream of a whole connection: the input goes into one end of a
// socketpair, conn_loop serves the other end over a 64 MiB mock disk. The
// first input byte picks a login sequence that is sent first (most of the
// time), so that the rest reaches the full-feature phase: SCSI commands,
// Data-Out, text, task management, odd lengths. The answers are read as they
// come and checked for framing and sequence numbers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace {

constexpr uint64_t kDiskBytes = 67108864;

// The target the connections belong to (never started: conn_loop is fed
// straight).
target_t *g_target = nullptr;

void put_login(std::vector<uint8_t> &out, uint8_t flags, uint32_t itt, uint32_t cmdsn, const std::string &keys) {
    uint8_t bhs[kBhsLen] = {};
    bhs[0] = 0x43;  // Login Request, immediate
    bhs[1] = flags;
    bhs[5] = static_cast<uint8_t>(keys.size() >> 16);
    bhs[6] = static_cast<uint8_t>(keys.size() >> 8);
    bhs[7] = static_cast<uint8_t>(keys.size());
    bhs[8] = 0x80;  // ISID: random qualifier
    be32_put(bhs + 16, itt);
    be32_put(bhs + 24, cmdsn);
    out.insert(out.end(), bhs, bhs + kBhsLen);
    out.insert(out.end(), keys.begin(), keys.end());
    out.resize(out.size() + (pad4(static_cast<uint32_t>(keys.size())) - keys.size()), 0);
}

std::string kv(const char *k, const std::string &v) { return std::string(k) + "=" + v + std::string(1, '\0'); }

// Bits 0-1 of sel: no login, a one-step normal login, a two-stage normal
// login, a discovery login. Bits 2-3: the MaxRecvDataSegmentLength declared.
std::vector<uint8_t> login_prefix(uint8_t sel) {
    static const char *const kMrdsl[] = {nullptr, "512", "8192", "262144"};
    std::vector<uint8_t> out;
    const char *mrdsl = kMrdsl[(sel >> 2) & 3];
    std::string op = mrdsl ? kv("MaxRecvDataSegmentLength", mrdsl) : std::string();
    const std::string who = kv("InitiatorName", "iqn.2026-10.org.fuzz:ini");
    switch (sel & 3) {
    case 1:
        put_login(out, 0x83, 1, 0,
                  who + kv("SessionType", "Normal") + kv("TargetName", NUVELKA_TARGET_NAME) + op);
        break;
    case 2:
        put_login(out, 0x81, 1, 0, who + kv("TargetName", NUVELKA_TARGET_NAME) + kv("AuthMethod", "None"));
        put_login(out, 0x87, 1, 0, op + kv("ImmediateData", "Yes") + kv("InitialR2T", "No"));
        break;
    case 3:
        put_login(out, 0x81, 1, 0, who + kv("SessionType", "Discovery") + kv("AuthMethod", "None"));
        put_login(out, 0x87, 1, 0, op);
        break;
    default:
        break;
    }
    return out;
}

// Follows the target's answers as they arrive and checks what every
// answer must hold: whole PDUs without additional header segments, only
// target opcodes, StatSN advancing by one with each status-bearing answer,
// and each read's Data-In in order (DataSN and buffer offset contiguous).
class answer_checker_t {
public:
    void feed(const uint8_t *p, std::size_t n) {
        while (n > 0) {
            if (skip_ > 0) {
                const std::size_t k = std::min<std::size_t>(skip_, n);
                skip_ -= k;
                p += k;
                n -= k;
                continue;
            }
            const std::size_t k = std::min<std::size_t>(kBhsLen - have_, n);
            std::memcpy(bhs_ + have_, p, k);
            have_ += k;
            p += k;
            n -= k;
            if (have_ == kBhsLen) {
                check_header();
                have_ = 0;
                skip_ = pad4(bhs_dlen(bhs_));
            }
        }
    }

    // The connection has ended: no PDU may stop halfway. (A Data-In
    // sequence may: its command was cut off with the connection.)
    void finish() const { FUZZ_CHECK(have_ == 0 && skip_ == 0); }

private:
    void check_header() {
        const uint8_t op = bhs_[0];
        const uint32_t statsn = be32_get(bhs_ + 24);
        FUZZ_CHECK(bhs_[4] == 0);
        if (op == 0x25) {  // Data-In
            // Commands run concurrently, so Data-In sequences of different
            // tasks may interleave; each one is in order by itself. An input
            // may also reuse the ITT of a task still running (an initiator
            // must not), so one ITT can have several sequences open: each
            // Data-In starts one or continues one of them.
            const uint32_t itt = be32_get(bhs_ + 16);
            const uint32_t datasn = be32_get(bhs_ + 36);
            const uint32_t off = be32_get(bhs_ + 40);
            std::vector<seq_t> &seqs = open_[itt];
            auto it = std::find_if(seqs.begin(), seqs.end(),
                                   [&](const seq_t &s) { return s.next_sn == datasn && s.next_off == off; });
            if (it == seqs.end()) {
                FUZZ_CHECK(datasn == 0 && off == 0);
                it = seqs.emplace(seqs.end());
            }
            it->next_sn = datasn + 1;
            it->next_off = off + bhs_dlen(bhs_);
            const bool final = bhs_[1] & 0x80;
            const bool status = bhs_[1] & 0x01;
            FUZZ_CHECK(!status || final);
            if (status) {
                FUZZ_CHECK(statsn == statsn_);
                ++statsn_;
            }
            if (final) seqs.erase(it);
            if (seqs.empty()) open_.erase(itt);
            return;
        }
        switch (op) {
        case 0x31:  // R2T: the current StatSN, not advanced
            FUZZ_CHECK(statsn == statsn_);
            break;
        case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x26: case 0x3f:
            FUZZ_CHECK(statsn == statsn_);
            ++statsn_;
            break;
        default:
            FUZZ_CHECK(!"not a target opcode");
        }
    }

    uint8_t bhs_[kBhsLen];
    std::size_t have_ = 0;
    std::size_t skip_ = 0;
    uint32_t statsn_ = 0;
    struct seq_t {
        uint32_t next_sn = 0;
        uint32_t next_off = 0;
    };
    std::map<uint32_t, std::vector<seq_t>> open_;  // Data-In sequences begun, by ITT
};

// Feeds `in` to fd and reads and checks everything that comes back, until
// the other end has closed.
void pump(int fd, const std::vector<uint8_t> &in) {
    answer_checker_t answers;
    std::size_t off = 0;
    bool writing = true;
    if (in.empty()) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    uint8_t sink[65536];
    for (;;) {
        pollfd pf{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&pf, 1, -1) < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r == 0) break;
            if (r > 0) answers.feed(sink, static_cast<std::size_t>(r));
            if (r < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (writing && (pf.revents & POLLOUT)) {
            ssize_t w = send(fd, in.data() + off, in.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) off += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || off == in.size()) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
    answers.finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char path[] = "/tmp/nuvelka-fuzz-disk-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    backend_settings_t mock;
    mock.mock_path = path;
    std::unique_ptr<backend_t> backend;
    if (!backend_open(mock, &backend).ok() || !backend->ensure_size(kDiskBytes).ok() || unlink(path) != 0)
        std::abort();
    close(fd);
    g_mock_mode = 1;
    // Served for the whole run; never ended.
    auto *cache = new blockcache_t;
    bc_init(cache, kDiskBytes, std::move(backend));
    target_config_t cfg;
    cfg.bc = cache;
    g_target = new target_t(cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> in = login_prefix(data[0]);
    in.insert(in.end(), data + 1, data + size);

    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) std::abort();
    std::thread io(pump, sp[1], std::cref(in));
    conn_loop(*g_target, sp[0]);  // closes sp[0]
    io.join();
    close(sp[1]);
    return 0;
}
