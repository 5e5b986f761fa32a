// The WebDAV backend against the fake transport: request records, status
// rules, Content-Range handling, header splitting and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage_fixture.h"

namespace {

using st::all_zero;
using st::kUrl;
using st::pattern;
using st::last_err;
using st::Recorder;

class Backend : public st::StorageTest {
protected:
    // A start on a 64 MiB file that takes the lock (token t1); the record
    // and the start's routes are cleared after it.
    void start_locked();
};

void route(const char *method, long code, const std::string &headers, const std::vector<uint8_t> &body = {}) {
    ASSERT_EQ(0, belmunta_fake_set(method, kUrl, code, headers.c_str(), body.data(), body.size()));
}

// ---- the request record -------------------------------------------------------

TEST_F(Backend, ReadRequestRecord) {
    route("GET", 206, "Content-Range: bytes 6291456-8388607/67108864\n", pattern(kChunkSize, 1));
    std::vector<uint8_t> buf(kChunkSize);
    ASSERT_EQ(0, backend_read(6291456, buf.data(), kChunkSize)) << last_err();

    ASSERT_EQ(1u, Recorder::seen.size());
    const st::Seen &s = Recorder::seen[0];
    EXPECT_EQ(144u, s.struct_size);
    EXPECT_TRUE(s.should_stop) << "a stop can cancel the request";
    EXPECT_EQ("GET", s.method);
    EXPECT_EQ(kUrl, s.url);
    EXPECT_EQ(std::vector<std::string>{"Range: bytes=6291456-8388607"}, s.headers);
    EXPECT_EQ(nullptr, s.body);
    EXPECT_EQ(0u, s.body_len);
    EXPECT_EQ(nullptr, s.username);
    EXPECT_EQ(nullptr, s.password);
    EXPECT_EQ(120000, s.timeout_ms);
    EXPECT_EQ(15000, s.connect_timeout_ms);
    EXPECT_EQ(0, s.stall_ms);
    EXPECT_EQ(0u, s.flags);
    EXPECT_TRUE(s.collector);
    EXPECT_EQ(kChunkReadMax, s.max);
    EXPECT_EQ(pattern(kChunkSize, 1), buf);
}

// A bounded request ends by its deadline (the retry window from the call,
// or the caller's), with a second at least and two minutes at most.
TEST_F(Backend, ReadTimeoutFollowsTheDeadline) {
    route("GET", 206, "Content-Range: bytes 0-2097151/67108864\n", pattern(kChunkSize, 1));
    std::vector<uint8_t> buf(kChunkSize);
    const auto now = io_clock::now;
    struct Case {
        const char *name;
        long window_ms;
        std::function<io_deadline()> deadline;
        long min_ms, max_ms;
    } cases[] = {
        {"no window: no deadline", 0, [] { return kFromNow; }, 120000, 120000},
        {"the window from the call", 5000, [] { return kFromNow; }, 4000, 5000},
        {"the caller's deadline", 0, [&] { return now() + std::chrono::seconds(30); }, 29000, 30000},
        {"a deadline far away", 0, [&] { return now() + std::chrono::hours(1); }, 120000, 120000},
        {"a deadline almost reached", 0, [&] { return now() + std::chrono::milliseconds(300); }, 1000, 1000},
        {"a deadline passed", 0, [&] { return now() - std::chrono::seconds(1); }, 1000, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::seen.clear();
        backend_set_retry_window(std::chrono::milliseconds(c.window_ms));
        ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize, c.deadline())) << last_err();
        ASSERT_EQ(1u, Recorder::seen.size());
        EXPECT_GE(Recorder::seen[0].timeout_ms, c.min_ms);
        EXPECT_LE(Recorder::seen[0].timeout_ms, c.max_ms);
        EXPECT_EQ(0u, Recorder::seen[0].flags);
    }
}

TEST_F(Backend, FirstChunkRange) {
    route("GET", 206, "Content-Range: bytes 0-2097151/4194304\n", pattern(kChunkSize, 2));
    std::vector<uint8_t> buf(kChunkSize);
    ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_EQ(std::vector<std::string>{"Range: bytes=0-2097151"}, Recorder::seen.at(0).headers);
    EXPECT_EQ(pattern(kChunkSize, 2), buf);
}

TEST_F(Backend, WriteSendsCallersBufferAndCompleteLength) {
    route("PUT", 204, "");
    std::vector<uint8_t> data = pattern(kChunkSize, 3);
    auto write_chunk_1 = [&](const std::string &header, bool locked = false) {
        Recorder::seen.clear();
        ASSERT_EQ(0, backend_write(2097152, data.data(), kChunkSize)) << last_err();
        ASSERT_EQ(1u, Recorder::seen.size());
        const st::Seen &s = Recorder::seen[0];
        EXPECT_EQ("PUT", s.method);
        std::vector<std::string> want = {header};
        if (locked) want.emplace_back(st::kIfLine);
        EXPECT_EQ(want, s.headers);
        EXPECT_EQ(data.data(), s.body) << "the body is sent without a copy";
        EXPECT_EQ(kChunkSize, s.body_len);
        EXPECT_EQ(144u, s.struct_size);
        EXPECT_TRUE(s.should_stop);
        EXPECT_EQ(0, s.timeout_ms) << "a write the server holds is not abandoned at a deadline";
        // A stalled write is waited for, with or without a lock.
        EXPECT_EQ(BELMUNTA_HTTP_NO_STALL_LIMIT, s.flags);
        EXPECT_EQ(15000, s.connect_timeout_ms);
        EXPECT_EQ(65536u, s.max) << "a write's answer is never read: it is bounded";
    };
    // Nothing announced yet: the end of the PUT's own range.
    write_chunk_1("Content-Range: bytes 2097152-4194303/4194304");
    EXPECT_NE(std::string::npos, st::last_request().find("\"body_len\":2097152"));

    // Once the start extended the file, every PUT announces its size...
    route("PROPFIND", 404, "");
    route("GET", 206, "Content-Range: bytes 67108863-67108863/67108864\n", {0});
    ASSERT_EQ(0, backend_ensure_size(67108864)) << last_err();
    route("PUT", 204, "");
    write_chunk_1("Content-Range: bytes 2097152-4194303/67108864", true);

    // ...until the backend is opened again: a later start on another file
    // never announces this one's size (nor holds its lock).
    reopen();
    write_chunk_1("Content-Range: bytes 2097152-4194303/4194304");
}

TEST_F(Backend, CredentialsOnlyWithUserName) {
    route("PROPFIND", 404, "");
    uint64_t size = 0;
    int exists = 1;

    cfg.password = "pw";
    reopen();
    ASSERT_EQ(0, backend_probe_size(&size, &exists));
    EXPECT_EQ(nullptr, Recorder::seen.back().username);
    EXPECT_NE(std::string::npos, st::last_request().find("\"credentials\":false")) << st::last_request();

    cfg.username = "bob";
    reopen();
    ASSERT_EQ(0, backend_probe_size(&size, &exists));
    EXPECT_STREQ("bob", Recorder::seen.back().username);
    EXPECT_STREQ("pw", Recorder::seen.back().password);
    EXPECT_NE(std::string::npos, st::last_request().find("\"credentials\":true"));

    cfg.password.clear();
    reopen();
    ASSERT_EQ(0, backend_probe_size(&size, &exists));
    EXPECT_EQ(nullptr, Recorder::seen.back().password);
}

// ---- reading --------------------------------------------------------------------

