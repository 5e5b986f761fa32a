// The libcurl transport against a real Apache httpd with mod_dav.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "process.h"
#include "servers.h"
#include "transport_helpers.h"

namespace {

// The byte at offset i is the digit i % 10, so the expected part of a range follows from its
// offset: digits(20).substr(10) is "0123456789" again.
std::string digits(size_t n) {
    std::string s;
    while (s.size() < n) s += "0123456789";
    s.resize(n);
    return s;
}

class CurlDav : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (ts::which("apache2").empty()) GTEST_SKIP() << "apache2 not installed";
    }
    const belmunta_http *h = belmunta_http_curl();
};

TEST_F(CurlDav, RequestsAndStatuses) {
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ASSERT_TRUE(srv.write_local("disk.img", digits(100)));
    // A directory the server cannot write into: a PUT there fails inside Apache.
    ASSERT_EQ(mkdir(srv.local_path("ro").c_str(), 0555), 0);

    // One request with its expected answer. For the 404 and 500 rows the expected part is empty,
    // which find matches in any body, so the server's error page is not compared.
    struct Case {
        const char *method, *path;
        std::vector<std::string> lines;
        long status;
        std::string body;  // expected body (exact), or a part of it for PROPFIND
        bool body_part;
        const char *content_length;  // expected Content-Length header, or null
    } cases[] = {
        {"GET", "/disk.img", {}, 200, digits(100), false, "100"},
        {"HEAD", "/disk.img", {}, 200, "", false, "100"},
        {"GET", "/disk.img", {"Range: bytes=10-19"}, 206, digits(20).substr(10), false, "10"},
        {"PROPFIND", "/disk.img", {"Depth: 0"}, 207, "getcontentlength>100<", true, nullptr},
        {"GET", "/missing.img", {}, 404, "", true, nullptr},
        {"PUT", "/ro/new.img", {}, 500, "", true, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        tt::Request req;
        req.method = k.method;
        req.url = srv.base_url() + k.path;
        req.lines = k.lines;
        if (std::string(k.method) == "PUT") {
            req.body = "data";
            req.with_body = true;
        }
        tt::Recorder rec;
        tt::Result r = tt::send(h, req, rec);
        // A 404 or 500 is still a completed exchange: rc stays 0 and no error text is set, while
        // the status carries the outcome.
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.err_null);
        EXPECT_EQ(r.status, k.status) << srv.log();
        ASSERT_FALSE(rec.headers.empty());
        // The transport reports the status as a first pseudo header named ":status", ahead of the
        // server's own headers.
        EXPECT_EQ(rec.headers[0].first, ":status");
        EXPECT_EQ(rec.headers[0].second, std::to_string(k.status));
        if (k.content_length) {
            EXPECT_EQ(rec.header("Content-Length"), k.content_length);
        }
        if (k.body_part) {
            EXPECT_NE(rec.body().find(k.body), std::string::npos) << rec.body();
        } else {
            EXPECT_EQ(rec.body(), k.body);
        }
        // Stricter than an empty body: no piece at all may be delivered for HEAD, although
        // Content-Length still says 100.
        if (std::string(k.method) == "HEAD") {
            EXPECT_TRUE(rec.pieces.empty());
        }
    }
}

TEST_F(CurlDav, RangedGetCollectsContentRange) {
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ASSERT_TRUE(srv.write_local("disk.img", digits(5000)));
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    long status = 0;
    char *err = nullptr;
    // Both ends are included, so 4000 to 4099 is 100 bytes, the same slice that
    // digits(4100).substr(4000) gives.
    ASSERT_EQ(belmunta_http_range(h, (srv.base_url() + "/disk.img").c_str(), 4000, 4099, &c, &status, &err), 0) << err;
    EXPECT_EQ(status, 206);
    EXPECT_EQ(c.code, 206);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), digits(4100).substr(4000));
    long long a, b, total;
    // The name is given in lower case while Apache sends "Content-Range", so this also shows that
    // the spelling does not matter.
    ASSERT_EQ(belmunta_content_range(belmunta_hdrs_get(&c.hdrs, "content-range"), &a, &b, &total), 0);
    EXPECT_EQ(a, 4000);
    EXPECT_EQ(b, 4099);
    EXPECT_EQ(total, 5000);
    // Comes last, because the body and headers compared above belong to the collector.
    belmunta_collect_free(&c);
}

