// The target's one buffer budget, shared by its connections: a write that
// does not fit waits for another connection's bytes, and gets them when
// that command completes, or its connection closes, aborts it or logs out;
// a write larger than the whole budget runs once nothing else is held.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "iscsi/target.h"
#include "pdu_initiator.h"
#include "target_fixture.h"

namespace {

constexpr uint8_t kOpTaskMgmt = 0x02;
constexpr uint8_t kOpDataOut = 0x05;
constexpr uint8_t kOpScsiRsp = 0x21;
constexpr uint8_t kOpTaskMgmtRsp = 0x22;
constexpr uint8_t kOpR2t = 0x31;
constexpr uint8_t kImmediate = 0x40;
constexpr uint32_t kMrdsl = 262144;  // the target's MaxRecvDataSegmentLength

// Bytes that tell a write of `seed` from any other, block by block.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 512) * 31 + i + seed);
    return v;
}

// Sends a WRITE(10) of `bytes` at `lba` with no data of its own: all of it
// is sent as R2Ts ask. Its ITT.
uint32_t start_write(ts::PduInitiator &ini, uint64_t lba, uint32_t bytes) {
    const uint32_t blocks = bytes / 512;
    uint8_t cdb[10] = {0x2a, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                       0,    uint8_t(blocks >> 8), uint8_t(blocks), 0};
    const uint32_t task = ini.itt++;
    uint8_t bhs[48];
    ts::PduInitiator::scsi_cmd_bhs(bhs, task, ini.cmdsn++, bytes, cdb, sizeof cdb, false, true);
    ts::put64(bhs + 8, ini.lun);
    ts::put32(bhs + 28, ini.last_statsn + 1);
    EXPECT_TRUE(ini.send_pdu(bhs));
    return task;
}

// Answers `r2t` of write `task` with its bytes of `data`.
bool answer_r2t(ts::PduInitiator &ini, uint32_t task, const ts::Pdu &r2t, const std::vector<uint8_t> &data) {
    const uint32_t ttt = r2t.u32(20), off = r2t.u32(40), want = r2t.u32(44);
    if (off > data.size() || data.size() - off < want) return false;
    for (uint32_t sent = 0, datasn = 0; sent < want;) {
        const uint32_t n = std::min(want - sent, kMrdsl);
        uint8_t d[48] = {};
        d[0] = kOpDataOut;
        d[1] = sent + n == want ? 0x80 : 0x00;
        ts::put64(d + 8, ini.lun);
        ts::put32(d + 16, task);
        ts::put32(d + 20, ttt);
        ts::put32(d + 28, ini.last_statsn + 1);
        ts::put32(d + 36, datasn++);
        ts::put32(d + 40, off + sent);
        if (!ini.send_pdu(d, std::vector<uint8_t>(data.begin() + off + sent, data.begin() + off + sent + n)))
            return false;
        sent += n;
    }
    return true;
}

// Sends the rest of write `task` as R2Ts ask (the first one already in
// hand, when given); its SCSI status, or -1.
int finish_write(ts::PduInitiator &ini, uint32_t task, const std::vector<uint8_t> &data, const ts::Pdu *first) {
    if (first && !answer_r2t(ini, task, *first, data)) return -1;
    for (;;) {
        ts::Pdu p;
        if (!ini.recv_pdu(p)) return -1;
        if (p.opcode() == kOpR2t && p.u32(16) == task) {
            if (!answer_r2t(ini, task, p, data)) return -1;
        } else if (p.opcode() == kOpScsiRsp && p.u32(16) == task) {
            ini.last_statsn = p.u32(24);
            return p.bhs[3];
        }
    }
}

// True when nothing has arrived on the connection.
bool nothing_arrived(const ts::PduInitiator &ini) {
    pollfd pf{ini.fd(), POLLIN, 0};
    return poll(&pf, 1, 0) == 0;
}

// True once cond() holds, looked at for a bounded number of rounds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 4000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

enum class first_ends { completes, closes, aborts, logs_out };

struct budget_case {
    const char *name;
    first_ends how;
    bool second_over_budget;  // else a little over half the budget
};

class BufferBudgetTest : public tf::TargetTest, public ::testing::WithParamInterface<budget_case> {};
class BufferBudgetTurnsTest : public tf::TargetTest {};