TEST_F(Backend, ReadAnswers) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        uint64_t offset;
        long code;
        std::string headers;
        std::size_t body_len;
        int rc;
        std::string msg;        // empty: success
        std::size_t filled;     // success: bytes expected from the body, the rest zero
    } cases[] = {
        {"full chunk", 0, 206, "Content-Range: bytes 0-2097151/4194304\n", kChunkSize, 0, "", kChunkSize},
        {"longer body is cut", 0, 206, "Content-Range: bytes 0-2097151/4194304\n", kChunkSize + 100, 0, "",
         kChunkSize},
        {"unknown file size", 0, 206, "Content-Range: bytes 0-2097151/*\n", kChunkSize, 0, "", kChunkSize},
        {"identity coding", 0, 206, "Content-Range: bytes 0-2097151/4194304\nContent-Encoding: identity\n",
         kChunkSize, 0, "", kChunkSize},
        {"header name in another case", 0, 206, "content-range: bytes 0-2097151/2097152\n", kChunkSize, 0, "",
         kChunkSize},
        {"short body", 0, 206, "Content-Range: bytes 0-2097151/4194304\n", 1000, -12,
         "GET " + u + ": short body 1000 of 2097152 bytes at offset 0", 0},
        {"short body, unknown length", 2097152, 206, "Content-Range: bytes 2097152-4194303/*\n", 902848, -12,
         "GET " + u + ": short body 902848 of 2097152 bytes at offset 2097152", 0},
        // The file is shorter than the disk: zeros served here would be
        // written back over the server's data later.
        {"file ends inside the chunk", 2097152, 206, "Content-Range: bytes 2097152-2999999/3000000\n", 902848, -12,
         "GET " + u + ": the file on the server has only 3000000 bytes, it ends inside bytes 2097152-4194303 of the disk",
         0},
        {"file ends at the chunk's start", 2097152, 206, "Content-Range: bytes 2097152-2097152/2097152\n", 1, -12,
         "GET " + u + ": bad Content-Range 'bytes 2097152-2097152/2097152' for offset 2097152", 0},
        {"range cut short", 0, 206, "Content-Range: bytes 0-999/4194304\n", 1000, -12,
         "GET " + u + ": bad Content-Range 'bytes 0-999/4194304' for offset 0", 0},
        {"416 past the end", 4194304, 416, "Content-Range: bytes */100\n", 0, -12,
         "GET " + u + " returned HTTP 416: bytes 4194304-6291455 lie past the end of the file on the server", 0},
        {"gzip", 0, 206, "Content-Range: bytes 0-2097151/4194304\nContent-Encoding: gzip\n", kChunkSize, -12,
         "GET " + u + ": the server sent Content-Encoding 'gzip' (only identity is accepted)", 0},
        {"deflate", 0, 206, "Content-Range: bytes 0-2097151/4194304\nContent-Encoding: deflate\n", kChunkSize, -12,
         "GET " + u + ": the server sent Content-Encoding 'deflate' (only identity is accepted)", 0},
        {"wrong offset", 2097152, 206, "Content-Range: bytes 0-2097151/4194304\n", kChunkSize, -12,
         "GET " + u + ": bad Content-Range 'bytes 0-2097151/4194304' for offset 2097152", 0},
        {"other unit", 0, 206, "Content-Range: items 0-2097151/4194304\n", kChunkSize, -12,
         "GET " + u + ": bad Content-Range 'items 0-2097151/4194304' for offset 0", 0},
        {"no dash", 0, 206, "Content-Range: bytes 0/2097152\n", kChunkSize, -12,
         "GET " + u + ": bad Content-Range 'bytes 0/2097152' for offset 0", 0},
        {"last position unknown", 0, 206, "Content-Range: bytes 0-*/4194304\n", kChunkSize, -12,
         "GET " + u + ": bad Content-Range 'bytes 0-*/4194304' for offset 0", 0},
        {"missing header", 0, 206, "", kChunkSize, -12,
         "GET " + u + ": bad Content-Range '(missing)' for offset 0", 0},
        {"200 whole file", 0, 200, "", 5000, -12,
         "server does not support Range: GET " + u +
             " returned 200 (need 206) \xE2\x80\x94 refusing to read the whole file",
         0},
        {"404", 0, 404, "", 0, -12, "GET " + u + " returned HTTP 404 (need 206 partial content)", 0},
        {"500", 0, 500, "", 10, -12, "GET " + u + " returned HTTP 500 (need 206 partial content)", 0},
        {"204", 0, 204, "", 0, -12, "GET " + u + " returned HTTP 204 (need 206 partial content)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_err();
        std::vector<uint8_t> body = pattern(c.body_len, 9);
        route("GET", c.code, c.headers, body);
        std::vector<uint8_t> buf(kChunkSize, 0xCC);
        EXPECT_EQ(c.rc, backend_read(c.offset, buf.data(), kChunkSize));
        EXPECT_EQ(c.msg, last_err());
        if (c.rc == 0) {
            EXPECT_TRUE(std::equal(body.begin(), body.begin() + c.filled, buf.begin()));
            EXPECT_TRUE(all_zero(buf.data() + c.filled, kChunkSize - c.filled));
        }
    }
}

TEST_F(Backend, FileShorterThanTheDiskIsAFailedReadNotZeros) {
    std::vector<uint8_t> file = pattern(3000000, 5);
    ASSERT_EQ(0, belmunta_fake_file(kUrl, file.data(), file.size(), 1));
    std::vector<uint8_t> buf(kChunkSize, 0xCC);
    ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file.begin()));
    for (uint64_t off : {uint64_t{2097152}, uint64_t{4194304}}) {
        SCOPED_TRACE(off);
        clear_err();
        EXPECT_EQ(-12, backend_read(off, buf.data(), kChunkSize));
        EXPECT_NE("", last_err());
    }
}

TEST_F(Backend, ReadLongerThanAChunkIsNotCutShort) {
    // The body limit follows the length asked for, not the chunk size.
    std::vector<uint8_t> file = pattern(3 * kChunkSize, 8);
    ASSERT_EQ(0, belmunta_fake_file(kUrl, file.data(), file.size(), 1));
    std::vector<uint8_t> buf(2 * kChunkSize);
    ASSERT_EQ(0, backend_read(kChunkSize, buf.data(), 2 * kChunkSize)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file.begin() + kChunkSize));
    EXPECT_EQ(2 * kChunkSize + (kChunkReadMax - kChunkSize), Recorder::seen.at(0).max);
}

TEST_F(Backend, RangeIgnoredIsCutNearOneChunk) {
    // A server that ignores Range: the collector stops just above one chunk.
    std::vector<uint8_t> file = pattern(4 * kChunkSize, 6);
    ASSERT_EQ(0, belmunta_fake_file(kUrl, file.data(), file.size(), 0));
    std::vector<uint8_t> buf(kChunkSize);
    EXPECT_EQ(-12, backend_read(0, buf.data(), kChunkSize));
    EXPECT_EQ("server does not support Range: GET " + std::string(kUrl) +
                  " returned 200 (need 206) \xE2\x80\x94 refusing to read the whole file",
              last_err());
    ASSERT_EQ(1u, Recorder::seen.size());
    EXPECT_TRUE(Recorder::seen[0].stopped);
    EXPECT_LT(Recorder::seen[0].offered, 2 * kChunkSize) << "stopped near one chunk, not after the 8 MiB file";
}

TEST_F(Backend, BodyNeverRunsPastTheBuffer) {
    // The body goes straight into the caller's buffer: whatever the server
    // sends, nothing lands behind its `len` bytes, also when a piece of the
    // body straddles that end.
    constexpr std::size_t kGuard = 4096;
    struct Case {
        const char *name;
        long code;
        std::size_t extra;  // body bytes beyond len
        int rc;
    } cases[] = {
        {"a little longer", 206, 1, 0},
        {"up to the limit", 206, kChunkReadMax - kChunkSize, 0},
        {"past the limit", 206, 2 * kChunkSize, 0},
        {"200 whole file", 200, 2 * kChunkSize, -12},
        {"404 with a page", 404, 5000, -12},
    };
    for (uint32_t len : {kChunkSize, 100000u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", len " + std::to_string(len));
            const std::vector<uint8_t> body = pattern(len + c.extra, 13);
            route("GET", c.code, "Content-Range: bytes 0-" + std::to_string(len - 1) + "/8388608\n", body);
            std::vector<uint8_t> buf(len + kGuard, 0xCC);
            EXPECT_EQ(c.rc, backend_read(0, buf.data(), len));
            EXPECT_TRUE(std::all_of(buf.begin() + len, buf.end(), [](uint8_t b) { return b == 0xCC; }));
            if (c.rc == 0) {
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, body.begin()));
            }
            EXPECT_LE(Recorder::seen.back().offered, len + (kChunkReadMax - kChunkSize) + 65536);
        }
    }
}

TEST_F(Backend, TransportFailures) {
    std::vector<uint8_t> buf(kChunkSize);
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "connect refused"));
    EXPECT_EQ(-12, backend_read(0, buf.data(), kChunkSize));
    EXPECT_EQ("transport failure: connect refused", last_err());

    // TLS failures and a scheme that does not fit the port name the fix.
    const std::string cacert = " (if the server's certificate is signed by your own CA, give its PEM file with "
                               "--cacert, \"ca_file\")";
    const struct {
        const char *err;
        std::string hint;
    } tls[] = {
        {"SSL certificate problem: unable to get local issuer certificate", cacert},
        {"OpenSSL/3.0.15: error:0A000086:SSL routines::certificate verify failed", cacert},
        {"Received HTTP/0.9 when not allowed", " (the server may expect HTTPS on this port: try https://)"},
    };
    for (const auto &t : tls) {
        ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, t.err));
        EXPECT_EQ(-12, backend_read(0, buf.data(), kChunkSize));
        EXPECT_EQ("transport failure: " + std::string(t.err) + t.hint, last_err());
    }

    Recorder::fail_silently = true;
    EXPECT_EQ(-12, backend_write(0, buf.data(), kChunkSize));
    EXPECT_EQ("transport failure: unknown", last_err());

    cfg.http = nullptr;
    reopen();
    for (int rc : {backend_read(0, buf.data(), kChunkSize), backend_write(0, buf.data(), kChunkSize)}) {
        EXPECT_EQ(-12, rc);
        EXPECT_EQ("no HTTP transport installed", last_err());
    }
    uint64_t size = 0;
    int exists = 0;
    EXPECT_EQ(-12, backend_probe_size(&size, &exists));
    EXPECT_EQ(-12, backend_ensure_size(67108864));
    EXPECT_EQ("no HTTP transport installed", last_err());
}

// ---- writing ----------------------------------------------------------------------

