// The data path on the wire: READ/WRITE(6/10/16) against a seeded mock disk,
// range and size refusals, immediate data, R2T bursts, Data-Out collection,
// and SYNCHRONIZE CACHE; storage failures through the fake transport.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "belmunta-http.h"
#include "fake_http.h"
#include "iscsi/iscsi.h"
#include "nuvelka_internal.h"
#include "pdu_initiator.h"
#include "storage/storage.h"
#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = ts::PduInitiator::ScsiResult;
using ts::put32;
using ts::put64;

constexpr uint64_t kBlocks = tf::kDiskBytes / 512;  // 131072
constexpr uint32_t kR2tTag = 0x52325400;
constexpr uint32_t kNoTag = 0xffffffff;

// Disk content before any write: differs from block to block and from chunk
// to chunk, so a misplaced transfer shows.
uint8_t image_byte(uint64_t off) {
    const uint64_t x = (off >> 2) * 0x9E3779B97F4A7C15ull;
    return uint8_t((x >> 56) ^ (off & 3));
}

Bytes image(uint64_t off, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = image_byte(off + i);
    return b;
}

const Bytes &disk_image() {
    static const Bytes img = image(0, tf::kDiskBytes);
    return img;
}

Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + long(off), b.begin() + long(off + n)); }

Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    Bytes c(10, 0);
    c[0] = op;
    put32(&c[2], lba);
    c[7] = uint8_t(blocks >> 8);
    c[8] = uint8_t(blocks);
    return c;
}

Bytes rw16(uint8_t op, uint64_t lba, uint32_t blocks) {
    Bytes c(16, 0);
    c[0] = op;
    put64(&c[2], lba);
    put32(&c[10], blocks);
    return c;
}

class DataPathTest : public tf::TargetTest {
protected:
    void SetUp() override {
        tf::TargetTest::SetUp();
        const Bytes &img = disk_image();
        ASSERT_EQ(pwrite(disk_fd(), img.data(), img.size(), 0), ssize_t(img.size()));
        prepare();
        start_loop();
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    }

    // Changes to the storage set-up before the connection starts.
    virtual void prepare() {}

    Result run(const Bytes &cdb, uint32_t edtl, bool write, const Bytes &immediate = {}) {
        Result r = ini.scsi(cdb.data(), cdb.size(), edtl, !write, write, immediate);
        EXPECT_TRUE(r.ok) << ini.last_error;
        return r;
    }

    Bytes read(uint64_t lba, uint32_t blocks) {
        Result r = ini.read_blocks(lba, blocks);
        EXPECT_TRUE(r.ok) << ini.last_error;
        EXPECT_EQ(r.status, 0x00);
        return r.data;
    }

