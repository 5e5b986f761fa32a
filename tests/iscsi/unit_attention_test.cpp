// Unit attentions and the reach of resets and reservations across
// sessions, on the server: the power-on condition after a start, a LUN
// RESET from one session ending another's commands and telling it, the
// RESERVE(6) reservation held against other sessions until its nexus goes,
// a cold reset ending every connection, and COMPARE AND WRITE staying one
// step while two sessions race on the same block.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = ts::PduInitiator::ScsiResult;
using ts::Pdu;
using ts::put32;

// The unit attention of a CHECK CONDITION (ASC << 8 | ASCQ), 0 for none.
uint16_t ua_of(const Result &r) {
    if (!r.ok || r.status != 0x02 || r.sense.size() < 14 || (r.sense[2] & 0x0f) != 0x06) return 0;
    return uint16_t(r.sense[12] << 8 | r.sense[13]);
}

class UnitAttentionTest : public tf::TargetTest {
protected:
    void SetUp() override {
        tf::TargetTest::SetUp();
        start_server();
    }

    // A session that sees its unit attentions (none cleared at login).
    bool login_raw(ts::PduInitiator &i) {
        return i.connect(port) && i.login_normal(NUVELKA_TARGET_IQN, 262144, false);
    }
    static Result cmd(ts::PduInitiator &i, Bytes cdb, uint32_t edtl = 0, bool read = false, const Bytes &out = {}) {
        cdb.resize(16, 0);
        Result r = i.scsi(cdb.data(), cdb.size(), edtl, read, !out.empty(), out);
        EXPECT_TRUE(r.ok) << i.last_error;
        return r;
    }
    static Result tur(ts::PduInitiator &i) { return cmd(i, {0x00}); }

    // A task management request; returns its response code (0xff: none came).
    static uint8_t tmf(ts::PduInitiator &i, uint8_t function) {
        uint8_t bhs[48] = {};
        bhs[0] = 0x40 | 0x02;  // immediate
        bhs[1] = uint8_t(0x80 | function);
        put32(bhs + 16, i.itt++);
        put32(bhs + 20, 0xffffffff);
        put32(bhs + 24, i.cmdsn);
        put32(bhs + 28, i.last_statsn + 1);
        if (!i.send_pdu(bhs)) return 0xff;
        Pdu p;
        if (!i.recv_pdu(p) || p.opcode() != 0x22) return 0xff;
        return p.bhs[2];
    }
};

TEST_F(UnitAttentionTest, EveryNexusLearnsOfTheStartOnce) {
    ts::PduInitiator a;
    ASSERT_TRUE(login_raw(a)) << a.last_error;
    // INQUIRY and REPORT LUNS are answered and leave it pending.
    EXPECT_EQ(cmd(a, {0x12, 0, 0, 0, 96}, 96, true).status, 0x00);
    EXPECT_EQ(cmd(a, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16, true).status, 0x00);
    EXPECT_EQ(ua_of(tur(a)), 0x2900) << "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED";
    EXPECT_EQ(tur(a).status, 0x00) << "reported once";

    // Another nexus has its own; REQUEST SENSE returns it as its data.
    ts::PduInitiator b;
    ASSERT_TRUE(login_raw(b)) << b.last_error;
    Result rs = cmd(b, {0x03, 0, 0, 0, 18}, 18, true);
    ASSERT_EQ(rs.status, 0x00);
    ASSERT_EQ(rs.data.size(), 18u);
    EXPECT_EQ(rs.data[2] & 0x0f, 0x06);
    EXPECT_EQ(rs.data[12], 0x29);
    EXPECT_EQ(rs.data[13], 0x00);
    EXPECT_EQ(tur(b).status, 0x00);

    // The same nexus logging in again while the target runs: nothing new.
    const ts::PduInitiator::Isid isid = a.isid;
    a.close();
    ts::PduInitiator a2;
    a2.isid = isid;
    ASSERT_TRUE(login_raw(a2)) << a2.last_error;
    EXPECT_EQ(tur(a2).status, 0x00);
    a2.close();
    b.close();

    // After a restart the first command of that nexus is told again.
    stop_server();
    new_target();
    start_server();
    ts::PduInitiator a3;
    a3.isid = isid;
    ASSERT_TRUE(login_raw(a3)) << a3.last_error;
    EXPECT_EQ(ua_of(tur(a3)), 0x2900);
    EXPECT_EQ(tur(a3).status, 0x00);
}

