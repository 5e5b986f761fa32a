// The backend and the cache against real WebDAV servers started here:
// Apache mod_dav, lighttpd mod_webdav with partial PUT, nginx dav.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "scripted_http.h"
#include "servers.h"
#include "storage_fixture.h"

namespace {

using st::all_zero;
using st::last_err;
using st::pattern;

constexpr uint64_t k64M = 67108864;

class Servers : public st::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        cfg.http = belmunta_http_curl();
        reopen();
    }

    // Points the backend at `name` on the server.
    void target(const ts::DavServer &srv, const std::string &name, const std::string &userinfo = "") {
        std::string url = srv.base_url();
        if (!userinfo.empty()) url.insert(std::strlen("http://"), userinfo + "@");
        at(url + "/" + name);
    }

    void credentials(const std::string &user, const std::string &pass) {
        cfg.username = user;
        cfg.password = pass;
        reopen();
    }

    // Points the backend at a full URL.
    void at(const std::string &url) {
        cfg.url = url;
        reopen();
    }

    static std::string url_of(const ts::DavServer &srv, const std::string &name) {
        return srv.base_url() + "/" + name;
    }

    // Writes chunk 1 through the backend, reads it back, and compares with
    // what the server stored.
    void chunk_round_trip(const ts::DavServer &srv, const std::string &name) {
        std::vector<uint8_t> data = pattern(kChunkSize, 31);
        ASSERT_EQ(0, backend_write(kChunkSize, data.data(), kChunkSize)) << last_err() << srv.log();
        std::vector<uint8_t> back(kChunkSize);
        ASSERT_EQ(0, backend_read(kChunkSize, back.data(), kChunkSize)) << last_err();
        EXPECT_TRUE(data == back) << "chunk differs after the round trip";
        std::string local = ts::read_file(srv.local_path(name));
        ASSERT_GE(local.size(), 2u * kChunkSize);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t *>(local.data()) + kChunkSize));
    }
};

#define REQUIRE_SERVER(prog, srv)                                              \
    if (ts::which(prog).empty()) GTEST_SKIP() << prog << " is not installed"; \
    ASSERT_TRUE((srv).ok()) << (srv).error() << (srv).log()

uint64_t file_size(const std::string &path, uint64_t *allocated = nullptr) {
    struct stat s {};
    if (stat(path.c_str(), &s) != 0) return 0;
    if (allocated) *allocated = static_cast<uint64_t>(s.st_blocks) * 512;
    return static_cast<uint64_t>(s.st_size);
}

// ---- Apache ----------------------------------------------------------------------------

TEST_F(Servers, ApacheProbeExtendRoundTrip) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    target(srv, "disk.img");

    uint64_t size = 1;
    int exists = 1;
    ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
    EXPECT_EQ(0, exists) << "the file does not exist yet";

    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();
    uint64_t allocated = 0;
    EXPECT_EQ(k64M, file_size(srv.local_path("disk.img"), &allocated));
    EXPECT_LT(allocated, k64M / 2) << "the extension leaves the file sparse";

    ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
    EXPECT_EQ(1, exists);
    EXPECT_EQ(k64M, size);

    chunk_round_trip(srv, "disk.img");
    EXPECT_EQ(k64M, file_size(srv.local_path("disk.img"))) << "a write inside the file keeps its size";

    // A chunk nobody wrote reads as zeros.
    std::vector<uint8_t> buf(kChunkSize, 0xCC);
    ASSERT_EQ(0, backend_read(10 * uint64_t{kChunkSize}, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(all_zero(buf.data(), kChunkSize));
}

TEST_F(Servers, ApacheStartProbeLeavesAnExistingFileByteIdentical) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    // Random content up to its last byte, so a byte written back other than
    // the one read would show.
    const std::vector<unsigned char> bytes = ts::random_bytes(k64M + 4096, 5);
    const std::string image(bytes.begin(), bytes.end());
    ASSERT_TRUE(srv.write_local("big.img", image));
    target(srv, "big.img");

    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();
    const std::string after = ts::read_file(srv.local_path("big.img"));
    EXPECT_EQ(image.size(), after.size());
    EXPECT_EQ(std::hash<std::string>{}(image), std::hash<std::string>{}(after)) << "the probe changed the file";
}

