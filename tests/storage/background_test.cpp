// Read-ahead and write-behind on the cache's worker threads, over an
// in-memory server whose requests can be held or failed per chunk, so that a
// test can catch a worker in the middle of a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/blockcache_internal.h"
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
        put_bytes_ = 0;
        put_ranges_.clear();
        get_delay_ = std::chrono::milliseconds(0);
        late_bodies_ = false;
        in_flight_ = peak_ = 0;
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

    // Body bytes of the PUTs that arrived, and the ranges they carried.
    uint64_t put_bytes() {
        std::lock_guard lk(m_);
        return put_bytes_;
    }
    std::vector<std::pair<uint64_t, uint64_t>> put_ranges() {
        std::lock_guard lk(m_);
        return put_ranges_;
    }
    // Every GET waits this long before it answers.
    void delay_gets(std::chrono::milliseconds d) {
        std::lock_guard lk(m_);
        get_delay_ = d;
    }
    // Requests being answered right now, and the most there were at once.
    unsigned peak_in_flight() {
        std::lock_guard lk(m_);
        return peak_;
    }

private:
    static const char *header(const belmunta_http_request *rq, const char *name) {
        const std::size_t n = std::strlen(name);
        for (std::size_t i = 0; i < rq->header_count; ++i)
            if (std::strncmp(rq->headers[i], name, n) == 0) return rq->headers[i] + n;
        return nullptr;
    }

    std::vector<uint8_t> &chunk_locked(uint64_t k) {
        auto it = chunks_.find(k);
        if (it == chunks_.end()) it = chunks_.emplace(k, std::vector<uint8_t>(kChunkSize, 0)).first;
        return it->second;
    }

    // Any range inside one chunk; held and failed by the chunk of its first byte.
    static int request(void *, const belmunta_http_request *rq, long *code, char **err) {
        *err = nullptr;
        MemServer &s = get();
        const bool is_get = std::strcmp(rq->method, "GET") == 0;
        const char *range = header(rq, is_get ? "Range: bytes=" : "Content-Range: bytes ");
        if (range == nullptr) {
            *code = 405;
            return 0;
        }
        char *end = nullptr;
        const uint64_t first = std::strtoull(range, &end, 10);
        const uint64_t last = std::strtoull(end + 1, nullptr, 10);
        const uint64_t k = first >> kChunkShift;
        const uint64_t at = first & (kChunkSize - 1);
        const uint64_t n = last - first + 1;
        if ((last >> kChunkShift) != k || (!is_get && rq->body_len != n)) {
            *code = 400;
            return 0;
        }
        const Key key{rq->method, k};
        // A PUT's bytes are taken when it arrives, as they go out on the wire
        // (or, with late_bodies, only once it is let go).
        std::vector<uint8_t> body;
        if (!is_get && !s.late_bodies_) {
            const auto *b = static_cast<const uint8_t *>(rq->body);
            body.assign(b, b + rq->body_len);
        }
        std::chrono::milliseconds delay{0};
        struct Leave {
            MemServer &s;
            ~Leave() {
                std::lock_guard lk(s.m_);
                --s.in_flight_;
            }
        } leave{s};
        {
            std::unique_lock lk(s.m_);
            ++s.calls_[key];
            s.peak_ = std::max(s.peak_, ++s.in_flight_);
            s.cv_.wait(lk, [&] { return s.held_.count(key) == 0; });
            auto f = s.failing_.find(key);
            if (f != s.failing_.end() && f->second != 0) {
                if (f->second > 0) --f->second;
                *code = 500;
                return 0;
            }
            if (!is_get) {
                if (s.late_bodies_) {
                    const auto *b = static_cast<const uint8_t *>(rq->body);
                    body.assign(b, b + rq->body_len);
                }
                std::copy(body.begin(), body.end(), s.chunk_locked(k).begin() + static_cast<std::ptrdiff_t>(at));
                s.put_bytes_ += n;
                s.put_ranges_.push_back({first, n});
                *code = 204;
                return 0;
            }
            const std::vector<uint8_t> &c = s.chunk_locked(k);
            body.assign(c.begin() + static_cast<std::ptrdiff_t>(at), c.begin() + static_cast<std::ptrdiff_t>(at + n));
            delay = s.get_delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        *code = 206;
        const std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*";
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
    uint64_t put_bytes_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> put_ranges_;
    std::chrono::milliseconds get_delay_{0};
    unsigned in_flight_ = 0, peak_ = 0;

public:
    std::atomic<bool> late_bodies_{false};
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
    // One read as the target runs it: served at once, or parked for its
    // range and run again when called back.
    void read_parked(uint64_t off, uint8_t *out, uint32_t n) {
        for (bool noted = false;; noted = true) {
            const errc rc = bc_read_nowait(bc_.get(), off, out, n, noted);
            if (rc == errc::ok) return;
            ASSERT_EQ(errc::would_block, rc);
            auto back = std::make_shared<std::promise<status_t>>();
            const bc_prepared r =
                bc_prepare(bc_.get(), off, n, false, kFromNow, [back](status_t why) { back->set_value(why); }, noted);
            if (r == bc_prepared::ready) continue;
            ASSERT_EQ(bc_prepared::waiting, r);
            std::future<status_t> f = back->get_future();
            ASSERT_EQ(std::future_status::ready, f.wait_for(kDeadline));
            ASSERT_TRUE(f.get().ok());
        }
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
    // The first read has nothing to follow: it fetches a small range around
    // itself. The second continues it, and the chunks after it are loaded
    // whole.
    constexpr uint64_t kAround = kRandomFetch;
    ASSERT_EQ(0, bc_read(bc_.get(), 0, b, sizeof b));
    EXPECT_EQ(1u, srv().calls("GET"));
    EXPECT_EQ(kAround, bc_->http_bytes_r.load());
    ASSERT_EQ(0, bc_read(bc_.get(), sizeof b, b, sizeof b));
    const auto read_in = [&](uint64_t bytes) { return eventually([&] { return bc_->http_bytes_r.load() == bytes; }); };
    // Its window is two chunks on their way: 1 and 2, then 3 when one of
    // them is in, and no further than half as far again.
    ASSERT_TRUE(read_in(kAround + 3 * kChunkSize));

    std::vector<uint8_t> got;
    const uint64_t hits = bc_->cache_hits.load();
    ASSERT_EQ(0, read_chunk(1, got));  // found loaded; its pieces continue and ask for chunk 4
    EXPECT_EQ(pattern(kChunkSize, 2), got);
    EXPECT_EQ(hits + kChunkSize / kPiece, bc_->cache_hits.load());
    ASSERT_TRUE(read_in(kAround + 4 * kChunkSize));
    ASSERT_EQ(0, read_chunk(2, got));  // continues chunk 1: asks for chunk 5
    EXPECT_EQ(pattern(kChunkSize, 3), got);
    ASSERT_TRUE(read_in(kAround + 5 * kChunkSize));

    // A jump is not sequential; its continuation asks only for what lies
    // inside the disk.
    ASSERT_EQ(0, bc_read(bc_.get(), (kChunks - 2) * kChunkSize, b, sizeof b));
    ASSERT_EQ(0, bc_read(bc_.get(), (kChunks - 2) * kChunkSize + sizeof b, b, sizeof b));
    ASSERT_TRUE(read_in(2 * kAround + 6 * kChunkSize));
    ASSERT_EQ(0, bc_destroy(bc_.get()));  // ends background I/O: no request is left to come
    EXPECT_EQ((std::set<uint64_t>{0, 1, 2, 3, 4, 5, kChunks - 2, kChunks - 1}), srv().chunks_asked("GET"));
    EXPECT_EQ(8u, srv().calls("GET"));  // none twice
}

TEST_F(Background, ARandomReadFetchesOnlyAroundItselfAndAStreamTheRestOfItsChunk) {
    // Two reads far apart follow no stream: each fetches the aligned 64 KiB
    // around it, not its 2 MiB chunk.
    uint8_t b[4096];
    ASSERT_EQ(0, bc_read(bc_.get(), 5 * kChunkSize + 100 * 4096, b, sizeof b));
    ASSERT_EQ(0, bc_read(bc_.get(), 7 * kChunkSize + 3 * 4096, b, sizeof b));
    EXPECT_TRUE(std::equal(b, b + sizeof b, pattern(kChunkSize, 8).begin() + 3 * 4096));
    EXPECT_EQ(2 * uint64_t{kRandomFetch}, bc_->http_bytes_r.load());
    // A read that continues the second one is a stream: the rest of its
    // chunk comes in one request.
    std::vector<uint8_t> rest(kChunkSize - 16 * 4096);
    ASSERT_EQ(0, bc_read(bc_.get(), 7 * kChunkSize + 16 * 4096, rest.data(), 4096));
    ASSERT_EQ(0, bc_read(bc_.get(), 7 * kChunkSize + 17 * 4096, rest.data(), 4096));
    ASSERT_EQ(0, bc_read(bc_.get(), 7 * kChunkSize + 16 * 4096, rest.data(), static_cast<uint32_t>(rest.size())));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), pattern(kChunkSize, 8).begin() + 16 * 4096));
    EXPECT_EQ(1u, srv().calls("GET", 5));
    EXPECT_EQ(2u, srv().calls("GET", 7));  // the stream's read-ahead asks for the chunks after it
}

