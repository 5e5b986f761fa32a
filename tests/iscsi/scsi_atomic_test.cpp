// The commands that write and check in one step, and the ones that only
// touch the cache or report: WRITE AND VERIFY, ORWRITE, COMPARE AND WRITE,
// PRE-FETCH, GET LBA STATUS, and their place in REPORT SUPPORTED
// OPERATION CODES and the Block Limits page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pdu_initiator.h"
#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = ts::PduInitiator::ScsiResult;

constexpr uint64_t kBlocks = tf::kDiskBytes / 512;

Bytes cdb10(uint8_t op, uint32_t lba, uint16_t blocks, uint8_t flags = 0) {
    Bytes c(10, 0);
    c[0] = op;
    c[1] = flags;
    ts::put32(c.data() + 2, lba);
    ts::put16(c.data() + 7, blocks);
    return c;
}
Bytes cdb12(uint8_t op, uint32_t lba, uint32_t blocks, uint8_t flags = 0) {
    Bytes c(12, 0);
    c[0] = op;
    c[1] = flags;
    ts::put32(c.data() + 2, lba);
    ts::put32(c.data() + 6, blocks);
    return c;
}
Bytes cdb16(uint8_t op, uint64_t lba, uint32_t blocks, uint8_t flags = 0) {
    Bytes c(16, 0);
    c[0] = op;
    c[1] = flags;
    ts::put64(c.data() + 2, lba);
    ts::put32(c.data() + 10, blocks);
    return c;
}
// COMPARE AND WRITE: the count is one byte (13).
Bytes caw(uint64_t lba, uint8_t blocks, uint8_t flags = 0) {
    Bytes c(16, 0);
    c[0] = 0x89;
    c[1] = flags;
    ts::put64(c.data() + 2, lba);
    c[13] = blocks;
    return c;
}

Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

class AtomicCmdTest : public tf::TargetTest {
protected:
    void SetUp() override {
        tf::TargetTest::SetUp();
        start_loop();
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    }

    Result run(Bytes cdb, uint32_t edtl, bool read, const Bytes &out = {}) {
        cdb.resize(16, 0);
        Result r = ini.scsi(cdb.data(), cdb.size(), edtl, read, !out.empty(), out);
        EXPECT_TRUE(r.ok) << ini.last_error;
        return r;
    }
    uint8_t status(const Bytes &cdb, const Bytes &out = {}) {
        return run(cdb, uint32_t(out.size()), false, out).status;
    }
    void expect_check(const Bytes &cdb, uint8_t key, uint8_t asc, const Bytes &out = {}, uint32_t edtl = ~0u) {
        Result r = run(cdb, edtl == ~0u ? uint32_t(out.size()) : edtl, false, out);
        EXPECT_EQ(r.status, 0x02);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[2] & 0x0f, key);
        EXPECT_EQ(r.sense[12], asc);
    }
    Bytes read(uint64_t lba, uint32_t blocks) {
        Result r = ini.read_blocks(lba, blocks);
        EXPECT_EQ(r.status, 0x00);
        return r.data;
    }
};

TEST_F(AtomicCmdTest, WriteAndVerifyWritesAndChecks) {
    // 10, 12 and 16-byte forms, BYTCHK 0 and 1, across a chunk boundary.
    const struct {
        Bytes cdb;
        uint64_t lba;
        uint8_t v;
    } cases[] = {
        {cdb10(0x2e, 4094, 4, 0x02), 4094, 0x11},
        {cdb12(0xae, 200, 3, 0x00), 200, 0x22},
        {cdb16(0x8e, kBlocks - 2, 2, 0x12), kBlocks - 2, 0x33},  // DPO too
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(int(k.cdb[0]));
        const uint32_t n = k.cdb[0] == 0x2e ? 4 : k.cdb[0] == 0xae ? 3 : 2;
        EXPECT_EQ(status(k.cdb, fill(n * 512, k.v)), 0x00);
        EXPECT_EQ(read(k.lba, n), fill(n * 512, k.v));
    }
    // BYTCHK 2 and 3 (VERIFY's single-block form), WRPROTECT, beyond the end.
    expect_check(cdb10(0x2e, 0, 1, 0x04), 0x05, 0x24, fill(512, 1));
    expect_check(cdb10(0x2e, 0, 1, 0x06), 0x05, 0x24, fill(512, 1));
    expect_check(cdb10(0x2e, 0, 1, 0x20), 0x05, 0x24, fill(512, 1));
    expect_check(cdb16(0x8e, kBlocks - 1, 2, 0x02), 0x05, 0x21, fill(1024, 1));
    EXPECT_EQ(read(0, 1), fill(512, 0)) << "nothing of a refused command was written";
    // No blocks: nothing to do.
    EXPECT_EQ(status(cdb10(0x2e, 0, 0, 0x02)), 0x00);
}