TEST_F(UnitAttentionTest, LunResetEndsTheOtherSessionsCommandsAndTellsIt) {
    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
    // B's WRITE waits for its data (no immediate data): an R2T comes.
    uint8_t cdb[10] = {0x2a};
    put32(cdb + 2, 64);
    cdb[8] = 8;
    uint8_t bhs[48];
    const uint32_t w = b.itt++;
    ts::PduInitiator::scsi_cmd_bhs(bhs, w, b.cmdsn++, 8 * 512, cdb, sizeof cdb, false, true);
    ASSERT_TRUE(b.send_pdu(bhs));
    Pdu r2t;
    ASSERT_TRUE(b.recv_pdu(r2t)) << b.last_error;
    ASSERT_EQ(r2t.opcode(), 0x31);

    EXPECT_EQ(tmf(a, 5), 0x00) << "LOGICAL UNIT RESET: function complete";
    EXPECT_EQ(ua_of(tur(a)), 0x2903) << "the session that reset is told too";
    EXPECT_EQ(tur(a).status, 0x00);

    // B's write is gone: its data is dropped, it is never answered, and B
    // learns of the reset with its next command.
    uint8_t dout[48] = {0x05, 0x80};
    put32(dout + 16, w);
    put32(dout + 20, r2t.u32(20));
    ASSERT_TRUE(b.send_pdu(dout, Bytes(8 * 512, 0x77)));
    Result r = tur(b);
    EXPECT_EQ(ua_of(r), 0x2903) << "BUS DEVICE RESET FUNCTION OCCURRED";
    ASSERT_EQ(r.pdus.size(), 1u) << "no answer for the aborted write";
    EXPECT_EQ(tur(b).status, 0x00);
    Pdu stray;
    EXPECT_FALSE(b.recv_pdu(stray, 300)) << "opcode " << int(stray.opcode());
    EXPECT_EQ(b.read_blocks(64, 8).data, Bytes(8 * 512, 0)) << "the aborted write left nothing";
}

TEST_F(UnitAttentionTest, Reserve6HoldsAgainstOtherSessionsUntilItsNexusGoes) {
    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
    EXPECT_EQ(cmd(a, {0x16}).status, 0x00);
    EXPECT_EQ(cmd(a, {0x16}).status, 0x00) << "again from the holder";
    EXPECT_EQ(cmd(b, {0x16}).status, 0x18);
    EXPECT_EQ(b.read_blocks(0, 1).status, 0x18);
    EXPECT_EQ(tur(b).status, 0x18);
    EXPECT_EQ(cmd(b, {0x12, 0, 0, 0, 96}, 96, true).status, 0x00) << "INQUIRY is allowed";
    EXPECT_EQ(cmd(b, {0x17}).status, 0x00) << "RELEASE(6) of what it does not hold: nothing";
    EXPECT_EQ(a.read_blocks(0, 1).status, 0x00);
    EXPECT_EQ(cmd(a, {0x17}).status, 0x00);
    EXPECT_EQ(cmd(b, {0x16}).status, 0x00);
    EXPECT_EQ(cmd(a, {0x16}).status, 0x18);

    // B's connection ends: its nexus, and its reservation, are gone once
    // the target has seen it close.
    b.close();
    uint8_t st = 0x18;
    for (int i = 0; i < 500 && st == 0x18; ++i) {
        st = cmd(a, {0x16}).status;
        if (st == 0x18) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st, 0x00);

    // A LUN RESET ends it too.
    ts::PduInitiator c;
    ASSERT_TRUE(c.connect(port) && c.login_normal(NUVELKA_TARGET_IQN)) << c.last_error;
    EXPECT_EQ(cmd(c, {0x16}).status, 0x18);
    EXPECT_EQ(tmf(a, 5), 0x00);
    EXPECT_EQ(ua_of(tur(c)), 0x2903);
    EXPECT_EQ(cmd(c, {0x16}).status, 0x00);
    EXPECT_EQ(ua_of(tur(a)), 0x2903);
}

// A logout ends the nexus before its answer: another session's RESERVE(6)
// sent right after that answer is not refused. Each round logs in afresh.
TEST_F(UnitAttentionTest, ALogoutReleasesReserve6BeforeItsAnswer) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ts::PduInitiator a, b;
        ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
        ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
        ASSERT_EQ(cmd(a, {0x16}).status, 0x00);
        ASSERT_EQ(cmd(b, {0x16}).status, 0x18);
        ASSERT_TRUE(a.logout()) << a.last_error;
        ASSERT_EQ(cmd(b, {0x16}).status, 0x00) << "the logout left its reservation behind";
        ASSERT_TRUE(b.logout()) << b.last_error;
    }
}

TEST_F(UnitAttentionTest, ColdResetEndsEveryConnectionAndIsAPowerOn) {
    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
    EXPECT_EQ(cmd(b, {0x16}).status, 0x00);
    EXPECT_EQ(tmf(a, 7), 0x00) << "TARGET COLD RESET: function complete";
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    const ts::PduInitiator::Isid isid = b.isid;
    ts::PduInitiator b2;
    b2.isid = isid;
    ASSERT_TRUE(login_raw(b2)) << b2.last_error;
    EXPECT_EQ(ua_of(tur(b2)), 0x2901) << "POWER ON OCCURRED";
    EXPECT_EQ(cmd(b2, {0x16}).status, 0x00) << "the reservation did not survive";
}