TEST_F(Background, AChunkReadAheadThatComesInBeforeALateOneIsReplacedOnItsWay) {
    // Answers come out of order. While the reader waits for a late one, a
    // stream keeps its window's worth on the way: each chunk after it that
    // comes in is replaced by the next, no further than half as far again
    // as the window.
    srv().hold("GET", 1);
    uint8_t b[4096];
    ASSERT_EQ(0, bc_read(bc_.get(), 0, b, sizeof b));
    ASSERT_EQ(0, bc_read(bc_.get(), sizeof b, b, sizeof b));  // a stream: chunks 1 and 2 on their way
    ASSERT_TRUE(eventually([] { return srv().calls("GET", 3) == 1; })) << "chunk 2 came in, chunk 3 was not asked for";
    ASSERT_TRUE(eventually([&] { return bc_->http_bytes_r.load() == kRandomFetch + 2 * kChunkSize; }));
    {
        std::lock_guard lk(bc_->lock);  // what the answer of chunk 3 started is claimed by now
        EXPECT_EQ(nullptr, bcache::find_locked(bc_.get(), 4));
    }
    EXPECT_EQ(1u, srv().calls("GET", 1));
    srv().release("GET", 1);
    std::vector<uint8_t> got;
    ASSERT_EQ(0, read_chunk(1, got));
    EXPECT_EQ(pattern(kChunkSize, 2), got);
    EXPECT_EQ(1u, srv().calls("GET", 1));
}

