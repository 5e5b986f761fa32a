// The in-memory fake transport: routes, range answers, drip, counters, record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "belmunta-http.h"
#include "fake_http.h"
#include "transport_helpers.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return s;
}

class Fake : public ::testing::Test {
protected:
    void SetUp() override { belmunta_fake_reset(); }
    void TearDown() override { belmunta_fake_reset(); }

    tt::Result go(const std::string &method, const std::string &url, tt::Recorder &rec,
                  std::vector<std::string> lines = {}) {
        tt::Request req;
        req.method = method;
        req.url = url;
        req.lines = std::move(lines);
        return tt::send(h, req, rec);
    }

    const belmunta_http *h = belmunta_http_fake();
};

TEST_F(Fake, NoRouteGives404AndStillCounts) {
    ASSERT_EQ(belmunta_fake_set("GET", "/other", 200, nullptr, "x", 1), 0);
    for (const char *method : {"GET", "HEAD", "PUT"}) {
        tt::Recorder rec;
        tt::Result r = go(method, "/missing", rec);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.err_null);
        EXPECT_EQ(rec.headers, (Pairs{{":status", "404"}}));
        EXPECT_TRUE(rec.pieces.empty());
        EXPECT_NE(std::string(belmunta_fake_last_request()).find(method), std::string::npos);
    }
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), 3u);
    EXPECT_EQ(belmunta_fake_calls_method(nullptr), 3u);
    EXPECT_EQ(belmunta_fake_writes_sent(), 1u);
    EXPECT_EQ(belmunta_fake_calls("GET", "/other"), 0u);
    EXPECT_EQ(belmunta_fake_calls_method("GET"), 0u);
}

TEST_F(Fake, RefusedRequestsAreNotCounted) {
    tt::Recorder rec;
    tt::Request req;
    req.method = "GET";
    req.url = "/a";
    belmunta_http_request rq = req.record(rec);
    struct Case {
        const char *what;
        uint32_t size;
        const char *method, *url, *err;
    } cases[] = {{"small", 127, "GET", "/a", "fake: bad request"},
                 {"no method", 128, nullptr, "/a", "fake: bad request"},
                 {"no url", 128, "GET", nullptr, "fake: bad request"},
                 {"bad method", 128, "G ET", "/a", "fake: bad method"},
                 {"empty method", 128, "", "/a", "fake: bad method"}};
    for (const auto &k : cases) {
        rq.struct_size = k.size;
        rq.method = k.method;
        rq.url = k.url;
        tt::Result r = tt::send(h, rq);
        EXPECT_EQ(r.rc, -1) << k.what;
        EXPECT_EQ(r.status, 0) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
    }
    long status = 3;
    char *err = nullptr;
    EXPECT_EQ(h->request(h->ctx, nullptr, &status, &err), -1);
    EXPECT_STREQ(err, "fake: bad request");
    h->free_buf(h->ctx, err);
    EXPECT_EQ(h->request(h->ctx, nullptr, nullptr, nullptr), -1);  // out-pointers may be absent
    EXPECT_TRUE(rec.headers.empty());
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), 0u);
    EXPECT_EQ(belmunta_fake_last_request(), nullptr);
}

TEST_F(Fake, CannedRouteHeaderTextAndHeadFallback) {
    const std::string long_name(128, 'N'), long_value(512, 'v');
    const std::string ok_name(127, 'N'), ok_value(511, 'v');
    const std::string headers = "X-A: 1\r\nX-B:2\njunk\n:v\n" + long_name + ": x\nY: " + long_value + "\n" + ok_name +
                                ": " + ok_value + "\nX-Tab:\tt\nLast: no newline";
    ASSERT_EQ(belmunta_fake_set("GET", "/c", 201, headers.c_str(), "body", 4), 0);
    for (const char *method : {"GET", "HEAD"}) {
        tt::Recorder rec;
        tt::Result r = go(method, "/c", rec);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(rec.headers, (Pairs{{":status", "201"},
                                      {"X-A", "1"},
                                      {"X-B", "2"},
                                      {"", "v"},
                                      {ok_name, ok_value},
                                      {"X-Tab", "\tt"},
                                      {"Last", "no newline"}}));
        EXPECT_EQ(rec.body(), "body") << method;  // a canned route answers HEAD with its body
    }
    EXPECT_EQ(belmunta_fake_calls("GET", "/c"), 2u);
    EXPECT_EQ(belmunta_fake_calls("HEAD", "/c"), 0u);
    EXPECT_EQ(belmunta_fake_calls_method("GET"), 2u);

    // An explicit HEAD route wins over the fallback.
    ASSERT_EQ(belmunta_fake_set("HEAD", "/c", 204, nullptr, nullptr, 0), 0);
    tt::Recorder rec;
    EXPECT_EQ(go("HEAD", "/c", rec).status, 204);
    EXPECT_EQ(belmunta_fake_calls("HEAD", "/c"), 1u);
    // Methods are matched exactly.
    EXPECT_EQ(go("get", "/c", rec).status, 404);
}

