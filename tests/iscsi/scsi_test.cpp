// The SCSI command set on the wire: identification, geometry, mode pages,
// sense, refused commands, and how Data-In sequences are cut.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "pdu_initiator.h"
#include "storage/storage.h"
#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = ts::PduInitiator::ScsiResult;

constexpr uint64_t kBlocks = tf::kDiskBytes / 512;  // 131072

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(blocks >> 8),
            uint8_t(blocks), 0};
}
Bytes rw12(uint8_t op, uint32_t lba, uint32_t blocks) {
    Bytes c(12, 0);
    c[0] = op;
    ts::put32(c.data() + 2, lba);
    ts::put32(c.data() + 6, blocks);
    return c;
}
Bytes rw16(uint8_t op, uint64_t lba, uint32_t blocks) {
    Bytes c(16, 0);
    c[0] = op;
    ts::put64(c.data() + 2, lba);
    ts::put32(c.data() + 10, blocks);
    return c;
}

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

    Result run(Bytes cdb, uint32_t edtl, bool read = true, const Bytes &immediate = {}) {
        cdb.resize(16, 0);
        Result r = ini.scsi(cdb.data(), cdb.size(), edtl, read, !immediate.empty(), immediate);
        EXPECT_TRUE(r.ok) << ini.last_error;
        return r;
    }

    // A command answered with data: exactly one Data-In carrying F, S and
    // GOOD, and the residual of the answer against the edtl.
    Bytes data_of(const Bytes &cdb, uint32_t edtl, uint8_t res_flags = 0xff, uint32_t res_count = 0) {
        Result r = run(cdb, edtl);
        EXPECT_EQ(r.pdus.size(), 1u);
        if (r.pdus.empty()) return {};
        const ts::Pdu &p = r.pdus.back();
        EXPECT_EQ(p.opcode(), 0x25);
        EXPECT_EQ(p.flags() & 0xf9, 0x81);
        EXPECT_EQ(p.bhs[3], 0x00);
        if (res_flags != 0xff) {
            EXPECT_EQ(p.flags() & 0x06, res_flags);
            EXPECT_EQ(p.u32(44), res_count) << "residual count";
        } else if (p.flags() & 0x04) {
            ADD_FAILURE() << "overflow: the answer was cut by the edtl";
        }
        return p.data;
    }

    // A command answered by a SCSI Response without data.
    void expect_good_no_data(const Bytes &cdb, uint32_t edtl = 0) {
        Result r = run(cdb, edtl, edtl != 0);
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x00);
        EXPECT_EQ(r.pdus[0].dlen(), 0u);
    }

    void expect_check(const Bytes &cdb, uint8_t key, uint8_t asc, const Bytes &immediate = {}) {
        Result r = run(cdb, immediate.empty() ? 96 : uint32_t(immediate.size()), immediate.empty(), immediate);
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x02);
        ASSERT_EQ(r.sense.size(), 18u);
        EXPECT_EQ(r.sense[2], key);
        EXPECT_EQ(r.sense[12], asc);
    }
};

const Bytes kStandardInquiry = [] {
    Bytes b = cat({{0x00, 0x00, 0x05, 0x02, 91, 0, 0, 0x02}, text("BELMUNTA"), text("NUVELKA         "), text("1.0 ")});
    b.resize(96, 0);
    // Version descriptors: iSCSI, SPC-3, SBC-3.
    b[58] = 0x09, b[59] = 0x60, b[60] = 0x03, b[61] = 0x00, b[62] = 0x04, b[63] = 0xc0;
    return b;
}();

TEST_F(ScsiTest, InquiryHonoursTheAllocationLengthAndReportsResiduals) {
    struct Case {
        uint16_t alloc;
        uint32_t edtl;
        size_t expect;
        uint8_t res_flags;
        uint32_t res_count;
    } cases[] = {{255, 255, 96, 0x02, 159}, {96, 96, 96, 0, 0}, {5, 255, 5, 0x02, 250}, {36, 8, 8, 0x04, 28}};
    for (const Case &k : cases) {
        SCOPED_TRACE("alloc " + std::to_string(k.alloc) + " edtl " + std::to_string(k.edtl));
        Bytes got = data_of({0x12, 0, 0, uint8_t(k.alloc >> 8), uint8_t(k.alloc)}, k.edtl, k.res_flags, k.res_count);
        EXPECT_EQ(got, Bytes(kStandardInquiry.begin(), kStandardInquiry.begin() + long(k.expect)));
    }
}

