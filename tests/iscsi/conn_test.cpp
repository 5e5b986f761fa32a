// The connection loop on the wire: framing and pad, additional header
// segments, the login gate, NOP/Task Management/Logout/Reject, a task tag
// used twice, the sequence numbers, the server thread, and the PDU writer
// itself.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "target_fixture.h"

namespace {

using ts::Pdu;
using ts::put32;
using ts::put64;

// Drives the connection code with hand-built headers and compares the answers byte by byte at
// their iSCSI offsets. ConnTest runs the target's loop or server and talks to it through ini;
// PduIoTest calls the send and receive helpers directly on one end of a socket pair. Most wire
// tests follow the same counters: bytes 24 to 27 of an answer hold StatSN, the next four ExpCmdSN
// and the next four MaxCmdSN. A test therefore notes the last StatSN before it sends, and a test
// that ends its connection needs a new loop before it can go on.
constexpr uint32_t kNoTag = 0xffffffff;
constexpr uint64_t kLun = 0x0001000000000000ull;

// 0x40 in byte 0 marks an immediate request and 0x80 in byte 1 the final one. The target tag is
// the reserved value because the initiator starts the exchange. The data length stays 0 here:
// send_pdu fills it in, and a test that sends raw bytes must set it itself.
void nop_out_bhs(uint8_t *bhs, uint32_t itt, uint32_t cmdsn, bool immediate) {
    std::memset(bhs, 0, 48);
    bhs[0] = immediate ? 0x40 : 0x00;
    bhs[1] = 0x80;
    put64(bhs + 8, kLun);
    put32(bhs + 16, itt);
    put32(bhs + 20, kNoTag);
    put32(bhs + 24, cmdsn);
}

std::vector<uint8_t> bytes(const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

class ConnTest : public tf::TargetTest {
protected:
    // conn_loop with a finished discovery login (CmdSN 1: ExpCmdSN 1, MaxCmdSN 33).
    void start_logged_in() {
        start_loop();
        ASSERT_TRUE(ini.login_discovery()) << ini.last_error;
    }

    // A NOP-Out ping that must be answered; returns the NOP-In.
    Pdu ping(uint32_t itt, uint32_t cmdsn, const std::vector<uint8_t> &data = {}) {
        uint8_t bhs[48];
        nop_out_bhs(bhs, itt, cmdsn, false);
        Pdu p;
        EXPECT_TRUE(ini.send_pdu(bhs, data));
        EXPECT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        return p;
    }
};

TEST_F(ConnTest, OddLengthSegmentIsFramedWithZeroPadAndEchoedInNopIn) {
    start_logged_in();
    const uint32_t statsn = ini.last_statsn + 1;
    uint8_t bhs[48];
    nop_out_bhs(bhs, 0x1234, 5, false);
    ASSERT_TRUE(ini.send_pdu(bhs, bytes("hello")));  // 5 bytes and 3 pad bytes

    // Read raw, as recv_pdu would hide the pad: 48 header bytes, 5 of data and 3 of pad make 56.
    std::vector<uint8_t> wire = tf::recv_raw(ini.fd(), 56);
    ASSERT_EQ(wire.size(), 56u);
    Pdu p;
    std::memcpy(p.bhs, wire.data(), 48);
    EXPECT_EQ(p.bhs[0], 0x20);
    EXPECT_EQ(p.flags(), 0x80);
    EXPECT_EQ(p.bhs[4], 0);
    EXPECT_EQ(p.dlen(), 5u);
    EXPECT_EQ(p.u64(8), kLun);
    EXPECT_EQ(p.u32(16), 0x1234u);
    EXPECT_EQ(p.u32(20), kNoTag);
    EXPECT_EQ(p.u32(24), statsn);
    // The request carried CmdSN 5, so 6 is expected next and the window ends at 5 + 32 = 37.
    EXPECT_EQ(p.u32(28), 6u);
    EXPECT_EQ(p.u32(32), 37u);
    EXPECT_EQ(std::string(wire.begin() + 48, wire.begin() + 53), "hello");
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 53, wire.end()), std::vector<uint8_t>(3, 0));

    // Exactly 8 bytes were consumed: the next PDU is read from its first byte.
    Pdu next = ping(0x1235, 6, bytes("abcd"));
    EXPECT_EQ(next.opcode(), 0x20);
    EXPECT_EQ(next.u32(16), 0x1235u);
    EXPECT_EQ(next.text(), "abcd");
    EXPECT_EQ(next.u32(24), statsn + 1);
}