TEST_F(UnitAttentionTest, WarmResetAndClearTaskSetTellTheOthers) {
    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
    EXPECT_EQ(tmf(a, 6), 0x00) << "TARGET WARM RESET";
    EXPECT_EQ(ua_of(tur(a)), 0x2903);
    EXPECT_EQ(ua_of(tur(b)), 0x2903);

    // CLEAR TASK SET ends B's waiting write and tells B so; ABORT TASK SET
    // from A touches only A's own.
    uint8_t cdb[10] = {0x2a};
    cdb[8] = 1;
    uint8_t bhs[48];
    ts::PduInitiator::scsi_cmd_bhs(bhs, b.itt++, b.cmdsn++, 512, cdb, sizeof cdb, false, true);
    ASSERT_TRUE(b.send_pdu(bhs));
    Pdu r2t;
    ASSERT_TRUE(b.recv_pdu(r2t));
    EXPECT_EQ(tmf(a, 2), 0x00) << "ABORT TASK SET";
    EXPECT_EQ(tmf(a, 4), 0x00) << "CLEAR TASK SET";
    EXPECT_EQ(ua_of(tur(b)), 0x2f00) << "COMMANDS CLEARED BY ANOTHER INITIATOR";
    EXPECT_EQ(tur(a).status, 0x00);
}

// PREEMPT AND ABORT ends the preempted session's commands; that session
// learns of it by REGISTRATIONS PREEMPTED, and the holder's other
// registrants by nothing else.
TEST_F(UnitAttentionTest, PreemptAndAbortEndsThePreemptedSessionsCommands) {
    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port) && a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port) && b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;
    auto pr_out = [](ts::PduInitiator &i, uint8_t sa, uint8_t type, uint64_t key, uint64_t sa_key) {
        Bytes p(24, 0);
        ts::put64(p.data(), key);
        ts::put64(p.data() + 8, sa_key);
        return cmd(i, {0x5f, sa, type, 0, 0, 0, 0, 0, 24, 0}, 24, false, p).status;
    };
    ASSERT_EQ(pr_out(a, 0x00, 0, 0, 0xa), 0x00);
    ASSERT_EQ(pr_out(b, 0x00, 0, 0, 0xb), 0x00);
    ASSERT_EQ(pr_out(b, 0x01, 1, 0xb, 0), 0x00);  // write exclusive
    // B's write waits for its data.
    uint8_t cdb[10] = {0x2a};
    put32(cdb + 2, 32);
    cdb[8] = 1;
    uint8_t bhs[48];
    ts::PduInitiator::scsi_cmd_bhs(bhs, b.itt++, b.cmdsn++, 512, cdb, sizeof cdb, false, true);
    ASSERT_TRUE(b.send_pdu(bhs));
    Pdu r2t;
    ASSERT_TRUE(b.recv_pdu(r2t));
    ASSERT_EQ(r2t.opcode(), 0x31);
    EXPECT_EQ(pr_out(a, 0x05, 1, 0xa, 0xb), 0x00) << "PREEMPT AND ABORT";
    Result r = tur(b);
    EXPECT_EQ(ua_of(r), 0x2a05) << "REGISTRATIONS PREEMPTED";
    EXPECT_EQ(r.pdus.size(), 1u) << "no answer for the aborted write";
    EXPECT_EQ(b.read_blocks(32, 1).status, 0x00);
    EXPECT_EQ(b.write_blocks(32, Bytes(512, 1)).status, 0x18) << "A holds the reservation now";
    EXPECT_EQ(tur(a).status, 0x00);
}

// Two sessions add one to the same counter block with COMPARE AND WRITE
// (read, then swap the old value for the new, again on a miscompare): no
// increment is lost, so no other command came between its compare and its
// write.
TEST_F(UnitAttentionTest, CompareAndWriteIsOneStepAcrossSessions) {
    constexpr int kEach = 100;
    constexpr int kMaxTries = 100000;
    auto worker = [&](int *done) {
        ts::PduInitiator i;
        if (!i.connect(port) || !i.login_normal(NUVELKA_TARGET_IQN)) return;
        for (int tries = 0; *done < kEach && tries < kMaxTries; ++tries) {
            Result r = i.read_blocks(10, 1);
            if (r.status != 0x00 || r.data.size() != 512) return;
            Bytes data = r.data;
            data.resize(1024);
            uint32_t v = uint32_t(r.data[0]) << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3];
            put32(data.data() + 512, v + 1);
            Bytes cdb(16, 0);
            cdb[0] = 0x89;
            ts::put64(cdb.data() + 2, 10);
            cdb[13] = 1;
            Result w = i.scsi(cdb.data(), cdb.size(), 1024, false, true, data);
            if (!w.ok) return;
            if (w.status == 0x00) ++*done;
        }
    };
    int done[2] = {0, 0};
    std::thread t0(worker, &done[0]), t1(worker, &done[1]);
    t0.join();
    t1.join();
    EXPECT_EQ(done[0], kEach);
    EXPECT_EQ(done[1], kEach);
    ts::PduInitiator i;
    ASSERT_TRUE(i.connect(port) && i.login_normal(NUVELKA_TARGET_IQN));
    Result r = i.read_blocks(10, 1);
    ASSERT_EQ(r.data.size(), 512u);
    EXPECT_EQ(uint32_t(r.data[0]) << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3], uint32_t(2 * kEach));
}

}  // namespace
