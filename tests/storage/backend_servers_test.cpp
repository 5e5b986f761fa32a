// The backend and the cache against real WebDAV servers started here:
// Apache mod_dav, lighttpd mod_webdav with partial PUT, nginx dav.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

// A byte pipe on 127.0.0.1 in front of a server that counts what its
// clients send. Unlike an HTTP proxy it passes the server's 100 Continue
// through at once, as a client would meet it on the server itself.
class CountingRelay {
public:
    explicit CountingRelay(int upstream) : upstream_(upstream) {
        for (int tries = 0; tries < 20 && lfd_ < 0; ++tries) {
            const int port = ts::free_port();
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 64) == 0) {
                lfd_ = fd;
                port_ = port;
            } else {
                close(fd);
            }
        }
        if (lfd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &t : pipes_) t.join();
        if (lfd_ >= 0) close(lfd_);
    }
    CountingRelay(const CountingRelay &) = delete;
    CountingRelay &operator=(const CountingRelay &) = delete;
    bool ok() const { return lfd_ >= 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    uint64_t from_clients() const { return from_clients_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(upstream_));
            if (connect(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(u);
                close(c);
                continue;
            }
            pipes_.emplace_back([this, c, u] { pump(c, u); });
        }
    }
    void pump(int c, int u) {
        std::vector<char> buf(65536);
        pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
        while (!stop_) {
            if (poll(p, 2, 50) <= 0) continue;
            bool end = false;
            for (int i = 0; i < 2 && !end; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(p[i].fd, buf.data(), buf.size());
                if (n <= 0) {
                    end = true;
                    break;
                }
                if (i == 0) from_clients_ += static_cast<uint64_t>(n);
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = send(p[1 - i].fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        end = true;
                        break;
                    }
                    off += w;
                }
            }
            if (end) break;
        }
        close(c);
        close(u);
    }

    int upstream_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> from_clients_{0};
    std::thread acceptor_;
    std::vector<std::thread> pipes_;  // the acceptor's own until it is joined
};

// Many write-backs in flight at once, each on a connection of its own that
// has not authenticated yet: counted from the first request of the start,
// no body goes out twice to meet a 401.
TEST_F(Servers, ParallelAuthenticatedWritesSendEachBodyOnce) {
    if (ts::which("apache2").empty()) GTEST_SKIP() << "apache2 is not installed";
    for (ts::DavAuth auth : {ts::DavAuth::Basic, ts::DavAuth::Digest}) {
        SCOPED_TRACE(auth == ts::DavAuth::Basic ? "basic" : "digest");
        ts::DavOptions opt;
        opt.auth = auth;
        ts::ApacheDav srv(opt);
        ASSERT_TRUE(srv.ok()) << srv.error() << srv.log();
        CountingRelay relay(srv.port());
        ASSERT_TRUE(relay.ok());
        cfg.http = belmunta_http_curl();
        at(relay.base_url() + "/disk.img");
        credentials(opt.user, opt.password);
        ASSERT_EQ(0, backend_ensure_size(k64M)) << last_err() << srv.log();
        ASSERT_TRUE(backend().async());

        constexpr uint64_t kChunks = 16;
        const std::vector<uint8_t> data = pattern(kChunkSize, 78);
        std::mutex mu;
        std::condition_variable cv;
        unsigned done = 0, failed = 0;
        for (uint64_t k = 0; k < kChunks; ++k)
            backend().start_write(k * kChunkSize, data.data(), kChunkSize, kFromNow, [&](status_t rc) {
                std::lock_guard lk(mu);
                ++done;
                failed += rc.ok() ? 0 : 1;
                cv.notify_all();
            });
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == kChunks; }));
        }
        EXPECT_EQ(0u, failed);
        const double per_byte = double(relay.from_clients()) / double(kChunks * kChunkSize);
        EXPECT_LE(per_byte, 1.01) << "bytes sent per byte written";
        RecordProperty(auth == ts::DavAuth::Basic ? "basic_sent_per_byte" : "digest_sent_per_byte",
                       std::to_string(per_byte));
        const std::string local = ts::read_file(srv.local_path("disk.img"));
        ASSERT_EQ(k64M, local.size());
        for (uint64_t k = 0; k < kChunks; ++k)
            EXPECT_TRUE(std::equal(data.begin(), data.end(),
                                   reinterpret_cast<const uint8_t *>(local.data()) + k * kChunkSize))
                << k;
        backend_close();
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