// The target takes segments up to the MaxRecvDataSegmentLength it declared
// (8192 during login); a longer one ends the connection before anything of
// it is allocated.
TEST_F(ConnTest, SegmentsUpToTheDeclaredLimitOnly) {
    start_logged_in();
    std::vector<uint8_t> big(262144);
    // i * 7 repeats every 256 bytes; adding i >> 16 makes each of the four 64 KiB parts different,
    // so parts in the wrong order would be noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 16));
    Pdu p = ping(0x77, 5, big);
    EXPECT_EQ(p.dlen(), 262144u);
    EXPECT_TRUE(p.data == big);

    uint8_t bhs[48] = {};
    bhs[0] = 0x40;
    bhs[1] = 0x80;
    put32(bhs + 16, 0x78);
    put32(bhs + 20, kNoTag);
    bhs[5] = 0x04;
    bhs[7] = 0x01;  // 262145 bytes announced
    // Just the header goes out, so the target has to close on the announced length without waiting
    // for data.
    ASSERT_TRUE(ini.send_raw(bhs, sizeof bhs));
    EXPECT_TRUE(ini.wait_closed(5000));
}

TEST_F(ConnTest, LoginSegmentAbove8192EndsTheConnection) {
    start_loop();
    uint8_t bhs[48];
    ini.login_bhs(bhs, 0x81, 1, 1);
    // The three length bytes are big-endian: 0x002001 is 8193, one more than the login limit.
    bhs[5] = 0;
    bhs[6] = 0x20;
    bhs[7] = 0x01;  // 8193 bytes announced
    ASSERT_TRUE(ini.send_raw(bhs, sizeof bhs));
    EXPECT_TRUE(ini.wait_closed(5000));
}

TEST_F(ConnTest, AdditionalHeaderSegmentsAreSkipped) {
    start_logged_in();
    // Byte 4 counts words of four bytes, so 255, the most it can hold, means 1020 bytes to skip.
    // The 0xee filling would turn up in the echo if any of it were taken for data.
    for (uint8_t ahs_words : {1, 2, 255}) {
        SCOPED_TRACE(int(ahs_words));
        uint8_t bhs[48];
        nop_out_bhs(bhs, 0x500 + ahs_words, 5, false);
        bhs[4] = ahs_words;
        // Set by hand because the PDU is sent raw: 6 bytes of text, followed below by 2 of pad.
        bhs[7] = 6;
        std::vector<uint8_t> wire(bhs, bhs + 48);
        wire.insert(wire.end(), size_t(ahs_words) * 4, 0xee);  // AHS
        for (char ch : std::string("pingme")) wire.push_back(uint8_t(ch));
        wire.insert(wire.end(), 2, 0);
        ASSERT_TRUE(ini.send_raw(wire.data(), wire.size()));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.opcode(), 0x20);
        EXPECT_EQ(p.u32(16), 0x500u + ahs_words);
        EXPECT_EQ(p.text(), "pingme");
    }
    // One more plain ping shows that the stream is still in step after the longest skip.
    EXPECT_EQ(ping(0x600, 5).opcode(), 0x20);
}

// A NOP-Out with ITT 0xffffffff is not answered; its CmdSN shows in the
// ExpCmdSN of the next response (a Reject, which uses the current values).
TEST_F(ConnTest, UnansweredNopOutSetsExpCmdSnByItsImmediateBit) {
    struct Case {
        bool immediate;
        uint32_t expcmdsn;
    } cases[] = {{false, 21}, {true, 20}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.immediate);
        // Each case needs its own login, since the first one moves ExpCmdSN.
        start_logged_in();
        const uint32_t statsn = ini.last_statsn + 1;
        uint8_t bhs[48];
        nop_out_bhs(bhs, kNoTag, 20, k.immediate);
        ASSERT_TRUE(ini.send_pdu(bhs, bytes("x")));
        // A SNACK request, which the target rejects; the answer makes the counters visible.
        uint8_t snack[48] = {0x10, 0x80};
        ASSERT_TRUE(ini.send_pdu(snack));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.opcode(), 0x3f) << "the NOP-Out got an answer";
        // The Reject takes the very next StatSN, so the NOP-Out before it used none.
        EXPECT_EQ(p.u32(24), statsn);
        EXPECT_EQ(p.u32(28), k.expcmdsn);
        EXPECT_EQ(p.u32(32), 33u) << "MaxCmdSN stays as the login left it";
    }
}

TEST_F(ConnTest, StatSnCountsFromZeroAndCmdSnOpensAWindowOf32) {
    start_loop();
    uint32_t expected_statsn = 0;
    // Two login steps, to the operational stage and then to full feature, take StatSN 0 and 1, so
    // the ping that follows must get 2.
    for (uint8_t flags : {0x81, 0x87}) {
        uint8_t bhs[48];
        ini.login_bhs(bhs, flags, 9, 7);  // immediate, as every Login Request
        ASSERT_TRUE(ini.send_pdu(bhs, ts::make_kv({{"SessionType", "Discovery"}})));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.u32(24), expected_statsn++);
        EXPECT_EQ(p.u32(28), 7u) << "the first command after login carries the login's CmdSN";
        EXPECT_EQ(p.u32(32), 39u);
    }
    // The login was immediate and did not use up its CmdSN 7, so the first ordinary request
    // carries 7 again. That moves ExpCmdSN to 8, while MaxCmdSN is still 7 + 32 = 39.
    Pdu p = ping(1, 7);
    EXPECT_EQ(p.u32(24), 2u);
    EXPECT_EQ(p.u32(28), 8u);
    EXPECT_EQ(p.u32(32), 39u);
}

