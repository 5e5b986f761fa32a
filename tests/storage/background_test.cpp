// Read-ahead and write-behind on the cache's worker threads, over an
// in-memory server whose requests can be held or failed per chunk, so that a
// test can catch a worker in the middle of a request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage_fixture.h"

namespace {

using st::pattern;

constexpr auto kDeadline = std::chrono::seconds(20);

// Polls `done` until it holds or the deadline passes.
template <class F>
bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A WebDAV file in memory, chunk by chunk (untouched chunks read as zeros).
// Safe to call from several threads.
class MemServer {
public:
    using Key = std::pair<std::string, uint64_t>;  // method, chunk

    static MemServer &get() {
        static MemServer s;
        return s;
    }
    static const belmunta_http *http() {
        static const belmunta_http t = {sizeof(belmunta_http), 1, nullptr, request, free_buf};
        return &t;
    }

    void reset() {
        std::lock_guard lk(m_);
        chunks_.clear();
        calls_.clear();
        held_.clear();
        failing_.clear();
        cv_.notify_all();
    }
    // Requests for the chunk wait until released.
    void hold(const char *method, uint64_t chunk) {
        std::lock_guard lk(m_);
        held_.insert({method, chunk});
    }
    void release(const char *method, uint64_t chunk) {
        std::lock_guard lk(m_);
        held_.erase({method, chunk});
        cv_.notify_all();
    }
    // The next `times` requests for the chunk answer 500 (-1: all of them).
    void fail(const char *method, uint64_t chunk, int times) {
        std::lock_guard lk(m_);
        failing_[{method, chunk}] = times;
    }
    void heal() {
        std::lock_guard lk(m_);
        failing_.clear();
    }
    // Requests that arrived (including held ones).
    unsigned calls(const char *method, uint64_t chunk) {
        std::lock_guard lk(m_);
        auto it = calls_.find({method, chunk});
        return it == calls_.end() ? 0 : it->second;
    }
    unsigned calls(const char *method) {
        std::lock_guard lk(m_);
        unsigned n = 0;
        for (const auto &[k, v] : calls_)
            if (k.first == method) n += v;
        return n;
    }
    std::set<uint64_t> chunks_asked(const char *method) {
        std::lock_guard lk(m_);
        std::set<uint64_t> out;
        for (const auto &[k, v] : calls_)
            if (k.first == method) out.insert(k.second);
        return out;
    }
    std::vector<uint8_t> chunk(uint64_t k) {
        std::lock_guard lk(m_);
        auto it = chunks_.find(k);
        return it == chunks_.end() ? std::vector<uint8_t>(kChunkSize, 0) : it->second;
    }
    void put_chunk(uint64_t k, std::vector<uint8_t> data) {
        std::lock_guard lk(m_);
        chunks_[k] = std::move(data);
    }

private:
    static const char *header(const belmunta_http_request *rq, const char *name) {
        const std::size_t n = std::strlen(name);
        for (std::size_t i = 0; i < rq->header_count; ++i)
            if (std::strncmp(rq->headers[i], name, n) == 0) return rq->headers[i] + n;
        return nullptr;
    }

    // Whole chunks only: that is all the cache asks for.
    static int request(void *, const belmunta_http_request *rq, long *code, char **err) {
        *err = nullptr;
        MemServer &s = get();
        const bool is_get = std::strcmp(rq->method, "GET") == 0;
        const char *range = header(rq, is_get ? "Range: bytes=" : "Content-Range: bytes ");
        if (range == nullptr) {
            *code = 405;
            return 0;
        }
        const uint64_t first = std::strtoull(range, nullptr, 10);
        const uint64_t k = first >> kChunkShift;
        const Key key{rq->method, k};
        // A PUT's bytes are taken when it arrives, as they go out on the wire.
        std::vector<uint8_t> body;
        if (!is_get) {
            const auto *b = static_cast<const uint8_t *>(rq->body);
            body.assign(b, b + rq->body_len);
        }
        {
            std::unique_lock lk(s.m_);
            ++s.calls_[key];
            s.cv_.wait(lk, [&] { return s.held_.count(key) == 0; });
            auto f = s.failing_.find(key);
            if (f != s.failing_.end() && f->second != 0) {
                if (f->second > 0) --f->second;
                *code = 500;
                return 0;
            }
            if (!is_get) {
                s.chunks_[k] = std::move(body);
                *code = 204;
                return 0;
            }
            auto it = s.chunks_.find(k);
            body = it == s.chunks_.end() ? std::vector<uint8_t>(kChunkSize, 0) : it->second;
        }
        *code = 206;
        const std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(first + kChunkSize - 1) + "/*";
        if (rq->on_header(rq->user, ":status", "206") == 0 && rq->on_header(rq->user, "Content-Range", cr.c_str()) == 0)
            rq->on_body(rq->user, body.data(), body.size());
        return 0;
    }
    static void free_buf(void *, void *p) { std::free(p); }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<uint64_t, std::vector<uint8_t>> chunks_;
    std::map<Key, unsigned> calls_;
    std::set<Key> held_;
    std::map<Key, int> failing_;
};

class Background : public st::StorageTest {
protected:
    static constexpr uint64_t kChunks = 150;  // more than the slots