TEST_F(CurlDav, PutWholeAndPartial) {
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    const std::string url = srv.base_url() + "/new.img";
    // The rows run in order on one file and build on each other. The first creates it (201). The
    // second changes bytes 10 to 13 and keeps the length: 10 + 4 + 2986 = 3000. The third replaces
    // all of it with three bytes, given with an explicit length because the first is a NUL.
    struct Case {
        std::vector<std::string> lines;
        std::string body;
        long status;
        std::string after;
    } cases[] = {
        {{}, digits(3000), 201, digits(3000)},
        {{"Content-Range: bytes 10-13/3000"}, "ABCD", 204, digits(10) + "ABCD" + digits(3000).substr(14)},
        {{}, std::string("\0\1\2", 3), 204, std::string("\0\1\2", 3)},
    };
    for (const Case &k : cases) {
        tt::Request req;
        req.method = "PUT";
        req.url = url;
        req.lines = k.lines;
        req.body = k.body;
        req.with_body = true;
        tt::Recorder rec;
        tt::Result r = tt::send(h, req, rec);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.status, k.status) << srv.log();
        // Read straight from disk, so a wrong upload cannot be hidden by the transport's own GET.
        EXPECT_EQ(ts::read_file(srv.local_path("new.img")), k.after);
    }
}

TEST_F(CurlDav, BasicAndDigestAuthentication) {
    for (ts::DavAuth auth : {ts::DavAuth::Basic, ts::DavAuth::Digest}) {
        ts::DavOptions opt;
        opt.auth = auth;
        ts::ApacheDav srv(opt);
        ASSERT_TRUE(srv.ok()) << srv.error();
        ASSERT_TRUE(srv.write_local("f.txt", "secret body"));
        // A null user and password mean that no credentials are given. Each refusal must arrive as
        // a plain 401 with rc 0, not as a transport failure.
        struct Case {
            const char *user, *password;
            long status;
        } cases[] = {{"alice", "s3cret", 200}, {"alice", "wrong", 401}, {"bob", "s3cret", 401}, {nullptr, nullptr, 401}};
        for (const Case &k : cases) {
            // Null pointers are shown as "-", since building a std::string from null is undefined.
            SCOPED_TRACE(std::string(auth == ts::DavAuth::Basic ? "basic " : "digest ") + (k.user ? k.user : "-") +
                         ":" + (k.password ? k.password : "-"));
            tt::Request req;
            req.method = "GET";
            req.url = srv.base_url() + "/f.txt";
            req.user = k.user;
            req.password = k.password;
            tt::Recorder rec;
            tt::Result r = tt::send(h, req, rec);
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.status, k.status);
            if (k.status == 200) {
                EXPECT_EQ(rec.body(), "secret body");
            }
        }
        // A PUT with credentials goes through the challenge with its body intact.
        tt::Request put;
        put.method = "PUT";
        put.url = srv.base_url() + "/up.bin";
        put.user = "alice";
        put.password = "s3cret";
        // If part of the body goes out before the 401 arrives, the repeated request has to start
        // again at the first byte. Comparing all 70000 bytes would show a lost or doubled piece.
        put.body = digits(70000);
        put.with_body = true;
        tt::Recorder rec;
        tt::Result r = tt::send(h, put, rec);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Each scheme gets a new server with an empty document root, so the file is always created
        // and never replaced.
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(ts::read_file(srv.local_path("up.bin")), put.body);
    }
}

// The disk library calls the transport from two threads at once.
TEST_F(CurlDav, ConcurrentRequests) {
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    const std::string file = digits(64 * 1024);
    ASSERT_TRUE(srv.write_local("disk.img", file));
    const std::string url = srv.base_url() + "/disk.img";
    // Threads only count failures here, and the main thread checks the sum after the joins.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; i++) {
                // Spreads the threads over different, partly overlapping ranges: t = 2 and i = 3
                // give 8192 + 2931 = 11123, so bytes 11123 to 12122. The modulo keeps first + 999
                // at 60998 or less, inside the 65536-byte file.
                const long long first = (t * 4096 + i * 977) % 60000;
                // The collector, status and error belong to one call; the threads share only the
                // transport, the URL and the expected data, which they do not change.
                belmunta_collect c;
                belmunta_collect_init(&c, 0);
                long status = 0;
                char *err = nullptr;
                const int rc = belmunta_http_range(h, url.c_str(), first, first + 999, &c, &status, &err);
                if (rc != 0 || status != 206 ||
                    std::string(reinterpret_cast<char *>(c.body.p), c.body.n) != file.substr(first, 1000))
                    bad++;
                // The error text comes from the transport, so it goes back through the transport's
                // own free function and context.
                if (err) h->free_buf(h->ctx, err);
                belmunta_collect_free(&c);
            }
        });
    }
    // The threads hold references to locals of this test, so all must end before it returns.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
