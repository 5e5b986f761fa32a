// Connection settings, the last error and the small exported calls.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nuvelka.h"
#include "nuvelka_internal.h"

namespace {

std::string last_error() { return nuvelka_last_error(); }

class Connect : public ::testing::Test {
protected:
    void SetUp() override { nuvelka_disconnect(); }
    void TearDown() override { nuvelka_disconnect(); }
};

struct ConnectCase {
    const char *name;
    std::string url;
    int rc;
    std::string err;       // expected last error
    std::string base_url;  // expected g_base_url when rc == 0 and not mock
    int mock;
};

std::vector<ConnectCase> connect_cases() {
    const std::string host = "http://h/";
    std::string u767 = host + std::string(767 - host.size(), 'a');
    std::string u768 = host + std::string(768 - host.size(), 'a');
    return {
        {"trailing_slashes", "http://h/dav///", 0, "", "http://h/dav", 0},
        {"https", "https://h:8443/x", 0, "", "https://h:8443/x", 0},
        {"exactly_767", u767, 0, "", u767, 0},
        {"767_plus_slashes", u767 + "/////", 0, "", u767, 0},
        {"768", u768, NUVELKA_E_ARG, "url too long", "", 0},
        {"upper_case_scheme", "HTTP://h/x", NUVELKA_E_ARG,
         "invalid url scheme (need http:// or https://): HTTP://h/x", "", 0},
        {"ftp", "ftp://h/x/", NUVELKA_E_ARG, "invalid url scheme (need http:// or https://): ftp://h/x", "",
         0},
        {"lone_slash", "/", NUVELKA_E_ARG, "invalid url scheme (need http:// or https://): ", "", 0},
        {"empty", "", NUVELKA_E_ARG, "invalid url argument (empty)", "", 0},
        {"credentials_hidden", "ftp://bob:hunter2@h/x", NUVELKA_E_ARG,
         "invalid url scheme (need http:// or https://): ftp://h/x", "", 0},
        {"mock", "mock", 0, "", "", 1},
        {"mock_prefix", "mock://anything at all", 0, "", "", 1},
    };
}

TEST_F(Connect, UrlTable) {
    for (const auto &c : connect_cases()) {
        SCOPED_TRACE(c.name);
        nuvelka_disconnect();
        EXPECT_EQ(nuvelka_connect(c.url.c_str(), "u", "p", nullptr), c.rc);
        EXPECT_EQ(last_error(), c.err);
        EXPECT_EQ(g_connected, c.rc == 0 ? 1 : 0);
        EXPECT_EQ(g_mock_mode, c.mock);
        if (c.rc == 0 && !c.mock) {
            EXPECT_EQ(std::string(g_base_url), c.base_url);
            EXPECT_EQ(g_http, belmunta_http_curl());
        }
        if (c.mock) {
            EXPECT_EQ(g_http, nullptr);
        }
    }
}

TEST_F(Connect, NullUrlAndAlreadyConnected) {
    EXPECT_EQ(nuvelka_connect(nullptr, nullptr, nullptr, nullptr), NUVELKA_E_ARG);
    EXPECT_EQ(last_error(), "invalid url argument (empty)");

    for (const char *first : {"mock", "http://h/x"}) {
        SCOPED_TRACE(first);
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect(first, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(nuvelka_connect("http://other/", nullptr, nullptr, nullptr), NUVELKA_E_STATE);
        EXPECT_EQ(last_error(), "already connected");
    }
}

TEST_F(Connect, CredentialsAndTheirLimits) {
    ASSERT_EQ(nuvelka_connect("http://h/x", nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(g_username, "");
    EXPECT_STREQ(g_password, "");

    // Longer than the buffers: refused, never cut.
    nuvelka_disconnect();
    const std::string at_limit_user(255, 'u'), at_limit_pass(255, 'p');
    struct Case {
        std::string user, pass, msg;
    } refused[] = {{at_limit_user + "u", "", "user name too long (at most 255 bytes)"},
                   {"", at_limit_pass + "p", "password too long (at most 255 bytes)"}};
    for (const Case &c : refused) {
        EXPECT_EQ(nuvelka_connect("http://h/x", c.user.c_str(), c.pass.c_str(), nullptr), NUVELKA_E_ARG);
        EXPECT_EQ(last_error(), c.msg);
        EXPECT_EQ(g_connected, 0);
    }
    ASSERT_EQ(nuvelka_connect("http://h/x", at_limit_user.c_str(), at_limit_pass.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(g_username), at_limit_user);
    EXPECT_EQ(std::string(g_password), at_limit_pass);

    // Disconnect leaves no credentials behind.
    nuvelka_disconnect();
    EXPECT_STREQ(g_username, "");
    EXPECT_STREQ(g_password, "");
    EXPECT_EQ(g_http, nullptr);
}

TEST_F(Connect, ExtraHeaderText) {
    struct Case {
        const char *arg;
        std::string want;
    };
    std::string long_value(1500, 'v');
    std::string long_json = "{\"headers\":\"X: " + long_value + "\"}";
    const Case cases[] = {
        {R"({"headers":"A: 1\r\nB: 2"})", "A: 1\r\nB: 2"},
        {R"({"headers" :  "A: 1\nB: 2", "x": 1})", "A: 1\nB: 2"},
        {"X-Plain: not json", "X-Plain: not json"},
        {R"({"headers":5})", R"({"headers":5})"},
        {R"({"headers":["A: 1"]})", R"({"headers":["A: 1"]})"},
        {R"({"headers":""})", R"({"headers":""})"},
        {"", ""},
        {long_json.c_str(), ("X: " + long_value).substr(0, 1023)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect("http://h/x", "u", "p", c.arg), 0);
        EXPECT_EQ(std::string(g_extra_headers), c.want);
    }
}

TEST(JsonGetString, Cases) {
    struct Case {
        const char *json;
        int found;
        std::string out;
    };
    const Case cases[] = {
        {R"({"headers":"a"})", 1, "a"},
        {"{\"headers\"\t\n\r :: \"a b\"}", 1, "a b"},
        {R"({"headers":"q\"uote\\back\ttab"})", 1, "q\"uote\\back\ttab"},
        {R"({"headers":"\u0041"})", 1, "u0041"},
        {R"({"headers":"line\nnext"})", 1, "line\nnext"},
        {R"({"headers":"end\)", 1, "end\\"},
        {R"({"headers":"unterminated)", 1, "unterminated"},
        {R"({"headers":""})", 0, ""},
        {R"({"headers":)", 0, ""},
        {R"({"headers":12})", 0, ""},
        {R"({"other":"x"})", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        char out[64] = "sentinel";
        EXPECT_EQ(json_get_string(c.json, "headers", out, sizeof out), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(out), c.out);
        }
    }
    // Copying stops after out_len - 1 characters.
    char small[4];
    EXPECT_EQ(json_get_string(R"({"headers":"abcdef"})", "headers", small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
}

TEST(LastError, EmptiedBySuccessfulCalls) {
    nuvelka_disconnect();
    EXPECT_STREQ(nuvelka_version(), "1.0.6");
    EXPECT_EQ(nuvelka_start("x", 67108864, 0), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "not connected - call nuvelka_connect first");
    EXPECT_EQ(nuvelka_disconnect(), 0);  // never connected: still 0
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(nuvelka_connect("bad", nullptr, nullptr, nullptr), NUVELKA_E_ARG);
    EXPECT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(last_error(), "");
    nuvelka_disconnect();
}

TEST(LastError, SetErrFormatsOnlyWithDetail) {
    set_err("100% literal", nullptr);
    EXPECT_EQ(last_error(), "100% literal");
    set_err("value %s here", "x");
    EXPECT_EQ(last_error(), "value x here");
    std::string big(2000, 'z');
    set_err("%s", big.c_str());
    EXPECT_EQ(last_error().size(), 511u);
    clear_err();
}

TEST(UrlForDisplay, HidesUserInfo) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"https://user:secret@host/dav/a.img", "https://host/dav/a.img"},
        {"http://user@host:81/x", "http://host:81/x"},
        {"http://host/x@y", "http://host/x@y"},
        {"http://a:b@c@host", "http://host"},
        {"no-scheme@host", "no-scheme@host"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[128];
        url_for_display(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(MountFunctions, WindowsOnly) {
    nuvelka_disconnect();
    for (int rc : {nuvelka_mount('E'), nuvelka_mount_ex('F', 1)}) {
        EXPECT_EQ(rc, NUVELKA_E_UNSUPPORTED);
        EXPECT_EQ(last_error(), "nuvelka_mount is Windows only (requires in-box msiscsi)");
    }
    EXPECT_EQ(nuvelka_unmount(), 0);
}

// The first calls may come from several threads at once.
TEST(StateLock, ConcurrentFirstCalls) {
    nuvelka_disconnect();
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            if (nuvelka_connect("mock", nullptr, nullptr, nullptr) == 0) ++ok;
            (void)nuvelka_stats();
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    nuvelka_disconnect();
}

}  // namespace