TEST_F(ConnTest, SequenceNumbersWrap) {
    start_loop();
    uint8_t bhs[48];
    ini.login_bhs(bhs, 0x87, 9, 0xfffffff0u);
    ASSERT_TRUE(ini.send_pdu(bhs, ts::make_kv({{"SessionType", "Discovery"}})));
    Pdu p;
    ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
    p = ping(2, 0xfffffff0u);
    EXPECT_EQ(p.u32(28), 0xfffffff1u);
    // 0xfffffff0 + 32 passes the end of 32 bits and leaves 0x10, so the window's upper edge is
    // numerically below its start.
    EXPECT_EQ(p.u32(32), 0x10u);
}

// An immediate request takes no CmdSN, so ExpCmdSN stays at its CmdSN;
// MaxCmdSN is CmdSN + 32 either way.
TEST_F(ConnTest, ExpCmdSnFollowsTheImmediateBit) {
    struct Case {
        const char *what;
        uint8_t opcode;
        uint8_t flags;
    } cases[] = {{"NOP-Out", 0x00, 0x80}, {"Task Management", 0x02, 0x81}, {"Text", 0x04, 0x80}};
    start_loop();
    // A discovery session would reject the Task Management request, so this needs a normal login.
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    uint32_t cmdsn = 1;
    for (const Case &k : cases) {
        for (bool immediate : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (immediate ? " immediate" : ""));
            uint8_t bhs[48] = {};
            bhs[0] = uint8_t(k.opcode | (immediate ? 0x40 : 0));
            bhs[1] = k.flags;
            put32(bhs + 16, 0x700 + cmdsn);
            put32(bhs + 20, kNoTag);
            put32(bhs + 24, cmdsn);
            ASSERT_TRUE(ini.send_pdu(bhs));
            Pdu p;
            ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
            EXPECT_EQ(p.u32(16), 0x700 + cmdsn);
            EXPECT_EQ(p.u32(28), immediate ? cmdsn : cmdsn + 1);
            EXPECT_EQ(p.u32(32), cmdsn + 32);
            // Follows the target's own count. The first NOP-Out carries 1 and is answered with 2;
            // the immediate one then carries 2 and is answered with 2 again, which leaves 2 for
            // the next ordinary request.
            if (!immediate) ++cmdsn;
        }
    }
}

// After login a discovery session takes Text, Logout and NOP-Out only, and
// cannot log in again; the rest is rejected and the connection stays.
TEST_F(ConnTest, DiscoverySessionRejectsEverythingElse) {
    start_logged_in();
    const struct {
        // Reject reason 5 is "command not supported". The opcodes are SCSI Command, Task
        // Management, Login and Data-Out.
        uint8_t opcode, reason;
    } cases[] = {{0x01, 0x05}, {0x02, 0x05}, {0x03, 0x05}, {0x05, 0x05}};
    for (const auto &k : cases) {
        SCOPED_TRACE(int(k.opcode));
        uint8_t bhs[48] = {};
        // The immediate bit keeps CmdSN 1 unused, so the closing ping can still carry it.
        bhs[0] = uint8_t(k.opcode | 0x40);
        bhs[1] = 0x80;
        put32(bhs + 16, 0x55);
        put32(bhs + 24, 1);
        ASSERT_TRUE(ini.send_pdu(bhs));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.opcode(), 0x3f);
        EXPECT_EQ(p.bhs[2], k.reason);
    }
    EXPECT_EQ(ping(0x42, 1).u32(16), 0x42u);
}

