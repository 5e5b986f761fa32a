// Connection settings, the last error and the small exported calls.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "nuvelka.h"
#include "nuvelka_internal.h"
#include "options.h"
#include "process.h"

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
    std::string long_plain = "X: " + long_value;
    const Case cases[] = {
        {R"({"headers":"A: 1\r\nB: 2"})", "A: 1\r\nB: 2"},
        {" \n{\"headers\" :  \"A: 1\\nB: 2\"}\n", "A: 1\nB: 2"},
        {R"({"headers":"q\"uote\\back\ttab \u00e9 \ud83d\ude00"})", "q\"uote\\back\ttab \xC3\xA9 \xF0\x9F\x98\x80"},
        {"X-Plain: not json", "X-Plain: not json"},
        {R"({"headers":""})", ""},
        {"{}", ""},
        {"", ""},
        {long_json.c_str(), ("X: " + long_value).substr(0, 1023)},
        {long_plain.c_str(), long_plain.substr(0, 1023)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect("http://h/x", "u", "p", c.arg), 0) << last_error();
        EXPECT_EQ(std::string(g_extra_headers), c.want);
        EXPECT_EQ(g_http, belmunta_http_curl());  // no CA file, no log: the plain transport
    }
}

// A JSON object is read strictly: anything it cannot mean exactly is refused
// with -5 and a message that names the fault, and nothing is connected.
TEST_F(Connect, OptionErrors) {
    struct Case {
        std::string arg;
        std::string err;
    };
    const Case cases[] = {
        {R"({"header":"A: 1"})", R"(unknown option "header")"},
        {R"({"headers":"A: 1","Verbose":true})", R"(unknown option "Verbose")"},
        {"{\"a\\u0001b\":1}", R"(unknown option "a?b")"},
        {R"({"headers":5})", R"(option "headers" must be a string)"},
        {R"({"headers":["A: 1"]})", "invalid options JSON: a value must be a string, true, false or a whole number at byte 11"},
        {R"({"verbose":"yes"})", R"(option "verbose" must be true or false)"},
        {R"({"ca_file":true})", R"(option "ca_file" must be a string)"},
        {R"({"chap_secret":123456789012})", R"(option "chap_secret" must be a string)"},
        {"{\"chap_user\":\"" + std::string(512, 'u') + "\"}", R"(option "chap_user" is longer than 511 characters)"},
        {"{\"ca_file\":\"" + std::string(1024, 'f') + "\"}", R"(option "ca_file" is longer than 1023 characters)"},
        {R"({"ca_file":"/nonexistent/ca.pem"})", "cannot read ca_file /nonexistent/ca.pem: No such file or directory"},
        {R"({"headers":"A","headers":"B"})", "invalid options JSON: key given twice at byte 15"},
        {R"({"headers":"A: 1"} x)", "invalid options JSON: text after the object at byte 19"},
        {R"({"headers":"A: 1",})", "invalid options JSON: expected '\"' at byte 18"},
        {R"({"headers":"A: 1")", "invalid options JSON: expected ',' or '}' at byte 17"},
        {R"({"headers":"A: 1)", "invalid options JSON: unterminated string at byte 16"},
        {"{\"headers\":\"A:\n1\"}", "invalid options JSON: control character in a string at byte 14"},
        {R"({"headers":"\x41"})", "invalid options JSON: bad escape at byte 13"},
        {R"({"headers":"\u0000"})", "invalid options JSON: \\u0000 is not allowed at byte 18"},
        {R"({"headers":"\ud800x"})", "invalid options JSON: high surrogate without its low half at byte 18"},
        {R"({"headers":null})", "invalid options JSON: a value must be a string, true, false or a whole number at byte 11"},
        {R"({"verbose":1.5})", "invalid options JSON: only whole numbers are allowed at byte 12"},
        {R"({"verbose":99999999999999999999})", "invalid options JSON: integer out of range at byte 29"},
    };
    // The URL's own faults are reported first.
    EXPECT_EQ(nuvelka_connect("ftp://h/x", "u", "p", "{bad"), NUVELKA_E_ARG);
    EXPECT_EQ(last_error(), "invalid url scheme (need http:// or https://): ftp://h/x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        nuvelka_disconnect();
        EXPECT_EQ(nuvelka_connect("http://h/x", "u", "p", c.arg.c_str()), NUVELKA_E_ARG);
        EXPECT_EQ(last_error(), c.err);
        EXPECT_EQ(g_connected, 0);
        // The same text is refused in mock mode too, where a CA file is not
        // used: a typo never passes silently.
        if (c.err.rfind("cannot read", 0) == 0) continue;
        EXPECT_EQ(nuvelka_connect("mock", nullptr, nullptr, c.arg.c_str()), NUVELKA_E_ARG);
        EXPECT_EQ(g_connected, 0);
    }
}

