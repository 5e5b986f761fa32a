// The I/O-over-HTTP adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "belmunta-io.h"
#include "process.h"
#include "scripted_http.h"

namespace {

// A transport that keeps what it was asked and answers with a fixed reply.
struct Capture {
    static inline std::string method, url, body;
    static inline std::vector<std::string> lines;
    static inline int calls = 0;
    static int request(void *, const belmunta_http_request *rq, long *code, char **err) {
        *code = 0;
        *err = nullptr;
        calls++;
        method = rq->method;
        url = rq->url;
        body.assign(static_cast<const char *>(rq->body ? rq->body : ""), rq->body_len);
        lines.clear();
        for (size_t i = 0; i < rq->header_count; i++) lines.push_back(rq->headers[i]);
        if (rq->on_body) rq->on_body(rq->user, "cap", 3);
        *code = 299;
        return 0;
    }
    static void release(void *, void *p) { free(p); }
};
const belmunta_http kCapture = {sizeof(belmunta_http), 1, nullptr, Capture::request, Capture::release};

struct Out {
    int rc = 0;
    long status = -1;
    std::string body, err;
    bool body_null = true;
};

Out finish(const belmunta_io *io, int rc, long status, char *body, char *err) {
    Out o;
    o.rc = rc;
    o.status = status;
    o.body_null = body == nullptr;
    if (body) o.body = body;
    if (err) o.err = err;
    io->free_buf(io->ctx, body);
    io->free_buf(io->ctx, err);
    return o;
}

Out get(const belmunta_io *io, const std::string &url) {
    char *body = reinterpret_cast<char *>(1), *err = nullptr;
    long status = -1;
    const int rc = io->http_get(io->ctx, url.c_str(), &body, &status, &err);
    if (body == reinterpret_cast<char *>(1)) body = nullptr;
    return finish(io, rc, status, body, err);
}

Out post(const belmunta_io *io, const std::string &url, const char *data, const char *ctype) {
    char *body = reinterpret_cast<char *>(1), *err = nullptr;
    long status = -1;
    const int rc = io->http_post(io->ctx, url.c_str(), data, ctype, &body, &status, &err);
    if (body == reinterpret_cast<char *>(1)) body = nullptr;
    return finish(io, rc, status, body, err);
}

class Io : public ::testing::Test {
protected:
    void SetUp() override {
        belmunta_fake_reset();
        io = belmunta_io_over_http(belmunta_http_fake(), nullptr);
        ASSERT_NE(io, nullptr);
    }
    void TearDown() override { belmunta_fake_reset(); }
    const belmunta_io *io = nullptr;
};

TEST_F(Io, BindingKeepsOneRecordAndFollowsTheLatestTransport) {
    EXPECT_EQ(belmunta_io_over_http(nullptr, nullptr), nullptr);
    ASSERT_EQ(belmunta_fake_set("GET", "/g", 200, nullptr, "fake", 4), 0);
    EXPECT_EQ(get(io, "/g").body, "fake");  // the null binding left the fake in place
    EXPECT_EQ(belmunta_http_of(io), belmunta_http_fake());

    int user = 0;
    EXPECT_EQ(belmunta_io_over_http(&kCapture, &user), io);
    EXPECT_EQ(belmunta_http_of(io), &kCapture);
    EXPECT_EQ(static_cast<belmunta_io_http_ctx *>(io->ctx)->user, &user);
    const int before = Capture::calls;
    Out o = get(io, "/g");
    EXPECT_EQ(Capture::calls, before + 1);
    EXPECT_EQ(o.status, 299);
    EXPECT_EQ(o.body, "cap");
    EXPECT_EQ(belmunta_io_over_http(belmunta_http_fake(), nullptr), io);
}

TEST_F(Io, AnyStatusIsSuccessWithItsBody) {
    struct Case {
        long code;
        std::string body;
    } cases[] = {{404, "nope"}, {500, "oops"}, {200, ""}, {200, std::string("ab\0cd", 5)}};
    for (const Case &k : cases) {
        ASSERT_EQ(belmunta_fake_set("GET", "/s", k.code, nullptr, k.body.data(), k.body.size()), 0);
        Out o = get(io, "/s");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, k.code);
        EXPECT_FALSE(o.body_null);  // an empty body is an empty text
        EXPECT_EQ(o.body, k.body.substr(0, k.body.find('\0')));
        EXPECT_TRUE(o.err.empty());
    }
}

