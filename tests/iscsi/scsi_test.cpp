// The SCSI command set on the wire: identification, geometry, mode pages,
// sense, refused commands, and how Data-In sequences are cut.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/iscsi.h"
#include "pdu_initiator.h"
#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = ts::PduInitiator::ScsiResult;

constexpr uint64_t kBlocks = tf::kDiskBytes / 512;  // 131072

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixed-format sense as the target sends it.
Bytes sense(uint8_t key, uint8_t asc) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    return s;
}

class ScsiTest : public tf::TargetTest {
protected:
    void SetUp() override {
        tf::TargetTest::SetUp();
        start_loop();
        ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    }

    Result run(Bytes cdb, uint32_t edtl, bool read = true) {
        cdb.resize(16, 0);
        Result r = ini.scsi(cdb.data(), cdb.size(), edtl, read, false);
        EXPECT_TRUE(r.ok) << ini.last_error;
        return r;
    }

    // A command answered with data: exactly one Data-In carrying F, S and GOOD.
    Bytes data_of(const Bytes &cdb, uint32_t edtl) {
        Result r = run(cdb, edtl);
        EXPECT_EQ(r.pdus.size(), 1u);
        if (r.pdus.empty()) return {};
        const ts::Pdu &p = r.pdus.back();
        EXPECT_EQ(p.bhs[3], 0x00);
        // Nothing to send is a SCSI Response; the residuals are the
        // connection's business.
        if (p.opcode() == 0x21) {
            EXPECT_EQ(p.opcode(), 0x21);
            return p.data;
        }
        EXPECT_EQ(p.opcode(), 0x25);
        EXPECT_EQ(p.flags() & 0xf9, 0x81);
        return p.data;
    }

    // A command answered by a SCSI Response without data.
    void expect_good_no_data(const Bytes &cdb) {
        Result r = run(cdb, 0, false);
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x00);
        EXPECT_EQ(r.pdus[0].dlen(), 0u);
    }

    void expect_check(const Bytes &cdb, uint8_t key, uint8_t asc) {
        Result r = run(cdb, 96);
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x02);
        EXPECT_EQ(r.sense, sense(key, asc));
    }
};

const Bytes kStandardInquiry = cat({{0x00, 0x00, 0x05, 0x02, 0x1f, 0, 0, 0},
                                    text("BELMUNTA"),
                                    text("NUVELKA         "),
                                    text("1.0 ")});

TEST_F(ScsiTest, InquiryHonoursTheAllocationLength) {
    ASSERT_EQ(kStandardInquiry.size(), 36u);
    struct Case {
        uint16_t alloc;
        uint32_t edtl;
        size_t expect;
    } cases[] = {{255, 255, 36}, {5, 255, 5}, {0, 96, 36}, {0, 0, 0}, {36, 8, 8}};
    for (const Case &k : cases) {
        SCOPED_TRACE("alloc " + std::to_string(k.alloc) + " edtl " + std::to_string(k.edtl));
        Bytes got = data_of({0x12, 0, 0, uint8_t(k.alloc >> 8), uint8_t(k.alloc)}, k.edtl);
        EXPECT_EQ(got, Bytes(kStandardInquiry.begin(), kStandardInquiry.begin() + long(k.expect)));
    }
}

TEST_F(ScsiTest, InquiryStandardDataIgnoresThePageCode) {
    EXPECT_EQ(data_of({0x12, 0, 0x83, 0, 255}, 255), kStandardInquiry);
}

TEST_F(ScsiTest, ResponsesCarryTheCommandsSequenceNumbers) {
    ini.cmdsn = 7;
    Result r = run({0x12, 0, 0, 0, 36}, 36);
    ASSERT_EQ(r.pdus.size(), 1u);
    EXPECT_EQ(r.pdus[0].u32(28), 8u);
    EXPECT_EQ(r.pdus[0].u32(32), 39u);
    EXPECT_EQ(r.pdus[0].u32(20), 0xffffffffu);
    const uint32_t statsn = r.pdus[0].u32(24);
    Result next = run({0x00}, 0, false);
    EXPECT_EQ(next.pdus.at(0).u32(24), statsn + 1);
}

