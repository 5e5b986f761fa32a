// The libcurl transport against a scripted server: exact request bytes and
// exact response handling.
#include <gtest/gtest.h>

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "belmunta-http.h"
#include "process.h"
#include "scripted_http.h"
#include "transport_helpers.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Wire {
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;

    explicit Wire(const std::string &raw) {
        const size_t end = raw.find("\r\n\r\n");
        const std::string head = raw.substr(0, end);
        body = raw.substr(end + 4);
        size_t pos = 0;
        bool first = true;
        while (pos <= head.size()) {
            size_t eol = head.find("\r\n", pos);
            if (eol == std::string::npos) eol = head.size();
            std::string line = head.substr(pos, eol - pos);
            if (first) {
                request_line = line;
            } else {
                headers.push_back(line);
            }
            first = false;
            pos = eol + 2;
        }
    }
    // Lines whose name (before the colon) equals `name` in any case.
    std::vector<std::string> named(const std::string &name) const {
        std::vector<std::string> v;
        for (const auto &h : headers) {
            if (h.size() > name.size() && h[name.size()] == ':' && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0)
                v.push_back(h);
        }
        return v;
    }
};

class CurlWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(srv.ok()); }

    tt::Result go(tt::Request &req, tt::Recorder &rec) {
        if (req.url.empty()) req.url = srv.url("/x");
        return tt::send(h, req, rec);
    }
    Wire only_request() {
        std::vector<std::string> r = srv.requests();
        EXPECT_EQ(r.size(), 1u);
        return Wire(r.empty() ? std::string("\r\n\r\n") : r.back());
    }

    ts::ScriptedHttp srv;
    const belmunta_http *h = belmunta_http_curl();
};

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(CurlWire, HeaderListRules) {
    const std::vector<std::string> mixed = {"host: a",          "X-Keep: 1", "Content-Length: 5", "ACCEPT-ENCODING: br",
                                            "Authorization: Bearer t", "Hostname: h", "X-Last : 2"};
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        const char *user;
        uint32_t flags;
        std::vector<std::string> kept;  // the caller's lines that must arrive, in order
        const char *accept;
        std::vector<std::string> expect;
    } cases[] = {
        // A body with credentials to a server not heard from yet waits for
        // 100 Continue: a 401 would come before the body went out.
        {"with user", mixed, "u", 0, {"X-Keep: 1", "Hostname: h", "X-Last : 2"}, "Accept-Encoding: identity",
         {"Expect: 100-continue"}},
        {"without user", mixed, nullptr, 0, {"X-Keep: 1", "Authorization: Bearer t", "Hostname: h", "X-Last : 2"},
         "Accept-Encoding: identity", {}},
        {"no lines", {}, nullptr, 0, {}, "Accept-Encoding: identity", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ts::ScriptedHttp s;
        s.push(kOk);
        tt::Request req;
        req.method = "PUT";
        req.url = s.url("/p");
        req.lines = k.lines;
        req.user = k.user;
        req.flags = k.flags;
        req.body = "hello";
        req.with_body = true;
        tt::Recorder rec;
        tt::Result r = tt::send(h, req, rec);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(s.requests().size(), 1u);
        Wire w(s.requests()[0]);
        EXPECT_EQ(w.request_line, "PUT /p HTTP/1.1");
        EXPECT_EQ(w.body, "hello");
        EXPECT_EQ(w.named("Host"), std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(s.port())});
        EXPECT_EQ(w.named("Content-Length"), std::vector<std::string>{"Content-Length: 5"});
        EXPECT_EQ(w.named("Expect"), k.expect);
        EXPECT_EQ(w.named("Accept-Encoding"), std::vector<std::string>{k.accept});
        // Ours come after the caller's lines (libcurl may add its own after them).
        std::vector<std::string> kept;
        size_t last_kept = 0, accept_at = 0;
        for (size_t i = 0; i < w.headers.size(); i++) {
            if (w.headers[i] == k.accept) accept_at = i;
            for (const auto &want : k.kept) {
                if (w.headers[i] == want) {
                    kept.push_back(want);
                    last_kept = i;
                }
            }
        }
        EXPECT_EQ(kept, k.kept);
        EXPECT_GT(accept_at, last_kept);
        if (k.user) {
            EXPECT_TRUE(w.named("Authorization").empty());
        }
    }
}