TEST_F(Servers, ServerIgnoringRangesIsRefusedAtStart) {
    ts::ScriptedHttp srv;
    ASSERT_TRUE(srv.ok());
    const std::string size = std::to_string(k64M);
    const std::string props = "<D:multistatus><D:response><D:propstat><D:prop><D:getcontentlength>" + size +
                              "</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>";
    srv.push("HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(props.size()) + "\r\n\r\n" + props);
    const std::string page(1048576, 'x');  // the start of "the whole file"
    srv.push("HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n" + page);
    at(srv.url("/disk.img"));

    EXPECT_EQ(-12, backend_ensure_size(k64M));
    EXPECT_EQ("server does not support Range: GET " + srv.url("/disk.img") +
                  " returned 200 (need 206) \xE2\x80\x94 refusing to read the whole file",
              last_err());
    const std::vector<std::string> seen = srv.requests();
    // The harmless read comes first: nothing is written or locked.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0u, seen[0].rfind("PROPFIND /disk.img ", 0)) << seen[0];
    EXPECT_EQ(0u, seen[1].rfind("GET /disk.img ", 0)) << seen[1];
    EXPECT_NE(std::string::npos, seen[1].find("Range: bytes=67108863-67108863\r\n")) << seen[1];
}

// The request asks for the bytes as stored; an answer in another coding is
// refused, nothing of it is taken for the disk's data.
TEST_F(Servers, CodedAnswersAreRefused) {
    for (const char *coding : {"gzip", "deflate", "br"}) {
        SCOPED_TRACE(coding);
        ts::ScriptedHttp srv;
        ASSERT_TRUE(srv.ok());
        const std::string body(4096, 'z');
        srv.push(std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4095/67108864\r\n") +
                 "Content-Encoding: " + coding + "\r\nContent-Length: 4096\r\n\r\n" + body);
        at(srv.url("/disk.img"));
        std::vector<uint8_t> buf(4096, 0xCC);
        EXPECT_EQ(-12, backend_read(0, buf.data(), 4096));
        EXPECT_EQ("GET " + srv.url("/disk.img") + ": the server sent Content-Encoding '" + coding +
                      "' (only identity is accepted)",
                  last_err());
        ASSERT_EQ(1u, srv.requests().size());
        EXPECT_NE(std::string::npos, srv.requests()[0].find("\r\nAccept-Encoding: identity\r\n"));
    }
}

// A file that someone cut shorter than the disk: its last chunk and the
// chunks past its end fail to read (a zero-filled chunk would be written
// back over the server's data later).
TEST_F(Servers, ApacheFileShorterThanTheDiskFailsTheRead) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    std::vector<uint8_t> data = pattern(3000000, 17);
    ASSERT_TRUE(srv.write_local("small.img", std::string(data.begin(), data.end())));
    target(srv, "small.img");
    const std::string url = url_of(srv, "small.img");

    std::vector<uint8_t> buf(kChunkSize, 0xCC);
    ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    EXPECT_EQ(-12, backend_read(kChunkSize, buf.data(), kChunkSize));
    EXPECT_EQ("GET " + url + ": the file on the server has only 3000000 bytes, it ends inside bytes 2097152-4194303 "
                             "of the disk",
              last_err());
    EXPECT_EQ(-12, backend_read(4 * uint64_t{kChunkSize}, buf.data(), kChunkSize));
    EXPECT_EQ("GET " + url + " returned HTTP 416: bytes 8388608-10485759 lie past the end of the file on the server",
              last_err());
}