// Nothing to send is a SCSI Response with GOOD, never an empty Data-In
// (libiscsi refuses one and drops the session).
TEST_F(ScsiTest, ZeroAllocationLengthsAnswerWithoutData) {
    const Bytes cases[] = {
        {0x12, 0, 0, 0, 0},                                       // INQUIRY
        {0x03, 0, 0, 0, 0},                                       // REQUEST SENSE
        {0x1a, 0, 0x3f, 0, 0},                                    // MODE SENSE(6)
        {0x9e, 0x10},                                             // READ CAPACITY(16)
        {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                        // REPORT LUNS
    };
    for (const Bytes &cdb : cases) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        Result r = run(cdb, 64);
        ASSERT_EQ(r.pdus.size(), 1u);
        EXPECT_EQ(r.pdus[0].opcode(), 0x21);
        EXPECT_EQ(r.status, 0x00);
        EXPECT_EQ(r.pdus[0].dlen(), 0u);
        EXPECT_EQ(r.pdus[0].flags(), 0x82) << "underflow";
        EXPECT_EQ(r.pdus[0].u32(44), 64u);
    }
}

TEST_F(ScsiTest, InquiryRefusesAPageCodeWithoutEvpd) {
    expect_check({0x12, 0, 0x83, 0, 255}, 0x05, 0x24);
    expect_check({0x12, 0x02, 0, 0, 255}, 0x05, 0x24);  // CmdDt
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
    EXPECT_EQ(data_of({0x12, 0x01, 0x00, 0, 255}, 255),
              Bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xb0, 0xb1}));

    const Bytes serial = data_of({0x12, 0x01, 0x80, 0, 255}, 255);
    ASSERT_EQ(serial.size(), 20u);
    EXPECT_EQ(Bytes(serial.begin(), serial.begin() + 4), Bytes({0x00, 0x80, 0x00, 0x10}));

    // An NAA designator, then a T10 vendor ID one made of the vendor and the
    // serial number.
    const Bytes ident = data_of({0x12, 0x01, 0x83, 0, 255}, 255);
    ASSERT_EQ(ident.size(), 44u);
    EXPECT_EQ(Bytes(ident.begin(), ident.begin() + 8), Bytes({0x00, 0x83, 0x00, 40, 0x01, 0x03, 0x00, 0x08}));
    EXPECT_EQ(ident[8] >> 4, 3) << "NAA locally assigned";
    EXPECT_EQ(Bytes(ident.begin() + 16, ident.begin() + 28), cat({{0x02, 0x01, 0x00, 24}, text("BELMUNTA")}));
    EXPECT_EQ(Bytes(ident.begin() + 28, ident.end()), Bytes(serial.begin() + 4, serial.end()));

    const Bytes limits = data_of({0x12, 0x01, 0xb0, 0, 255}, 255);
    ASSERT_EQ(limits.size(), 64u);
    EXPECT_EQ(limits[3], 0x3c);
    EXPECT_EQ(limits[4] & 0x01, 0) << "WSNZ 0: a WRITE SAME of 0 blocks goes to the end";
    const uint32_t max_transfer = (uint32_t(limits[8]) << 24) | (limits[9] << 16) | (limits[10] << 8) | limits[11];
    EXPECT_EQ(max_transfer, kMaxTransferBytes / 512);
    uint64_t max_write_same = 0;
    for (int i = 36; i < 44; ++i) max_write_same = max_write_same << 8 | limits[size_t(i)];
    EXPECT_EQ(max_write_same, kMaxTransferBytes / 512) << "MAXIMUM WRITE SAME LENGTH";

    const Bytes chars = data_of({0x12, 0x01, 0xb1, 0, 255}, 255);
    ASSERT_EQ(chars.size(), 64u);
    EXPECT_EQ(Bytes(chars.begin(), chars.begin() + 6), Bytes({0x00, 0xb1, 0x00, 0x3c, 0x00, 0x01})) << "non-rotating";

    // The allocation length cuts VPD pages too.
    EXPECT_EQ(data_of({0x12, 0x01, 0x80, 0, 6}, 255, 0x02, 249), Bytes(serial.begin(), serial.begin() + 6));
}

// The identifiers come from the remote file's name: the same name gives the
// same disk, another name another disk.
TEST_F(ScsiTest, IdentityFollowsTheRemoteFile) {
    auto ident = [this](const char *name) {
        target->set_identity(name);
        return data_of({0x12, 0x01, 0x83, 0, 255}, 255);
    };
    const Bytes a = ident("http://127.0.0.1:8080/dav/disk-a.img");
    const Bytes b = ident("http://127.0.0.1:8080/dav/disk-b.img");
    const Bytes a2 = ident("http://127.0.0.1:8080/dav/disk-a.img");
    EXPECT_EQ(a, a2);
    EXPECT_NE(Bytes(a.begin() + 8, a.begin() + 16), Bytes(b.begin() + 8, b.begin() + 16)) << "NAA";
    EXPECT_NE(Bytes(a.begin() + 28, a.end()), Bytes(b.begin() + 28, b.end())) << "serial number";
    for (uint8_t ch : Bytes(a.begin() + 28, a.end())) EXPECT_TRUE(std::isxdigit(ch));
}