    static void expect_check(const Result &r, uint8_t key, uint8_t asc) {
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.pdus.size(), 1u) << "no Data-In or R2T before the refusal";
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x02);
        ASSERT_EQ(r.sense.size(), 18u);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], key);
        EXPECT_EQ(r.sense[12], asc);
    }

    void expect_good_status(const ts::Pdu &p, uint32_t itt) {
        EXPECT_EQ(p.opcode(), 0x21);
        EXPECT_EQ(p.bhs[3], 0x00);
        EXPECT_EQ(p.u32(16), itt);
        EXPECT_EQ(p.dlen(), 0u);
    }

    // A write command sent by hand; returns its ITT. flags: F, W, simple task.
    uint32_t send_write(const Bytes &cdb, uint32_t edtl, const Bytes &immediate = {}, uint8_t flags = 0xa1) {
        uint8_t bhs[48];
        const uint32_t itt = ini.itt++;
        ts::PduInitiator::scsi_cmd_bhs(bhs, itt, ini.cmdsn++, edtl, cdb.data(), cdb.size(), false, true);
        bhs[1] = flags;
        put64(bhs + 8, lun);
        put32(bhs + 28, ini.last_statsn + 1);
        EXPECT_TRUE(ini.send_pdu(bhs, immediate)) << ini.last_error;
        return itt;
    }

    void data_out(uint32_t itt, uint32_t ttt, uint32_t boff, const Bytes &d, bool final, uint32_t datasn = 0) {
        uint8_t bhs[48] = {};
        bhs[0] = 0x05;
        bhs[1] = final ? 0x80 : 0x00;
        put64(bhs + 8, lun);
        put32(bhs + 16, itt);
        put32(bhs + 20, ttt);
        put32(bhs + 28, ini.last_statsn + 1);
        put32(bhs + 36, datasn);
        put32(bhs + 40, boff);
        EXPECT_TRUE(ini.send_pdu(bhs, d)) << ini.last_error;
    }

    // Data-Outs of at most piece bytes for the burst [off, off + len) of data.
    void answer_burst(uint32_t itt, uint32_t ttt, const Bytes &data, uint32_t off, uint32_t len,
                      uint32_t piece = 65536) {
        for (uint32_t sent = 0, sn = 0; sent < len; sent += piece, ++sn) {
            const uint32_t n = std::min(piece, len - sent);
            data_out(itt, ttt, off + sent, slice(data, off + sent, n), sent + n == len, sn);
        }
    }

    ts::Pdu next() {
        ts::Pdu p;
        EXPECT_TRUE(ini.recv_pdu(p, 10000)) << ini.last_error;
        return p;
    }

    void expect_r2t(const ts::Pdu &p, uint32_t itt, uint32_t r2tsn, uint32_t off, uint32_t len) {
        EXPECT_EQ(p.opcode(), 0x31);
        EXPECT_EQ(p.flags(), 0x80);
        EXPECT_EQ(p.dlen(), 0u);
        EXPECT_EQ(p.u64(8), lun);
        EXPECT_EQ(p.u32(16), itt);
        EXPECT_EQ(p.u32(20), kR2tTag + r2tsn);
        EXPECT_EQ(p.u32(36), r2tsn);
        EXPECT_EQ(p.u32(40), off);
        EXPECT_EQ(p.u32(44), len);
    }

    // The mock file's bytes once the cache has been written back.
    Bytes on_disk(uint64_t off, size_t n) const {
        EXPECT_TRUE(bc_flush(cache()).ok());
        Bytes b(n);
        EXPECT_EQ(pread(disk_fd(), b.data(), n, off_t(off)), ssize_t(n));
        return b;
    }

    uint32_t dirty_chunks() const {
        std::lock_guard<std::mutex> lk(cache()->lock);
        return bc_dirty_count(cache());
    }

    // The one logical unit; other numbers are refused before any data moves.
    uint64_t lun = 0;
};