TEST_F(AtomicCmdTest, OrWriteOrsTheDataIntoTheBlocks) {
    ASSERT_EQ(ini.write_blocks(300, fill(3 * 512, 0x0f)).status, 0x00);
    EXPECT_EQ(status(cdb16(0x8b, 300, 2), fill(2 * 512, 0xa0)), 0x00);
    Bytes want = fill(3 * 512, 0x0f);
    std::fill(want.begin(), want.begin() + 1024, 0xaf);
    EXPECT_EQ(read(300, 3), want);
    EXPECT_EQ(status(cdb16(0x8b, 300, 1, 0x08), fill(512, 0x50)), 0x00);  // FUA
    EXPECT_EQ(read(300, 1), fill(512, 0xff));
    EXPECT_EQ(status(cdb16(0x8b, 300, 0)), 0x00);
    expect_check(cdb16(0x8b, 300, 1, 0x20), 0x05, 0x24, fill(512, 1));  // ORPROTECT
    expect_check(cdb16(0x8b, kBlocks, 1), 0x05, 0x21, fill(512, 1));
}

TEST_F(AtomicCmdTest, CompareAndWriteWritesOnlyWhatItFinds) {
    ASSERT_EQ(ini.write_blocks(8191, fill(2 * 512, 'A')).status, 0x00);  // across a chunk boundary
    // Match: the second half is written.
    Bytes data = fill(4 * 512, 'A');
    std::fill(data.begin() + 1024, data.end(), 'B');
    EXPECT_EQ(status(caw(8191, 2), data), 0x00);
    EXPECT_EQ(read(8191, 2), fill(1024, 'B'));
    // Mismatch at byte 700: MISCOMPARE, its offset in INFORMATION, nothing written.
    data = fill(4 * 512, 'B');
    data[700] = 'Z';
    std::fill(data.begin() + 1024, data.end(), 'C');
    Result r = run(caw(8191, 2), uint32_t(data.size()), false, data);
    EXPECT_EQ(r.status, 0x02);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0], 0xf0) << "current error, INFORMATION valid";
    EXPECT_EQ(r.sense[2] & 0x0f, 0x0e);
    EXPECT_EQ(r.sense[12], 0x1d);
    EXPECT_EQ((uint32_t(r.sense[3]) << 24) | (r.sense[4] << 16) | (r.sense[5] << 8) | r.sense[6], 700u);
    EXPECT_EQ(read(8191, 2), fill(1024, 'B'));
    // Refused with nothing done: a data length that is not twice the
    // blocks, more blocks than the Block Limits page allows, WRPROTECT,
    // beyond the end.
    expect_check(caw(8191, 1), 0x05, 0x24, fill(4 * 512, 'B'));
    expect_check(caw(8191, 3), 0x05, 0x24, fill(4 * 512, 'B'), 4 * 512);
    expect_check(caw(0, 1, 0x20), 0x05, 0x24, fill(1024, 0));
    expect_check(caw(kBlocks - 1, 2), 0x05, 0x21, fill(2048, 0));
    EXPECT_EQ(read(8191, 2), fill(1024, 'B'));
    // FUA: on the server before GOOD.
    data = fill(1024, 'B');
    std::fill(data.begin() + 512, data.end(), 'D');
    EXPECT_EQ(status(caw(8191, 1, 0x08), data), 0x00);
    Bytes on_disk(512);
    ASSERT_EQ(pread(disk_fd(), on_disk.data(), 512, off_t(8191) * 512), 512);
    EXPECT_EQ(on_disk, fill(512, 'D'));
    EXPECT_EQ(status(caw(0, 0)), 0x00) << "no blocks: nothing to compare";
}

