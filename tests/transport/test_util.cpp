// Buffers, collector, header lookup and the range helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "fake_http.h"
#include "transport_helpers.h"

namespace {

std::string hdrs_bytes(const belmunta_buf &b) { return std::string(reinterpret_cast<char *>(b.p), b.n); }

TEST(Buf, GrowsByDoublingFrom64) {
    struct Case {
        size_t first, second;  // bytes of two appends (second 0: only one)
        size_t cap;
    } cases[] = {{0, 0, 64}, {63, 0, 64}, {64, 0, 128}, {60, 10, 128}, {60, 1000, 2048}, {200, 0, 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        belmunta_buf b{};
        std::vector<unsigned char> data(c.first + c.second, 'x');
        ASSERT_EQ(belmunta_buf_add(&b, data.data(), c.first), 0);
        if (c.second) {
            ASSERT_EQ(belmunta_buf_add(&b, data.data(), c.second), 0);
        }
        EXPECT_EQ(b.n, c.first + c.second);
        EXPECT_EQ(b.cap, c.cap);
        ASSERT_NE(b.p, nullptr);
        EXPECT_EQ(b.p[b.n], 0);
        belmunta_buf_free(&b);
        EXPECT_EQ(b.p, nullptr);
        EXPECT_EQ(b.n, 0u);
        EXPECT_EQ(b.cap, 0u);
    }
}

TEST(Buf, RefusesSizesThatOverflowAndLeavesBufferUnchanged) {
    unsigned char store[4] = {1, 2, 3, 0};
    const size_t half = SIZE_MAX / 2 + 1;
    struct Case {
        size_t n, cap, add;
    } cases[] = {
        {SIZE_MAX - 5, SIZE_MAX - 4, 10},  // n + add + 1 overflows
        {half - 1, half, 1},               // needs more than a capacity that cannot double
        {SIZE_MAX - 1, SIZE_MAX, 0},       // even the terminating zero does not fit
    };
    for (const Case &c : cases) {
        belmunta_buf b{store, c.n, c.cap};
        EXPECT_EQ(belmunta_buf_add(&b, "0123456789", c.add), -1);
        EXPECT_EQ(b.p, store);
        EXPECT_EQ(b.n, c.n);
        EXPECT_EQ(b.cap, c.cap);
    }
}

TEST(Buf, CharStringAndCopies) {
    belmunta_buf b{};
    ASSERT_EQ(belmunta_buf_adds(&b, "ab"), 0);
    ASSERT_EQ(belmunta_buf_addc(&b, 0), 0);
    ASSERT_EQ(belmunta_buf_addc(&b, 'c'), 0);
    EXPECT_EQ(hdrs_bytes(b), std::string("ab\0c", 4));
    EXPECT_STREQ(reinterpret_cast<char *>(b.p) + 3, "c");
    belmunta_buf_free(&b);

    char *s = belmunta_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    s = belmunta_strndup("a\0b", 3);
    EXPECT_EQ(std::memcmp(s, "a\0b\0", 4), 0);
    free(s);
    s = belmunta_strdup("xyz");
    EXPECT_STREQ(s, "xyz");
    free(s);
    EXPECT_EQ(belmunta_strdup(nullptr), nullptr);
}

TEST(Collector, StatusAndHeaderPairLayout) {
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    EXPECT_EQ(belmunta_collect_header(&c, ":status", "206"), 0);
    EXPECT_EQ(c.code, 206);
    EXPECT_EQ(c.hdrs.n, 0u);
    EXPECT_EQ(belmunta_collect_header(&c, "Content-Range", "bytes 0-1/2"), 0);
    EXPECT_EQ(belmunta_collect_header(&c, "ETag", "x"), 0);
    EXPECT_EQ(c.hdrs.n, 33u);
    EXPECT_EQ(hdrs_bytes(c.hdrs), std::string("Content-Range\0bytes 0-1/2\0ETag\0x\0", 33));

    struct Code {
        const char *text;
        long code;
    } codes[] = {{" +404", 404}, {"12ab", 12}, {"abc", 0}, {nullptr, 0}, {"-3", -3}};
    for (const Code &k : codes) {
        belmunta_collect_header(&c, ":status", k.text);
        EXPECT_EQ(c.code, k.code) << (k.text ? k.text : "null");
    }
    EXPECT_EQ(c.hdrs.n, 33u);
    belmunta_collect_free(&c);
    EXPECT_EQ(c.hdrs.p, nullptr);
    EXPECT_EQ(c.code, -3);  // survives the release
}

TEST(Collector, BodyLimit) {
    struct Case {
        size_t max;
        std::vector<size_t> pieces;
        std::vector<int> results;
        size_t kept;
        int truncated;
    } cases[] = {
        {100, {60, 60}, {0, 1}, 100, 1},
        {100, {60, 40}, {0, 0}, 100, 0},
        {100, {100, 1}, {0, 1}, 100, 1},
        {100, {0, 0}, {0, 0}, 0, 0},
        {100, {100, 0}, {0, 0}, 100, 0},
        {0, {70000, 70000}, {0, 0}, 140000, 0},
    };
    for (const Case &k : cases) {
        belmunta_collect c;
        belmunta_collect_init(&c, k.max);
        std::string all;
        for (size_t i = 0; i < k.pieces.size(); i++) {
            std::string piece(k.pieces[i], static_cast<char>('a' + i));
            all += piece;
            EXPECT_EQ(belmunta_collect_body(&c, piece.data(), piece.size()), k.results[i]);
        }
        EXPECT_EQ(c.body.n, k.kept);
        EXPECT_EQ(c.truncated, k.truncated);
        if (k.kept) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), all.substr(0, k.kept));
        }
        belmunta_collect_free(&c);
    }
}