TEST_F(CurlWire, NullHeaderEntriesAreSkipped) {
    srv.push(kOk);
    const char *lines[] = {nullptr, "X-A: 1", nullptr};
    tt::Recorder rec;
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    const std::string url = srv.url("/n");
    rq.url = url.c_str();
    rq.headers = lines;
    rq.header_count = 3;
    ASSERT_EQ(tt::send(h, rq).rc, 0);
    Wire w = only_request();
    EXPECT_EQ(w.named("X-A"), std::vector<std::string>{"X-A: 1"});
    EXPECT_EQ(w.headers.back(), "Accept-Encoding: identity");
}

TEST_F(CurlWire, MethodsOnTheRequestLine) {
    struct Case {
        const char *method;
        const char *line;
    } cases[] = {{"GET", "GET /m HTTP/1.1"},
                 {"get", "get /m HTTP/1.1"},
                 {"PROPFIND", "PROPFIND /m HTTP/1.1"},
                 {"DELETE", "DELETE /m HTTP/1.1"}};
    for (const Case &k : cases) {
        ts::ScriptedHttp s;
        s.push(kOk);
        tt::Request req;
        req.method = k.method;
        req.url = s.url("/m");
        tt::Recorder rec;
        tt::Result r = tt::send(h, req, rec);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(s.requests().size(), 1u);
        EXPECT_EQ(Wire(s.requests()[0]).request_line, k.line);
        EXPECT_EQ(rec.body(), "ok") << k.method;
    }
}

TEST_F(CurlWire, FinalResponseHeadersOnly) {
    srv.push("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/10\r\nContent-Length: 4\r\n\r\nabcd");
    tt::Request req;
    req.method = "GET";
    tt::Recorder rec;
    tt::Result r = go(req, rec);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(rec.headers, (Pairs{{":status", "206"}, {"Content-Range", "bytes 0-3/10"}, {"Content-Length", "4"}}));
    EXPECT_EQ(rec.body(), "abcd");
}

TEST_F(CurlWire, ValueTrimming) {
    srv.push("HTTP/1.1 200 OK\r\nX-A:   v  \r\nX-B:\r\nX-C : v\r\nX-D:\t w \t\r\nx-e:a  b\r\nContent-Length: 0\r\n\r\n");
    tt::Request req;
    req.method = "GET";
    tt::Recorder rec;
    ASSERT_EQ(go(req, rec).rc, 0);
    EXPECT_EQ(rec.headers, (Pairs{{":status", "200"},
                                  {"X-A", "v"},
                                  {"X-B", ""},
                                  {"X-C ", "v"},
                                  {"X-D", "w"},
                                  {"x-e", "a  b"},
                                  {"Content-Length", "0"}}));
    EXPECT_TRUE(rec.pieces.empty());
}

TEST_F(CurlWire, CallbackStops) {
    const std::string big(300000, 'z');
    struct Case {
        int stop_header, stop_piece;
        size_t headers, pieces;
    } cases[] = {{-1, 0, 2, 1}, {0, -1, 1, 0}, {1, -1, 2, 0}};
    for (const Case &k : cases) {
        ts::ScriptedHttp s;
        s.push("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
        tt::Request req;
        req.method = "GET";
        req.url = s.url("/big");
        tt::Recorder rec;
        rec.stop_at_header = k.stop_header;
        rec.stop_at_piece = k.stop_piece;
        tt::Result r = tt::send(h, req, rec);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.err_null);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(rec.headers.size(), k.headers);
        EXPECT_EQ(rec.pieces.size(), k.pieces);
    }
}