    void SetUp() override {
        StorageTest::SetUp();
        srv().reset();
        cfg.http = MemServer::http();
        reopen();
        for (uint64_t k = 0; k < 8; ++k) srv().put_chunk(k, pattern(kChunkSize, static_cast<uint8_t>(k + 1)));
        bc_ = std::make_unique<blockcache_t>();
        bc_init(bc_.get(), kChunks * kChunkSize);
        bc_enable_background(bc_.get());
    }
    void TearDown() override {
        srv().reset();  // lets held requests go
        bc_destroy(bc_.get());
        StorageTest::TearDown();
    }

    static MemServer &srv() { return MemServer::get(); }

    // Reads [off, off + n) in SCSI-sized pieces, as an initiator would.
    int read(uint64_t off, uint8_t *out, uint32_t n) {
        for (uint32_t done = 0; done < n; done += kPiece)
            if (int rc = bc_read(bc_.get(), off + done, out + done, std::min(kPiece, n - done))) return rc;
        return 0;
    }
    int write(uint64_t off, const uint8_t *in, uint32_t n) {
        for (uint32_t done = 0; done < n; done += kPiece)
            if (int rc = bc_write(bc_.get(), off + done, in + done, std::min(kPiece, n - done))) return rc;
        return 0;
    }
    int read_chunk(uint64_t k, std::vector<uint8_t> &out) {
        out.assign(kChunkSize, 0);
        return read(k * kChunkSize, out.data(), kChunkSize);
    }
    int write_chunk(uint64_t k, const std::vector<uint8_t> &data) { return write(k * kChunkSize, data.data(), kChunkSize); }
    bool loaded(uint64_t chunks) {
        return eventually([&] { return bc_->http_bytes_r.load() == chunks * kChunkSize; });
    }

    static constexpr uint32_t kPiece = 262144;
    std::unique_ptr<blockcache_t> bc_;
};

TEST_F(Background, SequentialReadsLoadTheNextChunksOnce) {
    uint8_t b[4096];
    // The first read has nothing to follow; the second continues it.
    ASSERT_EQ(0, bc_read(bc_.get(), 0, b, sizeof b));
    EXPECT_EQ(1u, srv().calls("GET"));
    ASSERT_EQ(0, bc_read(bc_.get(), sizeof b, b, sizeof b));
    ASSERT_TRUE(loaded(3));  // chunks 1 and 2 ahead

    std::vector<uint8_t> got;
    const uint64_t hits = bc_->cache_hits.load();
    ASSERT_EQ(0, read_chunk(1, got));  // found loaded; its pieces continue and ask for chunk 3
    EXPECT_EQ(pattern(kChunkSize, 2), got);
    EXPECT_EQ(hits + kChunkSize / kPiece, bc_->cache_hits.load());
    ASSERT_TRUE(loaded(4));
    ASSERT_EQ(0, read_chunk(2, got));  // continues chunk 1: asks for chunk 4
    EXPECT_EQ(pattern(kChunkSize, 3), got);
    ASSERT_TRUE(loaded(5));

    // A jump is not sequential; its continuation asks only for what lies
    // inside the disk.
    ASSERT_EQ(0, bc_read(bc_.get(), (kChunks - 2) * kChunkSize, b, sizeof b));
    ASSERT_EQ(0, bc_read(bc_.get(), (kChunks - 2) * kChunkSize + sizeof b, b, sizeof b));
    ASSERT_TRUE(loaded(7));
    ASSERT_EQ(0, bc_destroy(bc_.get()));  // joins the workers: no request is left to come
    EXPECT_EQ((std::set<uint64_t>{0, 1, 2, 3, 4, kChunks - 2, kChunks - 1}), srv().chunks_asked("GET"));
    EXPECT_EQ(7u, srv().calls("GET"));  // none twice
}

TEST_F(Background, ReaderOfALoadingChunkWaitsForIt) {
    struct Case {
        const char *name;
        bool prefetch_fails;
        unsigned gets;  // for chunk 1
    } cases[] = {{"loaded by the worker", false, 1}, {"worker failed, reader loads it", true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bc_init(bc_.get(), kChunks * kChunkSize);
        bc_enable_background(bc_.get());
        srv().reset();
        srv().put_chunk(1, pattern(kChunkSize, 2));
        srv().hold("GET", 1);
        if (c.prefetch_fails) srv().fail("GET", 1, 1);

        uint8_t b[4096];
        ASSERT_EQ(0, bc_read(bc_.get(), 0, b, sizeof b));
        ASSERT_EQ(0, bc_read(bc_.get(), sizeof b, b, sizeof b));
        ASSERT_TRUE(eventually([] { return srv().calls("GET", 1) == 1; }));

        std::vector<uint8_t> got(kChunkSize);
        int rc = -1;
        std::thread reader([&] { rc = bc_read(bc_.get(), kChunkSize, got.data(), kChunkSize); });
        srv().release("GET", 1);
        reader.join();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(pattern(kChunkSize, 2), got);
        EXPECT_EQ(c.gets, srv().calls("GET", 1));
    }
}

TEST_F(Background, CompletedChunkIsWrittenBehind) {
    const std::vector<uint8_t> data = pattern(kChunkSize, 40);
    ASSERT_EQ(0, write(3 * kChunkSize, data.data(), kChunkSize / 2));  // stays partial
    ASSERT_EQ(0, write_chunk(2, data));
    ASSERT_TRUE(eventually([&] { return bc_->http_bytes_w.load() == kChunkSize; }));
    EXPECT_EQ(data, srv().chunk(2));
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));  // chunk 3 waits for a flush
    EXPECT_EQ(0u, srv().calls("GET"));
    EXPECT_EQ(1u, srv().calls("PUT"));
}