TEST(HdrsGet, LooksUpFirstEntryIgnoringAsciiCase) {
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    belmunta_collect_header(&c, "Content-Range", "bytes 0-1/2");
    belmunta_collect_header(&c, "X-Dup", "first");
    belmunta_collect_header(&c, "x-dup", "second");
    belmunta_collect_header(&c, "X-Null", nullptr);
    belmunta_collect_header(&c, "\xC4\xB0", "dotted");
    struct Case {
        const char *name;
        const char *value;  // null: not found
    } cases[] = {{"content-range", "bytes 0-1/2"}, {"CONTENT-RANGE", "bytes 0-1/2"}, {"Content", nullptr},
                 {"Content-Range-", nullptr},       {"X-DUP", "first"},                {"x-null", ""},
                 {"\xC4\xB0", "dotted"},            {"\xC4\x90", nullptr},             {"", nullptr}};
    for (const Case &k : cases) {
        const char *v = belmunta_hdrs_get(&c.hdrs, k.name);
        if (k.value)
            EXPECT_STREQ(v, k.value) << k.name;
        else
            EXPECT_EQ(v, nullptr) << k.name;
    }
    EXPECT_EQ(belmunta_hdrs_get(&c.hdrs, nullptr), nullptr);
    EXPECT_EQ(belmunta_hdrs_get(nullptr, "x"), nullptr);
    belmunta_collect_free(&c);
    EXPECT_EQ(belmunta_hdrs_get(&c.hdrs, "content-range"), nullptr);
    belmunta_buf empty{};
    EXPECT_EQ(belmunta_hdrs_get(&empty, "x"), nullptr);
}

TEST(HdrsGet, NeverReadsPastAnIncompleteLastEntry) {
    // A name whose value never got appended: only the content and its
    // terminating zero may be read.
    for (const std::string &content : {std::string("A\0b\0Name", 8), std::string("A\0b\0Name\0", 9)}) {
        belmunta_buf b{};
        ASSERT_EQ(belmunta_buf_add(&b, content.data(), content.size()), 0);
        EXPECT_STREQ(belmunta_hdrs_get(&b, "a"), "b");
        EXPECT_EQ(belmunta_hdrs_get(&b, "Name"), nullptr);
        belmunta_buf_free(&b);
    }
}

TEST(ContentRange, Table) {
    struct Case {
        const char *v;
        int rc;
        long long a, b, total;
    } cases[] = {
        {"bytes 0-99/1000", 0, 0, 99, 1000},
        {"bytes 0-99", 0, 0, 99, -1},
        {"bytes 0-99/*", 0, 0, 99, -1},
        {"bytes */1000", 0, -1, -1, 1000},
        {"bytes 5-*/1000", 0, 5, -1, 1000},
        {"bytes", 0, -1, -1, -1},
        {"bytes 100-99/1000", -1, 100, 99, -1},
        {"bytes=0-99", -1, -1, -1, -1},
        {"bytes 0-99/1000 ", -1, 0, 99, -1},
        {"bytes 0 -99/1000", -1, -1, -1, -1},
        {"bytes 500-599/400", -1, 500, 599, -1},
        {"Bytes 0-99/1000", -1, -1, -1, -1},
        // a total must exceed the last position
        {"bytes 0-99/50", -1, 0, 99, -1},
        {"bytes 0-99/99", -1, 0, 99, -1},
        {"bytes 0-99/100", 0, 0, 99, 100},
        // refusals of numbers
        {"bytes -1-99/1000", -1, -1, -1, -1},
        {"bytes 0--99/1000", -1, 0, -1, -1},
        {"bytes 0-99/-5", -1, 0, 99, -1},
        {"bytes 0-99/x", -1, 0, 99, -1},
        {"bytes 0-99x", -1, 0, -1, -1},
        {"bytes 0-", -1, 0, -1, -1},
        {"bytes 99999999999999999999-1/2", -1, -1, -1, -1},
        {"bytes 0-1/99999999999999999999", -1, 0, 1, -1},
        {nullptr, -1, -1, -1, -1},
    };
    for (const Case &k : cases) {
        long long a = 7, b = 7, t = 7;
        SCOPED_TRACE(k.v ? k.v : "null");
        EXPECT_EQ(belmunta_content_range(k.v, &a, &b, &t), k.rc);
        EXPECT_EQ(a, k.a);
        EXPECT_EQ(b, k.b);
        EXPECT_EQ(t, k.total);
    }
}