// "retry_window" is whole seconds, 0 (forever) to one day, kept in ms; -1
// when not given. Anything else is refused, by nuvelka_connect too, and
// leaves the connection down.
TEST_F(Connect, RetryWindowTable) {
    const std::string must = R"(option "retry_window" must be a whole number of seconds from 0 (forever) to 86400)";
    struct Case {
        const char *arg;
        int rc;
        long ms;          // when rc == 0
        std::string err;  // when rc != 0
    };
    const Case cases[] = {
        {nullptr, 0, -1, ""},
        {"{}", 0, -1, ""},
        {"X-Plain: header text", 0, -1, ""},
        {R"({"retry_window":0})", 0, 0, ""},
        {R"({"retry_window":1})", 0, 1000, ""},
        {R"({"retry_window":25})", 0, 25000, ""},
        {R"({"break_lock":true,"retry_window":600,"verbose":false})", 0, 600000, ""},
        {R"({"retry_window":86400})", 0, 86400000, ""},
        {R"({"retry_window":86401})", NUVELKA_E_ARG, 0, must + " (not 86401)"},
        {R"({"retry_window":-1})", NUVELKA_E_ARG, 0, must + " (not -1)"},
        {R"({"retry_window":9223372036854775807})", NUVELKA_E_ARG, 0, must + " (not 9223372036854775807)"},
        {R"({"retry_window":-9223372036854775808})", NUVELKA_E_ARG, 0, must + " (not -9223372036854775808)"},
        {R"({"retry_window":"25"})", NUVELKA_E_ARG, 0, must},
        {R"({"retry_window":true})", NUVELKA_E_ARG, 0, must},
        {R"({"retry_window":2.5})", NUVELKA_E_ARG, 0, "invalid options JSON: only whole numbers are allowed at byte 17"},
        {R"({"retry_window":1,"retry_window":2})", NUVELKA_E_ARG, 0, "invalid options JSON: key given twice at byte 18"},
        {R"({"retry-window":25})", NUVELKA_E_ARG, 0, R"(unknown option "retry-window")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(null)");
        connect_options_t opts;
        std::string err;
        EXPECT_EQ(connect_options_read(c.arg, &opts, &err), c.rc);
        EXPECT_EQ(err, c.err);
        if (c.rc == 0) {
            EXPECT_EQ(opts.retry_window_ms, c.ms);
        }
        for (const char *url : {"http://h/x", "mock"}) {
            nuvelka_disconnect();
            EXPECT_EQ(nuvelka_connect(url, nullptr, nullptr, c.arg), c.rc) << url;
            EXPECT_EQ(last_error(), c.err) << url;
            EXPECT_EQ(g_connected, c.rc == 0 ? 1 : 0) << url;
        }
    }
}

TEST_F(Connect, CaFileAndVerboseConfigureTheTransport) {
    ts::TempDir dir;
    const std::string ca = dir.file("ca.pem");
    ASSERT_TRUE(ts::write_file(ca, "-----BEGIN CERTIFICATE-----\n"));
    const std::string arg = "{\"ca_file\":\"" + ca + "\",\"headers\":\"A: 1\"}";
    ASSERT_EQ(nuvelka_connect("https://h/x", "u", "p", arg.c_str()), 0) << last_error();
    EXPECT_EQ(std::string(g_ca_file), ca);
    EXPECT_EQ(std::string(g_extra_headers), "A: 1");
    ASSERT_NE(g_http, nullptr);
    ASSERT_NE(g_http, belmunta_http_curl());
    const auto *cfg = static_cast<const belmunta_http_curl_config *>(g_http->ctx);
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->ca_file, ca.c_str());
    EXPECT_EQ(cfg->on_done, nullptr);
    EXPECT_FALSE(log_enabled());

    nuvelka_disconnect();
    EXPECT_STREQ(g_ca_file, "");
    ASSERT_EQ(nuvelka_connect("http://h/x", nullptr, nullptr, R"({"verbose":true})"), 0);
    EXPECT_TRUE(log_enabled());
    cfg = static_cast<const belmunta_http_curl_config *>(g_http->ctx);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->ca_file, nullptr);
    EXPECT_NE(cfg->on_done, nullptr);
    nuvelka_disconnect();
    EXPECT_FALSE(log_enabled());
}