TEST_F(DataPathTest, ReadsDecodeEveryCdbForm) {
    struct Case {
        const char *name;
        Bytes cdb;
        uint64_t lba;
        uint32_t blocks;
    } cases[] = {
        {"READ(6)", {0x08, 0x01, 0x00, 0x05, 3, 0}, 0x10005, 3},
        {"READ(6) reserved bits of byte 1", {0x08, 0xe1, 0x00, 0x05, 3, 0}, 0x10005, 3},
        {"READ(6) of 0 means 256", {0x08, 0, 0, 10, 0, 0}, 10, 256},
        {"READ(10)", rw10(0x28, 70000, 17), 70000, 17},
        {"READ(16)", rw16(0x88, 4095, 2), 4095, 2},
        {"READ(16) last LBA", rw16(0x88, kBlocks - 1, 1), kBlocks - 1, 1},
        {"READ(10) across one MaxRecvDataSegmentLength", rw10(0x28, 12345, 1000), 12345, 1000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Result r = run(k.cdb, k.blocks * 512, false);
        ASSERT_EQ(r.status, 0x00);
        EXPECT_EQ(r.data, image(k.lba * 512, k.blocks * 512));
        EXPECT_EQ(r.pdus.size(), (k.blocks * 512 + 262143) / 262144) << "Data-In of the declared 262144 bytes";
    }
}

// A read of cached data runs on the receiving thread, which sends it from
// the cache's own bytes. It must answer exactly as a read that loads its
// chunks first (on a worker): whatever the segment length, the chunk
// boundaries and the expected length, with 64 PDUs (the most one send
// takes) and with 65 (which go the usual way).
TEST_F(DataPathTest, ReadsFromTheCacheAnswerAsReadsThatLoad) {
    struct Case {
        const char *name;
        uint32_t mrdsl;
        uint64_t lba;
        uint32_t blocks;
        int32_t edtl_delta;  // Expected Data Transfer Length minus the CDB's
    } cases[] = {
        {"one PDU", 262144, 0, 8, 0},
        {"a PDU across a chunk boundary", 8192, 4093, 40, 0},
        {"segments of 1000 bytes, padded", 1000, 4090, 16, 0},
        {"64 PDUs", 8192, 9000, 1024, 0},
        {"65 PDUs", 8192, 20000, 1040, 0},
        {"12 MiB over seven chunks", 262144, 30001, 24576, 0},
        {"expected length short of the CDB's", 8192, 4000, 200, -1000},
        {"expected length beyond the CDB's", 8192, 4000, 200, 4096},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        start_loop();
        tf::restart_cache(cache(), tf::kDiskBytes);  // nothing cached
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN, k.mrdsl)) << ini.last_error;
        const uint32_t asked = k.blocks * 512, edtl = uint32_t(int64_t(asked) + k.edtl_delta);
        const uint32_t len = std::min(asked, edtl);
        for (const char *how : {"loaded", "cached"}) {
            SCOPED_TRACE(how);
            Result r = run(rw10(0x28, uint32_t(k.lba), uint16_t(k.blocks)), edtl, false);
            ASSERT_EQ(r.status, 0x00);
            EXPECT_EQ(r.data, image(k.lba * 512, len));
            const size_t want = (len + k.mrdsl - 1) / k.mrdsl;
            ASSERT_EQ(r.pdus.size(), want);
            for (size_t i = 0; i < want; ++i) {
                const ts::Pdu &p = r.pdus[i];
                const bool last = i + 1 == want;
                EXPECT_EQ(p.opcode(), 0x25);
                EXPECT_EQ(p.u32(36), i) << "DataSN";
                EXPECT_EQ(p.u32(40), i * k.mrdsl) << "buffer offset";
                EXPECT_EQ(p.dlen(), last ? len - i * k.mrdsl : k.mrdsl);
                EXPECT_EQ(p.u32(24), r.pdus.back().u32(24)) << "StatSN";
                if (!last) {
                    EXPECT_EQ(p.flags(), 0x00);
                }
            }
            const ts::Pdu &end = r.pdus.back();
            const uint8_t residual_flags = k.edtl_delta < 0 ? 0x04 : k.edtl_delta > 0 ? 0x02 : 0;
            EXPECT_EQ(end.flags(), 0x81 | residual_flags);
            EXPECT_EQ(end.u32(44), uint32_t(k.edtl_delta < 0 ? -k.edtl_delta : k.edtl_delta)) << "residual";
        }
    }
}

// The answer of a cached read sent from the cache's bytes may not fit the
// socket at once when the initiator reads slowly: the rest goes out after
// the cache has been let go, whole.
TEST_F(DataPathTest, ACachedReadTheInitiatorIsSlowToTakeDoesNotHoldTheCache) {
    const uint32_t blocks = 32768;  // 16 MiB, 64 PDUs of 262144 bytes: more than the socket holds
    ASSERT_EQ(read(0, blocks), image(0, blocks * 512u));
    const Bytes other = read(40000, 8);
    uint8_t bhs[48];
    const Bytes cdb = rw16(0x88, 0, blocks);
    ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, blocks * 512u, cdb.data(), cdb.size(), true, false);
    put32(bhs + 28, ini.last_statsn + 1);
    ASSERT_TRUE(ini.send_pdu(bhs)) << ini.last_error;
    // Until the socket stops filling up (how much it holds depends on the
    // system's limits): the target is then waiting for the initiator to read.
    for (int i = 0, queued = -1, steady = 0; i < 250 && steady < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = 0;
        ASSERT_EQ(ioctl(ini.fd(), FIONREAD, &now), 0);
        steady = now > 0 && now == queued ? steady + 1 : 0;
        queued = now;
    }
    auto cache_read = std::async(std::launch::async, [this] {
        Bytes b(4096);
        return bc_read(cache(), 40000 * 512ull, b.data(), uint32_t(b.size())).ok() ? b : Bytes{};
    });
    ASSERT_EQ(cache_read.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the cache waited for the initiator to read";
    EXPECT_EQ(cache_read.get(), other);
    Bytes got;
    for (;;) {
        ts::Pdu p = next();
        ASSERT_EQ(p.opcode(), 0x25);
        ASSERT_EQ(p.u32(40), got.size());
        got.insert(got.end(), p.data.begin(), p.data.end());
        if (p.flags() & 0x01) break;
    }
    EXPECT_EQ(got, image(0, blocks * 512u));
}

