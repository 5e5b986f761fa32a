// The cache with its HTTP workers against a real Apache behind the
// fault-injecting proxy: a request held by the proxy stops nobody who does
// not need it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "servers.h"
#include "storage_fixture.h"

namespace {

using st::last_err;
using st::pattern;
using ts::Fault;

// Runs the block cache over HTTP against a local Apache, with a proxy in between that can hold a
// chosen request. The fixture puts a patterned image on the server, points the backend at the
// proxy and starts the cache with background work on. The tests then stall one GET or PUT and use
// the cache meanwhile, or count the requests that pass. Dropping the proxy makes a held request
// fail; after that the URL must be aimed at Apache itself before the cache can reach the image
// again.
constexpr uint64_t kChunks = 16;

class CacheServers : public st::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        if (ts::which("apache2").empty()) GTEST_SKIP() << "apache2 is not installed";
        srv_ = std::make_unique<ts::ApacheDav>();
        ASSERT_TRUE(srv_->ok()) << srv_->error() << srv_->log();
        file_ = pattern(kChunks * kChunkSize, 5);
        ASSERT_TRUE(srv_->write_local("disk.img", std::string(file_.begin(), file_.end())));
        proxy_ = std::make_unique<ts::FaultProxy>(srv_->port());
        ASSERT_TRUE(proxy_->ok());
        g_http = belmunta_http_curl();
        g_backend_size = kChunks * kChunkSize;
        // The URL, transport and size are in place before the background work starts, because
        // aim() may not run beside a request.
        aim(proxy_->base_url());
        bc_init(&bc_, kChunks * kChunkSize);
        bc_enable_background(&bc_);
    }
    void TearDown() override {
        // Order matters: dropping the proxy ends a request it still holds, and the URL then goes
        // straight to Apache so that the final write-back in bc_destroy has a server to reach. The
        // server itself lives on until the fixture is destroyed.
        proxy_.reset();
        if (srv_ && srv_->ok()) aim(srv_->base_url());
        bc_destroy(&bc_);
        StorageTest::TearDown();
    }
    // Only while no request runs: the backend reads the URL without a lock.
    static void aim(const std::string &base) { st::set_text(g_remote_path, sizeof g_remote_path, base + "/disk.img"); }

    std::string on_server() const { return ts::read_file(srv_->local_path("disk.img")); }

    std::unique_ptr<ts::ApacheDav> srv_;
    std::unique_ptr<ts::FaultProxy> proxy_;
    // What the server holds at the start; the tests compare reads and untouched ranges with it.
    std::vector<uint8_t> file_;
    blockcache_t bc_;
};

TEST_F(CacheServers, AMissCompletesWhileAnotherChunksGetIsHeld) {
    // Only one GET is stalled, so the later GET for chunk 7 passes through the same proxy.
    proxy_->set_fault("GET", Fault::StallSilent, 1);
    std::atomic<bool> held_done{false};
    int held_rc = 0;
    std::vector<uint8_t> held(4096);
    std::thread a([&] {
        held_rc = bc_read(&bc_, 3 * kChunkSize, held.data(), 4096);
        held_done = true;
    });
    // Without this wait the read of chunk 7 could finish before the other GET was even sent, and
    // the test would prove nothing.
    ASSERT_TRUE(proxy_->wait_seen("GET", 1, 20000));

    std::vector<uint8_t> other(4096);
    ASSERT_EQ(0, bc_read(&bc_, 7 * kChunkSize, other.data(), 4096)) << last_err();
    EXPECT_TRUE(std::equal(other.begin(), other.end(), file_.begin() + 7 * kChunkSize));
    EXPECT_FALSE(held_done.load()) << "chunk 7 was read while chunk 3's GET was held";

    proxy_.reset();  // the held GET fails now
    a.join();
    EXPECT_EQ(NUVELKA_E_IO, held_rc);
    // Thread a has been joined, so no request is reading the URL while it changes.
    aim(srv_->base_url());
    ASSERT_EQ(0, bc_read(&bc_, 3 * kChunkSize, held.data(), 4096)) << "a failed load leaves nothing behind";
    EXPECT_TRUE(std::equal(held.begin(), held.end(), file_.begin() + 3 * kChunkSize));
}