TEST_F(Fake, ConfigurationRefusals) {
    EXPECT_EQ(belmunta_fake_set(nullptr, "/u", 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(belmunta_fake_set("GET", nullptr, 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(belmunta_fake_set("BAD METHOD", "/u", 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(belmunta_fake_file(nullptr, "x", 1, 1), -1);
    EXPECT_EQ(belmunta_fake_drip(nullptr, 200, "x", 1, 0), -1);
    EXPECT_EQ(belmunta_fake_fail(nullptr, "/u", nullptr), -1);
    EXPECT_EQ(belmunta_fake_fail("GET", nullptr, nullptr), -1);
    EXPECT_EQ(belmunta_fake_calls_method(nullptr), 0u);
}

// The methods the fake takes: HTTP tokens of up to 32 characters.
TEST(MethodOk, TokenCharactersUpTo32) {
    const std::string m32(32, 'A'), m33(33, 'A');
    struct Case {
        const char *m;
        int ok;
    } cases[] = {{"GET", 1}, {"PROPFIND", 1}, {"M-SEARCH", 1}, {"get", 1},          {m32.c_str(), 1},
                 {"!#$%&'*+-.^_`|~", 1}, {m33.c_str(), 0}, {"", 0}, {nullptr, 0}, {"GET ", 0},
                 {"BAD/METHOD", 0},      {"G\tET", 0},     {"G\xC3\xA9T", 0}, {"A\"B", 0},  {"A(B", 0}};
    for (const Case &k : cases) EXPECT_EQ(belmunta_fake_method_ok(k.m), k.ok) << (k.m ? k.m : "null");
}

TEST_F(Fake, CallbackStops) {
    ASSERT_EQ(belmunta_fake_set("GET", "/s", 200, "A: 1\nB: 2\n", pattern(200000).data(), 200000), 0);
    struct Case {
        int stop_header, stop_piece;
        size_t headers;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, -1, 1, {}},                                // stop at ":status": nothing follows
        {1, -1, 2, {}},                                // stop at the first line
        {-1, 0, 3, {65536}},                           // stop at the first piece
        {-1, -1, 3, {65536, 65536, 65536, 3392}},      // the whole body in 64 KiB pieces
    };
    for (const Case &k : cases) {
        tt::Recorder rec;
        rec.stop_at_header = k.stop_header;
        rec.stop_at_piece = k.stop_piece;
        tt::Result r = go("GET", "/s", rec);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(rec.headers.size(), k.headers);
        EXPECT_EQ(rec.sizes(), k.pieces);
    }
    tt::Recorder rec;
    EXPECT_EQ(go("GET", "/s", rec).rc, 0);
    EXPECT_EQ(rec.body(), pattern(200000));
}

TEST_F(Fake, FileRouteRanges) {
    const std::string file = pattern(100);
    struct Case {
        int support;
        const char *range;  // null: no Range line
        long status;
        Pairs lines;
        int first, len;  // bytes of the file in the body
    } cases[] = {
        {1, "bytes=0-9", 206, {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}}, 0, 10},
        {1, "bytes=90-", 206, {{"Content-Range", "bytes 90-99/100"}, {"Content-Length", "10"}}, 90, 10},
        {1, "bytes=90", 206, {{"Content-Range", "bytes 90-99/100"}, {"Content-Length", "10"}}, 90, 10},
        {1, "bytes=90-200", 206, {{"Content-Range", "bytes 90-99/100"}, {"Content-Length", "10"}}, 90, 10},
        {1, "bytes=5-5,7-9", 206, {{"Content-Range", "bytes 5-5/100"}, {"Content-Length", "1"}}, 5, 1},
        {1, "bytes=100-", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {1, "bytes=-5", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {1, "bytes=-5-3", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {1, "bytes=10-5", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {1, "bytes=10--5", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {1, "items=0-9", 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, 0, 100},
        {1, "Bytes=0-9", 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, 0, 100},
        {1, nullptr, 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, 0, 100},
        {2, "bytes=90-200", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {2, "bytes=0-100", 416, {{"Content-Range", "bytes */100"}}, 0, 0},
        {2, "bytes=0-99", 206, {{"Content-Range", "bytes 0-99/100"}, {"Content-Length", "100"}}, 0, 100},
        {0, "bytes=0-9", 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, 0, 100},
        {0, "bytes=-5", 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, 0, 100},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.support) + " " + (k.range ? k.range : "none"));
        ASSERT_EQ(belmunta_fake_file("/f", file.data(), file.size(), k.support), 0);
        for (const char *method : {"GET", "HEAD"}) {
            tt::Recorder rec;
            std::vector<std::string> lines{"X-Other: 1"};
            if (k.range) lines.push_back(std::string("range:  ") + k.range);
            tt::Result r = go(method, "/f", rec, lines);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(rec.header(":status"), std::to_string(k.status));
            EXPECT_EQ(rec.lines(), k.lines);
            EXPECT_EQ(rec.body(), std::string(method) == "HEAD" ? "" : file.substr(k.first, k.len)) << method;
        }
    }
    EXPECT_EQ(belmunta_fake_calls("GET", "/f"), 2 * std::size(cases));
    tt::Recorder rec;
    EXPECT_EQ(go("PUT", "/f", rec).status, 404);  // a file route answers only GET and HEAD
}

TEST_F(Fake, EmptyFileRoute) {
    ASSERT_EQ(belmunta_fake_file("/e", nullptr, 0, 1), 0);
    struct Case {
        const char *range;
        long status;
        Pairs lines;
    } cases[] = {{nullptr, 200, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}},
                 {"bytes=0-", 416, {{"Content-Range", "bytes */0"}}},
                 {"bytes=0-0", 416, {{"Content-Range", "bytes */0"}}},
                 {"bytes=5-9", 416, {{"Content-Range", "bytes */0"}}}};
    for (const Case &k : cases) {
        tt::Recorder rec;
        std::vector<std::string> lines;
        if (k.range) lines.push_back(std::string("Range: ") + k.range);
        tt::Result r = go("GET", "/e", rec, lines);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(rec.lines(), k.lines);
        EXPECT_TRUE(rec.pieces.empty());
    }
}

TEST_F(Fake, DripPiecesAndCutOff) {
    const std::string data = pattern(150);
    struct Case {
        int drop_after, stop_header, stop_piece;
        std::vector<size_t> pieces;
    } cases[] = {{0, -1, -1, {64, 64, 22}},
                 {2, -1, -1, {64, 64}},
                 {-1, -1, -1, {64, 64, 22}},
                 {0, -1, 0, {64}},
                 {0, 0, -1, {64, 64, 22}}};  // a header stop does not end the drip's body
    for (const Case &k : cases) {
        ASSERT_EQ(belmunta_fake_drip("/d", 207, data.data(), data.size(), k.drop_after), 0);
        tt::Recorder rec;
        rec.stop_at_header = k.stop_header;
        rec.stop_at_piece = k.stop_piece;
        tt::Result r = go("GET", "/d", rec);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 207);
        EXPECT_EQ(rec.sizes(), k.pieces);
        EXPECT_EQ(rec.body(), data.substr(0, rec.body().size()));
        if (k.stop_header < 0) {
            EXPECT_EQ(rec.headers, (Pairs{{":status", "207"}, {"Content-Type", "application/octet-stream"}}));
        }
    }
    ASSERT_EQ(belmunta_fake_drip("/d", 200, nullptr, 0, 0), 0);
    tt::Recorder rec;
    EXPECT_EQ(go("HEAD", "/d", rec).status, 200);
    EXPECT_TRUE(rec.pieces.empty());
}

TEST_F(Fake, FailRoute) {
    ASSERT_EQ(belmunta_fake_fail("PUT", "/x", "disk on fire"), 0);
    ASSERT_EQ(belmunta_fake_fail("lower", "/y", nullptr), 0);  // no method check here
    struct Case {
        const char *method, *url, *err;
    } cases[] = {{"PUT", "/x", "disk on fire"}, {"lower", "/y", "fake: transport failure"}};
    for (const Case &k : cases) {
        tt::Recorder rec;
        tt::Result r = go(k.method, k.url, rec);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(rec.headers.empty());
        EXPECT_EQ(belmunta_fake_calls(k.method, k.url), 1u);
    }
    EXPECT_EQ(belmunta_fake_calls(nullptr, "/x"), 2u);
    EXPECT_EQ(belmunta_fake_writes_sent(), 1u);
}

TEST_F(Fake, RouteLimitAndReconfigurationKeepsCalls) {
    for (int i = 0; i < 256; i++) {
        const std::string url = "/r" + std::to_string(i);
        ASSERT_EQ(belmunta_fake_set("GET", url.c_str(), 200, nullptr, nullptr, 0), 0) << i;
    }
    EXPECT_EQ(belmunta_fake_set("GET", "/r256", 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(belmunta_fake_file("/r256", "x", 1, 1), -1);
    EXPECT_EQ(belmunta_fake_drip("/r256", 200, "x", 1, 0), -1);
    EXPECT_EQ(belmunta_fake_fail("PUT", "/r0", nullptr), -1);

    tt::Recorder rec;
    for (int i = 0; i < 3; i++) go("GET", "/r7", rec);
    go("GET", "/r255", rec);
    // Each kind in turn on a full table, keeping the count.
    ASSERT_EQ(belmunta_fake_file("/r7", "abc", 3, 1), 0);
    ASSERT_EQ(belmunta_fake_drip("/r7", 200, "abc", 3, 0), 0);
    ASSERT_EQ(belmunta_fake_fail("GET", "/r7", nullptr), 0);
    ASSERT_EQ(belmunta_fake_set("GET", "/r7", 299, "K: v\n", "new", 3), 0);
    EXPECT_EQ(belmunta_fake_calls("GET", "/r7"), 3u);
    tt::Recorder r2;
    EXPECT_EQ(go("GET", "/r7", r2).status, 299);
    EXPECT_EQ(r2.body(), "new");
    EXPECT_EQ(r2.lines(), (Pairs{{"K", "v"}}));
    EXPECT_EQ(belmunta_fake_calls("GET", "/r7"), 4u);
    EXPECT_EQ(belmunta_fake_calls("GET", "/r255"), 1u);
    EXPECT_EQ(belmunta_fake_calls_method("GET"), 5u);
}

TEST_F(Fake, LastRequestRecord) {
    struct Case {
        const char *method, *url;
        std::vector<std::string> lines;
        std::string body;
        const char *user;
        const char *json;
    } cases[] = {
        {"PUT", "/disk.img", {"Content-Range: bytes 0-1/2"}, "ab", "u",
         R"({"method":"PUT","url":"/disk.img","headers":["Content-Range: bytes 0-1/2"],"body_len":2,"credentials":true})"},
        {"GET", "/a", {}, "", nullptr,
         R"({"method":"GET","url":"/a","headers":[],"body_len":0,"credentials":false})"},
        {"GET", "/q\"\\", {"X: \"q\"", "T:\tx\n", "U: \x7f\xc3\xa9"}, "", "",
         R"({"method":"GET","url":"/q\"\\","headers":["X: \"q\"","T:\u0009x\u000a","U: )"
         "\x7f\xc3\xa9"
         R"("],"body_len":0,"credentials":true})"},
    };
    for (const Case &k : cases) {
        tt::Request req;
        req.method = k.method;
        req.url = k.url;
        req.lines = k.lines;
        req.body = k.body;
        req.with_body = !k.body.empty();
        req.user = k.user;
        tt::Recorder rec;
        tt::send(h, req, rec);
        EXPECT_STREQ(belmunta_fake_last_request(), k.json);
    }
    // A null entry in the header array is recorded as an empty string.
    const char *lines[] = {"A: 1", nullptr};
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "DELETE";
    rq.url = "/z";
    rq.headers = lines;
    rq.header_count = 2;
    tt::send(h, rq);
    EXPECT_STREQ(belmunta_fake_last_request(),
                 R"({"method":"DELETE","url":"/z","headers":["A: 1",""],"body_len":0,"credentials":false})");
    EXPECT_EQ(belmunta_fake_writes_sent(), 2u);
}

TEST_F(Fake, ResetClearsEverything) {
    ASSERT_EQ(belmunta_fake_set("PUT", "/p", 201, nullptr, nullptr, 0), 0);
    ASSERT_EQ(belmunta_fake_file("/f", "abc", 3, 1), 0);
    tt::Recorder rec;
    go("PUT", "/p", rec);
    go("GET", "/f", rec);
    ASSERT_NE(belmunta_fake_last_request(), nullptr);
    belmunta_fake_reset();
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), 0u);
    EXPECT_EQ(belmunta_fake_calls("PUT", "/p"), 0u);
    EXPECT_EQ(belmunta_fake_calls_method("PUT"), 0u);
    EXPECT_EQ(belmunta_fake_writes_sent(), 0u);
    EXPECT_EQ(belmunta_fake_last_request(), nullptr);
    for (const char *m : {"PUT", "GET"}) {
        tt::Recorder r;
        EXPECT_EQ(go(m, m[0] == 'P' ? "/p" : "/f", r).status, 404);
    }
    // The table can be filled again after a reset.
    ASSERT_EQ(belmunta_fake_set("PUT", "/p", 201, nullptr, nullptr, 0), 0);
    EXPECT_EQ(go("PUT", "/p", rec).status, 201);
}

// The lock is not held while callbacks run, so a callback may use the fake.
TEST_F(Fake, CallbackMayConfigureTheFake) {
    ASSERT_EQ(belmunta_fake_set("GET", "/a", 200, "H: 1\n", "xy", 2), 0);
    struct Seen {
        unsigned long calls = 0;
    } seen;
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    rq.url = "/a";
    rq.user = &seen;
    rq.on_header = [](void *u, const char *, const char *) {
        static_cast<Seen *>(u)->calls = belmunta_fake_calls("GET", "/a");
        return belmunta_fake_set("GET", "/b", 202, nullptr, nullptr, 0) == 0 ? 0 : 1;
    };
    rq.on_body = [](void *, const void *, size_t) { return belmunta_fake_writes_sent() == 0 ? 0 : 1; };
    EXPECT_EQ(tt::send(h, rq).status, 200);
    EXPECT_EQ(seen.calls, 1u);
    tt::Recorder rec;
    EXPECT_EQ(go("GET", "/b", rec).status, 202);
}

// Several threads send requests and reconfigure routes at once.
TEST_F(Fake, ThreadedRequests) {
    const std::string file = pattern(4096);
    ASSERT_EQ(belmunta_fake_file("/shared", file.data(), file.size(), 1), 0);
    ASSERT_EQ(belmunta_fake_set("PUT", "/shared", 204, nullptr, nullptr, 0), 0);
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const std::string own = "/own" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                belmunta_fake_set("GET", own.c_str(), 200 + i % 3, "N: v\n", own.data(), own.size());
                tt::Recorder rec;
                tt::Request req;
                req.method = "GET";
                req.url = "/shared";
                const int first = (t * 97 + i) % 4000;
                req.lines = {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + 63)};
                tt::Result r = tt::send(belmunta_http_fake(), req, rec);
                if (r.rc != 0 || r.status != 206 || rec.body() != file.substr(first, 64)) bad++;

                tt::Recorder own_rec;
                req.url = own;
                req.lines.clear();
                r = tt::send(belmunta_http_fake(), req, own_rec);
                if (r.rc != 0 || own_rec.body() != own || r.status < 200 || r.status > 202) bad++;

                req.method = "PUT";
                req.url = "/shared";
                tt::Recorder put_rec;
                if (tt::send(belmunta_http_fake(), req, put_rec).status != 204) bad++;
                (void)belmunta_fake_calls_method("GET");
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(belmunta_fake_calls("GET", "/shared"), unsigned(kThreads * kRounds));
    EXPECT_EQ(belmunta_fake_calls("PUT", "/shared"), unsigned(kThreads * kRounds));
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), unsigned(3 * kThreads * kRounds));
    EXPECT_EQ(belmunta_fake_writes_sent(), unsigned(kThreads * kRounds));
    EXPECT_EQ(belmunta_fake_calls_method("GET"), unsigned(2 * kThreads * kRounds));
}

}  // namespace