// Nothing to send: a SCSI Response with GOOD, never an empty Data-In (which
// libiscsi refuses).
TEST_F(DataPathTest, ZeroBlockReads) {
    for (const Bytes &cdb : {rw10(0x28, 100, 0), rw16(0x88, kBlocks, 0)}) {
        Result r = run(cdb, 0, false);
        // A SCSI Response, never an empty Data-In (libiscsi refuses one).
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.pdus[0].flags(), 0x80);
        EXPECT_EQ(r.pdus[0].dlen(), 0u);
        EXPECT_EQ(r.status, 0x00);
    }
}

TEST_F(DataPathTest, RangesBeyondTheCapacityAreRefused) {
    const Bytes cases[] = {
        rw10(0x28, kBlocks - 1, 2),
        rw10(0x28, kBlocks, 1),
        rw16(0x88, kBlocks + 1, 0),
        rw16(0x88, 1ull << 63, 1),
        rw16(0x88, ~0ull, 2),  // LBA + count wraps around 2^64
        {0x08, 0x1f, 0xff, 0xff, 1, 0},
        rw16(0x8a, 1ull << 63, 1),
    };
    for (const Bytes &cdb : cases) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        expect_check(run(cdb, 512, cdb[0] == 0x8a), 0x05, 0x21);
    }
    // An out-of-range write drops its immediate data: the last block is untouched.
    expect_check(run(rw10(0x2a, kBlocks - 1, 2), 1024, true, filled(1024, 1)), 0x05, 0x21);
    EXPECT_EQ(read(kBlocks - 1, 1), image((kBlocks - 1) * 512, 512));
}

TEST_F(DataPathTest, WriteFullyImmediate) {
    const Bytes data = filled(4096, 7);
    Result r = run(rw10(0x2a, 200, 8), 4096, true, data);
    ASSERT_EQ(r.pdus.size(), 1u) << "answered at once, no R2T";
    expect_good_status(r.pdus[0], ini.itt - 1);
    EXPECT_EQ(read(199, 10), cat({image(199 * 512, 512), data, image(208 * 512, 512)}));
    EXPECT_EQ(on_disk(200 * 512, 4096), data);
}

TEST_F(DataPathTest, ExcessImmediateDataIsIgnored) {
    Result r = run(rw10(0x2a, 300, 1), 512, true, filled(1024, 3));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(read(300, 2), cat({filled(512, 3), image(301 * 512, 512)}));
}

TEST_F(DataPathTest, WriteWithImmediateDataAndTwoR2Ts) {
    const Bytes data = filled(524288, 11);
    const uint32_t cmdsn = ini.cmdsn;
    const uint32_t statsn = ini.last_statsn + 1;
    const uint32_t itt = send_write(rw10(0x2a, 1000, 1024), 524288, slice(data, 0, 65536));

    ts::Pdu r2t = next();
    expect_r2t(r2t, itt, 0, 65536, 262144);
    EXPECT_EQ(r2t.u32(24), statsn) << "an R2T does not advance StatSN";
    EXPECT_EQ(r2t.u32(28), cmdsn + 1);
    EXPECT_EQ(r2t.u32(32), cmdsn + 32);
    answer_burst(itt, kR2tTag, data, 65536, 262144);

    r2t = next();
    expect_r2t(r2t, itt, 1, 327680, 196608);
    EXPECT_EQ(r2t.u32(24), statsn);
    EXPECT_EQ(r2t.u32(28), cmdsn + 1);
    EXPECT_EQ(r2t.u32(32), cmdsn + 32);
    answer_burst(itt, kR2tTag + 1, data, 327680, 196608);

    ts::Pdu rsp = next();
    expect_good_status(rsp, itt);
    EXPECT_EQ(rsp.u32(24), statsn);
    EXPECT_EQ(rsp.u32(28), cmdsn + 1);
    EXPECT_EQ(read(1000, 1024), data);
}