TEST_F(Background, ALargeReadThatFollowsNoStreamLoadsItsWholeChunk) {
    // The first read of a sequential pass follows no stream yet. When it is
    // large, its chunk comes whole, so that the second read does not wait
    // for the rest of it; a smaller one fetches only the range around it.
    struct Case {
        const char *name;
        uint32_t len;
        bool parked;  // as the target runs it, or a blocking read
        uint64_t fetched;
    } cases[] = {{"large, blocking", kLargeRead, false, kChunkSize},
                 {"large, parked", kLargeRead, true, kChunkSize},
                 {"smaller, blocking", kLargeRead - 4096, false, 2 * uint64_t{kRandomFetch}},
                 {"smaller, parked", kLargeRead - 4096, true, 2 * uint64_t{kRandomFetch}}};
    constexpr uint64_t k = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, bc_destroy(bc_.get()));
        bc_init(bc_.get(), kChunks * kChunkSize);
        bc_enable_background(bc_.get());
        srv().reset();
        srv().put_chunk(k, pattern(kChunkSize, 6));
        std::vector<uint8_t> got(kChunkSize);
        if (c.parked) {
            read_parked(k * kChunkSize, got.data(), c.len);
        } else {
            ASSERT_EQ(0, bc_read(bc_.get(), k * kChunkSize, got.data(), c.len));
        }
        EXPECT_EQ(c.fetched, bc_->http_bytes_r.load());
        if (c.fetched != kChunkSize) continue;
        // The stream's second read finds the chunk loaded.
        const uint64_t hits = bc_->cache_hits.load();
        read_parked(k * kChunkSize + c.len, got.data() + c.len, c.len);
        EXPECT_EQ(hits + 1, bc_->cache_hits.load());
        EXPECT_EQ(1u, srv().calls("GET", k));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * c.len, pattern(kChunkSize, 6).begin()));
    }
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

// A write-back that fails on a worker is posted as an error event before a
// flush that waits for it is answered: what the flush's caller then says
// comes last.
std::atomic<int> g_error_events{0};
void count_errors(event_kind kind, const char *text) {
    if (kind == event_kind::error) ++g_error_events;
    st::publish_event(kind, text);
}

TEST_F(Background, AFailedWriteBehindIsPostedBeforeTheFlushIsAnswered) {
    g_error_events = 0;
    events_set_sink(count_errors);
    srv().fail("PUT", 3, -1);
    ASSERT_EQ(0, write_chunk(3, pattern(kChunkSize, 43)));
    const status_t rc = ::bc_flush(bc_.get());  // waits for the workers
    const int posted = g_error_events.load();
    events_set_sink(st::publish_event);
    ASSERT_FALSE(rc.ok());
    EXPECT_NE(std::string::npos, rc.message.find("returned HTTP 500")) << rc.message;
    EXPECT_GE(posted, 1);
    EXPECT_EQ(rc.message, st::last_err());
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
    srv().heal();
    EXPECT_EQ(0, bc_flush(bc_.get()));
}

TEST_F(Background, WriteToAChunkBeingWrittenBackIsKept) {
    std::vector<uint8_t> data = pattern(kChunkSize, 42);
    srv().late_bodies_ = true;  // the PUT reads its body as it goes, after the write below
    srv().hold("PUT", 2);
    ASSERT_EQ(0, write_chunk(2, data));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 2) == 1; }));

    // The write does not wait for the write-back in flight, and does not
    // change what it sends: that goes out as it was, the patch after it.
    const std::vector<uint8_t> patch(4096, 0xAB);
    ASSERT_EQ(0, bc_write(bc_.get(), 2 * kChunkSize + 8192, patch.data(), patch.size()));
    std::vector<uint8_t> back(patch.size());
    ASSERT_EQ(0, bc_read(bc_.get(), 2 * kChunkSize + 8192, back.data(), back.size()));
    EXPECT_EQ(patch, back);
    srv().release("PUT", 2);
    ASSERT_TRUE(eventually([&] { return bc_->http_bytes_w.load() >= kChunkSize; }));
    EXPECT_EQ(data, srv().chunk(2));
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
    // Two write-backs are held in flight, the others finish or wait.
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

// ---- concurrency: nothing waits for a request it does not need -------------------

TEST_F(Background, MissesOfDifferentChunksLoadInParallel) {
    srv().hold("GET", 1);
    std::vector<uint8_t> first(kChunkSize);
    std::atomic<bool> first_done{false};
    int rc1 = -1;
    std::thread a([&] {
        rc1 = bc_read(bc_.get(), kChunkSize, first.data(), kChunkSize);
        first_done = true;
    });
    ASSERT_TRUE(eventually([] { return srv().calls("GET", 1) == 1; }));
    // Chunk 5 is read while chunk 1's request is held; then chunk 1 once more,
    // by a second reader that waits for the first one's load.
    std::vector<uint8_t> other(4096);
    ASSERT_EQ(0, bc_read(bc_.get(), 5 * kChunkSize, other.data(), 4096));
    EXPECT_TRUE(std::equal(other.begin(), other.end(), pattern(kChunkSize, 6).begin()));
    EXPECT_FALSE(first_done.load());
    std::vector<uint8_t> second(4096);
    int rc2 = -1;
    std::thread b([&] { rc2 = bc_read(bc_.get(), kChunkSize + 4096, second.data(), 4096); });
    srv().release("GET", 1);
    a.join();
    b.join();
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    EXPECT_EQ(pattern(kChunkSize, 2), first);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), pattern(kChunkSize, 2).begin() + 4096));
    EXPECT_EQ(1u, srv().calls("GET", 1)) << "the second reader waited for the load";
}

