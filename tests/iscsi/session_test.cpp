// Sessions on the server: commands in flight while others are answered,
// the CmdSN window, task management of queued commands, session
// reinstatement, the connection bound, and the login and idle timeouts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "target_fixture.h"

namespace {

using ts::Pdu;
using ts::put32;

using Result = ts::PduInitiator::ScsiResult;
constexpr uint32_t kR2tTag = 0x52325400;

class SessionTest : public tf::TargetTest {
protected:
    void SetUp() override {
        tf::TargetTest::SetUp();
        start_server();
    }

    bool login(ts::PduInitiator &i) {
        return i.connect(port) && i.login_normal(NUVELKA_TARGET_IQN);
    }

    // WRITE(10) of `blocks` blocks at lba without immediate data; returns the ITT.
    uint32_t send_write(ts::PduInitiator &i, uint32_t lba, uint16_t blocks, uint32_t cmdsn) {
        uint8_t cdb[10] = {0x2a};
        put32(cdb + 2, lba);
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
        uint8_t bhs[48];
        const uint32_t itt = i.itt++;
        ts::PduInitiator::scsi_cmd_bhs(bhs, itt, cmdsn, blocks * 512u, cdb, sizeof cdb, false, true);
        EXPECT_TRUE(i.send_pdu(bhs));
        return itt;
    }

    static uint32_t tur(ts::PduInitiator &i, uint32_t cmdsn) {
        uint8_t cdb[6] = {};
        uint8_t bhs[48];
        const uint32_t itt = i.itt++;
        ts::PduInitiator::scsi_cmd_bhs(bhs, itt, cmdsn, 0, cdb, sizeof cdb, false, false);
        EXPECT_TRUE(i.send_pdu(bhs));
        return itt;
    }

    static void data_out(ts::PduInitiator &i, uint32_t itt, uint32_t ttt, uint32_t off, uint32_t len) {
        uint8_t bhs[48] = {0x05, 0x80};
        put32(bhs + 16, itt);
        put32(bhs + 20, ttt);
        put32(bhs + 40, off);
        EXPECT_TRUE(i.send_pdu(bhs, std::vector<uint8_t>(len, 0x5a)));
    }