TEST_F(ScsiTest, UnsupportedVpdPageGetsTheExactSenseSegment) {
    Result r = run({0x12, 0x01, 0xb2, 0, 255}, 255);
    ASSERT_EQ(r.pdus.size(), 1u);
    const ts::Pdu &p = r.pdus[0];
    EXPECT_EQ(p.opcode(), 0x21);
    EXPECT_EQ(p.flags(), 0x80);
    EXPECT_EQ(p.bhs[2], 0x00);
    EXPECT_EQ(p.bhs[3], 0x02);
    EXPECT_EQ(p.data, Bytes({0x00, 0x12, 0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0}));
}

TEST_F(ScsiTest, ReadCapacity) {
    const Bytes rc10 = {0x00, 0x01, 0xff, 0xff, 0x00, 0x00, 0x02, 0x00};
    EXPECT_EQ(data_of({0x25}, 8), rc10);
    EXPECT_EQ(data_of({0x25}, 4, 0x04, 4), Bytes(rc10.begin(), rc10.begin() + 4)) << "cut at the edtl";

    Bytes rc16(32, 0);
    rc16[5] = 0x01;
    rc16[6] = 0xff;
    rc16[7] = 0xff;
    rc16[10] = 0x02;
    EXPECT_EQ(data_of({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32), rc16);
    EXPECT_EQ(data_of({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}, 32, 0x02, 20),
              Bytes(rc16.begin(), rc16.begin() + 12));
    ASSERT_EQ(cache()->num_blocks, kBlocks);
}

TEST_F(ScsiTest, ModeSensePages) {
    Bytes caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 0x12;
    caching[2] = 0x04;  // WCE
    Bytes control(12, 0);
    control[0] = 0x0a;
    control[1] = 0x0a;
    control[2] = 0x02;
    control[3] = 0x10;
    control[8] = control[9] = 0xff;
    Bytes caching_changeable(20, 0), control_changeable(12, 0);
    caching_changeable[0] = 0x08, caching_changeable[1] = 0x12;
    control_changeable[0] = 0x0a, control_changeable[1] = 0x0a;
    // Header: no block descriptor; the device-specific parameter says DPOFUA.
    const Bytes h6 = {0, 0, 0x10, 0};
    auto hdr6 = [&](const Bytes &pages) { Bytes h = h6; h[0] = uint8_t(3 + pages.size()); return cat({h, pages}); };
    auto hdr10 = [&](const Bytes &pages) {
        return cat({{0x00, uint8_t(6 + pages.size()), 0, 0x10, 0, 0, 0, 0}, pages});
    };
    struct Case {
        uint8_t page;  // with the page-control bits
        Bytes pages;
    } cases[] = {
        {0x08, caching},
        {0x0a, control},
        {0x3f, cat({caching, control})},
        {0x88, caching},  // default values are the current ones
        {0x7f, cat({caching_changeable, control_changeable})},  // nothing is changeable
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("page " + std::to_string(k.page));
        EXPECT_EQ(data_of({0x1a, 0x08, k.page, 0, 0xff}, 255, 0x02, uint32_t(255 - 4 - k.pages.size())),
                  hdr6(k.pages));
        EXPECT_EQ(data_of({0x5a, 0x08, k.page, 0, 0, 0, 0, 0, 0xff}, 255, 0x02, uint32_t(255 - 8 - k.pages.size())),
                  hdr10(k.pages));
    }
    // A short allocation length keeps the full mode data length in the header.
    EXPECT_EQ(data_of({0x1a, 0, 0x08, 0, 4}, 4), Bytes({0x17, 0, 0x10, 0}));
    expect_check({0x1a, 0, 0x1c, 0, 0xff}, 0x05, 0x24);  // a page the unit does not have
    expect_check({0x1a, 0, 0x08, 0x01, 0xff}, 0x05, 0x24);  // a subpage
    expect_check({0x1a, 0, 0xc8, 0, 0xff}, 0x05, 0x39);  // saved values
}

TEST_F(ScsiTest, ReportLuns) {
    Bytes expect(16, 0);
    expect[3] = 8;
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16), expect);
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 256, 0x02, 240), expect);
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 16, 0x02, 8), Bytes(expect.begin(), expect.begin() + 8));
}

// Only LUN 0 exists: other numbers answer INQUIRY with qualifier 3 and
// REPORT LUNS as usual, and refuse the rest.
TEST_F(ScsiTest, OtherLunsAreNotSupported) {
    ini.lun = 0x0001000000000000ull;  // LUN 1, flat addressing
    for (const Bytes &cdb : {Bytes{0x00}, Bytes{0x25}, rw10(0x28, 0, 1), Bytes{0x1a, 0, 0x3f, 0, 0xff}}) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        expect_check(cdb, 0x05, 0x25);
    }
    EXPECT_EQ(data_of({0x12, 0, 0, 0, 96}, 96)[0], 0x7f);
    EXPECT_EQ(data_of({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16).size(), 16u);
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 18}, 18), sense(0x05, 0x25));
    ini.lun = 0;
    expect_good_no_data({0x00});
}

TEST_F(ScsiTest, RequestSenseReportsNoSense) {
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 255}, 255, 0x02, 237), sense(0x00, 0x00));
    EXPECT_EQ(data_of({0x03, 0, 0, 0, 8}, 255, 0x02, 247), Bytes({0x70, 0, 0, 0, 0, 0, 0, 10}));
}