TEST_F(Background, ReadsAndWritesGoOnWhileAWriteBackIsHeld) {
    std::vector<uint8_t> two;
    ASSERT_EQ(0, read_chunk(0, two));  // chunk 0 cached
    std::vector<uint8_t> data = pattern(kChunkSize, 42);
    srv().late_bodies_ = true;  // the PUT reads its body as it goes, after the write below
    srv().hold("PUT", 2);
    ASSERT_EQ(0, write_chunk(2, data));  // its write-behind is held
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 2) == 1; }));

    // Cached data of this chunk and of another one, and a write into the
    // chunk being sent: none of them waits for the PUT.
    std::vector<uint8_t> back(kChunkSize);
    ASSERT_EQ(0, bc_read(bc_.get(), 2 * kChunkSize, back.data(), kChunkSize));
    EXPECT_EQ(data, back);
    ASSERT_EQ(0, bc_read(bc_.get(), 0, back.data(), 4096));
    const std::vector<uint8_t> patch(4096, 0xAB);
    ASSERT_EQ(0, bc_write(bc_.get(), 2 * kChunkSize + 8192, patch.data(), patch.size()));
    EXPECT_EQ(1u, srv().calls("PUT", 2)) << "still held";

    srv().release("PUT", 2);
    ASSERT_EQ(0, bc_flush(bc_.get()));
    std::memcpy(data.data() + 8192, patch.data(), patch.size());
    EXPECT_EQ(data, srv().chunk(2)) << "the write made during the write-back is not lost";
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(kChunkSize + patch.size(), srv().put_bytes()) << "the second write-back sends the new run only";
}

// A chunk written out of order: its second half first, which sends that
// half. The first half, written while it is sent, goes in place (no copy of
// the chunk); a write into the half being sent goes into a copy.
TEST_F(Background, AWriteBesideTheRunsOfAWriteBackInFlightNeedsNoCopy) {
    const std::vector<uint8_t> data = pattern(kChunkSize, 43);
    constexpr uint32_t kHalf = kChunkSize / 2;
    srv().late_bodies_ = true;
    srv().hold("PUT", 3);
    ASSERT_EQ(0, write(3 * kChunkSize + kHalf, data.data() + kHalf, kHalf));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 3) == 1; }));
    const auto buffer = [&] {
        std::lock_guard lk(bc_->lock);
        return bcache::find_locked(bc_.get(), 3)->data;
    };
    uint8_t *const sent_from = buffer();
    ASSERT_EQ(0, write(3 * kChunkSize, data.data(), kHalf));
    EXPECT_EQ(sent_from, buffer()) << "the first half was written in place";
    const std::vector<uint8_t> patch(4096, 0xAB);
    ASSERT_EQ(0, bc_write(bc_.get(), 3 * kChunkSize + kHalf, patch.data(), patch.size()));
    EXPECT_NE(sent_from, buffer()) << "a write into the half being sent goes into a copy";

    srv().release("PUT", 3);
    ASSERT_EQ(0, bc_flush(bc_.get()));
    std::vector<uint8_t> want = data;
    std::copy(patch.begin(), patch.end(), want.begin() + kHalf);
    EXPECT_EQ(want, srv().chunk(3));
    const auto ranges = srv().put_ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{3 * kChunkSize + kHalf, kHalf}), ranges.front())
        << "the held PUT sent the second half as it was written";
}

TEST_F(Background, FlushWritesChunksBackInParallel) {
    const std::vector<uint8_t> block = pattern(4096, 44);
    for (uint64_t k = 10; k < 14; ++k) ASSERT_EQ(0, write(k * kChunkSize + 4096, block.data(), 4096));
    for (uint64_t k = 10; k < 14; ++k) srv().hold("PUT", k);
    int rc = -1;
    std::thread flusher([&] { rc = bc_flush(bc_.get()); });
    ASSERT_TRUE(eventually([] {
        for (uint64_t k = 10; k < 14; ++k)
            if (srv().calls("PUT", k) != 1) return false;
        return true;
    })) << "all four are in flight at once";
    for (uint64_t k = 10; k < 14; ++k) srv().release("PUT", k);
    flusher.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(4u * 4096, srv().put_bytes()) << "the written runs only";
    EXPECT_EQ(0u, srv().calls("GET")) << "nothing fetched to write back";
    for (uint64_t k = 10; k < 14; ++k)
        EXPECT_TRUE(std::equal(block.begin(), block.end(), srv().chunk(k).begin() + 4096));
}

TEST_F(Background, WrittenRunsGoBackAsPartialPuts) {
    // Three runs in one chunk, one of them written twice and one in part of
    // a block (whose server bytes are fetched, 512 bytes, and not sent back
    // beyond that block).
    const std::vector<uint8_t> a = pattern(8192, 1), b = pattern(1024, 2), c = pattern(100, 3);
    const uint64_t base = 20 * kChunkSize;
    ASSERT_EQ(0, write(base, a.data(), 8192));
    ASSERT_EQ(0, write(base + 4096, a.data(), 4096));
    ASSERT_EQ(0, write(base + 65536, b.data(), 1024));
    ASSERT_EQ(0, write(base + kChunkSize - 100, c.data(), 100));
    EXPECT_EQ(1u, srv().calls("GET"));
    ASSERT_EQ(0, bc_flush(bc_.get()));
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {base, 8192}, {base + 65536, 1024}, {base + kChunkSize - 512, 512}};
    auto got = srv().put_ranges();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ(8192u + 1024 + 512, srv().put_bytes());
    EXPECT_EQ(8192u + 1024 + 512, bc_->http_bytes_w.load());
}

TEST_F(Background, AMissNeverWaitsForADirtyVictim) {
    // Every slot dirty: the workers write the oldest back on their own, so
    // that clean slots are ready before anyone needs one.
    const std::vector<uint8_t> block = pattern(512, 45);
    for (uint64_t k = 0; k < kSlotCount; ++k) ASSERT_EQ(0, bc_write(bc_.get(), k * kChunkSize, block.data(), 512));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT") >= kCleanReserve; }));
    ASSERT_TRUE(eventually([&] { return bc_dirty_count(bc_.get()) <= kSlotCount - kCleanReserve; }));
    // With every write-back held from now on, misses still find clean slots.
    for (uint64_t k = 0; k < kSlotCount; ++k) srv().hold("PUT", k);
    uint8_t b[512];
    for (uint64_t k = kSlotCount; k < kSlotCount + kCleanReserve / 2; ++k)
        ASSERT_EQ(0, bc_read(bc_.get(), k * kChunkSize, b, sizeof b)) << k;
    srv().reset();  // lets them go
}

