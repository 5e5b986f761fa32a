// The HTTP backend in read-only mode against exact answers on the wire:
// where the size comes from, a server that ignores Range, a file that
// changes between answers, and writes that never leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "belmunta-http.h"
#include "scripted_http.h"
#include "storage/storage.h"

namespace {

constexpr uint64_t k64M = 64ull << 20;

std::unique_ptr<backend_t> read_only_backend(const std::string &url) {
    backend_settings_t s;
    s.http = belmunta_http_curl();
    s.url = url;
    s.read_only = true;
    std::unique_ptr<backend_t> b;
    EXPECT_TRUE(backend_open(s, &b).ok());
    return b;
}

std::string ranged(uint64_t first, uint64_t last, const std::string &etag, const std::string &body) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(k64M) + "\r\nETag: " + etag +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kNotAllowed = "HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n";

void expect_only_reads(const std::vector<std::string> &seen) {
    for (const std::string &r : seen)
        EXPECT_TRUE(r.rfind("GET ", 0) == 0 || r.rfind("HEAD ", 0) == 0 || r.rfind("PROPFIND ", 0) == 0) << r;
}

TEST(ReadOnlyBackend, AServerThatIgnoresRangeIsRefusedAtOnce) {
    ts::ScriptedHttp srv;
    ASSERT_TRUE(srv.ok());
    srv.push("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhole");
    auto b = read_only_backend(srv.url("/disk.img"));
    uint64_t size = 0;
    int exists = 0;
    const status_t rc = b->probe_size(&size, &exists);
    EXPECT_FALSE(rc.ok());
    EXPECT_EQ("server does not support Range: GET " + srv.url("/disk.img") +
                  " returned 200 (need 206); a read-only disk is read in ranges, so it cannot be served",
              rc.message);
    ASSERT_EQ(1u, srv.requests().size());
    EXPECT_NE(std::string::npos, srv.requests()[0].find("Range: bytes=0-0\r\n")) << srv.requests()[0];
}

TEST(ReadOnlyBackend, TheSizeComesFromHeadWithoutWebdavAndElseFromContentRange) {
    for (bool head : {true, false}) {
        SCOPED_TRACE(head ? "HEAD" : "Content-Range");
        ts::ScriptedHttp srv;
        ASSERT_TRUE(srv.ok());
        srv.push(ranged(0, 0, "\"t\"", "x"));
        srv.push(kNotAllowed);  // PROPFIND
        srv.push(head ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k64M) + "\r\n\r\n" : kNotAllowed);
        auto b = read_only_backend(srv.url("/disk.img"));
        uint64_t size = 0;
        int exists = 0;
        ASSERT_TRUE(b->probe_size(&size, &exists).ok());
        EXPECT_EQ(k64M, size);
        EXPECT_EQ(1, exists);
        const std::vector<std::string> seen = srv.requests();
        ASSERT_EQ(3u, seen.size());
        EXPECT_EQ(0u, seen[1].rfind("PROPFIND /disk.img ", 0)) << seen[1];
        EXPECT_EQ(0u, seen[2].rfind("HEAD /disk.img ", 0)) << seen[2];
        expect_only_reads(seen);
    }
}

// A tag the server calls weak at first and strong later is the same
// version; another tag is another version, and reads stay failed after it.
TEST(ReadOnlyBackend, ReadsFailOnceTheFileChangedAndWritesNeverLeave) {
    ts::ScriptedHttp srv;
    ASSERT_TRUE(srv.ok());
    srv.push(ranged(0, 0, "W/\"v1\"", "x"));
    srv.push(kNotAllowed);
    srv.push("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k64M) + "\r\n\r\n");
    srv.push(ranged(k64M - 1, k64M - 1, "W/\"v1\"", "y"));
    auto b = read_only_backend(srv.url("/disk.img"));
    ASSERT_TRUE(b->ensure_size(k64M).ok());

    std::vector<uint8_t> buf(512);
    srv.push(ranged(0, 511, "\"v1\"", std::string(512, 'a')));
    EXPECT_TRUE(b->read(0, buf.data(), 512).ok());
    EXPECT_EQ('a', buf[0]);

    srv.push(ranged(512, 1023, "\"v2\"", std::string(512, 'b')));
    status_t rc = b->read(512, buf.data(), 512);
    EXPECT_FALSE(rc.ok());
    EXPECT_NE(std::string::npos, rc.message.find("the file changed on the server while it was served (ETag was "
                                                 "'W/\"v1\"', is now '\"v2\"')"))
        << rc.message;
    srv.push(ranged(0, 511, "\"v1\"", std::string(512, 'a')));
    rc = b->read(0, buf.data(), 512);
    EXPECT_FALSE(rc.ok());
    EXPECT_NE(std::string::npos, rc.message.find("changed on the server")) << rc.message;

    const size_t before = srv.requests().size();
    rc = b->write(0, buf.data(), 512);
    EXPECT_FALSE(rc.ok());
    EXPECT_EQ(srv.url("/disk.img") + " is served read-only: nothing is written to it", rc.message);
    EXPECT_EQ(before, srv.requests().size());
    EXPECT_TRUE(b->release().ok());
    expect_only_reads(srv.requests());
}

}  // namespace