TEST_F(ScsiTest, VpdPages) {
    EXPECT_EQ(data_of({0x12, 0x01, 0x00, 0, 255}, 255), Bytes({0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));

    const Bytes serial = data_of({0x12, 0x01, 0x80, 0, 255}, 255);
    EXPECT_EQ(serial, cat({{0x00, 0x80, 0x00, 0x10}, text("BMNV000000000001")}));

    const Bytes ident = data_of({0x12, 0x01, 0x83, 0, 255}, 255);
    ASSERT_EQ(ident.size(), 32u);
    EXPECT_EQ(Bytes(ident.begin(), ident.begin() + 16),
              cat({{0x00, 0x83, 0x00, 0x1c, 0x01, 0x01, 0x00, 0x18}, text("BELMUNTA")}));
    ASSERT_EQ(serial.size(), 20u);
    EXPECT_EQ(Bytes(ident.begin() + 16, ident.end()), Bytes(serial.begin() + 4, serial.end()));

    // The allocation length cuts VPD pages too.
    EXPECT_EQ(data_of({0x12, 0x01, 0x80, 0, 6}, 255), Bytes({0x00, 0x80, 0x00, 0x10, 'B', 'M'}));
}

TEST_F(ScsiTest, UnsupportedVpdPageGetsTheExactSenseSegment) {
    Result r = run({0x12, 0x01, 0xb0, 0, 255}, 255);
    ASSERT_EQ(r.pdus.size(), 1u);
    const ts::Pdu &p = r.pdus[0];
    EXPECT_EQ(p.opcode(), 0x21);
    EXPECT_EQ(p.flags(), 0x80);
    EXPECT_EQ(p.bhs[2], 0x00);
    EXPECT_EQ(p.bhs[3], 0x02);
    EXPECT_EQ(p.data, Bytes({0x00, 0x12, 0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0}));
}

TEST_F(ScsiTest, ReadCapacity) {
    // (10) builds its 8 bytes; never more than the edtl leaves.
    EXPECT_EQ(data_of({0x25}, 8), Bytes({0x00, 0x01, 0xff, 0xff, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(data_of({0x25}, 4), Bytes({0x00, 0x01, 0xff, 0xff}));

    Bytes rc16(32, 0);
    rc16[5] = 0x01;
    rc16[6] = 0xff;
    rc16[7] = 0xff;
    rc16[10] = 0x02;
    EXPECT_EQ(data_of({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32), rc16);
    EXPECT_EQ(data_of({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}, 32), Bytes(rc16.begin(), rc16.begin() + 12));
    // A zero allocation length stands for the edtl.
    EXPECT_EQ(data_of({0x9e, 0x10}, 20), Bytes(rc16.begin(), rc16.begin() + 20));
    ASSERT_EQ(g_bc.num_blocks, kBlocks);
}

TEST_F(ScsiTest, ModeSenseReportsTheWriteCacheOnlyForItsPages) {
    Bytes caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 0x12;
    caching[2] = 0x04;  // WCE
    struct Case {
        bool is_10;
        uint8_t page;
        Bytes expect;
    } cases[] = {
        {false, 0x08, cat({{0x17, 0, 0, 0}, caching})},
        {false, 0x3f, cat({{0x17, 0, 0, 0}, caching})},
        {false, 0x1c, {0x03, 0, 0, 0}},
        {false, 0x00, {0x03, 0, 0, 0}},
        {true, 0x08, cat({{0x00, 0x1a, 0, 0, 0, 0, 0, 0}, caching})},
        {true, 0x3f, cat({{0x00, 0x1a, 0, 0, 0, 0, 0, 0}, caching})},
        {true, 0x1c, {0x00, 0x06, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.is_10 ? "MODE SENSE(10)" : "MODE SENSE(6)") + " page " + std::to_string(k.page));
        Bytes cdb = k.is_10 ? Bytes{0x5a, 0x08 /* DBD */, k.page, 0, 0, 0, 0, 0, 0xff}
                            : Bytes{0x1a, 0x08, k.page, 0, 0xff};
        EXPECT_EQ(data_of(cdb, 255), k.expect);
        // The page-control bits do not hide the page.
        cdb[2] |= 0x40;
        EXPECT_EQ(data_of(cdb, 255), k.expect);
    }
    // A short allocation length keeps the full mode data length in the header.
    EXPECT_EQ(data_of({0x1a, 0, 0x08, 0, 4}, 255), Bytes({0x17, 0, 0, 0}));
    EXPECT_EQ(data_of({0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 0}, 10), Bytes({0x00, 0x1a, 0, 0, 0, 0, 0, 0, 0x08, 0x12}));
}

TEST_F(ScsiTest, ReportLuns) {
    Bytes expect(16, 0);
    expect[3] = 8;
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16), expect);
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 256), expect);
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 16), Bytes(expect.begin(), expect.begin() + 8));
}