TEST_F(AtomicCmdTest, PrefetchLoadsTheRangeAndAnswersGood) {
    EXPECT_EQ(status(cdb10(0x34, 0, 256)), 0x00);
    EXPECT_EQ(status(cdb10(0x34, 0, 1, 0x02)), 0x00);  // IMMED
    EXPECT_EQ(status(cdb16(0x90, kBlocks - 256, 256)), 0x00);
    EXPECT_EQ(status(cdb16(0x90, 4000, 0, 0x02)), 0x00);  // 0 blocks: to the end
    expect_check(cdb10(0x34, uint32_t(kBlocks) + 1, 0), 0x05, 0x21);
    expect_check(cdb16(0x90, kBlocks - 1, 2), 0x05, 0x21);
    // The connection serves on, IMMED's loading behind it.
    EXPECT_EQ(read(kBlocks - 1, 1).size(), 512u);
}

TEST_F(AtomicCmdTest, GetLbaStatusReportsEverythingMapped) {
    Bytes cdb = cdb16(0x9e, 1000, 0);
    cdb[1] = 0x12;
    ts::put32(cdb.data() + 10, 64);
    Result r = run(cdb, 64, true);
    ASSERT_EQ(r.status, 0x00);
    ASSERT_EQ(r.data.size(), 24u);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0, 0, 0, 20}));
    Bytes lba(8), count(4);
    ts::put64(lba.data(), 1000);
    ts::put32(count.data(), uint32_t(kBlocks - 1000));
    EXPECT_EQ(Bytes(r.data.begin() + 8, r.data.begin() + 16), lba);
    EXPECT_EQ(Bytes(r.data.begin() + 16, r.data.begin() + 20), count);
    EXPECT_EQ(r.data[20] & 0x0f, 0) << "mapped";
    ts::put64(cdb.data() + 2, kBlocks);
    r = run(cdb, 64, true);
    EXPECT_EQ(r.status, 0x02);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[12], 0x21);
}

TEST_F(AtomicCmdTest, NewCommandsAreReportedAndLimited) {
    Result r = run({0xa3, 0x0c, 0x00, 0, 0, 0, 0, 0, 0x10, 0}, 4096, true);
    ASSERT_EQ(r.status, 0x00);
    std::vector<std::pair<uint8_t, uint16_t>> listed;
    for (size_t i = 4; i + 8 <= r.data.size(); i += 8)
        listed.emplace_back(r.data[i], uint16_t(r.data[i + 2] << 8 | r.data[i + 3]));
    for (auto want : std::vector<std::pair<uint8_t, uint16_t>>{{0x16, 0},
                                                                {0x17, 0},
                                                                {0x2e, 0},
                                                                {0x34, 0},
                                                                {0x89, 0},
                                                                {0x8b, 0},
                                                                {0x8e, 0},
                                                                {0x90, 0},
                                                                {0x9e, 0x12},
                                                                {0xae, 0}})
        EXPECT_NE(std::find(listed.begin(), listed.end(), want), listed.end()) << int(want.first);
    // One command asked about with the wrong reporting options: the field
    // pointer names the options, so the command itself is known.
    r = run({0xa3, 0x0c, 0x01, 0x9e, 0, 0, 0, 0, 0x10, 0}, 4096, true);
    EXPECT_EQ(r.status, 0x02);
    ASSERT_EQ(r.sense.size(), 18u);
    EXPECT_EQ(r.sense[15], 0xc0);
    EXPECT_EQ(r.sense[17], 2);
    // Block Limits: MAXIMUM COMPARE AND WRITE LENGTH.
    r = run({0x12, 0x01, 0xb0, 0, 64, 0}, 64, true);
    ASSERT_EQ(r.data.size(), 64u);
    EXPECT_EQ(r.data[5], 255);
}

}  // namespace
