// Misbehaving initiators: peers that vanish in the middle of a PDU, a
// 16 MiB data segment, and random bytes after login. The target must neither
// crash nor hang, and must serve the next initiator with the disk intact.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <random>

#include "robust_fixture.h"

namespace rb {
namespace {

constexpr uint32_t kMaxDlen = 0xffffff;
constexpr uint64_t kCanaryLba = 50000;

void nop_out_bhs(uint8_t bhs[48], ts::PduInitiator &ini, uint32_t dlen) {
    std::memset(bhs, 0, 48);
    bhs[0] = 0x40;  // immediate NOP-Out
    bhs[1] = 0x80;
    bhs[5] = uint8_t(dlen >> 16);
    bhs[6] = uint8_t(dlen >> 8);
    bhs[7] = uint8_t(dlen);
    ts::put32(bhs + 16, ini.itt++);
    ts::put32(bhs + 20, 0xffffffff);
    ts::put32(bhs + 24, ini.cmdsn);
    ts::put32(bhs + 28, ini.last_statsn + 1);
}

// A WRITE(10) command header of `blocks` blocks at lba with dlen bytes of
// immediate data announced.
void write_cmd_bhs(uint8_t bhs[48], ts::PduInitiator &ini, uint32_t lba, uint16_t blocks, uint32_t dlen) {
    uint8_t cdb[10] = {0x2a};
    ts::put32(cdb + 2, lba);
    ts::put16(cdb + 7, blocks);
    ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, blocks * 512u, cdb, sizeof cdb, false, true);
    bhs[5] = uint8_t(dlen >> 16);
    bhs[6] = uint8_t(dlen >> 8);
    bhs[7] = uint8_t(dlen);
}

// Either one answer with the expected opcode, or the connection closed;
// never silence.
::testing::AssertionResult answered_or_closed(ts::PduInitiator &ini, uint8_t opcode) {
    ts::Pdu p;
    if (ini.recv_pdu(p, 30000)) {
        if (p.opcode() == opcode) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "unexpected opcode " << int(p.opcode());
    }
    if (ini.wait_closed(2000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "neither an answer nor a closed connection: " << ini.last_error;
}

class InitiatorFaults : public MockDisk {
protected:
    void SetUp() override {
        MockDisk::SetUp();
        if (HasFatalFailure()) return;
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        ASSERT_TRUE(is_good(ini.write_blocks(kCanaryLba, canary), ini));
        ASSERT_TRUE(ini.logout());
    }

    // A new initiator logs in, finds the canary (unless noise may have
    // written over it), and writes and reads.
    void expect_served(unsigned seed, bool check_canary = true) {
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << "next initiator not served: " << ini.last_error;
        Result r = ini.read_blocks(kCanaryLba, uint32_t(canary.size() / 512));
        ASSERT_TRUE(is_good(r, ini));
        if (check_canary) {
            EXPECT_TRUE(r.data == canary);
        }
        const std::vector<uint8_t> data = pattern(131072, seed);
        ASSERT_TRUE(is_good(ini.write_blocks(2048, data), ini));
        r = ini.read_blocks(2048, uint32_t(data.size() / 512));
        ASSERT_TRUE(is_good(r, ini));
        EXPECT_TRUE(r.data == data);
        EXPECT_TRUE(ini.logout()) << ini.last_error;
        EXPECT_EQ(stat("running"), "1");
    }

    const std::vector<uint8_t> canary = pattern(32768, 99);
};

TEST_F(InitiatorFaults, PeerDisconnectsInTheMiddleOfAPdu) {
    const std::vector<uint8_t> junk = pattern(70000, 5);
    struct Case {
        const char *name;
        bool logged_in;
        std::function<void(ts::PduInitiator &)> act;  // sends part of a PDU
    };
    const Case cases[] = {
        {"inside a BHS", true,
         [](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             nop_out_bhs(bhs, ini, 0);
             ASSERT_TRUE(ini.send_raw(bhs, 20));
         }},
        {"inside a BHS before login", false,
         [](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             ini.login_bhs(bhs, 0x81, 1, 1);
             ASSERT_TRUE(ini.send_raw(bhs, 47));
         }},
        {"inside a data segment", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             nop_out_bhs(bhs, ini, 1000);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ASSERT_TRUE(ini.send_raw(junk.data(), 500));
         }},
        {"inside a login data segment", false,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             ini.login_bhs(bhs, 0x81, 1, 1);
             bhs[7] = 200;
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ASSERT_TRUE(ini.send_raw("InitiatorName=iqn.x", 19));
         }},
        {"inside an additional header segment", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             nop_out_bhs(bhs, ini, 0);
             bhs[4] = 4;  // 16 bytes of AHS
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ASSERT_TRUE(ini.send_raw(junk.data(), 8));
         }},
        {"inside a write's immediate data", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             write_cmd_bhs(bhs, ini, 4096, 128, 65536);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ASSERT_TRUE(ini.send_raw(junk.data(), 30000));
         }},
        {"before a write's Data-Out", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             write_cmd_bhs(bhs, ini, 4096, 256, 0);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ts::Pdu r2t;
             ASSERT_TRUE(ini.recv_pdu(r2t)) << ini.last_error;
             ASSERT_EQ(r2t.opcode(), 0x31);
         }},
        {"inside a Data-Out header", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             write_cmd_bhs(bhs, ini, 4096, 256, 0);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ts::Pdu r2t;
             ASSERT_TRUE(ini.recv_pdu(r2t)) << ini.last_error;
             ASSERT_EQ(r2t.opcode(), 0x31);
             uint8_t dout[48] = {0x05};
             ASSERT_TRUE(ini.send_raw(dout, 30));
         }},
        {"inside a Data-Out data segment", true,
         [&](ts::PduInitiator &ini) {
             uint8_t bhs[48];
             write_cmd_bhs(bhs, ini, 4096, 256, 0);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ts::Pdu r2t;
             ASSERT_TRUE(ini.recv_pdu(r2t)) << ini.last_error;
             ASSERT_EQ(r2t.opcode(), 0x31);
             uint8_t dout[48] = {0x05, 0x80};
             dout[5] = 0x01;  // 65536 bytes announced
             std::memcpy(dout + 16, bhs + 16, 4);
             std::memcpy(dout + 20, r2t.bhs + 20, 4);
             ASSERT_TRUE(ini.send_raw(dout, 48));
             ASSERT_TRUE(ini.send_raw(junk.data(), 10000));
         }},
        {"while Data-In is streaming", true,
         [&](ts::PduInitiator &ini) {
             uint8_t cdb[10] = {0x28};
             ts::put16(cdb + 7, 0xffff);  // 32 MiB
             uint8_t bhs[48];
             ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, 0xffff * 512u, cdb, sizeof cdb, true,
                                            false);
             ASSERT_TRUE(ini.send_raw(bhs, 48));
             ts::Pdu first;
             ASSERT_TRUE(ini.recv_pdu(first)) << ini.last_error;
             ASSERT_EQ(first.opcode(), 0x25);
         }},
    };
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ts::PduInitiator ini;
            ASSERT_TRUE(ini.connect(port)) << ini.last_error;
            if (c.logged_in) {
                ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
            }
            c.act(ini);
            if (HasFatalFailure()) return;
        }  // the peer goes away here
        ASSERT_NO_FATAL_FAILURE(expect_served(++seed));
    }
}