// A Data-Out of no command in flight is dropped (it may belong to one that
// was aborted); an unknown opcode gets a Reject; the connection stays.
TEST_F(ConnTest, StrayDataOutAndUnknownOpcodeGetRejectAndTheConnectionStays) {
    start_loop();
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    // No answer is read for this one. If the target sent any, the first case below would receive
    // it in place of its Reject.
    uint8_t stray[48] = {0x05, 0x80};
    put32(stray + 16, 0x77);
    ASSERT_TRUE(ini.send_pdu(stray, bytes("stray data!!")));
    struct Case {
        uint8_t opcode;
        std::vector<uint8_t> data;
    } cases[] = {{0x10, {}}, {0x1c, bytes("xyz")}, {0x3f, {}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.opcode));
        const uint32_t statsn = ini.last_statsn + 1;
        uint8_t bhs[48];
        // Each byte differs from its neighbours, so comparing the Reject's data with this header
        // shows that all 48 bytes came back in place.
        for (int i = 0; i < 48; ++i) bhs[i] = uint8_t(0xa0 + i);
        bhs[0] = k.opcode;
        // The pattern would leave 0xa4 here and announce 164 words of additional header that are
        // never sent.
        bhs[4] = 0;
        ASSERT_TRUE(ini.send_pdu(bhs, k.data));  // also sets bytes 5-7 in bhs
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.bhs[0], 0x3f);
        EXPECT_EQ(p.flags(), 0x80);
        EXPECT_EQ(p.bhs[2], 0x04);
        EXPECT_EQ(p.dlen(), 48u);
        EXPECT_EQ(p.u32(16), kNoTag);
        EXPECT_EQ(p.u32(24), statsn);
        // The pattern also puts 0xb8b9babb in the CmdSN field. The counters stay at the login's 1
        // and 1 + 32, so a rejected request must not move them.
        EXPECT_EQ(p.u32(28), 1u);
        EXPECT_EQ(p.u32(32), 33u);
        EXPECT_EQ(p.data, std::vector<uint8_t>(bhs, bhs + 48));
        // Kept by hand so that the next case expects the StatSN after this one.
        ini.last_statsn = statsn;
    }
    EXPECT_EQ(ping(0x42, 1).u32(16), 0x42u);
}

TEST_F(ConnTest, AnythingButLoginBeforeLoginClosesWithoutReply) {
    const uint8_t opcodes[] = {0x01, 0x04, 0x00, 0x02, 0x06, 0x10};
    for (uint8_t op : opcodes) {
        SCOPED_TRACE(int(op));
        // The previous opcode ended its connection, so each needs a new loop.
        start_loop();
        uint8_t bhs[48] = {};
        bhs[0] = op;
        bhs[1] = 0x80;
        put32(bhs + 16, 1);
        put32(bhs + 24, 1);
        ASSERT_TRUE(ini.send_pdu(bhs, op == 0x04 ? ts::make_kv({{"SendTargets", "All"}}) : std::vector<uint8_t>{}));
        EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
        EXPECT_TRUE(loop_ended());
    }
}