TEST_F(Backend, WriteStatuses) {
    const std::string u = kUrl;
    const std::string partial = "server does not support partial PUT: PUT " + u + " returned HTTP ";
    const std::string plain = "PUT " + u + " returned HTTP ";
    const std::string lock = ": the server refused the write because of the file's WebDAV lock";
    struct Case {
        long code;
        std::string msg;  // empty: stored
    } cases[] = {
        {200, ""},
        {204, ""},
        {400, partial + "400 (Content-Range not honoured)"},
        {405, partial + "405 (Content-Range not honoured)"},
        {409, partial + "409 (Content-Range not honoured)"},
        {501, partial + "501 (Content-Range not honoured)"},
        // No lock is held here, so there is nothing to look into.
        {412, plain + "412" + lock},
        {423, plain + "423" + lock},
        {507, plain + "507: the server's disk is full"},
        {207, plain + "207"},
        {401, plain + "401: the user name or password is wrong"},
        {403, plain + "403: the server does not let this user write the file (permissions, or a read-only share)"},
        {500, plain + "500: the server cannot write the file (permissions, a read-only share, or its disk)"},
        {202, plain + "202"},
        {206, plain + "206"},
        {302, plain + "302"},
        {100, plain + "100"},
        {404, plain + "404"},
    };
    std::vector<uint8_t> data(kChunkSize, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        clear_err();
        route("PUT", c.code, "");
        EXPECT_EQ(c.msg.empty() ? 0 : -12, backend_write(0, data.data(), kChunkSize));
        EXPECT_EQ(c.msg, last_err());
    }

    // 201 Created for the disk's file: the server made a new file of one
    // PUT's body. No later write is sent, until the backend is opened anew.
    const std::string replaced = plain + "201 (created) for a file that exists: the server replaced the disk file "
                                         "with the body of one partial PUT; writing stopped, the data stays in memory";
    route("PUT", 201, "");
    EXPECT_EQ(-12, backend_write(0, data.data(), kChunkSize));
    EXPECT_EQ(replaced, last_err());
    route("PUT", 204, "");
    Recorder::seen.clear();
    clear_err();
    EXPECT_EQ(-12, backend_write(kChunkSize, data.data(), kChunkSize));
    EXPECT_EQ(replaced, last_err());
    EXPECT_TRUE(Recorder::seen.empty());
    reopen();
    EXPECT_EQ(0, backend_write(kChunkSize, data.data(), kChunkSize)) << last_err();
}

// ---- the size probe and the extension --------------------------------------------------

TEST_F(Backend, ProbeAnswers) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        long code;
        std::string body;
        int rc;
        int exists;
        uint64_t size;
        std::string msg;
    } cases[] = {
        {"missing", 404, "", 0, 0, 0, ""},
        {"apache", 207,
         "<D:response><D:propstat><D:prop><lp1:getcontentlength>73400320</lp1:getcontentlength>"
         "</D:prop></D:propstat></D:response>",
         0, 1, 73400320, ""},
        {"blanks around the digits", 200, "<getcontentlength> \n 1234 </getcontentlength>", 0, 1, 1234, ""},
        {"other properties first", 207,
         "<D:prop><D:getcontenttype>x</D:getcontenttype><D:getcontentlength>5</D:getcontentlength></D:prop>", 0, 1,
         5, ""},
        // Only a 404 means absent: anything else the start cannot read fails it.
        {"forbidden", 403, "", -12, 0, 0, "PROPFIND " + u + " returned HTTP 403: the server does not let this "
                                                            "user read the file (permissions)"},
        {"zero", 207, "<D:getcontentlength>0</D:getcontentlength>", -12, 0, 0,
         "PROPFIND " + u + ": the server gives the file's size as 0; nothing was written"},
        {"no property", 207, "<D:multistatus><D:response/></D:multistatus>", -12, 0, 0, "unreadable"},
        {"property without >", 207, "<getcontentlength", -12, 0, 0, "unreadable"},
        {"empty element", 207, "<D:getcontentlength/>", -12, 0, 0, "unreadable"},
        {"not a number", 207, "<D:getcontentlength>12a</D:getcontentlength>", -12, 0, 0, "unreadable"},
        {"negative", 207, "<D:getcontentlength>-5</D:getcontentlength>", -12, 0, 0, "unreadable"},
        {"too large", 207, "<D:getcontentlength>99999999999999999999999</D:getcontentlength>", -12, 0, 0,
         "unreadable"},
        {"empty body", 207, "", -12, 0, 0, "unreadable"},
        {"server error", 500, "", -12, 0, 0, "PROPFIND " + u + " returned HTTP 500"},
        {"unauthorized", 401, "", -12, 0, 0, "PROPFIND " + u + " returned HTTP 401: the user name or password "
                                                               "is wrong"},
        {"redirect", 301, "", -12, 0, 0, "PROPFIND " + u + " returned HTTP 301"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_err();
        Recorder::seen.clear();
        route("PROPFIND", c.code, "", std::vector<uint8_t>(c.body.begin(), c.body.end()));
        uint64_t size = 77;
        int exists = 7;
        EXPECT_EQ(c.rc, backend_probe_size(&size, &exists));
        EXPECT_EQ(c.msg == "unreadable"
                      ? "PROPFIND " + u +
                            ": the answer gives no readable size for the file (getcontentlength); nothing was written"
                      : c.msg,
                  last_err());
        if (c.rc == 0) {
            EXPECT_EQ(c.exists, exists);
            if (c.exists) {
                EXPECT_EQ(c.size, size);
            }
        }
        ASSERT_EQ(1u, Recorder::seen.size());
        EXPECT_EQ("PROPFIND", Recorder::seen[0].method);
        EXPECT_EQ(std::vector<std::string>{"Depth: 0"}, Recorder::seen[0].headers);
        EXPECT_EQ(nullptr, Recorder::seen[0].body);
        EXPECT_EQ(1048576u, Recorder::seen[0].max) << "an endless answer cannot fill the memory";
    }
}

std::vector<uint8_t> propfind_size(uint64_t n) {
    std::string s = "<D:getcontentlength>" + std::to_string(n) + "</D:getcontentlength>";
    return {s.begin(), s.end()};
}

// The answer to the start's one-byte read of the byte at `at` of a file of `total` bytes.
void last_byte(uint64_t at, uint64_t total, uint8_t value = 0) {
    route("GET", 206,
          "Content-Range: bytes " + std::to_string(at) + "-" + std::to_string(at) + "/" + std::to_string(total) + "\n",
          {value});
}

// The requests made, in order: the method, with " scratch" for the start's
// scratch file and the URL for any other than kUrl.
std::vector<std::string> calls() {
    std::vector<std::string> m;
    for (const st::Seen &s : Recorder::seen)
        m.push_back(s.url == kUrl ? s.method : s.url == st::kScratchUrl ? s.method + " scratch" : s.method + " " + s.url);
    return m;
}