// With Basic or Digest every request after the first carries its
// credentials at once: the 2 MiB body of a write-back goes upstream once.
TEST_F(Servers, AuthenticatedWritesGoUpstreamOnce) {
    if (ts::which("apache2").empty()) GTEST_SKIP() << "apache2 is not installed";
    for (ts::DavAuth auth : {ts::DavAuth::Basic, ts::DavAuth::Digest}) {
        SCOPED_TRACE(auth == ts::DavAuth::Basic ? "basic" : "digest");
        ts::DavOptions opt;
        opt.auth = auth;
        ts::ApacheDav srv(opt);
        ASSERT_TRUE(srv.ok()) << srv.error() << srv.log();
        ts::FaultProxy proxy(srv.port());
        ASSERT_TRUE(proxy.ok());
        at(proxy.base_url() + "/disk.img");
        credentials(opt.user, opt.password);
        ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();

        constexpr uint64_t kChunks = 8;
        const uint64_t before = proxy.bytes_from_clients();
        const std::vector<uint8_t> data = pattern(kChunkSize, 77);
        for (uint64_t k = 0; k < kChunks; ++k)
            ASSERT_EQ(0, backend_write(k * kChunkSize, data.data(), kChunkSize)) << last_err();
        const double per_mib = double(proxy.bytes_from_clients() - before) / double(kChunks * kChunkSize);
        EXPECT_LE(per_mib, 1.01) << "upstream bytes per byte written";
        RecordProperty(auth == ts::DavAuth::Basic ? "basic_upstream_per_mib" : "digest_upstream_per_mib",
                       std::to_string(per_mib));
        const std::string local = ts::read_file(srv.local_path("disk.img"));
        ASSERT_EQ(k64M, local.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(),
                               reinterpret_cast<const uint8_t *>(local.data()) + (kChunks - 1) * kChunkSize));
    }
}

TEST_F(Servers, ApacheBasicAuth) {
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav srv(opt);
    REQUIRE_SERVER("apache2", srv);
    target(srv, "disk.img");
    const std::string url = url_of(srv, "disk.img");
    uint64_t size = 0;
    int exists = 0;

    struct Case {
        const char *name;
        std::string user, pass;
    } refused[] = {{"wrong password", opt.user, "wrong"}, {"no user", "", opt.password}, {"nobody", "", ""}};
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        credentials(c.user, c.pass);
        EXPECT_EQ(-12, backend_probe_size(&size, &exists));
        EXPECT_EQ("PROPFIND " + url + " returned HTTP 401: the user name or password is wrong", last_err());
    }

    credentials(opt.user, opt.password);
    clear_err();
    ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
    EXPECT_EQ(0, exists);
    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err();
    EXPECT_EQ(k64M, file_size(srv.local_path("disk.img")));
    chunk_round_trip(srv, "disk.img");
}

TEST_F(Servers, ApacheCredentialsInTheUrlStayOutOfMessages) {
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav srv(opt);
    REQUIRE_SERVER("apache2", srv);
    target(srv, "disk.img", opt.user + ":wrongsecret");
    std::vector<uint8_t> buf(kChunkSize);
    EXPECT_EQ(-12, backend_read(0, buf.data(), kChunkSize));
    EXPECT_EQ("GET " + url_of(srv, "disk.img") + " returned HTTP 401: the user name or password is wrong", last_err());
}

TEST_F(Servers, ApacheCacheRoundTrip) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    target(srv, "disk.img");
    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err();

    auto bc = std::make_unique<blockcache_t>();
    bc_init(bc.get(), k64M);
    std::vector<uint8_t> data = pattern(3 * kChunkSize, 53);
    const uint64_t off = 5 * uint64_t{kChunkSize} - 4096;
    ASSERT_EQ(0, bc_write(bc.get(), off, data.data(), static_cast<uint32_t>(data.size()))) << last_err();
    ASSERT_EQ(0, bc_destroy(bc.get())) << last_err();

    std::string local = ts::read_file(srv.local_path("disk.img"));
    ASSERT_EQ(k64M, local.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t *>(local.data()) + off));

    bc_init(bc.get(), k64M);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(0, bc_read(bc.get(), off, back.data(), static_cast<uint32_t>(back.size()))) << last_err();
    EXPECT_TRUE(data == back);
    EXPECT_EQ(4u * kChunkSize, bc->http_bytes_r.load());
    EXPECT_EQ(0, bc_destroy(bc.get()));
}