// DataSegmentLength 16777215, the largest the field holds: the target may
// read the segment whole or drop the connection, but must answer or close,
// and then serve the next initiator.
TEST_F(InitiatorFaults, LargestDataSegmentLength) {
    struct Case {
        const char *name;
        bool logged_in;
        bool send_data;   // the whole segment follows, else the peer closes after the header
        uint8_t answer;   // the opcode of the answer, when one comes
        std::function<void(uint8_t *, ts::PduInitiator &)> header;
        std::string lead;  // the segment's first bytes; the rest is filler
    };
    const Case cases[] = {
        {"NOP-Out header alone", true, false, 0x20,
         [](uint8_t *b, ts::PduInitiator &ini) { nop_out_bhs(b, ini, kMaxDlen); }, ""},
        {"NOP-Out with its ping data", true, true, 0x20,
         [](uint8_t *b, ts::PduInitiator &ini) { nop_out_bhs(b, ini, kMaxDlen); }, ""},
        {"WRITE(10) of 8 blocks with 16 MiB of immediate data", true, true, 0x21,
         [](uint8_t *b, ts::PduInitiator &ini) { write_cmd_bhs(b, ini, 1024, 8, kMaxDlen); }, ""},
        {"Text Request", true, true, 0x24,
         [](uint8_t *b, ts::PduInitiator &ini) {
             std::memset(b, 0, 48);
             b[0] = 0x44;
             b[1] = 0x80;
             ts::put32(b + 16, ini.itt++);
             ts::put32(b + 20, 0xffffffff);
             ts::put32(b + 24, ini.cmdsn);
         },
         std::string("SendTargets=All\0", 16)},
        {"Login Request before login", false, true, 0x23,
         [](uint8_t *b, ts::PduInitiator &ini) { ini.login_bhs(b, 0x81, 1, 1); },
         std::string("InitiatorName=iqn.2026-10.test:big\0SessionType=Normal\0", 54)},
    };
    std::vector<uint8_t> segment(kMaxDlen + 1, 'A');  // with the pad byte
    unsigned seed = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ts::PduInitiator ini;
            ASSERT_TRUE(ini.connect(port)) << ini.last_error;
            if (c.logged_in) {
                ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
            }
            uint8_t bhs[48];
            c.header(bhs, ini);
            bhs[5] = bhs[6] = bhs[7] = 0xff;
            ASSERT_TRUE(ini.send_raw(bhs, 48));
            if (c.send_data) {
                std::fill(segment.begin(), segment.end(), 'A');
                std::copy(c.lead.begin(), c.lead.end(), segment.begin());
                segment[kMaxDlen] = 0;
                // The target may drop the connection instead of reading it all.
                if (ini.send_raw(segment.data(), segment.size())) {
                    EXPECT_TRUE(answered_or_closed(ini, c.answer));
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_served(++seed));
    }
}