// The methods of the requests to `url` alone.
std::vector<std::string> calls_to(const std::string &url) {
    std::vector<std::string> m;
    for (const st::Seen &s : Recorder::seen)
        if (s.url == url) m.push_back(s.method);
    return m;
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The probe on the scratch file: written whole, written in part, read back, deleted.
const std::vector<std::string> kProbe = {"PUT scratch", "PUT scratch", "GET scratch", "DELETE scratch"};

// A start on a file of `size` bytes (0: missing) that it leaves `total`
// bytes long: the file's size and last byte are those of `size` until the
// start's first PUT to it, then those of `total`.
void route_start(uint64_t size, uint64_t total) {
    auto file_is = [](uint64_t n) {
        if (n == 0) {
            route("PROPFIND", 404, "");
            return;
        }
        route("PROPFIND", 207, "", propfind_size(n));
        last_byte(n - 1, n);
    };
    file_is(size);
    route("PUT", size == 0 ? 201 : 204, "");  // a missing file is created by the first PUT
    Recorder::before = [file_is, total, puts = std::make_shared<int>(0)](const st::Seen &s) {
        if (s.method != "PUT" || s.url != kUrl) return;
        file_is(total);
        if (++*puts == 2) route("PUT", 204, "");
    };
}

void Backend::start_locked() {
    reopen();
    belmunta_fake_reset();
    st::route_lock();
    Recorder::reset();
    st::route_scratch();
    route_start(67108864, 67108864);
    ASSERT_EQ(0, backend_ensure_size(67108864)) << last_err();
    Recorder::reset();
}

TEST_F(Backend, EnsureSizeProvesRangesAndPartialPutOnALargeEnoughFile) {
    const uint64_t size = 100 * 1048576;
    route("PROPFIND", 207, "", propfind_size(size));
    last_byte(size - 1, size, 0xA7);
    route("PUT", 204, "");
    for (uint64_t want : {uint64_t{67108864}, size}) {
        SCOPED_TRACE(want);
        Recorder::seen.clear();
        ASSERT_EQ(0, backend_ensure_size(want)) << last_err();
        ASSERT_EQ(cat({{"PROPFIND", "GET"}, kProbe, {"LOCK", "GET", "PUT", "PROPFIND"}}), calls());
        const st::Seen &put = Recorder::seen[8], &confirm = Recorder::seen[9];
        for (std::size_t get : {1, 7}) {
            EXPECT_EQ(std::vector<std::string>{"Range: bytes=104857599-104857599"}, Recorder::seen[get].headers);
        }
        EXPECT_EQ((std::vector<std::string>{"Content-Range: bytes 104857599-104857599/104857600", st::kIfLine}),
                  put.headers)
            << "the probe PUT names the lock";
        EXPECT_EQ(std::vector<uint8_t>{0xA7}, put.body_copy) << "the byte read is written back in place";
        EXPECT_EQ((std::vector<std::string>{"Depth: 0", "Content-Type: application/xml; charset=utf-8"}),
                  confirm.headers);
        const std::string asked(confirm.body_copy.begin(), confirm.body_copy.end());
        EXPECT_NE(std::string::npos, asked.find("<D:getcontentlength/>")) << asked;
        EXPECT_NE(std::string::npos, asked.find("<D:getetag/>")) << asked;
        backend_close();  // gives the lock back
        EXPECT_EQ("UNLOCK", Recorder::seen.back().method);
        EXPECT_EQ(std::vector<std::string>{"Lock-Token: <opaquelocktoken:t1>"}, Recorder::seen.back().headers);
        reopen();
    }
}

TEST_F(Backend, ScratchProbeWritesInPartReadsBackAndDeletes) {
    route_start(67108864, 67108864);
    ASSERT_EQ(0, backend_ensure_size(67108864)) << last_err();
    std::vector<const st::Seen *> probe;
    for (const st::Seen &s : Recorder::seen)
        if (s.url == st::kScratchUrl) probe.push_back(&s);
    ASSERT_EQ(4u, probe.size());
    EXPECT_EQ(std::vector<std::string>{}, probe[0]->headers) << "written whole, without a lock";
    EXPECT_EQ(st::scratch_whole(), probe[0]->body_copy);
    EXPECT_EQ(std::vector<std::string>{"Content-Range: bytes 4096-5119/8192"}, probe[1]->headers);
    EXPECT_EQ(st::scratch_part(), probe[1]->body_copy);
    EXPECT_EQ("GET", probe[2]->method);
    EXPECT_EQ(std::vector<std::string>{}, probe[2]->headers) << "read back whole";
    EXPECT_EQ("DELETE", probe[3]->method);
    EXPECT_EQ("", last_err());

    // The scratch file lies in the disk's folder.
    struct Case {
        const char *disk, *scratch;
    } urls[] = {
        {"http://fake.test/disk.img", "http://fake.test/.disk.img.probe"},
        {"http://fake.test/a/b/vm.raw", "http://fake.test/a/b/.vm.raw.probe"},
    };
    for (const Case &c : urls) {
        SCOPED_TRACE(c.disk);
        cfg.url = c.disk;
        reopen();
        Recorder::reset();
        ASSERT_EQ(0, belmunta_fake_set("PROPFIND", c.disk, 404, "", nullptr, 0));
        EXPECT_EQ(-12, backend_ensure_size(67108864));  // nothing answers the scratch file here
        ASSERT_EQ(2u, Recorder::seen.size());
        EXPECT_EQ("PUT", Recorder::seen[1].method);
        EXPECT_EQ(c.scratch, Recorder::seen[1].url);
    }
}

// What the scratch file shows decides, before a byte of the disk's file is
// written: a server that cannot write a partial PUT in place is refused
// after the size probe and the read of the last byte, with no PUT or LOCK
// of the disk's file.
TEST_F(Backend, ScratchProbeVerdicts) {
    const std::string s = st::kScratchUrl;
    const std::vector<uint8_t> whole = st::scratch_whole(), part = st::scratch_part(), good = st::scratch_in_place();
    auto cut = [](std::vector<uint8_t> v, std::size_t n) {
        v.resize(n);
        return v;
    };
    std::vector<uint8_t> appended = whole;
    appended.insert(appended.end(), part.begin(), part.end());
    std::vector<uint8_t> other_byte = good;
    other_byte[100] ^= 1;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    auto verdict = [&](const char *what, long status = 204) {
        return "the server cannot hold a disk: it " + std::string(what) + " (learnt on the scratch file " + s +
               ", answered HTTP " + std::to_string(status) + "); the disk file is untouched";
    };
    auto no_partial = [&](long status) {
        return "server does not support partial PUT: PUT " + s + " returned HTTP " + std::to_string(status) +
               " (Content-Range not honoured); tried on a scratch file beside the disk, the disk file is untouched";
    };
    const std::vector<std::string> refused_at_once = {"PUT scratch"},
                                   partial_refused = {"PUT scratch", "PUT scratch", "DELETE scratch"};
    struct Case {
        const char *name;
        st::ScratchAnswers answers;
        std::string msg;  // empty: the start goes on
        std::vector<std::string> scratch;
    } cases[] = {
        {"in place", {}, "", kProbe},
        {"in place, the delete refused", {.del = 500}, "", kProbe},
        {"in place, answered 200", {.put = 200, .partial_put = 200}, "", kProbe},
        {"replaces", {.body = part}, verdict("replaces the whole file with the body of a partial PUT (it ignores "
                                             "Content-Range)"),
         kProbe},
        {"replaces, answered 201", {.partial_put = 201, .body = part},
         verdict("replaces the whole file with the body of a partial PUT (it ignores Content-Range)", 201), kProbe},
        {"appends", {.body = appended}, verdict("appends the body of a partial PUT to the end of the file"), kProbe},
        {"truncates", {.body = cut(good, 5120)}, verdict("cuts the file off at the end of a partial PUT"), kProbe},
        {"shorter", {.body = cut(good, 8191)}, verdict("changes the file's size on a partial PUT"), kProbe},
        {"longer", {.body = longer}, verdict("changes the file's size on a partial PUT"), kProbe},
        {"empty", {.body = {}}, verdict("changes the file's size on a partial PUT"), kProbe},
        {"another byte changed", {.body = other_byte}, verdict("changes bytes that the partial PUT did not cover"),
         kProbe},
        {"the partial PUT not carried out", {.body = whole}, verdict("answers a partial PUT without writing it"),
         kProbe},
        {"partial PUT 501", {.partial_put = 501}, no_partial(501), partial_refused},
        {"partial PUT 400", {.partial_put = 400}, no_partial(400), partial_refused},
        {"partial PUT 405", {.partial_put = 405}, no_partial(405), partial_refused},
        {"scratch read refused", {.get = 404},
         "GET " + s + " returned HTTP 404: the scratch file beside the disk cannot be read back; the disk file is "
                      "untouched",
         kProbe},
        {"scratch read as a range", {.get = 206},
         "GET " + s + " returned HTTP 206: the scratch file beside the disk cannot be read back; the disk file is "
                      "untouched",
         kProbe},
        {"scratch write refused", {.put = 403},
         "PUT " + s + " returned HTTP 403: the server does not let this user write the file (permissions, or a "
                      "read-only share); the start writes a small scratch file beside the disk to learn how the "
                      "server handles partial writes, and the server refused it; the disk file is untouched",
         refused_at_once},
        {"no folder", {.put = 409}, "PUT " + s + " returned HTTP 409: the parent folder does not exist on the server",
         refused_at_once},
    };
    for (bool exists : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (exists ? ", existing file" : ", missing file"));
            reopen();  // one start each
            belmunta_fake_reset();
            st::route_lock();
            Recorder::reset();
            st::route_scratch(c.answers);
            route_start(exists ? 67108864 : 0, 67108864);
            clear_err();
            EXPECT_EQ(c.msg.empty() ? 0 : -12, backend_ensure_size(67108864));
            EXPECT_EQ(c.msg, last_err());
            std::vector<std::string> scratch = calls();
            std::erase_if(scratch, [](const std::string &m) { return !m.ends_with(" scratch"); });
            EXPECT_EQ(c.scratch, scratch);
            if (!c.msg.empty()) {
                const std::vector<std::string> disk =
                    exists ? std::vector<std::string>{"PROPFIND", "GET"} : std::vector<std::string>{"PROPFIND"};
                EXPECT_EQ(disk, calls_to(kUrl));
                EXPECT_EQ(0u, belmunta_fake_calls("PUT", kUrl));
                EXPECT_EQ(0u, belmunta_fake_calls("LOCK", kUrl));
            }
        }
    }
}

TEST_F(Backend, LockIsRefreshedAfterAThirdOfItsTimeoutAndGivenBack) {
    cfg.lock_timeout = std::chrono::seconds(3);
    reopen();
    const uint64_t size = 67108864;
    route("PROPFIND", 207, "", propfind_size(size));
    last_byte(size - 1, size);
    route("PUT", 204, "");
    ASSERT_EQ(0, backend_ensure_size(size)) << last_err();
    ASSERT_EQ(cat({{"PROPFIND", "GET"}, kProbe, {"LOCK", "GET", "PUT", "PROPFIND"}}), calls());
    const st::Seen &lock = Recorder::seen[6];
    EXPECT_EQ((std::vector<std::string>{"Timeout: Second-3", "Depth: 0", "Content-Type: application/xml; charset=utf-8"}),
              lock.headers);
    EXPECT_NE(std::string::npos, std::string(lock.body_copy.begin(), lock.body_copy.end()).find("<D:exclusive/>"));

    Recorder::seen.clear();
    backend_keepalive();
    EXPECT_TRUE(Recorder::seen.empty()) << "not due yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    backend_keepalive();
    ASSERT_EQ(1u, Recorder::seen.size());
    EXPECT_EQ("LOCK", Recorder::seen[0].method);
    EXPECT_EQ((std::vector<std::string>{"Timeout: Second-3", st::kIfLine}), Recorder::seen[0].headers);
    EXPECT_EQ(nullptr, Recorder::seen[0].body) << "a refresh has no body";
    backend_keepalive();
    EXPECT_EQ(1u, Recorder::seen.size()) << "just refreshed";

    backend_close();
    ASSERT_EQ(2u, Recorder::seen.size());
    EXPECT_EQ("UNLOCK", Recorder::seen[1].method);
    reopen();
}