TEST_F(CurlWire, AnswersWithoutBody) {
    struct Case {
        const char *method;
        std::string reply;
        long status;
    } cases[] = {{"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"e\"\r\n\r\n", 200},
                 {"DELETE", "HTTP/1.1 204 No Content\r\nETag: \"e\"\r\n\r\n", 204},
                 {"GET", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n", 302}};
    for (const Case &k : cases) {
        ts::ScriptedHttp s;
        s.push(k.reply);
        tt::Request req;
        req.method = k.method;
        req.url = s.url("/nb");
        tt::Recorder rec;
        tt::Result r = tt::send(h, req, rec);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.status, k.status);
        ASSERT_FALSE(rec.headers.empty());
        EXPECT_EQ(rec.headers[0], (std::pair<std::string, std::string>{":status", std::to_string(k.status)}));
        EXPECT_EQ(rec.header("ETag"), "\"e\"");
        EXPECT_TRUE(rec.pieces.empty());
        EXPECT_EQ(s.requests().size(), 1u);  // redirects are not followed
    }
}

TEST_F(CurlWire, CompressedBodyIsNotDecoded) {
    const std::string raw = "\x1f\x8b not really gzip";
    srv.push("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(raw.size()) + "\r\n\r\n" +
             raw);
    tt::Request req;
    req.method = "GET";
    tt::Recorder rec;
    tt::Result r = go(req, rec);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(rec.body(), raw);
}

TEST_F(CurlWire, BodyIsSentFromMemoryWithItsLength) {
    srv.push(kOk);
    tt::Request req;
    req.method = "PUT";
    req.body = std::string("a\0b\0c", 5);
    req.with_body = true;
    tt::Recorder rec;
    ASSERT_EQ(go(req, rec).rc, 0);
    Wire w = only_request();
    EXPECT_EQ(w.body, req.body);
    EXPECT_EQ(w.named("Content-Length"), std::vector<std::string>{"Content-Length: 5"});
}

TEST_F(CurlWire, UserWithNullPasswordSendsEmptyPassword) {
    srv.push("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n");
    srv.push(kOk);
    tt::Request req;
    req.method = "GET";
    req.user = "u";
    tt::Recorder rec;
    tt::Result r = go(req, rec);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(Wire(reqs[1]).named("Authorization"), std::vector<std::string>{"Authorization: Basic dTo="});
}

TEST_F(CurlWire, StallAndTimeLimits) {
    struct Case {
        const char *what;
        long stall_ms, timeout_ms;
        uint32_t flags;
        const char *text;  // part of libcurl's message
    } cases[] = {{"stall window", 999, 0, 0, "too slow"},
                 {"overall limit without stall limit", 999, 1500, BELMUNTA_HTTP_NO_STALL_LIMIT, "timed out"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ts::ScriptedHttp s;
        // Headers and a promise of more, then silence on an open connection.
        s.push("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false);
        tt::Request req;
        req.method = "GET";
        req.url = s.url("/slow");
        req.flags = k.flags;
        tt::Recorder rec;
        belmunta_http_request rq = req.record(rec);
        rq.stall_ms = k.stall_ms;
        rq.timeout_ms = k.timeout_ms;
        tt::Result r = tt::send(h, rq);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(k.text), std::string::npos) << r.err;
        EXPECT_EQ(rec.body(), "abc");  // failed during the body: the headers and a piece arrived
    }
}

// Requests on one thread reuse its connection; nothing of one request
// (method, lines, body, credentials) reaches the next.
TEST_F(CurlWire, KeptConnectionCarriesNoStateOver) {
    srv.push("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n", false);
    for (int i = 0; i < 3; i++) srv.push(kOk, false);
    struct Step {
        const char *method;
        std::vector<std::string> lines;
        const char *user;
        std::string body;
        const char *line;  // expected request line
        const char *auth;  // expected Authorization line of the last attempt, or null
    } steps[] = {
        {"GET", {"X-One: 1"}, "u", "", "GET /x HTTP/1.1", "Authorization: Basic dTpw"},
        {"PROPFIND", {"Depth: 0"}, nullptr, "<x/>", "PROPFIND /x HTTP/1.1", nullptr},
        {"GET", {}, nullptr, "", "GET /x HTTP/1.1", nullptr},
    };
    size_t seen = 0;
    for (const Step &k : steps) {
        SCOPED_TRACE(k.line);
        tt::Request req;
        req.method = k.method;
        req.lines = k.lines;
        req.user = k.user;
        req.password = "p";
        req.body = k.body;
        req.with_body = !k.body.empty();
        tt::Recorder rec;
        tt::Result r = go(req, rec);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(rec.body(), "ok");
        const std::vector<std::string> reqs = srv.requests();
        ASSERT_GT(reqs.size(), seen);
        seen = reqs.size();
        Wire w(reqs.back());
        EXPECT_EQ(w.request_line, k.line);
        EXPECT_EQ(w.body, k.body);
        EXPECT_EQ(w.named("Authorization"), k.auth ? std::vector<std::string>{k.auth} : std::vector<std::string>{});
        std::vector<std::string> theirs;
        for (const auto &l : {"X-One", "Depth", "Content-Length"})
            for (const auto &h : w.named(l)) theirs.push_back(h);
        std::vector<std::string> want = k.lines;
        if (!k.body.empty()) want.push_back("Content-Length: " + std::to_string(k.body.size()));
        EXPECT_EQ(theirs, want);
    }
    EXPECT_EQ(seen, 4u);
    EXPECT_EQ(srv.connections(), 1);
}

// A connection the server closed, or drops without an answer once reused,
// costs a new connection but never a failed request.
TEST_F(CurlWire, ServerClosedConnectionsAreReplaced) {
    const std::string big(300000, 'z');
    struct Step {
        const char *method;
        const char *body;
        int stop_piece;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, bool>> replies;  // bytes, close after sending
        std::vector<Step> steps;
        size_t requests;
        int connections;
    } cases[] = {
        {"closed after every answer",
         {{kOk, true}, {kOk, true}, {kOk, true}},
         {{"GET", nullptr, -1}, {"PUT", "hello", -1}, {"GET", nullptr, -1}},
         3,
         3},
        {"kept, then dropped unanswered under a PUT",
         {{kOk, false}, {"", true}, {kOk, false}},
         {{"GET", nullptr, -1}, {"PUT", "hello", -1}},
         3,
         2},
        {"left by the client in the middle of a body",
         {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false},
          {kOk, false}},
         {{"GET", nullptr, 0}, {"PUT", "hello", -1}},
         2,
         2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ts::ScriptedHttp s;
        for (const auto &[bytes, close] : k.replies) s.push(bytes, close);
        for (const Step &st : k.steps) {
            tt::Request req;
            req.method = st.method;
            req.url = s.url("/c");
            req.with_body = st.body != nullptr;
            if (st.body) req.body = st.body;
            tt::Recorder rec;
            rec.stop_at_piece = st.stop_piece;
            tt::Result r = tt::send(h, req, rec);
            ASSERT_EQ(r.rc, 0) << st.method << ": " << r.err;
            EXPECT_EQ(r.status, 200);
            if (st.stop_piece < 0) {
                EXPECT_EQ(rec.body(), "ok");
            }
        }
        const std::vector<std::string> reqs = s.requests();
        ASSERT_EQ(reqs.size(), k.requests);
        for (const std::string &raw : reqs) {
            Wire w(raw);
            if (w.request_line.rfind("PUT ", 0) == 0) {
                EXPECT_EQ(w.body, "hello");
            }
        }
        EXPECT_EQ(s.connections(), k.connections);
    }
}

// A request made from inside a callback of another on the same thread.
TEST_F(CurlWire, RequestFromInsideACallback) {
    ts::ScriptedHttp inner;
    ASSERT_TRUE(inner.ok());
    srv.push(kOk, false);
    inner.push("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ninner", false);
    struct Nest {
        const belmunta_http *h;
        std::string url;
        tt::Result result;
        tt::Recorder rec;
        std::string outer_body;
    } nest{h, inner.url("/i"), {}, {}, {}};
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    const std::string url = srv.url("/o");
    rq.url = url.c_str();
    rq.user = &nest;
    rq.on_body = [](void *u, const void *d, size_t n) -> int {
        auto *nt = static_cast<Nest *>(u);
        if (nt->outer_body.empty()) {
            tt::Request req;
            req.method = "GET";
            req.url = nt->url;
            nt->result = tt::send(nt->h, req, nt->rec);
        }
        nt->outer_body.append(static_cast<const char *>(d), n);
        return 0;
    };
    tt::Result r = tt::send(h, rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(nest.outer_body, "ok");
    EXPECT_EQ(nest.result.rc, 0) << nest.result.err;
    EXPECT_EQ(nest.result.status, 200);
    EXPECT_EQ(nest.rec.body(), "inner");
}

TEST_F(CurlWire, UnreachableAndRefusedRequests) {
    const int port = ts::free_port();
    tt::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    tt::Recorder rec;
    tt::Result r = tt::send(h, req, rec);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(rec.headers.empty());
    EXPECT_TRUE(rec.pieces.empty());

    req.url = "ftp://127.0.0.1:" + std::to_string(port) + "/";  // only HTTP and HTTPS
    r = tt::send(h, req, rec);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.err.empty());

    belmunta_http_request rq = req.record(rec);
    struct Case {
        uint32_t size;
        const char *method, *url;
    } bad[] = {{127, "GET", "http://x/"}, {128, nullptr, "http://x/"}, {128, "GET", nullptr}};
    for (const Case &k : bad) {
        rq.struct_size = k.size;
        rq.method = k.method;
        rq.url = k.url;
        r = tt::send(h, rq);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "bad request");
    }
    long status = 9;
    char *err = nullptr;
    EXPECT_EQ(h->request(h->ctx, nullptr, &status, &err), -1);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(err, "bad request");
    h->free_buf(h->ctx, err);
    EXPECT_TRUE(rec.headers.empty());
}

}  // namespace
