// Login and Text Requests: the fixed answers of each stage, the target-name
// check, the keys recorded in conn_t, SendTargets, and the text-key parser.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "target_fixture.h"

namespace {

using ts::Pdu;
using ts::put32;
using KV = std::vector<std::pair<std::string, std::string>>;

const std::string kTarget = NUVELKA_TARGET_IQN;

std::string seg(const KV &kv) {
    std::vector<uint8_t> b = ts::make_kv(kv);
    return std::string(b.begin(), b.end());
}

const KV kNormalAnswer = {
    {"TargetPortalGroupTag", "1"},     {"HeaderDigest", "None"},    {"DataDigest", "None"},
    {"MaxRecvDataSegmentLength", "262144"}, {"InitialR2T", "No"},  {"ImmediateData", "Yes"},
    {"FirstBurstLength", "65536"},     {"MaxBurstLength", "262144"}, {"MaxOutstandingR2T", "1"},
    {"MaxConnections", "1"},           {"DataPDUInOrder", "Yes"},   {"DataSequenceInOrder", "Yes"},
    {"ErrorRecoveryLevel", "0"},       {"DefaultTime2Wait", "2"},   {"DefaultTime2Retain", "0"},
};
const KV kDiscoveryAnswer = {
    {"HeaderDigest", "None"}, {"DataDigest", "None"}, {"MaxRecvDataSegmentLength", "262144"}};

class LoginTest : public tf::TargetTest {
protected:
    // One Login Request; false when no answer arrives.
    bool login(uint8_t flags, const KV &kv, Pdu &rsp, uint32_t itt = 0x10, uint32_t cmdsn = 1) {
        uint8_t bhs[48];
        ini.login_bhs(bhs, flags, itt, cmdsn);
        return ini.send_pdu(bhs, ts::make_kv(kv)) && ini.recv_pdu(rsp);
    }

    Pdu text(const std::vector<uint8_t> &data, uint32_t itt = 0x77, uint32_t cmdsn = 2) {
        uint8_t bhs[48] = {};
        bhs[0] = 0x44;
        bhs[1] = 0x80;
        put32(bhs + 16, itt);
        put32(bhs + 20, 0xffffffff);
        put32(bhs + 24, cmdsn);
        Pdu p;
        EXPECT_TRUE(ini.send_pdu(bhs, data));
        EXPECT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        return p;
    }