TEST_F(Backend, EnsureSizeRefusesAServerThatCannotDoTheDisksRequests) {
    const std::string u = kUrl;
    const uint64_t size = 67108864;
    const std::string good = "Content-Range: bytes 67108863-67108863/67108864\n";
    const std::string partial = "server does not support partial PUT: PUT " + u + " returned HTTP ";
    struct Case {
        const char *name;
        long get_code;
        std::string get_headers;
        std::size_t get_body;
        long put_code;  // 0: no PUT may be made, not even to the scratch file
        std::string msg;
    } cases[] = {
        {"range ignored", 200, "", 4096, 0,
         "server does not support Range: GET " + u +
             " returned 200 (need 206) \xE2\x80\x94 refusing to read the whole file"},
        {"read refused", 403, "", 0, 0, "GET " + u + " returned HTTP 403: the server does not let this user "
                                                     "read the file (permissions)"},
        {"another byte", 206, "Content-Range: bytes 0-0/67108864\n", 1, 0,
         "GET " + u + ": bad Content-Range 'bytes 0-0/67108864' for offset 67108863"},
        {"another size", 206, "Content-Range: bytes 67108863-67108863/67108865\n", 1, 0,
         "GET " + u + ": bad Content-Range 'bytes 67108863-67108863/67108865' for offset 67108863"},
        {"no byte", 206, good, 0, 0, "GET " + u + ": short body 0 of 1 bytes at offset 67108863"},
        // The scratch file takes partial PUTs, the disk's file does not.
        {"partial PUT not implemented", 206, good, 1, 501, partial + "501 (Content-Range not honoured)"},
        {"read-only share (405)", 206, good, 1, 405, partial + "405 (Content-Range not honoured)"},
        {"read-only share (403)", 206, good, 1, 403, "PUT " + u + " returned HTTP 403: the server does not let "
                                                                  "this user write the file (permissions, or a "
                                                                  "read-only share)"},
        {"disk full", 206, good, 1, 507, "PUT " + u + " returned HTTP 507: the server's disk is full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();  // one start each
        Recorder::reset();
        belmunta_fake_reset();
        st::route_lock();
        st::route_scratch();
        clear_err();
        route("PROPFIND", 207, "", propfind_size(size));
        route("GET", c.get_code, c.get_headers, std::vector<uint8_t>(c.get_body, 0x11));
        route("PUT", c.put_code != 0 ? c.put_code : 204, "");
        EXPECT_EQ(-12, backend_ensure_size(size));
        EXPECT_EQ(c.msg, last_err());
        if (c.put_code == 0) {
            EXPECT_EQ((std::vector<std::string>{"PROPFIND", "GET"}), calls()) << "nothing written anywhere";
        } else {
            EXPECT_EQ(cat({{"PROPFIND", "GET"}, kProbe, {"LOCK", "GET", "PUT"}}), calls());
        }
    }
}

TEST_F(Backend, EnsureSizeExtendsWithOneByteThenReadsItBack) {
    struct Case {
        const char *name;
        uint64_t size;  // 0: missing
        std::vector<std::string> calls;
    } cases[] = {
        {"missing", 0, cat({{"PROPFIND"}, kProbe, {"PUT", "LOCK", "GET", "PROPFIND"}})},
        {"short", 4096, cat({{"PROPFIND", "GET"}, kProbe, {"PUT", "LOCK", "GET", "PROPFIND"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();  // one start each
        Recorder::seen.clear();
        route_start(c.size, 67108864);
        ASSERT_EQ(0, backend_ensure_size(67108864)) << last_err();
        ASSERT_EQ(c.calls, calls());
        const std::size_t at = c.size != 0 ? 6 : 5;  // the PUT after the probe
        if (c.size != 0) {
            EXPECT_EQ(std::vector<std::string>{"Range: bytes=4095-4095"}, Recorder::seen[1].headers);
        }
        const st::Seen &put = Recorder::seen[at];
        EXPECT_EQ(std::vector<std::string>{"Content-Range: bytes 67108863-67108863/67108864"}, put.headers)
            << "made or extended before the lock is taken";
        ASSERT_EQ(1u, put.body_len);
        EXPECT_EQ(0, *static_cast<const uint8_t *>(put.body));
        EXPECT_EQ(std::vector<std::string>{"Range: bytes=67108863-67108863"}, Recorder::seen[at + 2].headers);
        EXPECT_EQ("", last_err());
    }
}

// The complete length in every PUT's Content-Range is the file's size: the
// one it has when it is at least as long as the disk, else the disk's.
TEST_F(Backend, EveryPutAnnouncesTheFilesSize) {
    struct Case {
        const char *name;
        uint64_t size;  // the file's at the start, 0: missing
        uint64_t disk;  // asked of ensure_size
        uint64_t total;
    } cases[] = {
        {"longer than the disk", 104857600, 67108864, 104857600},
        {"as long as the disk", 67108864, 67108864, 67108864},
        {"shorter than the disk", 4096, 67108864, 67108864},
        {"missing", 0, 67108864, 67108864},
    };
    std::vector<uint8_t> data = pattern(kChunkSize, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();  // one start each
        Recorder::seen.clear();
        route_start(c.size, c.total);
        ASSERT_EQ(0, backend_ensure_size(c.disk)) << last_err();
        ASSERT_EQ(0, backend_write(0, data.data(), kChunkSize)) << last_err();
        ASSERT_EQ(0, backend_write(c.disk - kChunkSize, data.data(), kChunkSize)) << last_err();
        ASSERT_EQ(0, backend_write(c.disk - 512, data.data(), 512)) << last_err();
        // The complete length of each PUT: what follows the slash of its Content-Range.
        std::vector<std::string> totals;
        for (const st::Seen &s : Recorder::seen)
            if (s.method == "PUT") {
                std::string total = "none";
                for (const std::string &h : s.headers)
                    if (h.rfind("Content-Range: bytes ", 0) == 0) total = h.substr(h.rfind('/') + 1);
                totals.push_back((s.url == kUrl ? "" : "scratch ") + total);
            }
        const std::string t = std::to_string(c.total);
        EXPECT_EQ((std::vector<std::string>{"scratch none", "scratch 8192", t, t, t, t}), totals)
            << "the scratch file is written whole first, then in part with its own size";
    }
}

// After the start's write the file's size is asked again; a size other than
// the one written means the server does not write in place. An answer that
// gives no size is not judged.
TEST_F(Backend, EnsureSizeConfirmsTheSizeItLeft) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        long code;
        std::string body;
        std::string msg;
    } cases[] = {
        {"the size written", 207, "<D:getcontentlength>67108864</D:getcontentlength>", ""},
        {"a byte more", 207, "<D:getcontentlength>67108865</D:getcontentlength>",
         "PROPFIND " + u + ": the file is 67108865 bytes long after the start's write, not 67108864: the server does "
                           "not write partial PUTs in place"},
        {"only the byte written", 207, "<D:getcontentlength>1</D:getcontentlength>",
         "PROPFIND " + u + ": the file is 1 bytes long after the start's write, not 67108864: the server does not "
                           "write partial PUTs in place"},
        {"no size in the answer", 207, "<D:multistatus/>", ""},
        {"refused", 403, "", ""},
    };
    for (uint64_t size : {uint64_t{0}, uint64_t{4096}, uint64_t{67108864}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", a file of " + std::to_string(size));
            reopen();  // one start each
            Recorder::seen.clear();
            clear_err();
            route_start(size, 67108864);
            const std::string body = c.body;
            const long code = c.code;
            Recorder::before = [prev = Recorder::before, code, body](const st::Seen &s) {
                prev(s);
                if (s.method == "PUT" && s.url == kUrl) route("PROPFIND", code, "", {body.begin(), body.end()});
            };
            EXPECT_EQ(c.msg.empty() ? 0 : -12, backend_ensure_size(67108864));
            EXPECT_EQ(c.msg, last_err());
            std::vector<std::string> want =
                cat({size != 0 ? std::vector<std::string>{"PROPFIND", "GET"} : std::vector<std::string>{"PROPFIND"},
                     kProbe,
                     size == 67108864 ? std::vector<std::string>{"LOCK", "GET", "PUT", "PROPFIND"}
                                      : std::vector<std::string>{"PUT", "LOCK", "GET", "PROPFIND"}});
            // A file the failed start made is taken away again, its lock first.
            if (!c.msg.empty() && size == 0) want.insert(want.end(), {"UNLOCK", "DELETE"});
            EXPECT_EQ(want, calls());
            if (c.msg.empty()) continue;
            // Nothing is written to a file the server does not write in place.
            Recorder::seen.clear();
            static const uint8_t kBlock[512] = {};
            EXPECT_EQ(-12, backend_write(0, kBlock, sizeof kBlock));
            EXPECT_EQ("writing stopped", last_err());
            EXPECT_TRUE(calls().empty());
        }
    }
}

TEST_F(Backend, EnsureSizeCreatesMissingFileWhenPartialPutGets404) {
    const std::string u = kUrl;
    const std::vector<std::string> partial = {"Content-Range: bytes 67108863-67108863/67108864"};
    const std::vector<std::string> create = {"If-None-Match: *"};
    struct Case {
        const char *name;
        bool exists;
        long second;  // answer after the empty PUT; 0: the empty PUT never comes
        int rc;
        std::string msg;
        std::vector<std::vector<std::string>> puts;
        bool deleted;  // the file the start made is taken away again
    } cases[] = {
        {"created, second PUT succeeds", false, 204, 0, "", {partial, create, partial}, false},
        {"created, second PUT fails", false, 404, -12, "PUT " + u + " returned HTTP 404", {partial, create, partial},
         true},
        {"created, second PUT refused", false, 501, -12,
         "server does not support partial PUT: PUT " + u + " returned HTTP 501 (Content-Range not honoured)",
         {partial, create, partial}, true},
        {"existing file: no retry", true, 0, -12, "PUT " + u + " returned HTTP 404", {partial}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();  // one start each
        belmunta_fake_reset();
        st::route_lock();
        Recorder::reset();
        st::route_scratch();
        clear_err();
        if (c.exists) {
            route("PROPFIND", 207, "", propfind_size(10));
            last_byte(9, 10);
        } else {
            route("PROPFIND", 404, "");
            last_byte(67108863, 67108864);
        }
        route("PUT", 404, "");
        route("DELETE", 204, "");
        const long second = c.second;
        Recorder::before = [second, made = std::make_shared<bool>(false)](const st::Seen &s) {
            // The empty PUT creates the file (201): from then on PUT answers `second`.
            if (s.method != "PUT" || s.url != kUrl || second == 0) return;
            if (s.body_len == 0) {
                route("PUT", 201, "");
                *made = true;
            } else if (*made) {
                route("PUT", second, "");
            }
        };
        EXPECT_EQ(c.rc, backend_ensure_size(67108864));
        EXPECT_EQ(c.msg, last_err());
        std::vector<std::vector<std::string>> puts;
        for (const st::Seen &s : Recorder::seen)
            if (s.method == "PUT" && s.url == kUrl) {
                puts.push_back(s.headers);
                if (s.headers == create) {
                    EXPECT_EQ(0u, s.body_len);
                    EXPECT_NE(nullptr, s.body) << "an empty body, not none, so that a length is sent";
                } else {
                    EXPECT_EQ(1u, s.body_len);
                }
            }
        EXPECT_EQ(c.puts, puts);
        EXPECT_EQ(c.deleted ? 1u : 0u, belmunta_fake_calls("DELETE", kUrl));
        if (c.deleted) {
            EXPECT_EQ("DELETE", calls().back()) << "the last request";
        }
        if (c.rc == 0) {
            EXPECT_EQ(cat({{"PROPFIND"}, kProbe, {"PUT", "PUT", "PUT", "LOCK", "GET", "PROPFIND"}}), calls());
        }
    }
}

TEST_F(Backend, EnsureSizeExtensionPut409MeansAMissingFolder) {
    const std::string u = kUrl;
    struct Case {
        bool exists;
        std::string msg;
    } cases[] = {
        {false, "PUT " + u + " returned HTTP 409: the parent folder does not exist on the server"},
        {true, "server does not support partial PUT: PUT " + u + " returned HTTP 409 (Content-Range not honoured)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exists);
        reopen();  // one start each
        if (c.exists) {
            route("PROPFIND", 207, "", propfind_size(10));
            last_byte(9, 10);
        } else {
            route("PROPFIND", 404, "");
        }
        route("PUT", 409, "");
        EXPECT_EQ(-12, backend_ensure_size(67108864));
        EXPECT_EQ(c.msg, last_err());
    }
    // A missing folder usually shows first on the scratch file beside the
    // disk (ScratchProbeVerdicts); here only the disk's file lacks it.
}

TEST_F(Backend, EnsureSizeEmptyPutFailure) {
    route("PROPFIND", 404, "");
    route("PUT", 404, "");
    Recorder::before = [](const st::Seen &s) {
        if (s.method == "PUT" && s.url == kUrl && s.body_len == 0) Recorder::fail_silently = true;
    };
    EXPECT_EQ(-12, backend_ensure_size(67108864));
    EXPECT_EQ("transport failure: unknown", last_err());
    EXPECT_EQ(cat({{"PROPFIND"}, kProbe, {"PUT", "PUT"}}), calls())
        << "probe, scratch file, partial PUT, empty PUT and nothing more: the file was not made";
}

TEST_F(Backend, EnsureSizeProbeFailure) {
    route("PROPFIND", 500, "");
    EXPECT_EQ(-12, backend_ensure_size(67108864));
    EXPECT_EQ("PROPFIND " + std::string(kUrl) + " returned HTTP 500", last_err());
    EXPECT_EQ(0u, belmunta_fake_calls_method("PUT"));
}

// ---- after the start -----------------------------------------------------------------

// The first write-back asks for the file's size once: a server that changed
// it does not write in place, and nothing more is written.
TEST_F(Backend, FirstWriteBackChecksTheSize) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        long code;
        uint64_t size;  // 0: no size in the answer
        std::string msg;
    } cases[] = {
        {"unchanged", 207, 67108864, ""},
        {"not readable", 500, 0, ""},
        {"no size in the answer", 207, 0, ""},
        {"cut to the PUT's end", 207, 2097152,
         "the file " + u + " on the server is now 2097152 bytes long, not 67108864: the server does not write partial "
                           "PUTs in place; writing stopped, the data stays in memory"},
    };
    std::vector<uint8_t> data = pattern(kChunkSize, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();  // one start each
        route_start(67108864, 67108864);
        ASSERT_EQ(0, backend_ensure_size(67108864)) << last_err();
        Recorder::reset();
        clear_err();
        const std::string body = c.size != 0 ? "<D:getcontentlength>" + std::to_string(c.size) + "</D:getcontentlength>"
                                             : "<D:multistatus/>";
        route("PROPFIND", c.code, "", {body.begin(), body.end()});
        EXPECT_EQ(c.msg.empty() ? 0 : -12, backend_write(0, data.data(), kChunkSize));
        EXPECT_EQ(c.msg, last_err());
        ASSERT_EQ((std::vector<std::string>{"PUT", "PROPFIND"}), calls());
        EXPECT_EQ((std::vector<std::string>{"Depth: 0", "Content-Type: application/xml; charset=utf-8"}),
                  Recorder::seen[1].headers);
        Recorder::seen.clear();
        clear_err();
        EXPECT_EQ(c.msg.empty() ? 0 : -12, backend_write(kChunkSize, data.data(), kChunkSize));
        EXPECT_EQ(c.msg, last_err());
        EXPECT_EQ(c.msg.empty() ? std::vector<std::string>{"PUT"} : std::vector<std::string>{}, calls())
            << "asked once; after a changed size nothing more is sent";
    }
}

// A write whose outcome is unknown (a gateway's 502, or a connection that
// ended without an answer) makes the next one renew the lock first: UNLOCK, then LOCK, then the PUT
// with the new token. The old token may be void already (an earlier UNLOCK
// whose answer was lost): Apache answers that UNLOCK with 400, RFC 4918 with
// 409; either way the new lock is taken and the write goes on.
TEST_F(Backend, ARenewalAfterAnUnansweredWriteGoesOnWhenTheOldTokenIsVoid) {
    std::vector<uint8_t> data = pattern(kChunkSize, 7);
    for (long unlock : {204L, 400L, 409L}) {
        SCOPED_TRACE(unlock);
        ASSERT_NO_FATAL_FAILURE(start_locked());
        backend_set_retry_window(std::chrono::milliseconds(200));
        route("PUT", 502, "");  // a gateway gave up on it: no telling whether it was written
        EXPECT_EQ(-12, backend_write(0, data.data(), kChunkSize));
        Recorder::reset();
        clear_err();
        route("UNLOCK", unlock, "");
        ASSERT_EQ(0, belmunta_fake_set("LOCK", kUrl, 200, "Lock-Token: <opaquelocktoken:t2>\n", nullptr, 0));
        route("PUT", 204, "");
        EXPECT_EQ(0, backend_write(0, data.data(), kChunkSize)) << last_err();
        // (The PROPFIND is the size check that follows the first write.)
        EXPECT_EQ((std::vector<std::string>{"UNLOCK", "LOCK", "PUT", "PROPFIND"}), calls());
        ASSERT_GE(Recorder::seen.size(), 3u);
        EXPECT_EQ("Lock-Token: <opaquelocktoken:t1>", Recorder::seen[0].headers.at(0));
        EXPECT_EQ("If: (<opaquelocktoken:t2>)", Recorder::seen[2].headers.at(1)) << "the PUT names the new lock";
    }
}

// A PUT refused (412, 423) although it names the lock: the lock discovery
// tells a lost lock (taken again, the PUT sent again) from one another host
// took over (writing stops).
TEST_F(Backend, RefusedLockedWriteLooksIntoTheLock) {
    const std::string u = kUrl;
    auto active = [](const std::string &token, const std::string &owner) {
        return "<D:activelock><D:locktype><D:write/></D:locktype><D:locktoken><D:href>" + token +
               "</D:href></D:locktoken><D:owner>" + owner + "</D:owner></D:activelock>";
    };
    auto discovery = [](const std::string &locks) {
        return "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:propstat><D:prop><D:lockdiscovery>" + locks +
               "</D:lockdiscovery></D:prop></D:propstat></D:response></D:multistatus>";
    };
    const std::string taken = "the lock on " + u + " was taken over by other host: writing stopped, the data not yet "
                                                   "on the server stays in memory";
    struct Case {
        const char *name;
        long discovery_code;
        std::string locks;
        uint64_t size;  // the file's size after the lock was lost
        int rc;
        std::string msg;
        std::vector<std::string> calls;  // after the refused PUT
        bool stops;                      // no later write is sent
    } cases[] = {
        {"lock lost", 207, "", 67108864, 0,
         "warning: the server had lost the lock on " + u + "; it was taken again (the file's size is unchanged)",
         {"PROPFIND", "PROPFIND", "LOCK", "PUT", "PROPFIND"}, false},
        {"taken over", 207, active("opaquelocktoken:other", "other host"), 67108864, -12, taken, {"PROPFIND"}, true},
        {"still listed", 207, active("opaquelocktoken:t1", "nuvelka"), 67108864, -12,
         u + ": the server refused a write with this target's lock, which it still lists", {"PROPFIND"}, false},
        {"discovery unreadable", 500, "", 67108864, -12,
         u + ": the server no longer honours this target's lock, and its lock discovery cannot be read", {"PROPFIND"},
         false},
        {"lock lost, file changed", 207, "", 1048576, -12,
         "the lock on " + u + " was lost and the file is now 1048576 bytes long, not 67108864: someone else changed "
                              "it; writing stopped, the data not yet on the server stays in memory",
         {"PROPFIND", "PROPFIND"}, true},
    };
    std::vector<uint8_t> data = pattern(kChunkSize, 6);
    for (long refusal : {412L, 423L}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(refusal));
            ASSERT_NO_FATAL_FAILURE(start_locked());  // one start each
            clear_err();
            route("PUT", refusal, "");
            const std::string disc = discovery(c.locks), size = "<D:getcontentlength>" + std::to_string(c.size) +
                                                                "</D:getcontentlength>";
            const long code = c.discovery_code;
            Recorder::before = [disc, size, code](const st::Seen &s) {
                const std::string body(s.body_copy.begin(), s.body_copy.end());
                if (s.method == "PROPFIND" && body.find("lockdiscovery") != std::string::npos)
                    route("PROPFIND", code, "", {disc.begin(), disc.end()});
                else if (s.method == "PROPFIND")
                    route("PROPFIND", 207, "", {size.begin(), size.end()});
                else if (s.method == "LOCK") {  // taken again: a new token, and the PUT goes through
                    ASSERT_EQ(0, belmunta_fake_set("LOCK", kUrl, 200, "Lock-Token: <opaquelocktoken:t2>\n", nullptr,
                                                   0));
                    route("PUT", 204, "");
                }
            };
            EXPECT_EQ(c.rc, backend_write(0, data.data(), kChunkSize));
            EXPECT_EQ(c.msg, last_err());
            EXPECT_EQ(cat({{"PUT"}, c.calls}), calls());
            EXPECT_EQ((std::vector<std::string>{"Content-Range: bytes 0-2097151/67108864", st::kIfLine}),
                      Recorder::seen.at(0).headers);
            if (c.rc == 0) {
                EXPECT_EQ((std::vector<std::string>{"Content-Range: bytes 0-2097151/67108864",
                                                    "If: (<opaquelocktoken:t2>)"}),
                          Recorder::seen.at(4).headers)
                    << "sent again with the new lock";
            }
            if (c.stops) {  // the next write is refused without a request
                Recorder::seen.clear();
                EXPECT_EQ(-12, backend_write(0, data.data(), kChunkSize));
                EXPECT_EQ(c.msg, last_err());
                EXPECT_TRUE(Recorder::seen.empty());
            }
        }
    }
}