TEST_F(DataPathTest, WriteWithoutImmediateDataStartsAtOffsetZero) {
    const Bytes data = filled(8192, 5);
    const uint32_t itt = send_write(rw10(0x2a, 64, 16), 8192);
    expect_r2t(next(), itt, 0, 0, 8192);
    answer_burst(itt, kR2tTag, data, 0, 8192, 1024);
    expect_good_status(next(), itt);
    EXPECT_EQ(read(64, 16), data);
}

TEST_F(DataPathTest, WritesOfEveryCdbForm) {
    struct Case {
        const char *name;
        Bytes cdb;
        uint64_t lba;
        uint32_t blocks;
    } cases[] = {
        {"WRITE(6)", {0x0a, 0x01, 0x00, 0x07, 2, 0}, 0x10007, 2},
        {"WRITE(6) of 0 means 256", {0x0a, 0, 0, 40, 0, 0}, 40, 256},
        {"WRITE(16)", rw16(0x8a, kBlocks - 3, 3), kBlocks - 3, 3},
    };
    uint8_t seed = 20;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t len = k.blocks * 512;
        const Bytes data = filled(len, seed++);
        const uint32_t imm = std::min<uint32_t>(len, 65536);
        const uint32_t itt = send_write(k.cdb, len, slice(data, 0, imm));
        if (imm < len) {
            expect_r2t(next(), itt, 0, imm, len - imm);
            answer_burst(itt, kR2tTag, data, imm, len - imm);
        }
        expect_good_status(next(), itt);
        EXPECT_EQ(read(k.lba, k.blocks), data);
    }
}

TEST_F(DataPathTest, NopOutBetweenDataOuts) {
    const Bytes data = filled(8192, 9);
    const uint32_t statsn = ini.last_statsn + 1;
    const uint32_t itt = send_write(rw10(0x2a, 500, 16), 8192);
    expect_r2t(next(), itt, 0, 0, 8192);
    data_out(itt, kR2tTag, 0, slice(data, 0, 4096), false);

    auto nop_out = [&](uint32_t nitt, const Bytes &ping) {
        uint8_t bhs[48] = {};
        bhs[0] = 0x40;  // immediate NOP-Out
        bhs[1] = 0x80;
        put32(bhs + 16, nitt);
        put32(bhs + 20, kNoTag);
        put32(bhs + 24, ini.cmdsn);
        ASSERT_TRUE(ini.send_pdu(bhs, ping));
    };
    nop_out(5, {});
    ts::Pdu nop_in = next();
    EXPECT_EQ(nop_in.opcode(), 0x20);
    EXPECT_EQ(nop_in.flags(), 0x80);
    EXPECT_EQ(nop_in.u32(16), 5u);
    EXPECT_EQ(nop_in.u32(20), kNoTag);
    EXPECT_EQ(nop_in.u32(24), statsn);
    EXPECT_EQ(nop_in.dlen(), 0u);

    nop_out(kNoTag, {});  // wants no answer
    nop_out(6, {'p', 'i', 'n', 'g', '!'});
    nop_in = next();
    EXPECT_EQ(nop_in.u32(16), 6u) << "the unanswered ping sent nothing";
    EXPECT_EQ(nop_in.u32(24), statsn + 1);
    EXPECT_EQ(nop_in.data, Bytes({'p', 'i', 'n', 'g', '!'}));

    data_out(itt, kR2tTag, 4096, slice(data, 4096, 4096), true, 1);
    ts::Pdu rsp = next();
    expect_good_status(rsp, itt);
    EXPECT_EQ(rsp.u32(24), statsn + 2);
    EXPECT_EQ(read(500, 16), data);
}