    void expect_login_header(const Pdu &p, uint8_t flags, uint16_t tsih, uint32_t statsn, uint32_t itt) {
        EXPECT_EQ(p.bhs[0], 0x23);
        EXPECT_EQ(p.flags(), flags);
        EXPECT_EQ(p.bhs[2], 0);
        EXPECT_EQ(p.bhs[3], 0);
        EXPECT_EQ(p.bhs[4], 0);
        EXPECT_EQ(std::memcmp(p.bhs + 8, ini.isid.data(), 6), 0);
        EXPECT_EQ(p.u16(14), tsih);
        EXPECT_EQ(p.u32(16), itt);
        EXPECT_EQ(p.u32(24), statsn);
        EXPECT_EQ(p.u32(28), 1u);  // Login Requests are immediate
        EXPECT_EQ(p.u32(32), 33u);
        EXPECT_EQ(p.bhs[36], 0);
        EXPECT_EQ(p.bhs[37], 0);
    }
};

TEST_F(LoginTest, DiscoveryLoginInTwoStages) {
    start_loop();
    Pdu p;
    ASSERT_TRUE(login(0x81, {{"InitiatorName", "iqn.2026-10.test:ini"}, {"SessionType", "Discovery"},
                             {"AuthMethod", "None,CHAP"}},
                      p, 0x10))
        << ini.last_error;
    expect_login_header(p, 0x81, 0, 0, 0x10);
    EXPECT_EQ(p.text(), std::string("AuthMethod=None\0", 16));

    ASSERT_TRUE(login(0x87, {{"HeaderDigest", "CRC32C,None"}, {"MaxRecvDataSegmentLength", "8192"}}, p, 0x11))
        << ini.last_error;
    expect_login_header(p, 0x87, 1, 1, 0x11);
    EXPECT_EQ(p.dlen(), 66u);
    EXPECT_EQ(p.text(), seg(kDiscoveryAnswer));

    // Logged in: a Text Request is now served instead of closing the connection.
    EXPECT_EQ(text(ts::make_kv({{"SendTargets", "All"}})).opcode(), 0x24);
}

TEST_F(LoginTest, NormalSessionOperationalAnswer) {
    start_loop();
    Pdu p;
    ASSERT_TRUE(login(0x81, {{"InitiatorName", "iqn.x"}, {"SessionType", "Normal"}, {"TargetName", kTarget}}, p));
    expect_login_header(p, 0x81, 0, 0, 0x10);
    ASSERT_TRUE(login(0x87, {{"MaxBurstLength", "1048576"}, {"InitialR2T", "Yes"}}, p, 0x11));
    expect_login_header(p, 0x87, 1, 1, 0x11);
    EXPECT_EQ(p.dlen(), 307u);
    EXPECT_EQ(p.text().rfind("TargetPortalGroupTag=1", 0), 0u);
    EXPECT_EQ(p.text(), seg(kNormalAnswer));
}

TEST_F(LoginTest, StagesAreEchoedAsAsked) {
    struct Case {
        uint8_t flags;      // request byte 1
        uint8_t answer;     // response byte 1
        std::string keys;   // answer segment
        bool logged_in;
        uint16_t tsih;
    } cases[] = {
        {0x83, 0x83, std::string("AuthMethod=None\0", 16), true, 1},  // straight from security to full feature
        {0xc1, 0x81, std::string("AuthMethod=None\0", 16), false, 0},  // C is not answered
        {0x01, 0x01, std::string("AuthMethod=None\0", 16), false, 0},  // T clear: no transition
        {0x05, 0x05, seg(kNormalAnswer), false, 0},
        {0x8b, 0x8b, "", true, 1},  // CSG 2: no keys
        {0x8f, 0x8f, "", true, 1},  // CSG 3
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.flags));
        start_loop();
        Pdu p;
        ASSERT_TRUE(login(k.flags, {{"SessionType", "Normal"}}, p)) << ini.last_error;
        EXPECT_EQ(p.flags(), k.answer);
        EXPECT_EQ(p.text(), k.keys);
        EXPECT_EQ(p.u16(14), k.tsih);
        uint8_t nop[48] = {0x00, 0x80};
        put32(nop + 16, 5);
        ASSERT_TRUE(ini.send_pdu(nop));
        if (k.logged_in) {
            EXPECT_TRUE(ini.recv_pdu(p)) << ini.last_error;
            EXPECT_EQ(p.opcode(), 0x20);
        } else {
            EXPECT_TRUE(tf::closed_without_reply(ini.fd())) << "not logged in, the gate must close";
        }
    }
}

// A session logs in once: a later Login, Normal or Discovery, is rejected
// and the session goes on.
TEST_F(LoginTest, LaterLoginOnTheSameConnectionIsRejected) {
    for (bool discovery : {true, false}) {
        SCOPED_TRACE(discovery ? "discovery" : "normal");
        start_loop();
        ASSERT_TRUE(discovery ? ini.login_discovery() : ini.login_normal(kTarget)) << ini.last_error;
        uint8_t bhs[48];
        ini.login_bhs(bhs, 0x87, 0x30, 1);
        ASSERT_TRUE(ini.send_pdu(bhs, ts::make_kv({{"SessionType", "Normal"}, {"TargetName", kTarget}})));
        Pdu p;
        ASSERT_TRUE(ini.recv_pdu(p)) << ini.last_error;
        EXPECT_EQ(p.opcode(), 0x3f);
        EXPECT_TRUE(ini.logout()) << ini.last_error;
    }
}