TEST_F(Background, ReadAheadGrowsWhileTheReaderWaitsAndShrinksWhenUnused) {
    // A disk with room to write more chunks than there are slots, so that
    // the writes below evict every slot the reads used, whatever the window
    // grew to.
    constexpr uint64_t kDisk = kSlotCount + 44;
    bc_init(bc_.get(), kDisk * kChunkSize);
    bc_enable_background(bc_.get());
    // A far server: the reader keeps catching up with read-ahead of two
    // chunks, so the window grows and more chunks are asked for at once.
    srv().delay_gets(std::chrono::milliseconds(30));
    std::vector<uint8_t> got;
    for (uint64_t k = 0; k < 12; ++k) {
        ASSERT_EQ(0, read_chunk(k, got));
        if (k < 8) {
            ASSERT_EQ(pattern(kChunkSize, static_cast<uint8_t>(k + 1)), got);
        }
    }
    EXPECT_GT(srv().peak_in_flight(), 2u);
    // The last read queued read-ahead that the workers may not have asked for yet.
    EXPECT_TRUE(eventually([] { return srv().chunks_asked("GET").size() >= 12u + 4; }))
        << srv().chunks_asked("GET").size() << " chunks asked";

    // The stream stops; the chunks read ahead for it go unused and are
    // evicted by writes elsewhere: its window shrinks back.
    const ra_stream_t *st = nullptr;
    for (const ra_stream_t &s : bc_->streams)
        if (s.next == 12 * kChunkSize) st = &s;
    ASSERT_NE(nullptr, st);
    uint32_t grown;
    {
        std::lock_guard lk(bc_->lock);
        grown = st->window;
    }
    EXPECT_GT(grown, 2u);
    const std::vector<uint8_t> data = pattern(kChunkSize, 9);
    for (uint64_t k = 28; k < kDisk; ++k) ASSERT_EQ(0, write_chunk(k, data)) << k;  // past the read-ahead
    std::lock_guard lk(bc_->lock);
    EXPECT_LT(st->window, grown);
}

// A stream longer than the cache, from a far server: the read-ahead grows
// as far as it may, and the chunks it loaded stay until the reader gets to
// them (they were claimed before the reads of the chunks just behind it, so
// plain LRU would evict them first, and the reader would wait for each
// chunk again).
TEST_F(Background, AStreamLongerThanTheCacheLoadsEachChunkOnce) {
    constexpr uint64_t kDisk = 3 * kSlotCount;
    bc_init(bc_.get(), kDisk * kChunkSize);
    bc_enable_background(bc_.get());
    srv().delay_gets(std::chrono::milliseconds(10));
    std::vector<uint8_t> got;
    for (uint64_t k = 0; k < kDisk; ++k) ASSERT_EQ(0, read_chunk(k, got)) << k;
    std::vector<uint64_t> again;
    for (uint64_t k = 1; k < kDisk; ++k)  // the first chunk: a small fetch, then the rest
        if (srv().calls("GET", k) > 1) again.push_back(k);
    EXPECT_TRUE(again.empty()) << again.size() << " chunks asked for more than once, the first " << again.front();
    std::lock_guard lk(bc_->lock);
    for (const ra_stream_t &st : bc_->streams)
        if (st.next == kDisk * kChunkSize) {
            EXPECT_EQ(kSlotCount / 2, st.window);
        }
}

// A stream from a far server that waits for a chunk read ahead looks as
// far ahead at once as the reader gets in the time a request takes; the
// chunks that far are asked for then, not once the reader moves again (a
// round trip later), and the requests in flight follow, instead of
// doubling once per round trip.
TEST_F(Background, AFarStreamTakesTheReadAheadItNeedsAfterOneWait) {
    srv().delay_gets(std::chrono::milliseconds(100));
    std::vector<uint8_t> buf(kPiece);
    const uint32_t most = std::min(kReadAheadMax, kSlotCount / 2);
    // The first waits: chunk 0 (no stream yet, but a large read loads its
    // chunk whole), then the first chunk read ahead that the reader reaches
    // before it is in (how far the window then grows depends on how fast
    // this machine reads: the wait that takes it to the most is the one
    // looked at).
    for (uint64_t off = 0; off < 60 * kChunkSize; off += kPiece) {
        read_parked(off, buf.data(), kPiece);
        if (HasFatalFailure()) return;
        if (off == 0) {
            // The reader's own load measured what a request takes: the
            // first wait for read-ahead has that to go by.
            std::lock_guard lk(bc_->lock);
            EXPECT_GE(bc_->adapt.trip, 0.1);
        }
        uint64_t at = 0;
        {
            std::lock_guard lk(bc_->lock);
            for (const ra_stream_t &st : bc_->streams)
                if (st.next == off + kPiece && st.window == most) at = st.next >> kChunkShift;
            if (at == 0) continue;
            // Unless a round already found that more requests bring no more.
            if (!bc_->adapt.settled) {
                EXPECT_GE(bc_->bg_window, most);
            }
        }
        EXPECT_TRUE(eventually([&] { return srv().calls("GET", at + most - 1) == 1; }))
            << "chunk " << at + most - 1 << " not asked for before the reader moved on";
        return;
    }
    FAIL() << "the read-ahead never reached " << most << " chunks";
}