// With nothing in flight, every function that ends tasks is complete at
// once, except ABORT TASK of a task that was answered already (its CmdSN
// is behind the window): that task does not exist. The others are not
// supported. TARGET COLD RESET (7), last, is complete too and then ends
// the connection.
TEST_F(ConnTest, TaskManagementWithNothingInFlight) {
    start_loop();
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    const struct {
        uint8_t function, response;
    } cases[] = {{1, 1}, {2, 0}, {4, 0}, {5, 0}, {6, 0}, {3, 5}, {14, 5}, {0x7f, 5}, {7, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(int(k.function));
        const uint32_t statsn = ini.last_statsn + 1;
        uint8_t bhs[48] = {};
        bhs[0] = 0x02;
        bhs[1] = uint8_t(0x80 | k.function);
        put64(bhs + 8, kLun);
        put32(bhs + 16, 0x900u + k.function);
        put32(bhs + 20, 0xdead);  // referenced task tag: nothing is outstanding
        put32(bhs + 24, 100);
        ASSERT_TRUE(ini.send_pdu(bhs));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        uint8_t want[48] = {0x22, 0x80, k.response};
        put32(want + 16, 0x900u + k.function);
        put32(want + 24, statsn);
        put32(want + 28, 101);
        put32(want + 32, 132);
        EXPECT_EQ(std::vector<uint8_t>(p.bhs, p.bhs + 48), std::vector<uint8_t>(want, want + 48));
        EXPECT_TRUE(p.data.empty());
        ini.last_statsn = statsn;
    }
    EXPECT_TRUE(ini.wait_closed());
    EXPECT_TRUE(loop_ended());
}

TEST_F(ConnTest, LogoutIsAnsweredThenTheSocketIsClosed) {
    start_logged_in();
    const uint32_t statsn = ini.last_statsn + 1;
    uint8_t bhs[48] = {};
    // Logout, opcode 0x06, with the immediate bit 0x40.
    bhs[0] = 0x46;
    bhs[1] = 0x80 | 2;  // any reason code
    put32(bhs + 16, 0x4242);
    put32(bhs + 24, 12);
    ASSERT_TRUE(ini.send_pdu(bhs));
    Pdu p;
    ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
    uint8_t want[48] = {0x26, 0x80, 0x00};
    put32(want + 16, 0x4242);
    put32(want + 24, statsn);
    put32(want + 28, 12);  // immediate: CmdSN not advanced
    put32(want + 32, 44);
    EXPECT_EQ(std::vector<uint8_t>(p.bhs, p.bhs + 48), std::vector<uint8_t>(want, want + 48));
    EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
    EXPECT_TRUE(loop_ended());
}

TEST_F(ConnTest, ServerServesTheNextInitiatorAfterAPeerDiesMidSegment) {
    start_server();
    ts::PduInitiator first;
    ASSERT_TRUE(first.connect(port)) << first.last_error;
    uint8_t bhs[48];
    first.login_bhs(bhs, 0x81, 1, 1);
    bhs[7] = 100;
    ASSERT_TRUE(first.send_pdu(bhs, {}, true));
    ASSERT_TRUE(first.send_raw("InitiatorName=iqn.x", 19));
    auto count_becomes = [this](int n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (target->connection_count() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return target->connection_count() == n;
    };
    ASSERT_TRUE(count_becomes(1));
    first.close();
    EXPECT_TRUE(count_becomes(0));

    ASSERT_TRUE(ini.connect(port)) << ini.last_error;
    ASSERT_TRUE(ini.login_discovery()) << ini.last_error;
    ASSERT_TRUE(ini.logout()) << ini.last_error;
    EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
}

TEST_F(ConnTest, SecondInitiatorIsServedWhileTheFirstIsLoggedIn) {
    start_server();
    ts::PduInitiator first;
    ASSERT_TRUE(first.connect(port)) << first.last_error;
    ASSERT_TRUE(first.login_normal(NUVELKA_TARGET_IQN)) << first.last_error;
    ASSERT_TRUE(ini.connect(port)) << ini.last_error;
    uint8_t bhs[48];
    ini.login_bhs(bhs, 0x81, 1, 1);
    ASSERT_TRUE(ini.send_pdu(bhs));
    Pdu p;
    // The first session stays logged in until the end, so a server that handled one connection at
    // a time would run into this timeout.
    ASSERT_TRUE(ini.recv_pdu(p, 2000)) << ini.last_error;
    EXPECT_EQ(p.opcode(), 0x23);
    EXPECT_EQ(p.u32(24), 0u) << "a new connection starts a new session state";
    ASSERT_TRUE(first.logout()) << first.last_error;
}

// An initiator may keep its discovery session open while it logs in to the
// disk (libiscsi's iscsi-ls -s does); a stop still ends both.
TEST_F(ConnTest, DiscoverySessionStaysOpenWhileTheDiskIsUsed) {
    start_server();
    ts::PduInitiator disc;
    ASSERT_TRUE(disc.connect(port)) << disc.last_error;
    ASSERT_TRUE(disc.login_discovery()) << disc.last_error;
    ASSERT_TRUE(ini.connect(port)) << ini.last_error;
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    // All zeros is TEST UNIT READY, which moves no data.
    uint8_t tur[16] = {};
    EXPECT_EQ(ini.scsi(tur, sizeof tur, 0, false, false).status, 0);
    // The discovery session is still served.
    uint8_t bhs[48] = {};
    bhs[0] = 0x04;
    bhs[1] = 0x80;
    ts::put32(bhs + 16, 9);
    ts::put32(bhs + 20, 0xffffffff);
    ASSERT_TRUE(disc.send_pdu(bhs, ts::make_kv({{"SendTargets", "All"}})));
    Pdu p;
    ASSERT_TRUE(disc.recv_pdu(p)) << disc.last_error;
    EXPECT_EQ(p.opcode(), 0x24);
    EXPECT_NE(p.text().find(NUVELKA_TARGET_IQN), std::string::npos);
    stop_server();
    EXPECT_TRUE(disc.wait_closed(5000));
    EXPECT_TRUE(ini.wait_closed(5000));
}

// ---- a command under the ITT of one still in progress -----------------------

// The disk holds a known image; WRITE(10)s of 8 blocks are built by hand, so
// that two of them can share an ITT.
class SharedTagTest : public ConnTest {
protected:
    static constexpr uint32_t kTag = 0x7700;
    static constexpr uint32_t kLen = 4096;  // 8 blocks

    // The image covers the first MiB, written before anything is cached.
    void SetUp() override {
        ConnTest::SetUp();
        std::vector<uint8_t> b(1 << 20);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = image_byte(i);
        ASSERT_EQ(pwrite(disk_fd(), b.data(), b.size(), 0), ssize_t(b.size()));
    }
    static uint8_t image_byte(uint64_t off) { return uint8_t((((off >> 2) * 0x9E3779B97F4A7C15ull) >> 56) ^ (off & 3)); }
    static std::vector<uint8_t> image(uint64_t lba) {
        std::vector<uint8_t> b(kLen);
        for (uint32_t i = 0; i < kLen; ++i) b[i] = image_byte(lba * 512 + i);
        return b;
    }
    static std::vector<uint8_t> filled(uint8_t seed) {
        std::vector<uint8_t> b(kLen);
        for (uint32_t i = 0; i < kLen; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
        return b;
    }

    // flags: F, W and simple task unless told otherwise. Returns the header
    // as sent (with its data segment length).
    std::vector<uint8_t> write_cmd(uint32_t cmdsn, uint64_t lba, bool immediate_bit,
                                   const std::vector<uint8_t> &data = {}, uint8_t flags = 0xa1) {
        uint8_t cdb[10] = {0x2a};
        put32(cdb + 2, uint32_t(lba));
        cdb[8] = kLen / 512;
        uint8_t bhs[48];
        ts::PduInitiator::scsi_cmd_bhs(bhs, kTag, cmdsn, kLen, cdb, sizeof cdb, false, true);
        bhs[0] = uint8_t(0x01 | (immediate_bit ? 0x40 : 0));
        bhs[1] = flags;
        put32(bhs + 28, ini.last_statsn + 1);
        EXPECT_TRUE(ini.send_pdu(bhs, data));
        return std::vector<uint8_t>(bhs, bhs + 48);
    }

    void data_out(uint32_t ttt, const std::vector<uint8_t> &data) {
        uint8_t bhs[48] = {0x05, 0x80};
        put32(bhs + 16, kTag);
        put32(bhs + 20, ttt);
        put32(bhs + 28, ini.last_statsn + 1);
        EXPECT_TRUE(ini.send_pdu(bhs, data));
    }

    std::vector<uint8_t> read(uint64_t lba) {
        ts::PduInitiator::ScsiResult r = ini.read_blocks(lba, kLen / 512);
        EXPECT_TRUE(r.ok) << ini.last_error;
        EXPECT_EQ(r.status, 0x00);
        return r.data;
    }

    // The mock file once the cache has been written back.
    std::vector<uint8_t> on_disk(uint64_t lba) const {
        EXPECT_TRUE(bc_flush(cache()).ok());
        std::vector<uint8_t> b(kLen);
        EXPECT_EQ(pread(disk_fd(), b.data(), b.size(), off_t(lba * 512)), ssize_t(b.size()));
        return b;
    }
};

// A second command under the tag of a write that waits for its R2T data is
// refused with a Reject (Invalid PDU field, its header as the data) and its
// CmdSN is not taken; nothing of it runs or is collected. The Data-Out for
// the first's R2T completes the first only; the blocks of the second keep
// what they held. Once the first is answered, the tag and the CmdSN left
// open serve the next command.
TEST_F(SharedTagTest, SecondCommandUnderALiveTagIsRejectedAndWritesNothing) {
    const struct {
        const char *what;
        bool immediate_bit;
        std::vector<uint8_t> immediate_data;
    } cases[] = {
        {"waits for its R2T", false, {}},
        {"with immediate data", false, std::vector<uint8_t>(1024, 0)},
        {"immediate command", true, {}},
        {"immediate command with immediate data", true, std::vector<uint8_t>(kLen, 0)},
    };
    uint64_t lba = 100;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t first_lba = lba, second_lba = lba + 8;
        lba += 16;
        start_loop();
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
        const uint32_t cmdsn = ini.cmdsn;

        write_cmd(cmdsn, first_lba, false);
        Pdu r2t;
        ASSERT_TRUE(ini.recv_pdu(r2t)) << ini.last_error;
        ASSERT_EQ(r2t.opcode(), 0x31);
        ASSERT_EQ(r2t.u32(16), kTag);
        ASSERT_EQ(r2t.u32(40), 0u);
        ASSERT_EQ(r2t.u32(44), kLen);

        // An immediate command carries the next CmdSN without taking it.
        const std::vector<uint8_t> second = write_cmd(cmdsn + 1, second_lba, k.immediate_bit, k.immediate_data);
        Pdu rej;
        ASSERT_TRUE(ini.recv_pdu(rej)) << ini.last_error;
        ASSERT_EQ(rej.opcode(), 0x3f) << "the second command was taken";
        EXPECT_EQ(rej.flags(), 0x80);
        EXPECT_EQ(rej.bhs[2], 0x09);
        EXPECT_EQ(rej.u32(16), kNoTag);
        EXPECT_EQ(rej.u32(28), cmdsn + 1) << "the rejected command's CmdSN counts as not received";
        EXPECT_EQ(rej.data, second);

        const std::vector<uint8_t> first_data = filled(uint8_t(lba));
        data_out(r2t.u32(20), first_data);
        Pdu rsp;
        ASSERT_TRUE(ini.recv_pdu(rsp)) << ini.last_error;
        EXPECT_EQ(rsp.opcode(), 0x21);
        EXPECT_EQ(rsp.u32(16), kTag);
        EXPECT_EQ(rsp.bhs[3], 0x00);
        // Nothing else was on its way for the tag: the next PDU answers a
        // NOP-Out, which takes the CmdSN the Reject left open.
        Pdu nop = ping(0x4e4f50, cmdsn + 1);
        EXPECT_EQ(nop.opcode(), 0x20);
        EXPECT_EQ(nop.u32(16), 0x4e4f50u);
        EXPECT_EQ(nop.u32(28), cmdsn + 2);
        ini.cmdsn = cmdsn + 2;

        EXPECT_EQ(read(second_lba), image(second_lba)) << "the rejected write changed its blocks";
        EXPECT_EQ(read(first_lba), first_data);

        // The tag is free again once its command was answered.
        const std::vector<uint8_t> later = filled(uint8_t(lba + 1));
        ini.itt = kTag;
        ts::PduInitiator::ScsiResult w = ini.write_blocks(second_lba, later);
        EXPECT_TRUE(w.ok) << ini.last_error;
        EXPECT_EQ(w.status, 0x00);
        EXPECT_EQ(read(second_lba), later);
        EXPECT_EQ(read(first_lba), first_data);
    }
}

// Unsolicited Data-Out carries no TTT: while the first command still takes
// some, a second under its tag could not be told apart from it, and the
// connection ends without an answer; neither command writes.
TEST_F(SharedTagTest, SecondCommandWhileTheFirstTakesUnsolicitedDataEndsTheConnection) {
    start_loop();
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    write_cmd(ini.cmdsn, 300, false, {}, 0x21);  // F clear: unsolicited Data-Out follows
    write_cmd(ini.cmdsn + 1, 308, false, filled(3));
    EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
    EXPECT_TRUE(loop_ended());
    EXPECT_EQ(on_disk(300), image(300));
    EXPECT_EQ(on_disk(308), image(308));
}

// ---- the PDU writer and the socket helpers, on a bare conn_t ----------------

class PduIoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp_), 0); }
    void TearDown() override {
        // close_peer marks its end with -1. Closing the old number again could hit a descriptor
        // that has since been given out anew.
        for (int fd : sp_)
            if (fd >= 0) close(fd);
    }
    // A bare connection on one end of the pair.
    struct bare_conn_t {
        conn_t c;
        explicit bare_conn_t(int fd) { c.sock = fd; }
    };
    int conn_fd() const { return sp_[0]; }
    int peer() const { return sp_[1]; }
    void close_peer() {
        if (sp_[1] >= 0) close(sp_[1]);
        sp_[1] = -1;
    }
    // Waits for a worker thread's call to finish; after a generous deadline
    // the peer is closed, which ends any call still blocked.
    void await(const std::atomic<bool> &done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done.load()) close_peer();
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    int sp_[2] = {-1, -1};
};