// Other PDUs while a write waits for its data are served at once.
TEST_F(DataPathTest, OtherPdusDuringAWriteAreServed) {
    const Bytes data = filled(8192, 21);
    const uint32_t itt = send_write(rw10(0x2a, 600, 16), 8192);
    expect_r2t(next(), itt, 0, 0, 8192);
    uint8_t bhs[48] = {};
    bhs[0] = 0x44;  // Text Request, immediate
    bhs[1] = 0x80;
    put32(bhs + 16, ini.itt++);
    put32(bhs + 20, kNoTag);
    put32(bhs + 24, ini.cmdsn);
    const char kv[] = "SendTargets=All";
    ASSERT_TRUE(ini.send_pdu(bhs, Bytes(kv, kv + sizeof kv)));
    EXPECT_EQ(next().opcode(), 0x24);
    answer_burst(itt, kR2tTag, data, 0, 8192);
    expect_good_status(next(), itt);
    EXPECT_EQ(read(600, 16), data);
}

// A DataSN out of order means a Data-Out was lost on the way: once the
// sequence ends (its F), the write fails with ABORTED COMMAND, "protocol
// service CRC error", nothing of it is stored, and the connection goes on.
TEST_F(DataPathTest, LostDataOutFailsTheCommandAndKeepsTheConnection) {
    struct Piece {
        uint32_t offset, datasn;
        bool final;
    };
    const struct {
        const char *what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"same DataSN twice", {{0, 0, false}, {2048, 0, true}}},
        {"DataSN 27", {{0, 27, true}}},
        {"DataSN -1", {{0, 0xffffffff, true}}},
        {"reversed", {{0, 1, false}, {2048, 0, true}}},
        {"one missing", {{0, 0, false}, {2048, 2, true}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const uint32_t itt = send_write(rw10(0x2a, 100, 8), 4096);
        expect_r2t(next(), itt, 0, 0, 4096);
        for (const Piece &piece : k.pieces) data_out(itt, kR2tTag, piece.offset, filled(2048, 3), piece.final, piece.datasn);
        const ts::Pdu rsp = next();
        EXPECT_EQ(rsp.opcode(), 0x21);
        EXPECT_EQ(rsp.u32(16), itt);
        EXPECT_EQ(rsp.bhs[3], 0x02);
        ASSERT_EQ(rsp.data.size(), 20u);
        EXPECT_EQ(rsp.data[2 + 2], 0x0b);
        EXPECT_EQ(rsp.data[2 + 12], 0x47);
        EXPECT_EQ(rsp.data[2 + 13], 0x05);
    }
    EXPECT_EQ(read(100, 8), image(100 * 512, 4096));
    // The same session still writes.
    const Bytes data = filled(4096, 9);
    const uint32_t itt = send_write(rw10(0x2a, 100, 8), 4096);
    expect_r2t(next(), itt, 0, 0, 4096);
    answer_burst(itt, kR2tTag, data, 0, 4096);
    expect_good_status(next(), itt);
    EXPECT_EQ(read(100, 8), data);
}

// A buffer offset, TTT, or more than the R2T asked for outside the
// sequence is a protocol error that ends the connection at
// ErrorRecoveryLevel 0, and the write is never answered GOOD.
TEST_F(DataPathTest, DataOutOutOfSequenceEndsTheConnection) {
    const struct {
        const char *what;
        uint32_t ttt, offset, datasn, len;
    } cases[] = {
        {"buffer offset", kR2tTag, 512, 0, 512},
        {"TTT", kR2tTag + 7, 0, 0, 512},
        {"beyond the burst", kR2tTag, 0, 0, 8192},
        {"unsolicited after the command's F", kNoTag, 0, 0, 512},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        start_loop();
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
        const uint32_t itt = send_write(rw10(0x2a, 100, 8), 4096);
        expect_r2t(next(), itt, 0, 0, 4096);
        data_out(itt, k.ttt, k.offset, filled(k.len, 3), true, k.datasn);
        EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
        EXPECT_TRUE(loop_ended());
    }
    EXPECT_EQ(on_disk(100 * 512, 4096), image(100 * 512, 4096));
}

// A burst whose F comes with too few bytes is solicited again from there.
TEST_F(DataPathTest, ShortBurstIsSolicitedAgain) {
    const Bytes data = filled(4096, 61);
    const uint32_t itt2 = send_write(rw10(0x2a, 700, 8), 4096);
    expect_r2t(next(), itt2, 0, 0, 4096);
    data_out(itt2, kR2tTag, 0, slice(data, 0, 1024), true);
    expect_r2t(next(), itt2, 1, 1024, 3072);
    data_out(itt2, kR2tTag + 1, 1024, slice(data, 1024, 3072), true);
    expect_good_status(next(), itt2);
    EXPECT_EQ(read(700, 8), data);
}

TEST_F(DataPathTest, UnsolicitedDataOutComesBeforeTheFirstR2T) {
    const Bytes data = filled(16384, 71);
    // F clear on the command: unsolicited Data-Out follows the immediate data.
    const uint32_t itt = send_write(rw10(0x2a, 800, 32), 16384, slice(data, 0, 4096), 0x21);
    data_out(itt, kNoTag, 4096, slice(data, 4096, 4096), true);
    expect_r2t(next(), itt, 0, 8192, 8192);
    answer_burst(itt, kR2tTag, data, 8192, 8192);
    expect_good_status(next(), itt);
    EXPECT_EQ(read(800, 32), data);
}

TEST_F(DataPathTest, SynchronizeCacheWritesBack) {
    const Bytes data = filled(4096, 81);
    ASSERT_EQ(run(rw10(0x2a, 4096, 8), 4096, true, data).status, 0x00);
    EXPECT_EQ(dirty_chunks(), 1u);
    for (const Bytes &cdb : {Bytes{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, rw16(0x91, 1ull << 63, 0xffffffff)}) {
        Result r = run(cdb, 0, false);
        ASSERT_EQ(r.pdus.size(), 1u);
        expect_good_status(r.pdus[0], ini.itt - 1);
        EXPECT_EQ(dirty_chunks(), 0u);
    }
    Bytes b(4096);
    ASSERT_EQ(pread(disk_fd(), b.data(), b.size(), 4096 * 512), 4096);
    EXPECT_EQ(b, data);
}

// A 64 MiB read is the largest served; bigger ones and 32-bit overflows are
// refused before anything is allocated. Needs a disk larger than those.
class BigDiskTest : public DataPathTest {
protected:
    void prepare() override { tf::restart_cache(cache(), kBigDisk); }
    static constexpr uint64_t kBigDisk = 8ull << 30;
    static constexpr uint64_t kBigBlocks = kBigDisk / 512;
};

TEST_F(BigDiskTest, OversizeTransfersAreRefused) {
    ASSERT_EQ(cache()->num_blocks, kBigBlocks);
    static_assert(kMaxTransferBytes == 64u << 20);
    expect_check(run(rw16(0x88, 0, kMaxTransferBytes / 512 + 1), 0, false), 0x05, 0x24);
    expect_check(run(rw16(0x88, 0, 1u << 23), 0, false), 0x05, 0x24);
    expect_check(run(rw16(0x8a, 0, 1u << 23), 0, true, filled(4096, 91)), 0x05, 0x24);
    EXPECT_EQ(read(0, 8), image(0, 4096)) << "the refused write stored nothing";

    Result r = ini.read_blocks(kBigBlocks - kMaxTransferBytes / 512, kMaxTransferBytes / 512);
    ASSERT_TRUE(r.ok) << ini.last_error;
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data.size(), kMaxTransferBytes);
    EXPECT_EQ(r.pdus.size(), kMaxTransferBytes / 262144);
}

// The backend behind the cache is the fake transport, so that loads and
// write-backs can be made to fail.
class FakeServerTest : public DataPathTest {
protected:
    static constexpr const char *kUrl = "http://127.0.0.1:9/disk.img";
    static constexpr uint32_t kFileBytes = 2 * kChunkSize;

    void prepare() override {
        belmunta_fake_reset();
        ASSERT_EQ(belmunta_fake_file(kUrl, disk_image().data(), kFileBytes, 1), 0);
        put_answers(204);
        backend_settings_t http;
        http.http = belmunta_http_fake();
        http.url = kUrl;
        // In place of the mock file; nothing is cached yet.
        tf::restart_cache(cache(), tf::kDiskBytes, tf::open_backend(http));
        g_mock_mode = 0;
        backend_set_retry_window(std::chrono::milliseconds(0));  // a failure is final at once
    }

    void TearDown() override {
        DataPathTest::TearDown();
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
        belmunta_fake_reset();
    }

    static void put_answers(long code) { ASSERT_EQ(belmunta_fake_set("PUT", kUrl, code, nullptr, nullptr, 0), 0); }
    static void get_answers(long code) { ASSERT_EQ(belmunta_fake_set("GET", kUrl, code, nullptr, nullptr, 0), 0); }
};

TEST_F(FakeServerTest, SynchronizeCacheReportsARefusedPut) {
    const Bytes data = filled(4096, 101);
    ASSERT_EQ(run(rw10(0x2a, 16, 8), 4096, true, data).status, 0x00);
    put_answers(500);
    expect_check(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false), 0x04, 0x0c);
    EXPECT_EQ(dirty_chunks(), 1u) << "kept for the next flush";
    EXPECT_EQ(belmunta_fake_calls("PUT", kUrl), 1u);

    put_answers(204);
    Result r = run(rw16(0x91, 0, 0), 0, false);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(dirty_chunks(), 0u);
    EXPECT_EQ(belmunta_fake_calls("PUT", kUrl), 2u);
}