TEST_F(Io, WhatGoesOut) {
    ASSERT_EQ(belmunta_io_over_http(&kCapture, nullptr), io);
    const std::string long_type(241, 't'), too_long(242, 't');
    struct Case {
        bool is_post;
        const char *body, *ctype;
        std::vector<std::string> lines;
        std::string sent;
    } cases[] = {
        {false, nullptr, nullptr, {}, ""},
        {true, nullptr, nullptr, {"Content-Type: application/x-www-form-urlencoded"}, ""},
        {true, "a=1&b=2", "text/plain; charset=utf-8", {"Content-Type: text/plain; charset=utf-8"}, "a=1&b=2"},
        {true, "cut\0here", nullptr, {"Content-Type: application/x-www-form-urlencoded"}, "cut"},
        {true, "x", long_type.c_str(), {"Content-Type: " + long_type}, "x"},
    };
    for (const Case &k : cases) {
        Out o = k.is_post ? post(io, "/w", k.body, k.ctype) : get(io, "/w");
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(Capture::method, k.is_post ? "POST" : "GET");
        EXPECT_EQ(Capture::url, "/w");
        EXPECT_EQ(Capture::lines, k.lines);
        EXPECT_EQ(Capture::body, k.sent);
    }
    const int before = Capture::calls;
    for (const char *bad : {"text/plain\n", "a\tb", "a\rb", too_long.c_str()}) {
        Out o = post(io, "/w", "x", bad);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, "bad content type");
        EXPECT_TRUE(o.body_null);
    }
    EXPECT_EQ(Capture::calls, before);
}

TEST_F(Io, PostThroughTheFakeIsRecorded) {
    ASSERT_EQ(belmunta_fake_set("POST", "/p", 201, nullptr, "made", 4), 0);
    Out o = post(io, "/p", nullptr, nullptr);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.status, 201);
    EXPECT_EQ(o.body, "made");
    EXPECT_STREQ(belmunta_fake_last_request(),
                 R"({"method":"POST","url":"/p","headers":["Content-Type: application/x-www-form-urlencoded"],)"
                 R"("body_len":0,"credentials":false})");
    EXPECT_EQ(belmunta_fake_writes_sent(), 1u);
}

TEST_F(Io, TransportFailurePassesThrough) {
    ASSERT_EQ(belmunta_fake_fail("GET", "/f", "down"), 0);
    Out o = get(io, "/f");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "down");
    EXPECT_TRUE(o.body_null);
    EXPECT_EQ(o.status, 0);
}

TEST_F(Io, RefusesABrokenContextOrTransport) {
    auto *ctx = static_cast<belmunta_io_http_ctx *>(io->ctx);
    ctx->magic ^= 1;
    for (int i = 0; i < 2; i++) {
        Out o = i == 0 ? get(io, "/x") : post(io, "/x", "b", nullptr);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, "io_over_http: no transport installed");
        EXPECT_EQ(o.status, -1);  // the adapter never writes the status itself
    }
    ctx->magic ^= 1;
    belmunta_http odd = *belmunta_http_fake();
    odd.abi = 2;
    ASSERT_EQ(belmunta_io_over_http(&odd, nullptr), io);
    EXPECT_EQ(get(io, "/x").err, "io_over_http: no transport installed");
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), 0u);
}

TEST(IoOverCurl, PostOnTheWire) {
    ts::ScriptedHttp srv;
    ASSERT_TRUE(srv.ok());
    srv.push("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nreply");
    const belmunta_io *io = belmunta_io_over_http(belmunta_http_curl(), nullptr);
    Out o = post(io, srv.url("/form"), "k=v", nullptr);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "reply");
    ASSERT_EQ(srv.requests().size(), 1u);
    const std::string raw = srv.requests()[0];
    EXPECT_EQ(raw.rfind("POST /form HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(raw.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n\r\nk=v");
}

}  // namespace