TEST_F(LoginTest, TargetNameIsCheckedOnlyInANormalSession) {
    const std::string longer = kTarget + "x";
    struct Case {
        const char *session;  // null: no SessionType key
        const char *name;     // null: no TargetName key
        bool accepted;
    } cases[] = {
        {"Normal", kTarget.c_str(), true},
        {"Normal", "iqn.2026-10.com.other:disk", false},
        {"Normal", "", false},
        {"Normal", longer.c_str(), false},
        {nullptr, "iqn.2026-10.com.other:disk", false},  // a new connection is a normal session
        {"Normal", nullptr, true},
        {"Discovery", "iqn.2026-10.com.other:disk", true},
        {"Discovery", "", true},
        {"discovery", "iqn.wrong", false},  // the value is case-sensitive
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.session ? k.session : "-") + " / " + (k.name ? k.name : "-"));
        start_loop();
        KV kv = {{"InitiatorName", "iqn.x"}};
        if (k.session) kv.emplace_back("SessionType", k.session);
        if (k.name) kv.emplace_back("TargetName", k.name);
        Pdu p;
        ASSERT_TRUE(login(0x81, kv, p, 0x21, 7)) << ini.last_error;
        EXPECT_EQ(p.bhs[0], 0x23);
        EXPECT_EQ(p.u32(16), 0x21u);
        EXPECT_EQ(p.u32(24), 0u);
        EXPECT_EQ(p.u32(28), 7u);
        EXPECT_EQ(p.u32(32), 39u);
        if (k.accepted) {
            EXPECT_EQ(p.bhs[36], 0);
            EXPECT_EQ(p.flags(), 0x81);
            ASSERT_TRUE(login(0x87, {}, p, 0x22, 7)) << ini.last_error;
            EXPECT_EQ(p.bhs[36], 0);
        } else {
            EXPECT_EQ(p.bhs[36], 0x02);
            EXPECT_EQ(p.bhs[37], 0x03);
            EXPECT_EQ(p.flags(), 0x01);
            EXPECT_EQ(p.dlen(), 0u);
            EXPECT_EQ(p.u16(14), 0u);
            EXPECT_EQ(std::memcmp(p.bhs + 8, ini.isid.data(), 6), 0);
            EXPECT_TRUE(tf::closed_without_reply(ini.fd()));
            EXPECT_TRUE(loop_ended());
        }
    }
}

TEST_F(LoginTest, RejectionKeepsTheContinueBit) {
    start_loop();
    Pdu p;
    ASSERT_TRUE(login(0xc1, {{"TargetName", "iqn.nope"}}, p)) << ini.last_error;
    EXPECT_EQ(p.flags(), 0x41);
    EXPECT_EQ(p.bhs[36], 0x02);
}

TEST_F(LoginTest, SendTargetsNamesTheListeningPort) {
    start_server();
    ASSERT_TRUE(ini.connect(port)) << ini.last_error;
    ASSERT_TRUE(ini.login_discovery()) << ini.last_error;
    const uint32_t statsn = ini.last_statsn + 1;
    Pdu p = text(ts::make_kv({{"SendTargets", "All"}}), 0x99, 3);
    const std::string want = seg({{"TargetName", kTarget}, {"TargetAddress", "127.0.0.1:" + std::to_string(port) + ",1"}});
    EXPECT_EQ(p.text(), want);
    EXPECT_EQ(p.dlen(), want.size());
    uint8_t head[48] = {0x24, 0x80};
    put32(head + 16, 0x99);
    put32(head + 20, 0xffffffff);
    put32(head + 24, statsn);
    put32(head + 28, 3);  // an immediate request
    put32(head + 32, 35);
    head[7] = uint8_t(want.size());
    EXPECT_EQ(std::vector<uint8_t>(p.bhs, p.bhs + 48), std::vector<uint8_t>(head, head + 48));
}