TEST_F(Background, FailedWriteBehindStaysDirtyForTheFlush) {
    const std::vector<uint8_t> data = pattern(kChunkSize, 41);
    srv().fail("PUT", 2, -1);
    ASSERT_EQ(0, write_chunk(2, data));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 2) >= 1; }));
    EXPECT_EQ(NUVELKA_E_IO, bc_flush(bc_.get()));  // waits for the worker, then tries itself
    EXPECT_NE(std::string::npos, st::last_err().find("returned HTTP 500")) << st::last_err();
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(0u, bc_->http_bytes_w.load());

    srv().heal();
    EXPECT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(data, srv().chunk(2));
}

TEST_F(Background, WriteToAChunkBeingWrittenBackIsKept) {
    std::vector<uint8_t> data = pattern(kChunkSize, 42);
    srv().hold("PUT", 2);
    ASSERT_EQ(0, write_chunk(2, data));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 2) == 1; }));

    const std::vector<uint8_t> patch(4096, 0xAB);
    int rc = -1;
    std::thread writer([&] { rc = bc_write(bc_.get(), 2 * kChunkSize + 8192, patch.data(), patch.size()); });
    srv().release("PUT", 2);
    writer.join();
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, bc_flush(bc_.get()));
    std::memcpy(data.data() + 8192, patch.data(), patch.size());
    EXPECT_EQ(data, srv().chunk(2));
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
}

TEST_F(Background, EvictionPassesOverABusySlot) {
    // Chunk 0 takes the oldest slot and stays in its write-back while more
    // chunks than there are slots go through the cache.
    srv().hold("PUT", 0);
    const std::vector<uint8_t> first = pattern(kChunkSize, 43);
    ASSERT_EQ(0, write_chunk(0, first));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 0) == 1; }));
    uint8_t b[512];
    for (uint64_t k = 1; k <= kSlotCount + 4; ++k) ASSERT_EQ(0, bc_read(bc_.get(), k * kChunkSize, b, sizeof b));
    EXPECT_EQ(kSlotCount, bc_->slot_count.load());
    // Readers share a slot being written back: chunk 0 is still cached.
    ASSERT_EQ(0, bc_read(bc_.get(), 0, b, sizeof b));
    EXPECT_EQ(0, std::memcmp(b, first.data(), sizeof b));
    EXPECT_EQ(0u, srv().calls("GET", 0));

    srv().release("PUT", 0);
    EXPECT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(first, srv().chunk(0));
}

TEST_F(Background, DestroyWithJobsPendingWritesEverything) {
    srv().hold("PUT", 0);
    srv().hold("PUT", 1);
    std::vector<std::vector<uint8_t>> data;
    for (uint64_t k = 0; k < 6; ++k) {
        data.push_back(pattern(kChunkSize, static_cast<uint8_t>(50 + k)));
        ASSERT_EQ(0, write_chunk(k, data.back()));
    }
    // Both workers are busy; chunks 2 to 5 wait in the queue.
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 0) == 1 && srv().calls("PUT", 1) == 1; }));
    int rc = -1;
    std::thread destroyer([&] { rc = bc_destroy(bc_.get()); });
    srv().release("PUT", 0);
    srv().release("PUT", 1);
    destroyer.join();
    EXPECT_EQ(0, rc);
    for (uint64_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(data[k], srv().chunk(k));
        EXPECT_EQ(1u, srv().calls("PUT", k));
    }
}

}  // namespace