// --- ranged GET, driven through the fake transport

class Range : public ::testing::Test {
protected:
    void SetUp() override { belmunta_fake_reset(); }
    void TearDown() override { belmunta_fake_reset(); }
    const belmunta_http *h = belmunta_http_fake();
};

TEST_F(Range, RefusesBadArgumentsWithoutRequest) {
    struct Case {
        long long start, end;
    } cases[] = {{-1, 5}, {10, 9}};
    for (const Case &k : cases) {
        belmunta_collect c;
        belmunta_collect_init(&c, 0);
        long status = -7;
        char *err = nullptr;
        EXPECT_EQ(belmunta_http_range(h, "/f", k.start, k.end, &c, &status, &err), -1);
        EXPECT_STREQ(err, "bad range args");
        EXPECT_EQ(status, -7);
        free(err);
    }
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    long status = 0;
    char *err = nullptr;
    EXPECT_EQ(belmunta_http_range(nullptr, "/f", 0, 1, &c, &status, &err), -1);
    free(err);
    EXPECT_EQ(belmunta_http_range(h, nullptr, 0, 1, &c, &status, &err), -1);
    free(err);
    EXPECT_EQ(belmunta_http_range(h, "/f", 0, 1, nullptr, &status, &err), -1);
    free(err);
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), 0u);
}

TEST_F(Range, SendsOneRangeLineAndCollects206) {
    std::string file(1000, '\0');
    for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>(i * 7);
    ASSERT_EQ(belmunta_fake_file("/f", file.data(), file.size(), 1), 0);
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    long status = 0;
    char *err = nullptr;
    ASSERT_EQ(belmunta_http_range(h, "/f", 0, 0, &c, &status, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(status, 206);
    EXPECT_STREQ(belmunta_fake_last_request(),
                 "{\"method\":\"GET\",\"url\":\"/f\",\"headers\":[\"Range: bytes=0-0\"],\"body_len\":0,"
                 "\"credentials\":false}");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), file.substr(0, 1));
    EXPECT_STREQ(belmunta_hdrs_get(&c.hdrs, "content-range"), "bytes 0-0/1000");
    belmunta_collect_free(&c);
}

TEST_F(Range, WholeResourceAnswerIsCutToStart) {
    struct Case {
        size_t size;
        long long start, end;
        size_t kept;
    } cases[] = {{1000, 100, 199, 900}, {1000, 0, 99, 1000}, {100, 100, 199, 0}, {50, 100, 199, 0}, {101, 100, 100, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + "@" + std::to_string(k.start));
        std::string file(k.size, '\0');
        for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>('A' + i % 26);
        ASSERT_EQ(belmunta_fake_set("GET", "/whole", 200, "X: y\n", file.data(), file.size()), 0);
        belmunta_collect c;
        belmunta_collect_init(&c, 0);
        long status = 0;
        char *err = nullptr;
        ASSERT_EQ(belmunta_http_range(h, "/whole", k.start, k.end, &c, &status, &err), 0);
        EXPECT_EQ(status, 200);
        ASSERT_EQ(c.body.n, k.kept);
        if (k.kept) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), file.substr(k.start));
        }
        if (c.body.p) {
            EXPECT_EQ(c.body.p[c.body.n], 0);
        }
        belmunta_collect_free(&c);
    }
}

TEST_F(Range, CollectorLimitStopsTheTransferButNotTheRequest) {
    const std::string body(120, 'b');
    ASSERT_EQ(belmunta_fake_set("GET", "/big", 200, nullptr, body.data(), body.size()), 0);
    for (size_t max : {100, 120}) {
        belmunta_collect c;
        belmunta_collect_init(&c, max);
        long status = 0;
        char *err = nullptr;
        ASSERT_EQ(belmunta_http_range(h, "/big", 0, 999, &c, &status, &err), 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(c.body.n, max);
        EXPECT_EQ(c.truncated, max < body.size() ? 1 : 0);
        belmunta_collect_free(&c);
    }
}

TEST_F(Range, PassesTransportFailureThrough) {
    ASSERT_EQ(belmunta_fake_fail("GET", "/x", "boom"), 0);
    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    long status = 5;
    char *err = nullptr;
    EXPECT_EQ(belmunta_http_range(h, "/x", 0, 9, &c, &status, &err), -1);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(err, "boom");
    h->free_buf(h->ctx, err);
    belmunta_collect_free(&c);
}

TEST(Constructors, Records) {
    for (const belmunta_http *h : {belmunta_http_curl(), belmunta_http_fake()}) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->struct_size, 32u);
        EXPECT_EQ(h->abi, 1u);
        EXPECT_EQ(h->ctx, nullptr);
        EXPECT_NE(h->request, nullptr);
        EXPECT_NE(h->free_buf, nullptr);
    }
    EXPECT_EQ(belmunta_http_fake(), belmunta_http_fake());
    EXPECT_EQ(belmunta_http_curl(), belmunta_http_curl());
}

}  // namespace