// An initiator reading at depth, as the target serves it: each command is
// tried at once, one that cannot be served waits for its range and is tried
// again when called back, while the commands after it go on. Twice over a
// disk larger than the cache: the commands that waited are not taken for
// streams of their own, and the chunks read ahead stay until their commands
// get to them, so that each chunk is asked for once per pass.
TEST_F(Background, ReadingAtDepthTwiceLoadsEachChunkOncePerPass) {
    constexpr uint64_t kDisk = 2 * kSlotCount;
    constexpr uint32_t kCmd = 1u << 20, kDepth = 8;
    bc_init(bc_.get(), kDisk * kChunkSize);
    bc_enable_background(bc_.get());
    srv().delay_gets(std::chrono::milliseconds(10));
    std::vector<uint8_t> buf(kCmd);
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> called_back;
    std::set<uint64_t> parked;
    // Serves the command at `off` at once, or parks it. `noted`: it was
    // parked before (the cache counted it then).
    const auto attempt = [&](uint64_t off, bool noted) {
        for (;;) {
            const errc rc = bc_read_nowait(bc_.get(), off, buf.data(), kCmd, noted);
            if (rc == errc::ok) return;
            ASSERT_EQ(errc::would_block, rc);
            const auto back = [&, off](status_t why) {
                EXPECT_TRUE(why.ok()) << why.message;
                std::lock_guard lk(m);
                called_back.push_back(off);
                cv.notify_all();
            };
            {
                std::lock_guard lk(m);
                parked.insert(off);  // before the call: it may call back at once
            }
            const bc_prepared r = bc_prepare(bc_.get(), off, kCmd, false, kFromNow, back, noted);
            if (r == bc_prepared::waiting) return;
            ASSERT_EQ(bc_prepared::ready, r);
            std::lock_guard lk(m);
            parked.erase(off);
        }
    };
    for (unsigned pass = 1; pass <= 2; ++pass) {
        uint64_t next = 0;
        for (;;) {
            // Commands called back run again first, as the target's worker
            // runs them while its reader takes the next commands.
            std::vector<uint64_t> again;
            {
                std::unique_lock lk(m);
                if (called_back.empty() && (next == kDisk * kChunkSize || parked.size() == kDepth)) {
                    if (parked.empty()) break;
                    ASSERT_TRUE(cv.wait_for(lk, kDeadline, [&] { return !called_back.empty(); }));
                }
                again.swap(called_back);
                for (uint64_t off : again) parked.erase(off);
            }
            for (uint64_t off : again) attempt(off, true);
            std::unique_lock lk(m);
            if (next < kDisk * kChunkSize && parked.size() < kDepth) {
                lk.unlock();
                attempt(next, false);
                next += kCmd;
            }
        }
        std::vector<uint64_t> more;
        for (uint64_t k = 1; k < kDisk; ++k)  // the first chunk: a small fetch, then the rest
            if (srv().calls("GET", k) > pass) more.push_back(k);
        ASSERT_TRUE(more.empty()) << "pass " << pass << ": " << more.size()
                                  << " chunks asked for more than once, the first " << more.front();
    }
}

// Commands in flight at once reach the cache a little out of order: the
// reads still form one stream, whose read-ahead grows as a far server keeps
// it waiting.
TEST_F(Background, ReadsSlightlyOutOfOrderAreOneStream) {
    srv().delay_gets(std::chrono::milliseconds(30));
    std::vector<uint8_t> buf(kPiece);
    for (uint64_t pair = 0; pair < 24; ++pair)
        for (uint64_t i : {2 * pair + 1, 2 * pair})  // 1, 0, 3, 2, ...
            ASSERT_EQ(0, bc_read(bc_.get(), i * kPiece, buf.data(), kPiece)) << i;
    std::lock_guard lk(bc_->lock);
    uint32_t streams = 0, window = 0;
    for (const ra_stream_t &st : bc_->streams)
        if (st.used != 0) {
            ++streams;
            window = st.window;
        }
    EXPECT_EQ(1u, streams);
    EXPECT_GT(window, 2u);
    EXPECT_GT(srv().peak_in_flight(), 2u);
}

// A chunk filled out of order (its end first) goes back once it is whole,
// without waiting for a flush; nothing of it is fetched.
TEST_F(Background, AChunkFilledOutOfOrderIsWrittenBackWhenWhole) {
    const std::vector<uint8_t> data = pattern(kChunkSize, 77);
    const uint64_t base = 40 * kChunkSize;
    const uint32_t pieces = kChunkSize / kPiece;
    ASSERT_EQ(0, bc_write(bc_.get(), base + (pieces - 1) * kPiece, data.data() + (pieces - 1) * kPiece, kPiece));
    for (uint32_t i = 0; i + 1 < pieces; ++i) ASSERT_EQ(0, bc_write(bc_.get(), base + i * kPiece, data.data() + i * kPiece, kPiece));
    ASSERT_TRUE(eventually([&] { return bc_dirty_count(bc_.get()) == 0 && srv().chunk(40) == data; }));
    EXPECT_EQ(0u, srv().calls("GET"));
}