TEST_F(ScsiTest, CommandsWithoutData) {
    const Bytes cases[] = {
        {0x00},                          // TEST UNIT READY
        {0x1b, 0, 0, 0, 0x01},           // START STOP UNIT
        {0x2f, 0, 0, 0, 0, 0, 0, 0, 8},  // VERIFY(10), BYTCHK 0: the blocks can be read
        {0x35},                          // SYNCHRONIZE CACHE(10)
    };
    for (const Bytes &cdb : cases) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        expect_good_no_data(cdb);
    }
    // Only the low five bits of byte 1 name the service action.
    EXPECT_EQ(data_of({0x9e, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, 32).size(), 32u);
    // Other service actions of SERVICE ACTION IN(16) are not supported
    // (0x11: READ LONG(16)).
    expect_check({0x9e, 0x11}, 0x05, 0x24);
}

TEST_F(ScsiTest, UnsupportedOperationCodesAreRefused) {
    for (uint8_t op : {0x15 /* MODE SELECT(6) */, 0x1e /* PREVENT ALLOW MEDIUM REMOVAL */, 0x55 /* MODE SELECT(10) */,
                       0x04 /* FORMAT UNIT */, 0x42 /* UNMAP */}) {
        SCOPED_TRACE("op " + std::to_string(op));
        expect_check({op}, 0x05, 0x20);
    }
    // The connection goes on serving.
    EXPECT_EQ(data_of({0x12, 0, 0, 0, 96}, 96), kStandardInquiry);
}

// The unit has no protection information: any RDPROTECT, WRPROTECT or
// VRPROTECT is refused before data moves.
TEST_F(ScsiTest, ProtectionFieldsAreRefused) {
    const Bytes block(512, 0x5a);
    struct Case {
        Bytes cdb;
        bool write;
    } cases[] = {
        {rw10(0x28, 0, 1), false}, {rw12(0xa8, 0, 1), false}, {rw16(0x88, 0, 1), false},
        {rw10(0x2a, 0, 1), true},  {rw12(0xaa, 0, 1), true},  {rw16(0x8a, 0, 1), true},
        {rw10(0x2f, 0, 1), false}, {rw16(0x8f, 0, 1), false},
    };
    for (Case &k : cases) {
        for (uint8_t prot = 1; prot < 8; prot += 3) {
            SCOPED_TRACE("op " + std::to_string(k.cdb[0]) + " protect " + std::to_string(prot));
            Bytes cdb = k.cdb;
            cdb[1] = uint8_t(prot << 5);
            expect_check(cdb, 0x05, 0x24, k.write ? block : Bytes{});
        }
    }
    // DPO and FUA are accepted.
    Bytes cdb = rw10(0x28, 0, 1);
    cdb[1] = 0x18;
    EXPECT_EQ(data_of(cdb, 512).size(), 512u);
}

// REPORT SUPPORTED OPERATION CODES: the whole list, and one command's CDB
// usage data (libiscsi reads DPO/FUA support there).
TEST_F(ScsiTest, ReportSupportedOperationCodes) {
    const Bytes all = data_of({0xa3, 0x0c, 0x00, 0, 0, 0, 0, 0, 0x10, 0}, 4096);
    ASSERT_GE(all.size(), 4u);
    const uint32_t len = (uint32_t(all[0]) << 24) | (all[1] << 16) | (all[2] << 8) | all[3];
    ASSERT_EQ(all.size(), len + 4);
    ASSERT_EQ(len % 8, 0u);
    bool read10 = false, rc16 = false;
    for (size_t i = 4; i + 8 <= all.size(); i += 8) {
        if (all[i] == 0x28) read10 = all[i + 5] == 0 && all[i + 7] == 10;
        if (all[i] == 0x9e && all[i + 3] == 0x10) rc16 = all[i + 5] == 0x01 && all[i + 7] == 16;
    }
    EXPECT_TRUE(read10);
    EXPECT_TRUE(rc16);

    const Bytes w10 = data_of({0xa3, 0x0c, 0x01, 0x2a, 0, 0, 0, 0, 0x10, 0}, 4096, 0x02, 4096 - 14);
    ASSERT_EQ(w10.size(), 14u);
    EXPECT_EQ(w10[1] & 0x07, 0x03) << "supported";
    EXPECT_EQ(w10[3], 10);
    EXPECT_EQ(w10[4], 0x2a);
    EXPECT_EQ(w10[5] & 0x18, 0x18) << "DPO and FUA";
    EXPECT_EQ(w10[5] & 0xe0, 0) << "no WRPROTECT";

    EXPECT_EQ(data_of({0xa3, 0x0c, 0x01, 0x15, 0, 0, 0, 0, 0x10, 0}, 4096, 0x02, 4092)[1] & 0x07, 0x01)
        << "MODE SELECT(6) is not supported";
    expect_check({0xa3, 0x0c, 0x01, 0x9e, 0, 0, 0, 0, 0x10, 0}, 0x05, 0x24);  // it has service actions
    EXPECT_EQ(data_of({0xa3, 0x0c, 0x02, 0x9e, 0, 0x10, 0, 0, 0x10, 0}, 4096, 0x02, 4096 - 20).size(), 20u);
}
// The mock file behind the cache: what the server holds.
Bytes on_server(blockcache_t *cache, uint64_t off, size_t n) {
    Bytes b(n);
    EXPECT_TRUE(cache->backend->read(off, b.data(), uint32_t(n)).ok());
    return b;
}