TEST_F(CacheServers, CachedReadsAndWritesGoOnWhileAWriteBackIsHeld) {
    std::vector<uint8_t> b(4096);
    ASSERT_EQ(0, bc_read(&bc_, 0, b.data(), b.size())) << last_err();  // chunk 0 cached
    proxy_->set_fault("PUT", Fault::StallSilent, 1);
    std::vector<uint8_t> data = pattern(kChunkSize, 6);
    // Eight writes of 262144 bytes fill the 2 MiB chunk. No flush is called: the PUT awaited below
    // comes from the background work.
    for (uint32_t at = 0; at < kChunkSize; at += 262144)
        ASSERT_EQ(0, bc_write(&bc_, 2 * kChunkSize + at, data.data() + at, 262144));
    ASSERT_TRUE(proxy_->wait_seen("PUT", 1, 20000)) << "the write-behind of chunk 2 is held";

    std::vector<uint8_t> back(kChunkSize);
    ASSERT_EQ(0, bc_read(&bc_, 2 * kChunkSize, back.data(), kChunkSize));
    EXPECT_EQ(data, back);
    ASSERT_EQ(0, bc_read(&bc_, 4096, b.data(), b.size()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), file_.begin() + 4096));
    // The patch covers bytes 65536 to 73727 of chunk 2, whose PUT is already under way, so those
    // bytes must survive whatever becomes of that PUT.
    const std::vector<uint8_t> patch(8192, 0x5A);
    ASSERT_EQ(0, bc_write(&bc_, 2 * kChunkSize + 65536, patch.data(), patch.size()));
    EXPECT_EQ(1u, proxy_->seen("PUT")) << "still the one held PUT";

    proxy_.reset();  // the held PUT fails: the chunk stays dirty
    aim(srv_->base_url());
    ASSERT_EQ(0, bc_flush(&bc_)) << last_err();
    EXPECT_EQ(0u, bc_dirty_count(&bc_));
    // Patched only now, since the read above was compared with the data as first written.
    std::copy(patch.begin(), patch.end(), data.begin() + 65536);
    const std::string now = on_server();
    ASSERT_EQ(kChunks * kChunkSize, now.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t *>(now.data()) + 2 * kChunkSize))
        << "the write made during the write-back is on the server";
    EXPECT_TRUE(std::equal(file_.begin(), file_.begin() + 2 * kChunkSize, reinterpret_cast<const uint8_t *>(now.data())));
}

TEST_F(CacheServers, PartialChunksSendOnlyTheirWrittenRuns) {
    // Two runs in chunk 5, never loaded: two PUTs of their own bytes, no GET.
    const std::vector<uint8_t> a = pattern(8192, 7), c = pattern(512, 8);
    ASSERT_EQ(0, bc_write(&bc_, 5 * kChunkSize + 4096, a.data(), a.size()));
    ASSERT_EQ(0, bc_write(&bc_, 5 * kChunkSize + 1048576, c.data(), c.size()));
    ASSERT_EQ(0, bc_flush(&bc_)) << last_err();
    EXPECT_EQ(0u, proxy_->seen("GET"));
    EXPECT_EQ(2u, proxy_->seen("PUT"));
    // 8192 + 512 = 8704 bytes, not the 2 MiB of the whole chunk. Both runs start and end on
    // 512-byte boundaries, so no surrounding bytes are needed from the server.
    EXPECT_EQ(a.size() + c.size(), bc_.http_bytes_w.load());
    std::vector<uint8_t> want = file_;
    std::copy(a.begin(), a.end(), want.begin() + 5 * kChunkSize + 4096);
    std::copy(c.begin(), c.end(), want.begin() + 5 * kChunkSize + 1048576);
    const std::string now = on_server();
    ASSERT_EQ(want.size(), now.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t *>(now.data())));
}

}  // namespace