TEST_F(Background, ManyThreadsWritingReadingAndFlushingAgreeWithTheServer) {
    // Four writers, each in its own interleaved blocks of every chunk of the
    // disk (more chunks than slots: evictions and write-backs all the time),
    // reading their bytes back at once, while a flusher runs; at the end the
    // server holds exactly the model.
    constexpr int kWriters = 4;
    constexpr uint64_t kDisk = kChunks * kChunkSize;
    std::vector<uint8_t> model(kDisk, 0);
    for (uint64_t k = 0; k < 8; ++k) {
        const std::vector<uint8_t> c = pattern(kChunkSize, static_cast<uint8_t>(k + 1));
        std::copy(c.begin(), c.end(), model.begin() + static_cast<std::ptrdiff_t>(k * kChunkSize));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread flusher([&] {
        while (!stop.load()) {
            if (bc_flush(bc_.get()) != 0) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            unsigned seed = 1234u + static_cast<unsigned>(w);
            std::vector<uint8_t> buf, back;
            for (int i = 0; i < 300; ++i) {
                seed = seed * 1103515245u + 12345u;
                const uint64_t chunk = (seed >> 8) % kChunks;
                // Blocks w, w + 4, w + 8, ... of the chunk belong to writer w.
                const uint32_t unit = 4 * 4096;
                const uint32_t slot = (seed >> 20) % (kChunkSize / unit);
                const uint64_t off = chunk * kChunkSize + uint64_t{slot} * unit + uint64_t(w) * 4096;
                buf = pattern(4096, static_cast<uint8_t>(seed));
                if (bc_write(bc_.get(), off, buf.data(), 4096) != 0) ++failures;
                std::copy(buf.begin(), buf.end(), model.begin() + static_cast<std::ptrdiff_t>(off));
                back.assign(4096, 0);
                if (bc_read(bc_.get(), off, back.data(), 4096) != 0 || back != buf) ++failures;
            }
        });
    for (std::thread &t : writers) t.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    for (uint64_t k = 0; k < kChunks; ++k) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> c = srv().chunk(k);
        ASSERT_TRUE(std::equal(c.begin(), c.end(), model.begin() + static_cast<std::ptrdiff_t>(k * kChunkSize)));
    }
}

}  // namespace

// Commands the cache cannot serve at once are parked (bc_prepare): the cache
// starts what each range needs and calls back once it can be served. Two
// reads of one chunk, the later one arriving first: the earlier one follows
// the stream the later one began, so it waits for that fetch, which does
// not cover it; once it is in, the rest is asked for, and both are called
// back with their bytes there.
TEST_F(Background, ParkedReadsAreCalledBackOnceTheirBytesAreIn) {
    srv().hold("GET", 0);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> got(2, -1);
    const auto ready = [&](int i) {
        return [&, i](status_t rc) {
            std::lock_guard lk(mu);
            got[i] = rc.ok() ? 1 : 0;
            cv.notify_all();
        };
    };
    constexpr uint32_t kMiB = 1u << 20;
    ASSERT_EQ(bc_prepared::waiting, bc_prepare(bc_.get(), kMiB, kMiB, false, kFromNow, ready(1)));
    ASSERT_TRUE(eventually([] { return srv().calls("GET", 0) == 1; }));
    ASSERT_EQ(bc_prepared::waiting, bc_prepare(bc_.get(), 0, kMiB, false, kFromNow, ready(0)));
    srv().release("GET", 0);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return got[0] >= 0 && got[1] >= 0; }))
            << "called back: " << got[0] << " " << got[1];
    }
    EXPECT_EQ((std::vector<int>{1, 1}), got);
    std::vector<uint8_t> b(2 * kMiB);
    ASSERT_EQ(errc::ok, bc_read_nowait(bc_.get(), 0, b.data(), 2 * kMiB));
    EXPECT_EQ(pattern(kChunkSize, 1), std::vector<uint8_t>(b.begin(), b.end()));
    // Past the disk, or without background I/O: nothing is started.
    EXPECT_EQ(bc_prepared::unsupported, bc_prepare(bc_.get(), kChunks * kChunkSize, 4096, false, kFromNow, ready(0)));
}

// ---- reads sent straight from the cache ----------------------------------------
//
// A read served at once hands its bytes to the sender where they lie, and
// the cache lock is not held while they go out: the loads that finish
// meanwhile would wait for the send. The slots stay pinned instead: not
// evicted, and not changed (a write goes into a copy).
class SentFromCache : public Background {
protected:
    struct sent_t {
        bool ran = false;          // `meanwhile` finished while the read was sending
        std::vector<uint8_t> got;  // the bytes the read had, looked at when it ends
    };
    // Runs `meanwhile` on another thread while a read of [off, off + n) is
    // in the middle of its send. Without the pins the other thread would
    // wait for the lock, and `ran` says so after kDeadline.
    sent_t send_while(uint64_t off, uint32_t n, std::function<void()> meanwhile) {
        struct ctx_t {
            std::function<void()> fn;
            sent_t out;
            std::thread t;
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } c;
        c.fn = std::move(meanwhile);
        const bc_use_fn use = [](void *p, std::span<const bc_piece_t> pieces) {
            auto &c = *static_cast<ctx_t *>(p);
            c.t = std::thread([&c] {
                c.fn();
                std::lock_guard lk(c.m);
                c.done = true;
                c.cv.notify_all();
            });
            {
                std::unique_lock lk(c.m);
                c.out.ran = c.cv.wait_for(lk, kDeadline, [&] { return c.done; });
            }
            for (const bc_piece_t &pc : pieces) c.out.got.insert(c.out.got.end(), pc.begin(), pc.end());
        };
        EXPECT_EQ(errc::ok, bc_read_nowait_with(bc_.get(), off, n, use, &c));
        if (c.t.joinable()) c.t.join();
        return c.out;
    }
    std::vector<uint8_t> server_bytes(uint64_t k, uint32_t at, uint32_t n) {
        const std::vector<uint8_t> c = srv().chunk(k);
        return {c.begin() + at, c.begin() + at + n};
    }
    uint8_t *buffer_of(uint64_t k) {
        std::lock_guard lk(bc_->lock);
        const cache_slot_t *s = bcache::find_locked(bc_.get(), static_cast<uint32_t>(k));
        return s ? s->data : nullptr;
    }
    long spare_count(const uint8_t *buf) {
        std::lock_guard lk(bc_->lock);
        return std::count(bc_->spare, bc_->spare + bc_->spare_n, buf);
    }
    // With no read sending: nothing is pinned, and every chunk buffer has
    // one owner (no spare is twice in the list, nor also a slot's).
    testing::AssertionResult owned_once() {
        std::lock_guard lk(bc_->lock);
        std::set<const uint8_t *> spares;
        for (uint32_t i = 0; i < bc_->spare_n; ++i)
            if (bc_->spare[i] == nullptr || !spares.insert(bc_->spare[i]).second)
                return testing::AssertionFailure() << "spare " << i << " is null or listed twice";
        for (const cache_slot_t &s : bc_->all_slots()) {
            if (s.pins != 0 || s.pinned != nullptr) return testing::AssertionFailure() << "a slot is still pinned";
            if (s.data != nullptr && spares.count(s.data)) return testing::AssertionFailure() << "a slot's buffer is a spare";
        }
        return testing::AssertionSuccess();
    }
};