TEST_F(PduIoTest, SendPduSetsLengthsAndPads) {
    struct Case {
        uint32_t dlen;
        // wire is the 48-byte header plus dlen rounded up to a multiple of four: 5 becomes 8 and
        // gives 56, and 4095 becomes 4096 and gives 4144.
        uint32_t wire;
    } cases[] = {{0, 48}, {1, 52}, {4, 52}, {5, 56}, {48, 96}, {4095, 4144}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dlen);
        bare_conn_t bc(conn_fd());
    conn_t &c = bc.c;
        uint8_t bhs[48];
        // The filling shows which bytes send_pdu writes: byte 4 must turn to 0 and bytes 5 to 7
        // into the length, while their neighbours 3 and 8 keep 0x5a.
        std::memset(bhs, 0x5a, sizeof bhs);
        std::vector<uint8_t> data(k.dlen, 0xc3);
        ASSERT_EQ(send_pdu(&c, bhs, data.data(), k.dlen), 0);
        std::vector<uint8_t> wire = tf::recv_raw(peer(), k.wire);
        ASSERT_EQ(wire.size(), k.wire);
        EXPECT_EQ(tf::recv_raw(peer(), 1, 20).size(), 0u) << "bytes beyond the padded segment";
        EXPECT_EQ(wire[4], 0);
        EXPECT_EQ(bhs_dlen(wire.data()), k.dlen);
        EXPECT_EQ(wire[3], 0x5a);
        EXPECT_EQ(wire[8], 0x5a);
        EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 48, wire.begin() + 48 + k.dlen), data);
        EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 48 + k.dlen, wire.end()),
                  std::vector<uint8_t>(k.wire - 48 - k.dlen, 0));
    }
}