// ---- transient failures -----------------------------------------------------------------

// The first `bad` requests meet `fault` (a status, or a transport failure
// for 0), later ones the route set up by the case.
struct Flaky {
    long fault;
    int bad;
    std::string headers;
};

void make_flaky(const char *method, const Flaky &f) {
    auto n = std::make_shared<int>(0);
    const std::string m = method;
    // The fault route is set before the first request and taken away after
    // the last bad one, restoring the good answer.
    auto set_fault = [m, f] {
        if (f.fault == 0)
            ASSERT_EQ(0, belmunta_fake_fail(m.c_str(), kUrl, "connection reset"));
        else
            route(m.c_str(), f.fault, f.headers);
    };
    std::function<void()> good;
    if (m == "GET")
        good = [] { route("GET", 206, "Content-Range: bytes 0-2097151/67108864\n", pattern(kChunkSize, 3)); };
    else
        good = [] { route("PUT", 204, ""); };
    if (f.bad > 0) set_fault();
    else good();
    Recorder::before = [n, f, good](const st::Seen &) {
        if (++*n == f.bad + 1) good();
    };
}

TEST_F(Backend, TransientFailuresAreRetriedWithinTheWindow) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        const char *method;
        Flaky flaky;
        int rc;
        std::size_t requests;
        std::string msg;
    } cases[] = {
        {"503 twice", "PUT", {503, 2, ""}, 0, 3, ""},
        {"500 once", "GET", {500, 1, ""}, 0, 2, ""},
        {"502, 504", "PUT", {502, 1, ""}, 0, 2, ""},
        {"429", "PUT", {429, 1, ""}, 0, 2, ""},
        {"reset twice", "GET", {0, 2, ""}, 0, 3, ""},
        // Final answers are not repeated.
        {"404", "GET", {404, 5, ""}, -12, 1, "GET " + u + " returned HTTP 404 (need 206 partial content)"},
        {"403", "PUT", {403, 5, ""}, -12, 1, "PUT " + u + " returned HTTP 403: the server does not let this "
                                                          "user write the file (permissions, or a read-only share)"},
        {"409", "PUT", {409, 5, ""}, -12, 1,
         "server does not support partial PUT: PUT " + u + " returned HTTP 409 (Content-Range not honoured)"},
        {"501", "PUT", {501, 5, ""}, -12, 1,
         "server does not support partial PUT: PUT " + u + " returned HTTP 501 (Content-Range not honoured)"},
        {"401", "GET", {401, 5, ""}, -12, 1, "GET " + u + " returned HTTP 401: the user name or password is wrong"},
    };
    backend_set_retry_window(std::chrono::milliseconds(5000));
    std::vector<uint8_t> buf(kChunkSize);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::reset();
        belmunta_fake_reset();
        clear_err();
        make_flaky(c.method, c.flaky);
        const int rc = std::string(c.method) == "GET" ? backend_read(0, buf.data(), kChunkSize)
                                                      : backend_write(0, buf.data(), kChunkSize);
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.msg, last_err());
        EXPECT_EQ(c.requests, Recorder::seen.size());
        if (c.rc == 0 && std::string(c.method) == "GET") {
            EXPECT_EQ(pattern(kChunkSize, 3), buf) << "only the good answer's bytes";
        }
    }
}