TEST_F(ScsiTest, RequestSenseReportsNoSense) {
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 0}, 18), Bytes{}) << "a zero allocation length is not replaced by the edtl";
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 255}, 255), sense(0x00, 0x00));
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 8}, 255), Bytes({0x70, 0, 0, 0, 0, 0, 0, 10}));
}

TEST_F(ScsiTest, CommandsWithoutData) {
    const Bytes cases[] = {
        {0x00},                          // TEST UNIT READY
        {0x1b, 0, 0, 0, 0x01},           // START STOP UNIT
        {0x2f, 0, 0, 0, 0, 0, 0, 0, 8},  // VERIFY(10)
        {0x9e, 0x12},                    // SERVICE ACTION IN(16), not READ CAPACITY(16)
    };
    for (const Bytes &cdb : cases) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        expect_good_no_data(cdb);
    }
    // Only the low five bits of byte 1 name the service action.
    EXPECT_EQ(data_of({0x9e, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32).size(), 32u);
}

TEST_F(ScsiTest, UnsupportedOperationCodesAreRefused) {
    for (uint8_t op : {0xa8 /* READ(12) */, 0x15 /* MODE SELECT(6) */, 0x1e /* PREVENT ALLOW MEDIUM REMOVAL */,
                       0xaa /* WRITE(12) */, 0x55 /* MODE SELECT(10) */}) {
        SCOPED_TRACE("op " + std::to_string(op));
        expect_check({op}, 0x05, 0x20);
    }
    // The connection goes on serving.
    EXPECT_EQ(data_of({0x12, 0, 0, 0, 255}, 255), kStandardInquiry);
}

// send_data_in on a bare connection: the other end of the socketpair reads.
class DataInTest : public ::testing::Test {
protected:
    void SetUp() override {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        c.sock = sp[0];
        c.statsn = 41;
        c.expcmdsn = 9;
        c.maxcmdsn = 40;
        peer.adopt(sp[1]);
    }
    void TearDown() override { close(c.sock); }

    // Sends len bytes from a sender thread; returns every PDU received.
    std::vector<ts::Pdu> send(const Bytes &payload, int final_with_status = 1) {
        int rc = -1;
        std::thread t([&] {
            rc = send_data_in(&c, 0x1234, payload.data(), uint32_t(payload.size()), 0x00, final_with_status);
        });
        std::vector<ts::Pdu> pdus;
        uint64_t got = 0;
        for (;;) {
            ts::Pdu p;
            if (!peer.recv_pdu(p, 5000)) break;
            got += p.data.size();
            pdus.push_back(p);
            if (p.flags() & 0x80) break;
        }
        t.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, payload.size());
        return pdus;
    }

    conn_t c{};
    ts::PduInitiator peer;
};

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 9));
    return b;
}