// Receives and drops everything the target sends until it closes; true when
// it closed within the limit.
class Drain {
public:
    explicit Drain(int fd) : thread_([this, fd] { run(fd); }) {}
    ~Drain() {
        if (thread_.joinable()) thread_.join();
    }
    bool closed() {
        thread_.join();
        return closed_;
    }

private:
    void run(int fd) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        std::vector<uint8_t> buf(1 << 16);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closed_ = true;
                return;
            }
        }
    }
    bool closed_ = false;
    std::thread thread_;
};

// One PDU with a random header, framed correctly (so that the target reads
// it as a PDU), biased towards the opcodes and SCSI commands it serves.
std::vector<uint8_t> random_pdu(std::mt19937 &rng) {
    static const uint8_t kOps[] = {0x00, 0x01, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x05, 0x10, 0x1c, 0x3f};
    static const uint8_t kCdbs[] = {0x00, 0x03, 0x08, 0x0a, 0x12, 0x1a, 0x1b, 0x25, 0x28,
                                    0x2a, 0x2f, 0x35, 0x5a, 0x88, 0x8a, 0x91, 0x9e, 0xa0};
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::vector<uint8_t> pdu(48);
    for (uint8_t &b : pdu) b = uint8_t(rng());
    pdu[0] = uint8_t((pdu[0] & 0x40) | kOps[pick(sizeof kOps)]);
    if (pdu[0] == 0x03 || pdu[0] == 0x43) pdu[1] &= 0x8f;  // keep the login stages sane-ish
    const uint8_t ahs = pick(8) == 0 ? uint8_t(1 + pick(2)) : 0;
    pdu[4] = ahs;
    uint32_t dlen = pick(4) == 0 ? 0 : pick(pick(16) == 0 ? 70000 : 2048);
    if ((pdu[0] & 0x3f) == 0x01) {
        pdu[32] = kCdbs[pick(sizeof kCdbs)];
        if (pick(2) == 0) {
            // An address on the disk, so that reads and writes are served.
            ts::put32(pdu.data() + 34, pick(131072));
            pdu[39] = 0;
            pdu[40] = uint8_t(pick(64));
        }
    }
    pdu[5] = uint8_t(dlen >> 16);
    pdu[6] = uint8_t(dlen >> 8);
    pdu[7] = uint8_t(dlen);
    const size_t body = ahs * 4u + ((dlen + 3) & ~3u);
    for (size_t i = 0; i < body; ++i) pdu.push_back(uint8_t(rng()));
    return pdu;
}

// Bytes after login: pure noise (which the target frames as it can), and a
// stream of random but framed PDUs that reach the handlers. Fixed seeds.
TEST_F(InitiatorFaults, RandomBytesAfterLogin) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const bool framed = seed > 8;
        SCOPED_TRACE((framed ? "framed PDUs, seed " : "noise, seed ") + std::to_string(seed));
        std::mt19937 rng(seed);
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        {
            Drain drain(ini.fd());
            bool sending = true;
            if (framed) {
                for (int i = 0; i < 300 && sending; ++i) {
                    const std::vector<uint8_t> pdu = random_pdu(rng);
                    sending = ini.send_raw(pdu.data(), pdu.size());
                }
            } else {
                std::vector<uint8_t> noise(65536);
                for (uint8_t &b : noise) b = uint8_t(rng());
                ini.send_raw(noise.data(), noise.size());
            }
            // The target reads to the end of the stream at the latest.
            shutdown(ini.fd(), SHUT_WR);
            EXPECT_TRUE(drain.closed()) << "the target kept the connection open";
        }
        ini.close();
        ASSERT_NO_FATAL_FAILURE(expect_served(seed + 100, false));
    }
}

}  // namespace
}  // namespace rb