TEST_F(Backend, RetriesEndWithTheWindowAndTheLastAnswer) {
    const std::string u = kUrl;
    struct Case {
        const char *name;
        const char *method;
        long fault;
        std::string msg;
    } cases[] = {
        {"PUT 500", "PUT", 500, "PUT " + u + " returned HTTP 500: the server cannot write the file "
                                             "(permissions, a read-only share, or its disk)"},
        {"GET 503", "GET", 503, "GET " + u + " returned HTTP 503 (need 206 partial content)"},
        {"reset", "GET", 0, "transport failure: connection reset"},
    };
    std::vector<uint8_t> buf(kChunkSize);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::reset();
        belmunta_fake_reset();
        make_flaky(c.method, {c.fault, 1000000, ""});
        backend_set_retry_window(std::chrono::milliseconds(4000));
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::string(c.method) == "GET" ? backend_read(0, buf.data(), kChunkSize)
                                                      : backend_write(0, buf.data(), kChunkSize);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(-12, rc);
        EXPECT_EQ(c.msg, last_err());
        // Pauses of 100, 200, 400 and 800 ms; the next (1600) is cut so that
        // the last try comes 1.5 s before the window ends, and its answer is
        // the last: tries at 0, 0.1, 0.3, 0.7, 1.5 and 2.5 s.
        EXPECT_EQ(6u, Recorder::seen.size());
        EXPECT_GE(took, std::chrono::milliseconds(2400)) << "the last try waits for its time";
        EXPECT_LT(took, std::chrono::milliseconds(4000)) << "no pause runs past the window";
    }
}