TEST_F(SentFromCache, AWriteMeanwhileGoesIntoACopy) {
    std::vector<uint8_t> b;
    ASSERT_EQ(0, read_chunk(0, b));
    uint8_t *const sent_from = buffer_of(0);
    const std::vector<uint8_t> patch(4096, 0xAB);
    std::vector<uint8_t> second;
    const sent_t s = send_while(0, 8192, [&] {
        EXPECT_EQ(0, bc_write(bc_.get(), 4096, patch.data(), 4096));
        // A second read sends from the copy, which it cannot pin while the
        // first one still sends from the old buffer: it runs under the lock.
        const bc_use_fn keep = [](void *out, std::span<const bc_piece_t> pieces) {
            for (const bc_piece_t &pc : pieces)
                static_cast<std::vector<uint8_t> *>(out)->insert(static_cast<std::vector<uint8_t> *>(out)->end(),
                                                                 pc.begin(), pc.end());
        };
        EXPECT_EQ(errc::ok, bc_read_nowait_with(bc_.get(), 4096, 4096, keep, &second));
    });
    EXPECT_TRUE(s.ran) << "the write waited for the send";
    EXPECT_EQ(server_bytes(0, 0, 8192), s.got) << "the bytes being sent changed under the send";
    EXPECT_EQ(patch, second);

    std::vector<uint8_t> now(8192);
    ASSERT_EQ(0, bc_read(bc_.get(), 0, now.data(), 8192));
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), now.begin() + 4096)) << "the write is in the cache";
    ASSERT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(now, server_bytes(0, 0, 8192));
    EXPECT_NE(sent_from, buffer_of(0));
    EXPECT_EQ(1, spare_count(sent_from)) << "the old buffer is let go once the send is done";
    EXPECT_TRUE(owned_once());
}

TEST_F(SentFromCache, ItsChunkIsNotEvicted) {
    std::vector<uint8_t> b;
    ASSERT_EQ(0, read_chunk(0, b));
    // Reads of more chunks than the cache has slots: each other slot is taken again.
    const sent_t s = send_while(0, 8192, [&] {
        std::vector<uint8_t> c;
        for (uint64_t k = 8; k < kChunks; ++k) ASSERT_EQ(0, read_chunk(k, c)) << k;
    });
    EXPECT_TRUE(s.ran) << "the reads waited for the send";
    EXPECT_EQ(server_bytes(0, 0, 8192), s.got) << "chunk 0's slot was taken while it was being sent";
    EXPECT_TRUE(owned_once());
}

// A write-back in flight, a read sending from the same buffer, and a write:
// the write goes into a copy, and the old buffer is let go once, by
// whichever of the two ends last (here the read).
TEST_F(SentFromCache, ABufferSentAndWrittenBackIsLetGoOnceBothAreDone) {
    const std::vector<uint8_t> data = pattern(kChunkSize, 42);
    srv().late_bodies_ = true;  // the PUT takes its body from the buffer once let go
    srv().hold("PUT", 2);
    ASSERT_EQ(0, write_chunk(2, data));
    ASSERT_TRUE(eventually([] { return srv().calls("PUT", 2) == 1; }));
    uint8_t *const sent_from = buffer_of(2);
    ASSERT_NE(nullptr, sent_from);

    const std::vector<uint8_t> patch(4096, 0xAB);
    const auto write_back_done = [&] {
        std::lock_guard lk(bc_->lock);
        return !bcache::find_locked(bc_.get(), 2)->wb_inflight;
    };
    const sent_t s = send_while(2 * kChunkSize, 8192, [&] {
        EXPECT_EQ(0, bc_write(bc_.get(), 2 * kChunkSize, patch.data(), patch.size()));
        srv().release("PUT", 2);
        EXPECT_TRUE(eventually(write_back_done));
    });
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 8192), s.got);
    EXPECT_NE(sent_from, buffer_of(2)) << "the write went into a copy";
    EXPECT_EQ(1, spare_count(sent_from)) << "the old buffer is a spare once";
    EXPECT_TRUE(owned_once());
    ASSERT_EQ(0, bc_flush(bc_.get()));
    std::vector<uint8_t> want = data;
    std::copy(patch.begin(), patch.end(), want.begin());
    EXPECT_EQ(want, srv().chunk(2)) << "nothing written is lost";
}

// What ends the cache frees its buffers: it waits for a read still sending.
TEST_F(SentFromCache, DiscardWaitsForTheSend) {
    std::vector<uint8_t> b;
    ASSERT_EQ(0, read_chunk(0, b));
    std::atomic<bool> discarded{false};
    bool early = true;
    std::thread discard;
    const sent_t s = send_while(0, 8192, [&] {
        discard = std::thread([&] {
            (void)bc_discard(bc_.get());
            discarded = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        early = discarded.load();
    });
    EXPECT_FALSE(early) << "the buffers went while the read was sending from them";
    discard.join();
    EXPECT_TRUE(discarded.load());
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(server_bytes(0, 0, 8192), s.got);
}