TEST_F(Servers, ApacheMissingFolderIsNamed) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    target(srv, "no-such-folder/disk.img");
    EXPECT_EQ(-12, backend_ensure_size(k64M));
    EXPECT_EQ("PUT " + url_of(srv, "no-such-folder/.disk.img.probe") +
                  " returned HTTP 409: the parent folder does not exist on the server",
              last_err());
}

// Several threads read and write at once while the server fails now and
// then: every request gets through within the retry window, and the file
// holds what each thread wrote.
TEST_F(Servers, ConcurrentRequestsRideOutTransientFaults) {
    ts::ApacheDav srv;
    REQUIRE_SERVER("apache2", srv);
    ts::FaultProxy proxy(srv.port());
    ASSERT_TRUE(proxy.ok());
    at(proxy.base_url() + "/disk.img");
    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err();
    backend_set_retry_window(std::chrono::milliseconds(15000));

    constexpr int kThreads = 4, kChunksEach = 3;
    proxy.set_fault("PUT", ts::Fault::Status503, 3);
    proxy.set_fault("GET", ts::Fault::Reset, 3);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kChunksEach; ++i) {
                const uint64_t k = uint64_t(t) * kChunksEach + i;
                const std::vector<uint8_t> data = pattern(kChunkSize, static_cast<uint8_t>(k));
                std::vector<uint8_t> back(kChunkSize);
                if (backend_write(k * kChunkSize, data.data(), kChunkSize) != 0 ||
                    backend_read(k * kChunkSize, back.data(), kChunkSize) != 0 || back != data)
                    ++failures[t];
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures) << last_err();
    EXPECT_EQ(3u, proxy.faulted("PUT"));
    EXPECT_EQ(3u, proxy.faulted("GET"));
    const std::string local = ts::read_file(srv.local_path("disk.img"));
    ASSERT_EQ(k64M, local.size());
    for (uint64_t k = 0; k < kThreads * kChunksEach; ++k) {
        const std::vector<uint8_t> want = pattern(kChunkSize, static_cast<uint8_t>(k));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t *>(local.data()) + k * kChunkSize))
            << "chunk " << k;
    }
}

// ---- lighttpd ----------------------------------------------------------------------------

TEST_F(Servers, LighttpdCreatesTheMissingFileFirst) {
    ts::LighttpdDav srv;
    REQUIRE_SERVER("lighttpd", srv);
    target(srv, "disk.img");

    uint64_t size = 1;
    int exists = 1;
    ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
    EXPECT_EQ(0, exists);

    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();
    EXPECT_EQ(k64M, file_size(srv.local_path("disk.img")));
    ASSERT_EQ(0, backend_probe_size(&size, &exists)) << last_err();
    EXPECT_EQ(1, exists);
    EXPECT_EQ(k64M, size);

    chunk_round_trip(srv, "disk.img");
}

TEST_F(Servers, LighttpdNeverTruncatesAnExistingFile) {
    ts::LighttpdDav srv;
    REQUIRE_SERVER("lighttpd", srv);
    std::vector<uint8_t> data = pattern(4096, 71);
    ASSERT_TRUE(srv.write_local("disk.img", std::string(data.begin(), data.end())));
    target(srv, "disk.img");

    ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();
    std::string local = ts::read_file(srv.local_path("disk.img"));
    ASSERT_EQ(k64M, local.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t *>(local.data())));
}

// ---- nginx -------------------------------------------------------------------------------

TEST_F(Servers, NginxRefusesPartialPut) {
    ts::NginxDav srv;
    REQUIRE_SERVER("nginx", srv);
    target(srv, "disk.img");

    EXPECT_EQ(-12, backend_ensure_size(k64M));
    // Learnt on the scratch file beside the disk, before the disk is touched.
    EXPECT_EQ("server does not support partial PUT: PUT " + url_of(srv, ".disk.img.probe") +
                  " returned HTTP 501 (Content-Range not honoured); tried on a scratch file beside the disk, the disk "
                  "file is untouched",
              last_err());
    EXPECT_FALSE(ts::read_file(srv.local_path(".disk.img.probe")).size() > 0) << "the scratch file is gone";
    EXPECT_FALSE(ts::read_file(srv.local_path("disk.img")).size() > 0) << "nothing was created";
}

}  // namespace