TEST_F(FakeServerTest, FailedStoreStillTakesTheWholeWrite) {
    // Chunk 0 is cached, and so are 127 dirty chunks beyond chunk 1. With
    // PUTs refused, chunk 1 cannot get a slot: the least recently used one
    // cannot be written back.
    tf::restart_cache(cache(), (kSlotCount + 2) * uint64_t{kChunkSize});
    EXPECT_EQ(read(4088, 8), image(4088 * 512, 4096));
    const Bytes whole = filled(kChunkSize, 7);
    for (uint64_t k = 2; k <= kSlotCount; ++k)
        ASSERT_TRUE(bc_write(cache(), k * kChunkSize, whole.data(), kChunkSize).ok());
    EXPECT_EQ(read(4088, 8), image(4088 * 512, 4096));  // chunk 0 is the newest again
    put_answers(500);

    // The write straddles chunks 0 and 1; chunk 1 cannot be stored.
    const Bytes data = filled(8192, 111);
    uint32_t itt = send_write(rw10(0x2a, 4088, 16), 8192);
    expect_r2t(next(), itt, 0, 0, 8192);
    data_out(itt, kR2tTag, 0, slice(data, 0, 4096), false, 0);
    data_out(itt, kR2tTag, 4096, slice(data, 4096, 4096), true, 1);
    ts::Pdu rsp = next();
    EXPECT_EQ(rsp.opcode(), 0x21);
    EXPECT_EQ(rsp.bhs[3], 0x02);
    ASSERT_EQ(rsp.data.size(), 20u);
    EXPECT_EQ(rsp.data[4], 0x04);
    EXPECT_EQ(rsp.data[14], 0x0c);

    // Failing on the immediate data, the rest is still solicited and consumed.
    itt = send_write(rw10(0x2a, 4096, 16), 8192, slice(data, 0, 4096));
    expect_r2t(next(), itt, 0, 4096, 4096);
    data_out(itt, kR2tTag, 4096, slice(data, 4096, 4096), true);
    rsp = next();
    EXPECT_EQ(rsp.u32(16), itt);
    EXPECT_EQ(rsp.bhs[3], 0x02);
    ASSERT_EQ(rsp.data.size(), 20u);
    EXPECT_EQ(rsp.data[4], 0x04);
    EXPECT_EQ(rsp.data[14], 0x0c);

    // The connection goes on.
    Result r = run({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(r.status, 0x00);
}

TEST_F(FakeServerTest, ReadOfAChunkThatWillNotLoad) {
    get_answers(500);
    expect_check(run(rw10(0x28, 0, 8), 4096, false), 0x04, 0x11);
    get_answers(404);
    expect_check(run(rw10(0x28, 4096, 1), 512, false), 0x04, 0x11);
}

}  // namespace