uint32_t dirty_chunks(blockcache_t *cache) {
    std::lock_guard<std::mutex> lk(cache->lock);
    return bc_dirty_count(cache);
}

// A WRITE with FUA answers GOOD only once its data is on the server; without
// FUA it may stay in the cache.
TEST_F(ScsiTest, FuaWritesReachTheServerBeforeGood) {
    const Bytes plain(512, 0x11), fua(512, 0x22);
    Result r = run(rw10(0x2a, 10, 1), 512, false, plain);
    ASSERT_EQ(r.status, 0x00);
    EXPECT_EQ(dirty_chunks(cache()), 1u);
    EXPECT_NE(on_server(cache(), 10 * 512, 512), plain);
    for (Bytes cdb : {rw10(0x2a, 20, 1), rw12(0xaa, 21, 1), rw16(0x8a, 22, 1)}) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        cdb[1] = 0x08;  // FUA
        r = run(cdb, 512, false, fua);
        ASSERT_EQ(r.status, 0x00);
        EXPECT_EQ(dirty_chunks(cache()), 0u);
        EXPECT_EQ(on_server(cache(), uint64_t(cdb[0] == 0x2a ? 20 : cdb[0] == 0xaa ? 21 : 22) * 512, 512), fua);
    }
}

TEST_F(ScsiTest, VerifyComparesWhatItIsSent) {
    Bytes data(4 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    ASSERT_EQ(run(rw10(0x2a, 100, 4), uint32_t(data.size()), false, data).status, 0x00);
    auto verify = [](Bytes cdb, uint8_t bytchk) {
        cdb[1] = uint8_t(bytchk << 1);
        return cdb;
    };
    for (const Bytes &cdb : {rw10(0x2f, 100, 4), rw12(0xaf, 100, 4), rw16(0x8f, 100, 4)}) {
        SCOPED_TRACE("op " + std::to_string(cdb[0]));
        expect_good_no_data(verify(cdb, 0));
        EXPECT_EQ(run(verify(cdb, 1), uint32_t(data.size()), false, data).status, 0x00);
        Bytes changed = data;
        changed[777] ^= 0x40;
        Result r = run(verify(cdb, 1), uint32_t(data.size()), false, changed);
        EXPECT_EQ(r.status, 0x02);
        ASSERT_EQ(r.sense.size(), 18u);
        EXPECT_EQ(r.sense[0], 0xf0) << "INFORMATION valid";
        EXPECT_EQ(r.sense[2], 0x0e) << "MISCOMPARE";
        EXPECT_EQ(r.sense[12], 0x1d);
        EXPECT_EQ((uint32_t(r.sense[3]) << 24) | (r.sense[4] << 16) | (r.sense[5] << 8) | r.sense[6], 777u);
        expect_check(verify(cdb, 2), 0x05, 0x24);
    }
    // BYTCHK 3: one block compared with every block of the range.
    const Bytes same(512, 0x77);
    ASSERT_EQ(run(rw10(0x2a, 200, 3), 3 * 512, false, cat({same, same, same})).status, 0x00);
    EXPECT_EQ(run(verify(rw10(0x2f, 200, 3), 3), 512, false, same).status, 0x00);
    EXPECT_EQ(run(verify(rw10(0x2f, 200, 4), 3), 512, false, same).status, 0x02);
    // The range check comes first; 0 blocks at the end is fine.
    expect_check(rw10(0x2f, uint32_t(kBlocks), 1), 0x05, 0x21);
    expect_good_no_data(rw16(0x8f, kBlocks, 0));
}

TEST_F(ScsiTest, WriteSameRepeatsOneBlock) {
    Bytes block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i ^ 0x5a);
    // Across a chunk boundary (4096 blocks per chunk).
    ASSERT_EQ(run(rw10(0x41, 4090, 12), 512, false, block).status, 0x00);
    ASSERT_EQ(run(rw16(0x93, 5000, 3), 512, false, block).status, 0x00);
    Result r = ini.read_blocks(4089, 14);
    ASSERT_EQ(r.status, 0x00);
    ASSERT_EQ(r.data.size(), 14u * 512);
    for (size_t b = 0; b < 14; ++b) {
        const bool inside = b >= 1 && b <= 12;
        EXPECT_EQ(Bytes(r.data.begin() + long(b * 512), r.data.begin() + long(b * 512 + 512)) == block, inside)
            << "block " << 4089 + b;
    }
    EXPECT_EQ(ini.read_blocks(5002, 1).data, block);
    // NDOB: zeros, with no data sent.
    Bytes ndob = rw16(0x93, 5000, 2);
    ndob[1] = 0x01;
    expect_good_no_data(ndob);
    EXPECT_EQ(ini.read_blocks(5000, 2).data, Bytes(1024, 0));
    EXPECT_EQ(ini.read_blocks(5002, 1).data, block);
    // 0 blocks: to the end of the disk.
    ASSERT_EQ(run(rw16(0x93, kBlocks - 3, 0), 512, false, block).status, 0x00);
    EXPECT_EQ(ini.read_blocks(kBlocks - 3, 3).data, cat({block, block, block}));
    // Refused: beyond the end (0 blocks too), ANCHOR and UNMAP (no
    // provisioning), WRPROTECT, a data length other than one block.
    expect_check(rw10(0x41, uint32_t(kBlocks) + 1, 0), 0x05, 0x21, block);
    expect_check(rw10(0x41, uint32_t(kBlocks) - 1, 2), 0x05, 0x21, block);
    for (uint8_t bit : {0x10 /* ANCHOR */, 0x08 /* UNMAP */}) {
        Bytes cdb = rw10(0x41, 0, 1);
        cdb[1] = bit;
        expect_check(cdb, 0x05, 0x24, block);
    }
    Bytes wrprotect = rw16(0x93, 0, 1);
    wrprotect[1] = 0x20;
    expect_check(wrprotect, 0x05, 0x24, block);
    expect_check(rw10(0x41, 0, 1), 0x05, 0x24, Bytes(1024, 1));
}