// Connection A holds a write of a little over half the budget, granted (its
// first R2T came) and still waiting for its data; connection B's write then
// does not fit and waits without an R2T. However A's write ends, B's gets
// its bytes, completes, and both read back right; the budget is empty after.
TEST_P(BufferBudgetTest, AWaitingConnectionGetsTheBytesAnotherGivesBack) {
    const budget_case &k = GetParam();
    start_server();
    buffer_budget_t &budget = target->buffers();
    const uint32_t half_plus = static_cast<uint32_t>(budget.limit() / 2 + 1024 * 1024);
    const uint32_t b_bytes = k.second_over_budget ? static_cast<uint32_t>(budget.limit() + 2 * 1024 * 1024) : half_plus;
    const uint64_t a_lba = 0, b_lba = 32ull * 1024 * 1024 / 512;
    const std::vector<uint8_t> a_data = pattern(half_plus, 1), b_data = pattern(b_bytes, 2);

    ts::PduInitiator a, b;
    ASSERT_TRUE(a.connect(port)) << a.last_error;
    ASSERT_TRUE(a.login_normal(NUVELKA_TARGET_IQN)) << a.last_error;
    ASSERT_TRUE(b.connect(port)) << b.last_error;
    ASSERT_TRUE(b.login_normal(NUVELKA_TARGET_IQN)) << b.last_error;

    const uint32_t a_task = start_write(a, a_lba, half_plus);
    ts::Pdu a_r2t;
    ASSERT_TRUE(a.recv_pdu(a_r2t)) << a.last_error;
    ASSERT_EQ(a_r2t.opcode(), kOpR2t);
    EXPECT_EQ(budget.used(), half_plus);

    const uint32_t b_task = start_write(b, b_lba, b_bytes);
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; })) << "the second write never waited for budget";
    EXPECT_TRUE(nothing_arrived(b)) << "an R2T came for a write that does not fit";

    switch (k.how) {
    case first_ends::completes: ASSERT_EQ(finish_write(a, a_task, a_data, &a_r2t), 0); break;
    case first_ends::closes: a.close(); break;
    case first_ends::aborts: {
        uint8_t m[48] = {};
        m[0] = kImmediate | kOpTaskMgmt;
        m[1] = 0x80 | 1;  // ABORT TASK
        ts::put32(m + 16, a.itt++);
        ts::put32(m + 20, a_task);
        ts::put32(m + 24, a.cmdsn);
        ts::put32(m + 28, a.last_statsn + 1);
        ts::put32(m + 32, a.cmdsn - 1);
        ASSERT_TRUE(a.send_pdu(m));
        ts::Pdu rsp;
        ASSERT_TRUE(a.recv_pdu(rsp)) << a.last_error;
        ASSERT_EQ(rsp.opcode(), kOpTaskMgmtRsp);
        EXPECT_EQ(rsp.bhs[2], 0) << "ABORT TASK of a command waiting for its data";
        break;
    }
    case first_ends::logs_out: ASSERT_TRUE(a.logout()) << a.last_error; break;
    }

    ASSERT_EQ(finish_write(b, b_task, b_data, nullptr), 0) << b.last_error;
    const auto back = b.read_blocks(b_lba, b_bytes / 512);
    ASSERT_TRUE(back.ok) << b.last_error;
    EXPECT_TRUE(back.data == b_data) << "the second write read back wrong";
    if (k.how == first_ends::completes) {
        const auto a_back = b.read_blocks(a_lba, half_plus / 512);
        ASSERT_TRUE(a_back.ok) << b.last_error;
        EXPECT_TRUE(a_back.data == a_data) << "the first write read back wrong";
    }
    // Every command has left: nothing is held, nobody waits.
    EXPECT_TRUE(eventually([&] { return budget.used() == 0 && budget.waiting() == 0; }))
        << "held " << budget.used() << ", waiting " << budget.waiting();
}

INSTANTIATE_TEST_SUITE_P(
    Shared, BufferBudgetTest,
    ::testing::Values(budget_case{"FirstCompletes", first_ends::completes, false},
                      budget_case{"FirstCompletesSecondOverBudget", first_ends::completes, true},
                      budget_case{"FirstConnectionCloses", first_ends::closes, false},
                      budget_case{"FirstConnectionClosesSecondOverBudget", first_ends::closes, true},
                      budget_case{"FirstAborted", first_ends::aborts, false},
                      budget_case{"FirstLogsOut", first_ends::logs_out, true}),
    [](const ::testing::TestParamInfo<budget_case> &i) { return std::string(i.param.name); });

// Three connections write at once, each more than half the budget, several
// times over: every write completes and reads back right (none waits for
// ever, whoever came first), and the budget is empty after.
TEST_F(BufferBudgetTurnsTest, ConnectionsWritingMoreThanHalfTheBudgetTakeTurns) {
    start_server();
    buffer_budget_t &budget = target->buffers();
    const uint32_t bytes = static_cast<uint32_t>(budget.limit() / 2 + 1024 * 1024);
    constexpr int kConns = 3, kRounds = 3;
    std::vector<std::thread> threads;
    std::vector<int> bad(kConns, 0);
    for (int c = 0; c < kConns; ++c) {
        threads.emplace_back([&, c] {
            ts::PduInitiator ini;
            if (!ini.connect(port) || !ini.login_normal(NUVELKA_TARGET_IQN)) {
                bad[c] = 1;
                return;
            }
            const uint64_t lba = uint64_t(c) * 16 * 1024 * 1024 / 512;
            for (int r = 0; r < kRounds && !bad[c]; ++r) {
                const std::vector<uint8_t> data = pattern(bytes, uint8_t(c * 16 + r));
                const uint32_t task = start_write(ini, lba, bytes);
                if (finish_write(ini, task, data, nullptr) != 0) bad[c] = 2;
                const auto back = ini.read_blocks(lba, bytes / 512);
                if (!back.ok || back.data != data) bad[c] = 3;
            }
            ini.logout();
        });
    }
    for (std::thread &t : threads) t.join();
    for (int c = 0; c < kConns; ++c) EXPECT_EQ(bad[c], 0) << "connection " << c;
    EXPECT_TRUE(eventually([&] { return budget.used() == 0 && budget.waiting() == 0; }));
}

}  // namespace