TEST_F(LoginTest, TextAnswers) {
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {seg({{"SendTargets", "All"}}),
         seg({{"TargetName", kTarget}, {"TargetAddress", "127.0.0.1:3261,1"}})},
        {seg({{"SendTargets", ""}}), seg({{"TargetName", kTarget}, {"TargetAddress", "127.0.0.1:3261,1"}})},
        {std::string("X=1\0\0SendTargets=All", 20),  // empty entry, last entry without NUL
         seg({{"TargetName", kTarget}, {"TargetAddress", "127.0.0.1:3261,1"}})},
        {"", ""},
        {seg({{"MaxRecvDataSegmentLength", "8192"}}), ""},
        {seg({{"SendTargetsX", "All"}}), ""},
        {std::string("SendTargets\0", 12), ""},  // no "="
    };
    start_loop();
    ASSERT_TRUE(ini.login_discovery()) << ini.last_error;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request);
        Pdu p = text(std::vector<uint8_t>(k.request.begin(), k.request.end()));
        EXPECT_EQ(p.opcode(), 0x24);
        EXPECT_EQ(p.flags(), 0x80);
        EXPECT_EQ(p.u32(20), 0xffffffffu);
        EXPECT_EQ(p.u64(8), 0u);
        EXPECT_EQ(p.text(), k.answer);
    }
}

// ---- handle_login on a bare conn_t ------------------------------------------------

class LoginStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp_), 0);
        peer_.adopt(sp_[1]);
        c_.sock = sp_[0];
        c_.tgt = &target_;
    }
    void TearDown() override { close(sp_[0]); }

    // Runs handle_login on exactly `data` (copied into a buffer whose next
    // bytes are not NUL, so reading past the segment would show).
    int login(const std::string &data, uint8_t flags = 0x81) {
        std::vector<char> buf(data.begin(), data.end());
        buf.insert(buf.end(), 16, 'X');
        uint8_t bhs[48];
        peer_.login_bhs(bhs, flags, 1, 1);
        int rc = handle_login(&c_, bhs, reinterpret_cast<const uint8_t *>(buf.data()), uint32_t(data.size()));
        Pdu p;
        EXPECT_TRUE(peer_.recv_pdu(p)) << peer_.last_error;
        return rc;
    }

    target_t target_{target_config_t{}};  // no disk: a login does not reach it
    conn_t c_{};
    ts::PduInitiator peer_;

private:
    int sp_[2] = {-1, -1};
};

TEST_F(LoginStateTest, MaxRecvDataSegmentLengthWithinItsRangeIsKept) {
    struct Case {
        const char *value;
        uint32_t kept;
    } cases[] = {
        {"511", 4096},       {"512", 512},          {"16777215", 16777215}, {"16777216", 4096},
        {"262144", 262144},  {"  +8192junk", 8192}, {"-8192", 4096},        {"abc", 4096},
        {"", 4096},          {"99999999999999999999999", 4096}, {"0", 4096},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        c_.initiator_mrdsl = 4096;  // an earlier declaration stays unless replaced
        ASSERT_EQ(login(seg({{"MaxRecvDataSegmentLength", k.value}})), 0);
        EXPECT_EQ(c_.initiator_mrdsl, k.kept);
    }
}

TEST_F(LoginStateTest, KeysAreReadUpToTheSegmentsEnd) {
    EXPECT_EQ(login("SessionType=Discovery"), 0);
    EXPECT_EQ(c_.is_discovery, 1);
    EXPECT_EQ(login("SessionType=Discover"), 0);
    EXPECT_EQ(c_.is_discovery, 0);
    EXPECT_EQ(login(std::string("SessionType=Discovery\0InitiatorName=iqn.cut", 43)), 0);
    EXPECT_EQ(c_.is_discovery, 1);
    EXPECT_STREQ(c_.initiator_name, "iqn.cut");
    EXPECT_EQ(login("MaxRecvDataSegmentLength=1024"), 0);  // the 'X' after it must not count
    EXPECT_EQ(c_.initiator_mrdsl, 1024u);
}