    static Pdu next(ts::PduInitiator &i, int timeout_ms = 5000) {
        Pdu p;
        EXPECT_TRUE(i.recv_pdu(p, timeout_ms)) << i.last_error;
        return p;
    }
};

// While a write waits for its data, a NOP-Out and a later command are
// answered; then the write completes.
TEST_F(SessionTest, CommandsAndPingsAreAnsweredWhileAWriteWaitsForData) {
    ASSERT_TRUE(login(ini)) << ini.last_error;
    const uint32_t w = send_write(ini, 100, 8, 1);
    Pdu r2t = next(ini);
    ASSERT_EQ(r2t.opcode(), 0x31);
    uint8_t nop[48] = {0x40, 0x80};
    put32(nop + 16, 0x77);
    put32(nop + 20, 0xffffffff);
    put32(nop + 24, 2);
    ASSERT_TRUE(ini.send_pdu(nop));
    EXPECT_EQ(next(ini).u32(16), 0x77u);
    const uint32_t t = tur(ini, 2);
    Pdu rsp = next(ini);
    EXPECT_EQ(rsp.opcode(), 0x21);
    EXPECT_EQ(rsp.u32(16), t);
    data_out(ini, w, kR2tTag, 0, 4096);
    rsp = next(ini);
    EXPECT_EQ(rsp.opcode(), 0x21);
    EXPECT_EQ(rsp.u32(16), w);
    EXPECT_EQ(rsp.bhs[3], 0x00);
}

// Outside [ExpCmdSN, MaxCmdSN] a command is ignored; the next one in the
// window is served.
TEST_F(SessionTest, CommandsOutsideTheWindowAreIgnored) {
    ASSERT_TRUE(login(ini)) << ini.last_error;  // ExpCmdSN 1, MaxCmdSN 33
    tur(ini, 34);
    tur(ini, 0);
    Pdu p;
    EXPECT_FALSE(ini.recv_pdu(p, 300)) << "opcode " << int(p.opcode());
    const uint32_t t = tur(ini, 1);
    p = next(ini);
    EXPECT_EQ(p.u32(16), t);
    EXPECT_EQ(p.u32(28), 2u);
}

// ABORT TASK of a write still waiting for data: the function is complete,
// the write is never answered, and its late data is dropped. ABORT TASK SET
// and LUN RESET end every queued command the same way.
TEST_F(SessionTest, TaskManagementAbortsQueuedCommands) {
    for (uint8_t function : {1, 2, 5, 6}) {
        SCOPED_TRACE(int(function));
        ts::PduInitiator i;
        ASSERT_TRUE(login(i)) << i.last_error;
        const uint32_t w = send_write(i, 200, 8, 1);
        ASSERT_EQ(next(i).opcode(), 0x31);
        uint8_t tmf[48] = {0x42, uint8_t(0x80 | function)};
        put32(tmf + 16, 0x900);
        put32(tmf + 20, w);
        put32(tmf + 24, 2);
        put32(tmf + 32, 1);  // RefCmdSN
        ASSERT_TRUE(i.send_pdu(tmf));
        Pdu p = next(i);
        EXPECT_EQ(p.opcode(), 0x22);
        EXPECT_EQ(p.bhs[2], 0x00);
        EXPECT_EQ(p.u32(16), 0x900u);
        data_out(i, w, kR2tTag, 0, 4096);
        const uint32_t t = tur(i, 2);
        p = next(i);
        EXPECT_EQ(p.u32(16), t) << "the aborted write got an answer";
    }
    // Nothing of the aborted writes reached the disk.
    std::vector<uint8_t> b(4096);
    ASSERT_TRUE(bc_read(cache(), 200 * 512, b.data(), 4096).ok());
    EXPECT_EQ(b, std::vector<uint8_t>(4096, 0));
}

// A login with the InitiatorName and ISID of a live session ends that
// session, which had a write in flight; the new one works at once.
TEST_F(SessionTest, LoginWithTheSameIsidReinstatesTheSession) {
    ts::PduInitiator old;
    ASSERT_TRUE(login(old)) << old.last_error;
    const uint32_t w = send_write(old, 300, 8, 1);
    ASSERT_EQ(next(old).opcode(), 0x31);
    ini.isid = old.isid;
    ASSERT_TRUE(login(ini)) << ini.last_error;
    EXPECT_TRUE(old.wait_closed(2000));
    Result r = ini.write_blocks(300, std::vector<uint8_t>(4096, 0x33));
    EXPECT_EQ(r.status, 0x00);
    (void)w;
    // Another ISID is another session: both stay.
    ts::PduInitiator other;
    ASSERT_TRUE(login(other)) << other.last_error;
    uint8_t cdb[6] = {};
    EXPECT_EQ(ini.scsi(cdb, sizeof cdb, 0, false, false).status, 0x00);
    EXPECT_EQ(other.scsi(cdb, sizeof cdb, 0, false, false).status, 0x00);
}

// An initiator killed (SIGKILL) in the middle of a 16 MiB write and back at
// once with the same ISID: the new session logs in and works, and the dead
// connection is gone. Real initiators choose their ISID themselves, so the
// killed one is a raw-PDU initiator in a child process.
TEST_F(SessionTest, KilledInitiatorComesBackWithTheSameIsid) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const ts::PduInitiator::Isid isid = ini.isid;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-safe exits from here: no test assertions in the child.
        ::close(ready[0]);
        ts::PduInitiator c;
        c.isid = isid;
        if (!c.connect(port) || !c.login_normal(NUVELKA_TARGET_IQN)) _exit(2);
        const uint16_t blocks = 32768;  // 16 MiB
        uint8_t cdb[10] = {0x2a};
        put32(cdb + 2, 4096);
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
        uint8_t bhs[48];
        const uint32_t itt = c.itt++;
        ts::PduInitiator::scsi_cmd_bhs(bhs, itt, c.cmdsn++, blocks * 512u, cdb, sizeof cdb, false, true);
        if (!c.send_pdu(bhs, std::vector<uint8_t>(65536, 0xee))) _exit(3);
        Pdu r2t;
        if (!c.recv_pdu(r2t) || r2t.opcode() != 0x31) _exit(4);
        // Half of the first burst, then stop in the middle of it.
        uint8_t d[48] = {0x05, 0x00};
        put32(d + 16, itt);
        put32(d + 20, r2t.u32(20));
        put32(d + 40, r2t.u32(40));
        if (!c.send_pdu(d, std::vector<uint8_t>(r2t.u32(44) / 2, 0xee))) _exit(5);
        if (write(ready[1], "x", 1) != 1) _exit(6);
        for (;;) pause();
    }
    ::close(ready[1]);
    pollfd pf{ready[0], POLLIN, 0};
    char byte = 0;
    const bool mid_write = poll(&pf, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(mid_write) << "the child did not reach the middle of its write, exit status " << status;

    ASSERT_TRUE(login(ini)) << ini.last_error;
    const std::vector<uint8_t> data = ts::random_bytes(1 << 20, 4096);
    EXPECT_EQ(ini.write_blocks(4096, data).status, 0x00);
    Result r = ini.read_blocks(4096, uint32_t(data.size() / 512));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_TRUE(r.data == data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (target->connection_count() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(target->connection_count(), 1) << "the killed initiator's connection is still served";
}

// Silent connections cannot lock an initiator out: past the bound the
// oldest one still in login makes room.
TEST_F(SessionTest, ManySilentConnectionsDoNotStopALogin) {
    std::vector<std::unique_ptr<ts::PduInitiator>> silent;
    for (int k = 0; k < 100; ++k) {
        silent.push_back(std::make_unique<ts::PduInitiator>());
        ASSERT_TRUE(silent.back()->connect(port));
    }
    // Kept out, the login fails by the initiator's own reply timeout.
    ASSERT_TRUE(login(ini)) << ini.last_error;
    uint8_t cdb[6] = {};
    EXPECT_EQ(ini.scsi(cdb, sizeof cdb, 0, false, false).status, 0x00);
    EXPECT_LE(target->connection_count(), 32 + 16);
}

// A connection that does not finish its login in time is closed; a
// logged-in session that stops answering pings is closed after two.
TEST_F(SessionTest, LoginAndIdleTimeouts) {
    target->set_timeouts(300, 200);
    ts::PduInitiator silent;
    ASSERT_TRUE(silent.connect(port));
    EXPECT_TRUE(silent.wait_closed(3000));

    ASSERT_TRUE(login(ini)) << ini.last_error;
    Pdu p = next(ini, 2000);
    EXPECT_EQ(p.opcode(), 0x20);
    EXPECT_EQ(p.u32(16), 0xffffffffu);
    EXPECT_NE(p.u32(20), 0xffffffffu) << "a ping asks for an answer";
    // Answered pings keep the session.
    for (int k = 0; k < 3; ++k) {
        uint8_t nop[48] = {0x40, 0x80};
        put32(nop + 16, 0xffffffff);
        put32(nop + 20, p.u32(20));
        put32(nop + 24, 1);
        ASSERT_TRUE(ini.send_pdu(nop));
        p = next(ini, 2000);
        EXPECT_EQ(p.opcode(), 0x20);
    }
    // Unanswered: one more ping, then the end.
    EXPECT_TRUE(ini.wait_closed(3000));
}

}  // namespace