// Keeps sending SIGUSR1 (handled, without SA_RESTART) to one thread, so its
// blocking socket calls return early: partly done, or with EINTR.
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) {
        struct sigaction sa {};
        // The handler does nothing but has to exist: an ignored signal would not interrupt a call,
        // and the default action of SIGUSR1 ends the process. For the same reason it is installed
        // before the thread starts.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this, target] {
            while (!stop_.load()) {
                // The target thread must not have been joined yet, or its handle is no longer
                // valid. Both tests therefore end the storm's scope before they join.
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~SignalStorm() { stop(); }
    void stop() {
        stop_.store(true);
        // The sender has to be finished before the old handler returns, since one more signal
        // could then end the process. A second call finds nothing to join and restores the same
        // handler again.
        if (thread_.joinable()) thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> pattern(uint32_t n) {
    std::vector<uint8_t> v(n);
    // 251 does not divide the usual buffer sizes, so lost or repeated blocks are noticed: data
    // shifted by 4096 bytes is off by 80, the remainder of 4096 / 251.
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(i % 251);
    return v;
}

TEST_F(PduIoTest, SendPduSurvivesPartialAndInterruptedSends) {
    // One byte over a multiple of four, so 3 pad bytes are needed, and far more than the socket
    // buffer holds, so the writer has to block many times.
    const uint32_t dlen = 3u * 1024 * 1024 + 1;
    const std::vector<uint8_t> data = pattern(dlen);
    bare_conn_t bc(conn_fd());
    conn_t &c = bc.c;
    const int small = 4096;
    // Done before the writer starts, so its first send already meets the small buffer.
    setsockopt(c.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    uint8_t bhs[48] = {0x25};
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread writer([&] {
        rc = send_pdu(&c, bhs, data.data(), dlen);
        done.store(true);
    });
    const std::size_t total = 48u + pad4(dlen);
    std::vector<uint8_t> wire;
    {
        SignalStorm storm(writer.native_handle());
        while (wire.size() < total) {  // a slow reader in small pieces
            std::vector<uint8_t> part = tf::recv_raw(peer(), std::min<std::size_t>(1000, total - wire.size()));
            // No bytes means that the writer has stopped early; without the break this loop would
            // never end.
            if (part.empty()) break;
            wire.insert(wire.end(), part.begin(), part.end());
        }
        // Inside the storm's scope, so signals keep coming until send_pdu has returned. rc is a
        // plain int and is read after the join.
        await(done);
    }
    writer.join();

    EXPECT_EQ(rc, 0);
    ASSERT_EQ(wire.size(), total);
    EXPECT_EQ(tf::recv_raw(peer(), 1, 20).size(), 0u) << "bytes beyond the PDU";
    EXPECT_EQ(bhs_dlen(wire.data()), dlen);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), wire.begin() + 48));
    EXPECT_EQ(std::vector<uint8_t>(wire.end() - 3, wire.end()), std::vector<uint8_t>(3, 0));
}

TEST_F(PduIoTest, ReceiveSurvivesInterruptedReceives) {
    const uint32_t n = 1024 * 1024;
    const std::vector<uint8_t> data = pattern(n);
    std::vector<uint8_t> got(n);
    bare_conn_t bc(conn_fd());
    conn_t &c = bc.c;
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread reader([&] {
        rc = conn_recv_all(&c, got.data(), n);
        done.store(true);
    });
    {
        SignalStorm storm(reader.native_handle());
        // done ends the loop early if the receive fails, as nobody would then empty the socket.
        for (uint32_t off = 0; off < n && !done.load();) {  // a slow sender, never blocked for long
            pollfd pf{peer(), POLLOUT, 0};
            if (poll(&pf, 1, 5000) != 1) break;
            // The call never blocks: a full buffer gives EAGAIN, which leads back to poll, and off
            // moves by the number of bytes really taken.
            ssize_t w = send(peer(), data.data() + off, std::min<uint32_t>(4096, n - off), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN && errno != EINTR) break;
            if (w > 0) off += uint32_t(w);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        await(done);
    }
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(got == data);
}

// Without MSG_NOSIGNAL the process would die of SIGPIPE here.
TEST_F(PduIoTest, SendToAClosedPeerFailsWithoutASignal) {
    close_peer();
    bare_conn_t bc(conn_fd());
    conn_t &c = bc.c;
    uint8_t bhs[48] = {};
    const uint8_t data[8] = {};
    EXPECT_EQ(send_pdu(&c, bhs, data, sizeof data), kConnEnd);
    EXPECT_EQ(send_seq_pdu(&c, bhs, data, sizeof data, false), kConnEnd);
}

TEST_F(PduIoTest, ReceiveNeedsEveryByte) {
    bare_conn_t bc(conn_fd());
    conn_t &c = bc.c;
    uint8_t buf[16];
    // Nothing has been sent yet and the peer is open, so a zero-length receive that touched the
    // socket would block here.
    EXPECT_EQ(conn_recv_all(&c, buf, 0), 0);
    ASSERT_EQ(send(peer(), "0123456789", 10, 0), 10);
    EXPECT_EQ(conn_recv_all(&c, buf, 4), 0);
    EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
    // Of the ten bytes 4 are read and 3 skipped, which leaves "789". The last call asks for 4 and
    // must report the end, not a short success.
    EXPECT_EQ(conn_skip(&c, 3), 0);
    close_peer();
    EXPECT_EQ(conn_recv_all(&c, buf, 4), kConnEnd) << "3 bytes were left, then end of stream";
}

}  // namespace