// PERSISTENT RESERVE OUT/IN on the wire, from the one I_T nexus of the
// fixture's connection.
class PersistentReserveTest : public ScsiTest {
protected:

    static Bytes params(uint64_t key, uint64_t sa_key, uint8_t flags = 0) {
        Bytes p(24, 0);
        ts::put64(p.data(), key);
        ts::put64(p.data() + 8, sa_key);
        p[20] = flags;
        return p;
    }
    uint8_t out(uint8_t sa, uint8_t type, const Bytes &p) {
        Bytes cdb = {0x5f, sa, type, 0, 0, 0, 0, 0, uint8_t(p.size()), 0};
        Result r = run(cdb, uint32_t(p.size()), false, p);
        if (r.status == 0x02 && r.sense.size() == 18) last_asc = r.sense[12];
        return r.status;
    }
    Bytes in(uint8_t sa) { return data_of({0x5e, sa, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096, 0xff); }

    uint8_t last_asc = 0;
};

TEST_F(PersistentReserveTest, RegisterReserveReleaseClear) {
    EXPECT_EQ(in(0x00), Bytes({0, 0, 0, 0, 0, 0, 0, 0})) << "no keys";
    EXPECT_EQ(out(0x00, 0, params(0, 0xabc)), 0x00);                       // REGISTER
    EXPECT_EQ(out(0x00, 0, params(0x999, 0xdef)), 0x18) << "wrong key";  // RESERVATION CONFLICT
    EXPECT_EQ(in(0x00), Bytes({0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc}));
    EXPECT_EQ(out(0x01, 0x03, params(0xabc, 0)), 0x00);  // RESERVE, exclusive access
    EXPECT_EQ(in(0x01), Bytes({0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0, 0x03, 0, 0}));
    // The holder itself is not in conflict.
    EXPECT_EQ(ini.read_blocks(0, 1).status, 0x00);
    EXPECT_EQ(out(0x01, 0x01, params(0xabc, 0)), 0x18) << "another type while reserved";
    EXPECT_EQ(out(0x02, 0x01, params(0xabc, 0)), 0x02) << "release of another type";
    EXPECT_EQ(last_asc, 0x26);
    EXPECT_EQ(out(0x02, 0x03, params(0xabc, 0)), 0x00);  // RELEASE
    EXPECT_EQ(in(0x01), Bytes({0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(out(0x03, 0, params(0xabc, 0)), 0x00);  // CLEAR
    EXPECT_EQ(in(0x00), Bytes({0, 0, 0, 2, 0, 0, 0, 0}));
    // Refused: APTPL (nothing persists), a short parameter list, a bad type.
    EXPECT_EQ(out(0x00, 0, params(0, 1, 0x01)), 0x02);
    EXPECT_EQ(last_asc, 0x26);
    EXPECT_EQ(out(0x00, 0, Bytes(16, 0)), 0x02);
    EXPECT_EQ(last_asc, 0x1a);
    EXPECT_EQ(out(0x06, 0, params(0, 1)), 0x00);  // REGISTER AND IGNORE EXISTING KEY
    EXPECT_EQ(out(0x01, 0x02, params(1, 0)), 0x02);
    EXPECT_EQ(last_asc, 0x24);
    const Bytes caps = in(0x02);
    ASSERT_EQ(caps.size(), 8u);
    EXPECT_EQ(caps[4], 0xea);
    EXPECT_EQ(caps[5], 0x01);
}

// Two I_T nexuses (same initiator name, different ISIDs) calling the command
// handler directly: who a reservation lets read and write.
class TwoNexusTest : public ::testing::Test {
protected:
    struct Nexus {
        conn_t c{};
        ts::PduInitiator peer;
        uint32_t itt = 1;
    };
    void SetUp() override {
        disk_ = std::tmpfile();
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(ftruncate(fileno(disk_), off_t(tf::kDiskBytes)), 0);
        saved_mock_ = g_mock_mode;
        g_mock_mode = 1;
        backend_settings_t mock;
        mock.mock_path = "/proc/self/fd/" + std::to_string(fileno(disk_));
        bc_init(cache_.get(), tf::kDiskBytes, tf::open_backend(mock));
        ASSERT_TRUE(cache_->backend != nullptr);
        for (int i = 0; i < 2; ++i) {
            int sp[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
            n[i].c.sock = sp[0];
            n[i].c.logged_in = 1;
            std::strcpy(n[i].c.initiator_name, "iqn.2026-10.test:host");
            n[i].c.isid[5] = uint8_t(i + 1);
            n[i].peer.adopt(sp[1]);
        }
        new_target();
    }
    void TearDown() override {
        for (Nexus &x : n) close(x.c.sock);
        tgt_.reset();
        if (cache_->backend) {
            (void)bc_destroy(cache_.get());
            (void)cache_->backend->release();
        }
        std::fclose(disk_);
        g_mock_mode = saved_mock_;
    }

    // A new target over the test's cache, without registrations or a
    // reservation, for both nexuses.
    void new_target() {
        target_config_t cfg;
        cfg.bc = cache_.get();
        tgt_ = std::make_unique<target_t>(cfg);
        for (Nexus &x : n) x.c.tgt = tgt_.get();
        // Each nexus's first command meets the power-on unit attention.
        for (int who = 0; who < 2; ++who) {
            EXPECT_EQ(cmd(who, {0x00}, 0, false), 0x02);
            EXPECT_EQ(cmd(who, {0x00}, 0, false), 0x00);
        }
    }

    // Runs one command (immediate data only) and returns its status.
    uint8_t cmd(int who, Bytes cdb, uint32_t edtl, bool write, const Bytes &data = {}) {
        Nexus &x = n[who];
        cdb.resize(16, 0);
        (void)write;
        scsi_task_t t;
        t.cdb = cdb.data();
        t.edtl = edtl;
        t.data_out = data.empty() ? nullptr : data.data();
        t.data_out_len = uint32_t(data.size());
        t.nexus = {x.c.initiator_name, sizeof x.c.initiator_name, x.c.isid};
        EXPECT_EQ(scsi_execute(tgt_->lu(), t), scsi_step::done);
        return t.status;
    }
    uint8_t pr_out(int who, uint8_t sa, uint8_t type, uint64_t key, uint64_t sa_key) {
        Bytes p(24, 0);
        ts::put64(p.data(), key);
        ts::put64(p.data() + 8, sa_key);
        return cmd(who, {0x5f, sa, type, 0, 0, 0, 0, 0, 24, 0}, 24, true, p);
    }
    // The unit attention a TEST UNIT READY reports (ASC << 8 | ASCQ), 0 for none.
    uint16_t ua(int who) {
        Nexus &x = n[who];
        uint8_t tur[16] = {};
        scsi_task_t t;
        t.cdb = tur;
        t.nexus = {x.c.initiator_name, sizeof x.c.initiator_name, x.c.isid};
        EXPECT_EQ(scsi_execute(tgt_->lu(), t), scsi_step::done);
        if (t.status != 0x02 || t.sense_len < 14 || (t.sense[2] & 0x0f) != 0x06) return 0;
        return uint16_t(t.sense[12] << 8 | t.sense[13]);
    }
    uint8_t read(int who) { return cmd(who, rw10(0x28, 0, 1), 512, false); }
    uint8_t write(int who) { return cmd(who, rw10(0x2a, 0, 1), 512, true, Bytes(512, 3)); }

    Nexus n[2];

private:
    std::unique_ptr<target_t> tgt_;
    FILE *disk_ = nullptr;
    int saved_mock_ = 0;
    std::unique_ptr<blockcache_t> cache_ = std::make_unique<blockcache_t>();
};

TEST_F(TwoNexusTest, ReservationTypesLimitTheOtherNexus) {
    constexpr uint8_t kGood = 0x00, kConflict = 0x18;
    struct Case {
        uint8_t type;
        bool other_registered;
        uint8_t read, write;  // the other nexus's statuses
    } cases[] = {
        {1, false, kGood, kConflict},     {1, true, kGood, kConflict},       // write exclusive
        {3, false, kConflict, kConflict}, {3, true, kConflict, kConflict},   // exclusive access
        {5, false, kGood, kConflict},     {5, true, kGood, kGood},           // WE, registrants only
        {6, false, kConflict, kConflict}, {6, true, kGood, kGood},           // EA, registrants only
        {7, false, kGood, kConflict},     {7, true, kGood, kGood},           // WE, all registrants
        {8, false, kConflict, kConflict}, {8, true, kGood, kGood},           // EA, all registrants
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("type " + std::to_string(k.type) + (k.other_registered ? " other registered" : ""));
        new_target();
        ASSERT_EQ(pr_out(0, 0x00, 0, 0, 0xa), kGood);
        if (k.other_registered) {
            ASSERT_EQ(pr_out(1, 0x00, 0, 0, 0xb), kGood);
        }
        ASSERT_EQ(pr_out(0, 0x01, k.type, 0xa, 0), kGood);
        EXPECT_EQ(read(0), kGood);
        EXPECT_EQ(write(0), kGood);
        EXPECT_EQ(read(1), k.read);
        EXPECT_EQ(write(1), k.write);
        EXPECT_EQ(cmd(1, {0x00}, 0, false), kGood) << "TEST UNIT READY is always allowed";
        // The other nexus cannot take or drop what it does not hold.
        EXPECT_EQ(pr_out(1, 0x01, k.type, 0xb, 0), k.other_registered && k.type >= 7 ? kGood : kConflict);
    }
}

TEST_F(TwoNexusTest, PreemptTakesTheReservationOver) {
    ASSERT_EQ(pr_out(0, 0x00, 0, 0, 0xa), 0x00);
    ASSERT_EQ(pr_out(1, 0x00, 0, 0, 0xb), 0x00);
    ASSERT_EQ(pr_out(0, 0x01, 3, 0xa, 0), 0x00);
    EXPECT_EQ(read(1), 0x18);
    EXPECT_EQ(pr_out(1, 0x04, 1, 0xb, 0xa), 0x00);  // PREEMPT the holder's key, as write exclusive
    EXPECT_EQ(read(1), 0x00);
    EXPECT_EQ(write(1), 0x00);
    EXPECT_EQ(ua(0), 0x2a05) << "REGISTRATIONS PREEMPTED";
    EXPECT_EQ(ua(0), 0);
    EXPECT_EQ(ua(1), 0);
    EXPECT_EQ(read(0), 0x00);
    EXPECT_EQ(write(0), 0x18);
    EXPECT_EQ(pr_out(0, 0x00, 0, 0xa, 0), 0x18) << "its registration was removed";
    // Unregistering the holder releases the reservation.
    EXPECT_EQ(pr_out(1, 0x00, 0, 0xb, 0), 0x00);
    EXPECT_EQ(write(0), 0x00);
}

// Under another nexus's exclusive access reservation the commands that
// read or change blocks conflict; READ CAPACITY(16) does not. RESERVE(6)
// meets the persistent reservation: its holder's does nothing, others'
// conflict.
TEST_F(TwoNexusTest, ExclusiveAccessCoversTheNewCommands) {
    ASSERT_EQ(pr_out(0, 0x00, 0, 0, 0xa), 0x00);
    ASSERT_EQ(pr_out(0, 0x01, 3, 0xa, 0), 0x00);
    Bytes rc16 = {0x9e, 0x10};
    rc16.resize(16, 0);
    rc16[13] = 32;
    EXPECT_EQ(cmd(1, rc16, 32, false), 0x00);
    Bytes lba_status = {0x9e, 0x12};
    lba_status.resize(16, 0);
    lba_status[13] = 24;
    EXPECT_EQ(cmd(1, lba_status, 24, false), 0x18);
    EXPECT_EQ(cmd(1, rw10(0x34, 0, 1), 0, false), 0x18) << "PRE-FETCH";
    EXPECT_EQ(cmd(1, rw10(0x2e, 0, 1), 512, true, Bytes(512, 1)), 0x18) << "WRITE AND VERIFY";
    EXPECT_EQ(cmd(1, rw16(0x8b, 0, 1), 512, true, Bytes(512, 1)), 0x18) << "ORWRITE";
    Bytes caw(16, 0);
    caw[0] = 0x89;
    caw[13] = 1;
    EXPECT_EQ(cmd(1, caw, 1024, true, Bytes(1024, 0)), 0x18) << "COMPARE AND WRITE";
    EXPECT_EQ(cmd(1, {0x16}, 0, false), 0x18) << "RESERVE(6)";
    EXPECT_EQ(cmd(0, {0x16}, 0, false), 0x00) << "RESERVE(6) from the holder";
    EXPECT_EQ(cmd(0, lba_status, 24, false), 0x00);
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
            rc = send_data_in(&c, nullptr, 0x1234, payload.data(), uint32_t(payload.size()), 0x00, final_with_status);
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

    // No data with a status: a SCSI Response, not an empty Data-In.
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
    EXPECT_EQ(send_data_in(&c, nullptr, 1, payload.data(), uint32_t(payload.size()), 0, 1), kConnEnd);
    EXPECT_EQ(send_scsi_response(&c, nullptr, 1, 0, nullptr, 0), kConnEnd);
}

}  // namespace