TEST(JsonObjectRead, ValuesInOrder) {
    std::string err;
    auto m = json_object_read(R"( { "s" : "a\/b" , "t":true,"f":false, "n":-9223372036854775808, "z":0 } )", &err);
    ASSERT_TRUE(m) << err;
    ASSERT_EQ(m->size(), 5u);
    EXPECT_EQ((*m)[0].key, "s");
    EXPECT_EQ((*m)[0].value.str, "a/b");
    EXPECT_TRUE((*m)[1].value.b);
    EXPECT_EQ((*m)[2].value.kind, json_value_t::kBool);
    EXPECT_FALSE((*m)[2].value.b);
    EXPECT_EQ((*m)[3].value.i, INT64_MIN);
    EXPECT_EQ((*m)[4].value.kind, json_value_t::kInt);
    for (const char *bad : {"", "{", "[]", "{\"a\":01}", "{\"a\":-}", "{\"a\":tru}", "{\"a\":{}}", "{a:1}",
                            "{\"a\":9223372036854775808}", "{\"a\":\"\\udc00\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json_object_read(bad, &err));
        EXPECT_FALSE(err.empty());
    }
    EXPECT_FALSE(json_object_read("{\"a\":\"" + std::string(kJsonMaxText, 'x') + "\"}", &err));
}

TEST(LastError, EmptiedBySuccessfulCalls) {
    nuvelka_disconnect();
    EXPECT_STREQ(nuvelka_version(), NUVELKA_VERSION_STRING);
    EXPECT_STREQ(NUVELKA_VERSION_STRING, "1.0.6");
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

// "read_only", "follow_redirects" and "cache_size": each checked at the
// connect, for mock and remote URLs alike; a refused value leaves the
// connection down.
TEST(ConnectDiskOptions, ReadOnlyRedirectsAndCacheSize) {
    const std::string cache_must = R"(option "cache_size" must be at least 67108864 (64 MiB) and a multiple of )"
                                   R"(2097152 (2 MiB), not )";
    struct Case {
        const char *arg;
        int rc;
        std::string err;
    };
    const Case cases[] = {
        {R"({"read_only":true})", 0, ""},
        {R"({"read_only":false,"follow_redirects":"same"})", 0, ""},
        {R"({"read_only":true,"follow_redirects":"any"})", 0, ""},
        {R"({"follow_redirects":"elsewhere"})", NUVELKA_E_ARG, R"(option "follow_redirects" must be "same" or "any")"},
        {R"({"read_only":"yes"})", NUVELKA_E_ARG, R"(option "read_only" must be true or false)"},
        {R"({"cache_size":67108864})", 0, ""},
        {R"({"cache_size":1073741824})", 0, ""},
        {R"({"cache_size":0})", 0, ""},
        {R"({"cache_size":65011712})", NUVELKA_E_ARG, cache_must + "65011712"},
        {R"({"cache_size":69206016})", 0, ""},
        {R"({"cache_size":68157441})", NUVELKA_E_ARG, cache_must + "68157441"},
        {R"({"cache_size":1099511627777})", NUVELKA_E_ARG,
         R"(option "cache_size" must be a whole number of bytes, at least 67108864 (64 MiB), a multiple of 2097152 )"
         R"((2 MiB), at most 1 TiB (not 1099511627777))"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        for (const char *url : {"http://h/x", "mock"}) {
            nuvelka_disconnect();
            EXPECT_EQ(nuvelka_connect(url, nullptr, nullptr, c.arg), c.rc) << url;
            EXPECT_EQ(last_error(), c.err) << url;
            EXPECT_EQ(g_connected, c.rc == 0 ? 1 : 0) << url;
        }
    }
    nuvelka_disconnect();
}