TEST_F(LoginStateTest, SessionTypeAndInitiatorNameAreRecorded) {
    EXPECT_EQ(login(seg({{"SessionType", "Discovery"}})), 0);
    EXPECT_EQ(c_.is_discovery, 1);
    EXPECT_EQ(login(seg({{"InitiatorName", "iqn.other"}})), 0);
    EXPECT_EQ(c_.is_discovery, 1) << "kept while SessionType is absent";
    EXPECT_STREQ(c_.initiator_name, "iqn.other");
    EXPECT_EQ(login(seg({{"SessionType", "Normal"}})), 0);
    EXPECT_EQ(c_.is_discovery, 0);

    const std::string long_name(400, 'n');
    EXPECT_EQ(login(seg({{"InitiatorName", long_name}})), 0);
    EXPECT_EQ(std::string(c_.initiator_name), long_name.substr(0, 223));
    EXPECT_EQ(c_.logged_in, 0);
    EXPECT_EQ(login("", 0x87), 0);
    EXPECT_EQ(c_.logged_in, 1);
    EXPECT_EQ(c_.tsih, 1u);
}

TEST_F(LoginStateTest, NullSegmentIsAccepted) {
    uint8_t bhs[48];
    peer_.login_bhs(bhs, 0x87, 1, 1);
    EXPECT_EQ(handle_login(&c_, bhs, nullptr, 0), 0);
    Pdu p;
    ASSERT_TRUE(peer_.recv_pdu(p));
    EXPECT_EQ(p.dlen(), 307u);
}

TEST_F(LoginStateTest, FailedSendIsReported) {
    peer_.close();
    uint8_t bhs[48];
    peer_.login_bhs(bhs, 0x81, 1, 1);
    EXPECT_EQ(handle_login(&c_, bhs, nullptr, 0), kConnEnd);
    EXPECT_EQ(handle_text(&c_, bhs, nullptr, 0), kConnEnd);
}

// ---- the text-key helpers ---------------------------------------------------------

TEST(KvFind, EntriesAndBounds) {
    struct Case {
        std::string seg;
        const char *key;
        const char *value;  // null: not found
    } cases[] = {
        {std::string("A=1\0B=2\0", 8), "B", "2"},
        {std::string("A=1\0A=2\0", 8), "A", "1"},            // first match wins
        {std::string("AB=1\0A=2\0", 9), "A", "2"},           // a longer key does not match
        {std::string("A\0A=3\0", 6), "A", "3"},              // entry without "="
        {std::string("\0\0\0A=4", 6), "A", "4"},             // empty entries, no final NUL
        {std::string("A=\0", 3), "A", ""},
        {std::string("A", 1), "A", nullptr},
        {std::string("xA=1\0", 5), "A", nullptr},
        {std::string("a=1\0", 4), "A", nullptr},             // keys are case-sensitive
        {"", "A", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.seg);
        std::vector<char> buf(k.seg.begin(), k.seg.end());
        buf.push_back('\0');  // for strcmp on the result; not part of the segment
        const char *v = kv_find(buf.data(), uint32_t(k.seg.size()), k.key);
        if (!k.value) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, k.value);
        }
    }
    // The scan stops at len: "B=2" lies beyond it.
    EXPECT_EQ(kv_find("A=1\0B=2", 4, "B"), nullptr);
    EXPECT_EQ(kv_find(nullptr, 0, "A"), nullptr);
}

TEST(KvAppend, WritesPairsAndNeverOverruns) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    uint32_t pos = 0;
    EXPECT_EQ(kv_append(buf, 12, &pos, "Key", "Val"), 0);
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(std::string(buf, 8), std::string("Key=Val\0", 8));
    EXPECT_NE(kv_append(buf, 12, &pos, "K", "VV"), 0) << "5 bytes do not fit in the 4 left";
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(std::string(buf + 8, 8), "########");
    EXPECT_EQ(kv_append(buf, 12, &pos, "K", "V"), 0) << "exactly fills the buffer";
    EXPECT_EQ(pos, 12u);
    EXPECT_EQ(std::string(buf + 8, 8), std::string("K=V\0####", 8));
    EXPECT_NE(kv_append(buf, 12, &pos, "", ""), 0);
}

}  // namespace