TEST_F(DataInTest, SplitsAtTheDeclaredSegmentLength) {
    c.initiator_mrdsl = 262144;
    const Bytes payload = pattern(300000);
    std::vector<ts::Pdu> pdus = send(payload);
    ASSERT_EQ(pdus.size(), 2u);
    struct Expect {
        uint32_t len, flags, datasn, offset;
        uint8_t status;
    } expect[] = {{262144, 0x00, 0, 0, 0}, {37856, 0x81, 1, 262144, 0}};
    for (size_t i = 0; i < 2; ++i) {
        const ts::Pdu &p = pdus[i];
        SCOPED_TRACE("PDU " + std::to_string(i));
        EXPECT_EQ(p.opcode(), 0x25);
        EXPECT_EQ(p.dlen(), expect[i].len);
        EXPECT_EQ(p.flags(), expect[i].flags);
        EXPECT_EQ(p.bhs[3], expect[i].status);
        EXPECT_EQ(p.u64(8), 0u);
        EXPECT_EQ(p.u32(16), 0x1234u);
        EXPECT_EQ(p.u32(20), 0xffffffffu);
        EXPECT_EQ(p.u32(24), 41u);
        EXPECT_EQ(p.u32(28), 9u);
        EXPECT_EQ(p.u32(32), 40u);
        EXPECT_EQ(p.u32(36), expect[i].datasn);
        EXPECT_EQ(p.u32(40), expect[i].offset);
        EXPECT_EQ(p.u32(44), 0u);
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), payload.begin() + expect[i].offset));
    }
    EXPECT_EQ(c.statsn, 42u);
}

TEST_F(DataInTest, Uses8192BytePiecesWhenNothingWasDeclared) {
    const Bytes payload = pattern(300000);
    std::vector<ts::Pdu> pdus = send(payload);
    ASSERT_EQ(pdus.size(), 37u);  // 36 x 8192 + 5088
    for (size_t i = 0; i < pdus.size(); ++i) {
        const bool last = i + 1 == pdus.size();
        EXPECT_EQ(pdus[i].dlen(), last ? 5088u : 8192u);
        EXPECT_EQ(pdus[i].flags(), last ? 0x81 : 0x00);
        EXPECT_EQ(pdus[i].u32(36), i);
        EXPECT_EQ(pdus[i].u32(40), i * 8192);
        EXPECT_EQ(pdus[i].u32(24), 41u);
        EXPECT_TRUE(std::equal(pdus[i].data.begin(), pdus[i].data.end(), payload.begin() + long(i * 8192)));
    }
    EXPECT_EQ(c.statsn, 42u);
}

TEST_F(DataInTest, ExactMultipleAndEmptySequence) {
    c.initiator_mrdsl = 512;
    std::vector<ts::Pdu> pdus = send(pattern(1024));
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[1].flags(), 0x81);
    EXPECT_EQ(pdus[1].dlen(), 512u);

    // No data: a SCSI Response carries the status.
    pdus = send({});
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].opcode(), 0x21);
    EXPECT_EQ(pdus[0].flags(), 0x80);
    EXPECT_EQ(pdus[0].dlen(), 0u);
    EXPECT_EQ(pdus[0].u32(24), 42u);
    EXPECT_EQ(c.statsn, 43u);
}

TEST_F(DataInTest, SequenceWithoutStatusEndsWithFinalOnly) {
    std::vector<ts::Pdu> pdus = send(pattern(100), 0);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].flags(), 0x80);
    EXPECT_EQ(c.statsn, 41u);
}

TEST_F(DataInTest, FailedSendIsReported) {
    peer.close();
    const Bytes payload = pattern(100000);
    EXPECT_EQ(send_data_in(&c, 1, payload.data(), uint32_t(payload.size()), 0, 1), kConnEnd);
    EXPECT_EQ(send_scsi_response(&c, 1, 0, nullptr, 0), kConnEnd);
}

}  // namespace