TEST_F(Backend, RetryAfterIsHonouredWithinTheWindow) {
    backend_set_retry_window(std::chrono::milliseconds(5000));
    make_flaky("PUT", {503, 1, "Retry-After: 1\n"});
    std::vector<uint8_t> buf(kChunkSize);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, backend_write(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(2u, Recorder::seen.size());

    // A pause asked for beyond the window is cut so that one last try comes
    // 1.5 s before the window ends; its answer is the last.
    Recorder::reset();
    belmunta_fake_reset();
    make_flaky("PUT", {429, 1000000, "Retry-After: 60\n"});
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(-12, backend_write(0, buf.data(), kChunkSize));
    const auto took = std::chrono::steady_clock::now() - t1;
    EXPECT_EQ("PUT " + std::string(kUrl) + " returned HTTP 429", last_err());
    EXPECT_EQ(2u, Recorder::seen.size());
    // The last try comes at 3.5 s; one at the window's end would come at 5 s.
    EXPECT_GE(took, std::chrono::milliseconds(3400)) << "the pause is the window's rest, not none";
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << "the last try comes 1.5 s before the window ends";
}

// ---- extra header lines ---------------------------------------------------------------

TEST_F(Backend, ExtraHeaderSplitting) {
    const std::string fits = "F: " + std::string(1019, 'f');   // 1022 bytes: exactly fills the area
    const std::string too_long = "T: " + std::string(1020, 't');
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"none", "", {}},
        {"CRLF", "A: 1\r\nB: 2", {"A: 1", "B: 2"}},
        {"LF", "A: 1\nB: 2\n", {"A: 1", "B: 2"}},
        {"commas", "A: 1, B: 2", {"A: 1", "B: 2"}},
        {"quoted keeps its comma", "\"X: a, b\"", {"X: a, b"}},
        {"quoted and plain", "\"X: a, b\",Y: c\r\n\"Z: d\"", {"X: a, b", "Y: c", "Z: d"}},
        // A line break inside a line would split it into two on the wire.
        {"line break inside", "\"Z: \nInjected: 1\"\nA: x\rB: y\nC: 3", {"C: 3"}},
        {"without a colon", "junk\nA: 1", {"A: 1"}},
        {"empty quotes", "\"\",A: 1", {"A: 1"}},
        {"unterminated quote", "A: 1,\"B: x, y", {"A: 1", "B: x, y"}},
        {"blanks trimmed, tabs kept", "  A: 1  \r\n\tB: 2\t\r\n\" C: 3 \"", {"A: 1", "B: 2\t", "C: 3"}},
        {"carriage return inside", "A: x\ry\r\nB: 2", {"B: 2"}},
        {"exactly fills", fits, {fits}},
        {"one byte too long", too_long, {}},
    };
    route("PROPFIND", 404, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.extra_headers = c.text;
        reopen();
        Recorder::seen.clear();
        uint64_t size = 0;
        int exists = 0;
        ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
        std::vector<std::string> want = c.lines;
        want.push_back("Depth: 0");
        EXPECT_EQ(want, Recorder::seen.at(0).headers);
    }
}

TEST_F(Backend, ExtraHeaderAreaFull) {
    // With 700 bytes of the area taken, a line that no longer fits is dropped
    // while a later, shorter one still goes in.
    const std::string a = "A: " + std::string(297, 'a');  // 300 bytes
    const std::string b = "B: " + std::string(97, 'b');   // 100 bytes
    const std::string text = a + "," + b + ",C: 3";
    char storage[1024];
    std::size_t used = 700;
    hdrset_t hs;
    hdr_reset(&hs);
    hdr_add_extra(&hs, text.c_str(), storage, sizeof storage, &used);
    ASSERT_EQ(2u, hs.n);
    EXPECT_EQ(a, hs.lines[0]);
    EXPECT_STREQ("C: 3", hs.lines[1]);
    EXPECT_EQ(storage + 700, hs.lines[0]);
    EXPECT_EQ(700u + 301 + 5, used);
}

TEST_F(Backend, ExtraHeadersCappedAtSevenBeforeTheOperationHeader) {
    std::string text;
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) {
        std::string line = "X-H" + std::to_string(i) + ": v";
        text += line + "\r\n";
        if (i < 7) want.push_back(line);
    }
    want.push_back("Range: bytes=0-2097151");
    cfg.extra_headers = text;
    reopen();
    route("GET", 206, "Content-Range: bytes 0-2097151/2097152\n", pattern(kChunkSize, 1));
    std::vector<uint8_t> buf(kChunkSize);
    ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_EQ(want, Recorder::seen.at(0).headers);
}

TEST_F(Backend, HdrAddDropsBeyondEight) {
    hdrset_t hs;
    hdr_reset(&hs);
    const char *lines[9] = {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8", "i:9"};
    for (const char *l : lines) hdr_add(&hs, l);
    ASSERT_EQ(8u, hs.n);
    EXPECT_STREQ("h:8", hs.lines[7]);
    hdr_reset(&hs);
    EXPECT_EQ(0u, hs.n);
}

// ---- no secret in a message -------------------------------------------------------------

TEST_F(Backend, MessagesHideCredentialsInTheUrl) {
    const char *secret_url = "https://bob:hunter2@fake.test/dav/disk.img";
    const std::string shown = "https://fake.test/dav/disk.img";
    cfg.url = secret_url;
    reopen();
    std::vector<uint8_t> buf(kChunkSize);
    auto set = [&](const char *m, long code, const char *hdrs, std::size_t body) {
        std::vector<uint8_t> b(body, 1);
        ASSERT_EQ(0, belmunta_fake_set(m, secret_url, code, hdrs, b.data(), b.size()));
    };
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::function<int()> call;
        std::string msg;
    } cases[] = {
        {"GET 200", [&] { set("GET", 200, "", 10); }, [&] { return backend_read(0, buf.data(), kChunkSize); },
         "server does not support Range: GET " + shown +
             " returned 200 (need 206) \xE2\x80\x94 refusing to read the whole file"},
        {"GET 404", [&] { set("GET", 404, "", 0); }, [&] { return backend_read(0, buf.data(), kChunkSize); },
         "GET " + shown + " returned HTTP 404 (need 206 partial content)"},
        {"bad range", [&] { set("GET", 206, "Content-Range: bytes 1-2/3\n", 2); },
         [&] { return backend_read(0, buf.data(), kChunkSize); },
         "GET " + shown + ": bad Content-Range 'bytes 1-2/3' for offset 0"},
        {"short body", [&] { set("GET", 206, "Content-Range: bytes 0-2097151/*\n", 2); },
         [&] { return backend_read(0, buf.data(), kChunkSize); },
         "GET " + shown + ": short body 2 of 2097152 bytes at offset 0"},
        {"PUT 405", [&] { set("PUT", 405, "", 0); }, [&] { return backend_write(0, buf.data(), kChunkSize); },
         "server does not support partial PUT: PUT " + shown + " returned HTTP 405 (Content-Range not honoured)"},
        {"PUT 500", [&] { set("PUT", 500, "", 0); }, [&] { return backend_write(0, buf.data(), kChunkSize); },
         "PUT " + shown + " returned HTTP 500: the server cannot write the file (permissions, a read-only "
                          "share, or its disk)"},
        {"PROPFIND 500", [&] { set("PROPFIND", 500, "", 0); }, [&] { return backend_ensure_size(67108864); },
         "PROPFIND " + shown + " returned HTTP 500"},
        {"scratch PUT 403",
         [&] {
             set("PROPFIND", 404, "", 0);
             ASSERT_EQ(0, belmunta_fake_set("PUT", "https://bob:hunter2@fake.test/dav/.disk.img.probe", 403, "",
                                            nullptr, 0));
         },
         [&] { return backend_ensure_size(67108864); },
         "PUT https://fake.test/dav/.disk.img.probe returned HTTP 403: the server does not let this user write "
         "the file (permissions, or a read-only share); the start writes a small scratch file beside the disk "
         "to learn how the server handles partial writes, and the server refused it; the disk file is "
         "untouched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_EQ(-12, c.call());
        EXPECT_EQ(c.msg, last_err());
    }
    EXPECT_EQ(secret_url, Recorder::seen.at(0).url) << "the request itself keeps the URL whole";
}

TEST_F(Backend, LongUrlCutAt300InMessages) {
    std::string url = "http://fake.test/" + std::string(400, 'p');
    cfg.url = url;
    reopen();
    ASSERT_EQ(0, belmunta_fake_set("PUT", url.c_str(), 500, "", nullptr, 0));
    std::vector<uint8_t> buf(kChunkSize);
    EXPECT_EQ(-12, backend_write(0, buf.data(), kChunkSize));
    EXPECT_EQ("PUT " + url.substr(0, 300) + " returned HTTP 500: the server cannot write the file (permissions, "
                                            "a read-only share, or its disk)", last_err());
}

}  // namespace
