// CHAP: the response computation against known values, binary-value
// decoding, the credential checks, and whole logins on the wire, right,
// wrong and missing, for normal and discovery sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "iscsi/chap.h"
#include "md5.h"
#include "target_fixture.h"

namespace {

constexpr const char *kUser = "alice";
constexpr const char *kSecret = "twelve-chars-or-more";

std::string hex(const uint8_t *p, std::size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// MD5(identifier || secret || challenge), values worked out independently.
TEST(ChapResponse, MatchesKnownValues) {
    struct Case {
        uint8_t id;
        std::string secret;
        std::string challenge_hex;
        const char *want;
    } cases[] = {
        {0x42, "correct horse battery", "000102030405060708090a0b0c0d0e0f", "f7caf4c78291d289d2b184a71e56c5ff"},
        {0, "twelve chars", "ffffffffffffffffffffffffffffffff", "3f62a518edd22392f52e3d5b8951f406"},
        {255, std::string(255, 'x'), "0123456789abcdef", "ac251c45c40cf0ac5a1d52a40ff64eeb"},
        {1, "", "", "55a54008ad1ba589aa210d2629c1df41"},
    };
    for (const Case &c : cases) {
        const auto ch = unhex(c.challenge_hex);
        uint8_t out[kChapResponseLen];
        chap_response(c.id, reinterpret_cast<const uint8_t *>(c.secret.data()), c.secret.size(), ch.data(), ch.size(),
                      out);
        EXPECT_EQ(hex(out, sizeof out), c.want) << "id " << int(c.id);
    }
}

TEST(ChapBinary, DecodesHexAndBase64Strictly) {
    struct Case {
        const char *text;
        int len;              // -1: refused
        const char *want_hex;
    } cases[] = {
        {"0x00ff10", 3, "00ff10"},
        {"0XABcd", 2, "abcd"},
        {"0xabc", 2, "0abc"},  // odd digit count: implied leading zero
        {"0b3q8Q", 3, "deaf10"},
        {"0BAAE=", 2, "0001"},
        {"0bAA==", 1, "00"},
        {"0x", -1, ""},
        {"0xg0", -1, ""},
        {"ab12", -1, ""},
        {"0y12", -1, ""},
        {"0bAAA", -1, ""},
        {"0bA===", -1, ""},
        {"0bAA=A", -1, ""},
        {"0b@@@@", -1, ""},
        {"0x000102030405060708090a0b0c0d0e0f10", -1, ""},  // 17 bytes: more than the room
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        const int n = chap_decode_binary(c.text, out, sizeof out);
        EXPECT_EQ(n, c.len) << c.text;
        if (n > 0) {
            EXPECT_EQ(hex(out, std::size_t(n)), c.want_hex) << c.text;
        }
    }
}

TEST(ChapConfig, ChecksTheCredentialsWithoutShowingTheSecret) {
    const std::string s255(255, 's'), s256(256, 's'), u256(256, 'u');
    struct Case {
        const char *user, *secret;
        int rc;
        bool on;
    } cases[] = {
        {nullptr, nullptr, 0, false},
        {"", "", 0, false},
        {kUser, kSecret, 0, true},
        {kUser, "", NUVELKA_E_ARG, false},
        {"", kSecret, NUVELKA_E_ARG, false},
        {kUser, "eleven-char", NUVELKA_E_ARG, false},
        {kUser, "twelve-chars", 0, true},
        {kUser, s255.c_str(), 0, true},
        {kUser, s256.c_str(), NUVELKA_E_ARG, false},
        {u256.c_str(), kSecret, NUVELKA_E_ARG, false},
    };
    for (const Case &c : cases) {
        chap_config_t cfg;
        const status_t st = chap_config_parse(c.user, c.secret, &cfg);
        EXPECT_EQ(st ? 0 : NUVELKA_E_ARG, c.rc) << (c.user ? c.user : "(null)");
        EXPECT_EQ(cfg.on, c.on);
        if (c.secret && *c.secret) {
            EXPECT_EQ(st.message.find(c.secret), std::string::npos) << st.message;
        }
    }
    chap_config_t cfg;
    ASSERT_TRUE(chap_config_parse(kUser, kSecret, &cfg));
    cfg.wipe();
    EXPECT_FALSE(cfg.on);
    EXPECT_EQ(cfg.secret_len, 0u);
    EXPECT_EQ(cfg.secret[0], 0);
}

// How one scripted initiator logs in.
struct Script {
    bool discovery = false;
    std::string methods = "CHAP,None";
    std::string algorithms = "5";
    std::string user = kUser;
    std::string secret = kSecret;
    bool skip_security = false;  // start in the operational stage
    bool mutual = false;         // ask the target to authenticate too
    bool base64 = false;
    std::string response;        // sent instead of the right one when set
};

struct Outcome {
    bool transport_ok = true;
    uint16_t status = 0;  // Status-Class << 8 | Status-Detail of the last answer
    bool logged_in = false;
    std::string challenge;  // CHAP_C as sent by the target
};

class ChapLogin : public tf::TargetTest {
protected:
    void SetUp() override {
        TargetTest::SetUp();
        ASSERT_EQ(set_chap(kUser, kSecret), 0);
        start_loop();
    }

    bool step(uint8_t flags, const std::vector<std::pair<std::string, std::string>> &kv, ts::Pdu &rsp) {
        uint8_t bhs[48];
        ini.login_bhs(bhs, flags, ini.itt, ini.cmdsn);
        return ini.send_pdu(bhs, ts::make_kv(kv)) && ini.recv_pdu(rsp) && rsp.opcode() == 0x23;
    }

    Outcome run(const Script &s) {
        Outcome o;
        ts::Pdu rsp;
        std::vector<std::pair<std::string, std::string>> first = {
            {"InitiatorName", "iqn.2026-10.test:chap"}, {"SessionType", s.discovery ? "Discovery" : "Normal"}};
        if (!s.discovery) first.emplace_back("TargetName", NUVELKA_TARGET_IQN);
        auto finish = [&]() {
            o.status = rsp.u16(36);
            if (o.status == 0 && (rsp.flags() & 0x83) == 0x83) o.logged_in = true;
            return o;
        };
        auto failed = [&]() {
            o.transport_ok = false;
            return o;
        };
        if (!s.skip_security) {
            first.emplace_back("AuthMethod", s.methods);
            if (!step(0x81, first, rsp)) return failed();
            if (rsp.u16(36) != 0) return finish();
            auto kv = ts::parse_kv(rsp.data);
            std::map<std::string, std::string> m(kv.begin(), kv.end());
            if (m["AuthMethod"] == "CHAP") {
                if (rsp.flags() & 0x80) return finish();  // must not transit yet
                if (!step(0x01, {{"CHAP_A", s.algorithms}}, rsp)) return failed();
                if (rsp.u16(36) != 0) return finish();
                kv = ts::parse_kv(rsp.data);
                m = std::map<std::string, std::string>(kv.begin(), kv.end());
                o.challenge = m["CHAP_C"];
                uint8_t challenge[64];
                const int clen = chap_decode_binary(o.challenge, challenge, sizeof challenge);
                if (m["CHAP_A"] != "5" || clen <= 0 || m["CHAP_I"].empty()) return failed();
                uint8_t digest[16];
                belmunta_md5_ctx x;
                belmunta_md5_init(&x);
                const uint8_t id = uint8_t(std::stoi(m["CHAP_I"]));
                belmunta_md5_update(&x, &id, 1);
                belmunta_md5_update(&x, s.secret.data(), s.secret.size());
                belmunta_md5_update(&x, challenge, std::size_t(clen));
                belmunta_md5_final(&x, digest);
                std::string r = "0x" + hex(digest, sizeof digest);
                if (s.base64) {
                    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                    r = "0b";
                    for (int i = 0; i < 16; i += 3) {
                        uint32_t v = uint32_t(digest[i]) << 16 | (i + 1 < 16 ? digest[i + 1] << 8 : 0) |
                                     (i + 2 < 16 ? digest[i + 2] : 0);
                        r += b64[v >> 18 & 63];
                        r += b64[v >> 12 & 63];
                        r += i + 1 < 16 ? b64[v >> 6 & 63] : '=';
                        r += i + 2 < 16 ? b64[v & 63] : '=';
                    }
                }
                std::vector<std::pair<std::string, std::string>> answer = {
                    {"CHAP_N", s.user}, {"CHAP_R", s.response.empty() ? r : s.response}};
                if (s.mutual) {
                    answer.emplace_back("CHAP_I", "7");
                    answer.emplace_back("CHAP_C", "0x00112233445566778899aabbccddeeff");
                }
                if (!step(0x81, answer, rsp)) return failed();
                if (rsp.u16(36) != 0 || !(rsp.flags() & 0x80)) return finish();
            }
        }
        if (!step(0x87, {{"HeaderDigest", "None"}, {"DataDigest", "None"}}, rsp)) return failed();
        return finish();
    }
};

constexpr uint16_t kAuthFailure = 0x0201;

TEST_F(ChapLogin, RightCredentialsLogInAndReachTheDisk) {
    for (bool base64 : {false, true}) {
        SCOPED_TRACE(base64 ? "base64 response" : "hex response");
        Script s;
        s.base64 = base64;
        Outcome o = run(s);
        ASSERT_TRUE(o.transport_ok) << ini.last_error;
        EXPECT_EQ(o.status, 0);
        ASSERT_TRUE(o.logged_in);
        EXPECT_EQ(o.challenge.size(), 2 + 2 * kChapChallengeLen);
        ASSERT_TRUE(ini.clear_unit_attention()) << ini.last_error;
        auto r = ini.read_blocks(0, 8);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0);
        start_loop();  // a new connection
    }
}

TEST_F(ChapLogin, EveryWrongOrMissingAuthenticationIsRefused) {
    struct Case {
        const char *what;
        Script s;
    } cases[] = {
        {"wrong secret", [] { Script s; s.secret = "not-the-secret"; return s; }()},
        {"wrong user", [] { Script s; s.user = "mallory"; return s; }()},
        {"no CHAP offered", [] { Script s; s.methods = "None"; return s; }()},
        {"security stage skipped", [] { Script s; s.skip_security = true; return s; }()},
        {"no MD5", [] { Script s; s.algorithms = "7,6"; return s; }()},
        {"mutual CHAP asked for", [] { Script s; s.mutual = true; return s; }()},
        {"short response", [] { Script s; s.response = "0x0011"; return s; }()},
        {"response not hex", [] { Script s; s.response = "0xzz112233445566778899aabbccddeeff"; return s; }()},
        {"discovery, wrong secret", [] { Script s; s.discovery = true; s.secret = "not-the-secret"; return s; }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_err();
        Outcome o = run(c.s);
        ASSERT_TRUE(o.transport_ok) << ini.last_error;
        EXPECT_EQ(o.status, kAuthFailure);
        EXPECT_FALSE(o.logged_in);
        EXPECT_TRUE(ini.wait_closed());
        char err[kErrSize];
        get_err(err, sizeof err);
        EXPECT_NE(std::strstr(err, "CHAP authentication failed"), nullptr) << err;
        EXPECT_EQ(std::strstr(err, kSecret), nullptr) << err;
        start_loop();
    }
}

TEST_F(ChapLogin, EachLoginGetsAFreshChallenge) {
    Outcome a = run(Script{});
    ASSERT_TRUE(a.logged_in);
    start_loop();
    Outcome b = run(Script{});
    ASSERT_TRUE(b.logged_in);
    EXPECT_NE(a.challenge, b.challenge);
}

// Discovery may use CHAP or None: it shows only the target's name and
// portal. It never reaches the disk.
TEST_F(ChapLogin, DiscoveryTakesCHAPOrNoneButNeverTheDisk) {
    for (const char *methods : {"None", "CHAP,None", "None,CHAP"}) {
        SCOPED_TRACE(methods);
        Script s;
        s.discovery = true;
        s.methods = methods;
        Outcome o = run(s);
        ASSERT_TRUE(o.transport_ok) << ini.last_error;
        ASSERT_TRUE(o.logged_in) << "status " << o.status;
        EXPECT_EQ(o.challenge.empty(), std::string(methods).rfind("None", 0) == 0);

        uint8_t bhs[48] = {};
        bhs[0] = 0x04;
        bhs[1] = 0x80;
        ts::put32(bhs + 16, 77);
        ts::put32(bhs + 20, 0xffffffff);
        ts::Pdu rsp;
        ASSERT_TRUE(ini.send_pdu(bhs, ts::make_kv({{"SendTargets", "All"}})) && ini.recv_pdu(rsp));
        EXPECT_NE(rsp.text().find(NUVELKA_TARGET_IQN), std::string::npos);

        const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        ts::PduInitiator::ScsiResult r = ini.scsi(read10, sizeof read10, 512, true, false);
        ASSERT_FALSE(r.pdus.empty());
        EXPECT_EQ(r.pdus[0].opcode(), 0x3f) << "a SCSI command in a discovery session is rejected";
        EXPECT_TRUE(r.data.empty());
        start_loop();
    }
}

// None is taken for discovery only: a login that chose it as a discovery
// session and then names itself a normal one has not authenticated.
TEST_F(ChapLogin, ADiscoveryLoginCannotTurnIntoADiskLogin) {
    ts::Pdu rsp;
    ASSERT_TRUE(step(0x01, {{"InitiatorName", "iqn.2026-10.test:chap"}, {"SessionType", "Discovery"},
                            {"AuthMethod", "None"}},
                     rsp));
    ASSERT_EQ(rsp.u16(36), 0);
    ASSERT_TRUE(step(0x83, {{"SessionType", "Normal"}, {"TargetName", NUVELKA_TARGET_IQN}}, rsp));
    EXPECT_EQ(rsp.u16(36), kAuthFailure);
    EXPECT_TRUE(ini.wait_closed());
}

TEST_F(ChapLogin, WithoutCHAPConfiguredAnOfferOfCHAPGetsNone) {
    set_chap(nullptr, nullptr);
    Script s;
    ts::Pdu rsp;
    ASSERT_TRUE(step(0x81,
                     {{"InitiatorName", "iqn.2026-10.test:chap"},
                      {"TargetName", NUVELKA_TARGET_IQN},
                      {"AuthMethod", "CHAP,None"}},
                     rsp));
    EXPECT_EQ(rsp.u16(36), 0);
    EXPECT_EQ(rsp.flags(), 0x81);
    EXPECT_EQ(rsp.text(), std::string("AuthMethod=None", 16));
}

}  // namespace
