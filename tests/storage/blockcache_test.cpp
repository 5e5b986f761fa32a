// The block cache over the fake transport, in the foreground (no workers,
// one request at a time): geometry, hits and misses, what is fetched and what
// is written back, LRU eviction with write-back, flush order and failures,
// the disk-state classification and lock-free counter reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage_fixture.h"

namespace {

using st::all_zero;
using st::content_range_of;
using st::kUrl;
using st::last_err;
using st::pattern;
using st::range_of;
using st::Recorder;

constexpr uint64_t kFileSize = 32 * kChunkSize;  // the file behind the fake: the whole 64 MiB disk

// The Range line of a read of n bytes at a, and the Content-Range line of a
// write-back of them (no backend size set: the range's end is the length).
std::string get_of(uint64_t a, uint64_t n) {
    return "Range: bytes=" + std::to_string(a) + "-" + std::to_string(a + n - 1);
}
std::string put_of(uint64_t a, uint64_t n, uint64_t total = 0) {
    return "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(a + n - 1) + "/" +
           std::to_string(total ? total : a + n);
}

class Cache : public st::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        file_ = pattern(kFileSize, 11);
        ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), file_.size(), 1));
        put(204);
        bc_ = std::make_unique<blockcache_t>();
        bc_init(bc_.get(), 64 * 1048576);
    }
    void TearDown() override {
        backend_close();  // nothing leaves the test at the final write-back
        bc_destroy(bc_.get());
        StorageTest::TearDown();
    }

    static void put(long code) { ASSERT_EQ(0, belmunta_fake_set("PUT", kUrl, code, "", nullptr, 0)); }
    // A missing file that the start extends to 64 MiB.
    void route_extension() {
        ASSERT_EQ(0, belmunta_fake_set("PROPFIND", kUrl, 404, "", nullptr, 0));
        ASSERT_EQ(0, backend_ensure_size(64 * 1048576)) << last_err();
        Recorder::seen.clear();
    }

    std::vector<std::string> requests(const char *method) const {
        std::vector<std::string> out;
        for (const st::Seen &s : Recorder::seen)
            if (s.method == method) out.push_back(s.headers.at(0));
        return out;
    }
    std::size_t count(const char *method) const { return requests(method).size(); }

    // Reads one sector at the start of chunk k.
    int touch(uint64_t k) {
        uint8_t b[512];
        return bc_read(bc_.get(), k * kChunkSize, b, sizeof b);
    }

    std::vector<uint8_t> file_;
    std::unique_ptr<blockcache_t> bc_;
};

TEST_F(Cache, Geometry) {
    struct Case {
        uint64_t asked, capacity;
    } cases[] = {
        {67108864 + 1000, 67108864},
        {67108864, 67108864},
        {kChunkSize - 1, 0},
        {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 53},  // chunk indices stay 32-bit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        bc_init(bc_.get(), c.asked);
        EXPECT_EQ(c.capacity, bc_->capacity);
        EXPECT_EQ(c.capacity / 512, bc_->num_blocks);
        EXPECT_EQ(0u, bc_->slot_count.load());
        EXPECT_EQ(0u, bc_->cache_hits.load() + bc_->cache_misses.load() + bc_->http_bytes_r.load() +
                          bc_->http_bytes_w.load());
    }
    bc_init(bc_.get(), 67108864 + 1000);
    EXPECT_EQ(131072u, bc_->num_blocks);
}

TEST_F(Cache, RangeChecksCannotWrap) {
    const uint64_t cap = bc_->capacity;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    std::vector<uint8_t> buf(4096);
    struct Case {
        uint64_t off;
        uint32_t len;
        int rc;
    } cases[] = {
        {cap - 512, 512, 0},  {cap - 511, 512, -5}, {cap, 0, 0},        {cap + 1, 0, -5},
        {max - 100, 512, -5}, {max, 1, -5},         {max - 4095, 4096, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        EXPECT_EQ(c.rc, bc_read(bc_.get(), c.off, buf.data(), c.len));
        EXPECT_EQ(c.rc, bc_write(bc_.get(), c.off, buf.data(), c.len));
    }
    // Only the two in-range sector accesses reached the server.
    EXPECT_EQ(1u, count("GET"));
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
}

TEST_F(Cache, HitsAndMissesAcrossAChunkBoundary) {
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(0, bc_read(bc_.get(), kChunkSize - 512, buf.data(), 1024)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file_.begin() + kChunkSize - 512));
    EXPECT_EQ(2u, bc_->cache_misses.load());
    EXPECT_EQ(0u, bc_->cache_hits.load());
    EXPECT_EQ((std::vector<std::string>{range_of(0), range_of(1)}), requests("GET"));
    EXPECT_EQ(2u * kChunkSize, bc_->http_bytes_r.load());

    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(0, bc_read(bc_.get(), kChunkSize - 512, buf.data(), 1024));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file_.begin() + kChunkSize - 512));
    EXPECT_EQ(2u, bc_->cache_hits.load());
    EXPECT_EQ(2u, bc_->cache_misses.load());
    EXPECT_EQ(2u, count("GET"));
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
}

TEST_F(Cache, WholeChunkWriteNeedsNoRead) {
    std::vector<uint8_t> data = pattern(kChunkSize, 77);
    ASSERT_EQ(0, bc_write(bc_.get(), 4194304, data.data(), kChunkSize));
    EXPECT_EQ(0u, count("GET"));
    EXPECT_EQ(0u, bc_->http_bytes_r.load());
    EXPECT_EQ(1u, bc_->cache_misses.load());
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));

    std::vector<uint8_t> back(kChunkSize);
    ASSERT_EQ(0, bc_read(bc_.get(), 4194304, back.data(), kChunkSize));
    EXPECT_EQ(data, back);
    EXPECT_EQ(1u, bc_->cache_hits.load());
    ASSERT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(0u, count("GET"));
    ASSERT_EQ(1u, count("PUT"));
    EXPECT_EQ(data, Recorder::seen.back().body_copy);
}

// What a write fetches at once (the blocks it writes only in part) and what
// its write-back sends (the written blocks, one PUT per run, never a GET).
TEST_F(Cache, WriteFetchesOnlyPartBlocksAndSendsOnlyWrittenRuns) {
    const uint64_t C = kChunkSize;
    struct Case {
        const char *name;
        uint64_t off;
        uint32_t len;
        std::vector<std::string> at_write, at_flush;
    } cases[] = {
        {"one block", 2 * C, 512, {}, {put_of(2 * C, 512)}},
        {"blocks across three chunks", C - 512, uint32_t(C) + 1024, {},
         {put_of(C - 512, 512), put_of(C, C), put_of(2 * C, 512)}},
        {"bytes across three chunks", C - 500, uint32_t(C) + 1000, {get_of(C - 512, 512), get_of(2 * C, 512)},
         {put_of(C - 512, 512), put_of(C, C), put_of(2 * C, 512)}},
        {"one byte", 3 * C + 7, 1, {get_of(3 * C, 512)}, {put_of(3 * C, 512)}},
        {"aligned start, ragged end", 0, 1000, {get_of(512, 512)}, {put_of(0, 1024)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bc_destroy(bc_.get());
        bc_init(bc_.get(), 64 * 1048576);
        Recorder::seen.clear();
        std::vector<uint8_t> data = pattern(c.len, 99);
        ASSERT_EQ(0, bc_write(bc_.get(), c.off, data.data(), c.len)) << last_err();
        EXPECT_EQ(c.at_write, requests("GET"));
        EXPECT_EQ(c.at_write.size() * 512, bc_->http_bytes_r.load());

        Recorder::seen.clear();
        ASSERT_EQ(0, bc_flush(bc_.get())) << last_err();
        EXPECT_EQ(0u, count("GET"));
        EXPECT_EQ(c.at_flush, requests("PUT"));
        EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
        // The server's bytes around the new ones where a block was written in part.
        std::vector<uint8_t> want = file_;
        std::copy(data.begin(), data.end(), want.begin() + static_cast<std::ptrdiff_t>(c.off));
        uint64_t sent = 0;
        for (const st::Seen &s : Recorder::seen) {
            const uint64_t at = std::stoull(s.headers.at(0).substr(std::strlen("Content-Range: bytes ")));
            SCOPED_TRACE(at);
            EXPECT_TRUE(std::equal(s.body_copy.begin(), s.body_copy.end(), want.begin() + static_cast<std::ptrdiff_t>(at)));
            sent += s.body_copy.size();
        }
        EXPECT_EQ(sent, bc_->http_bytes_w.load());
    }
}

TEST_F(Cache, FileShorterThanTheDiskFailsTheReadInsteadOfServingZeros) {
    ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), 8 * kChunkSize, 1));
    std::vector<uint8_t> buf(4096, 0xCC);
    EXPECT_EQ(-12, bc_read(bc_.get(), 10 * kChunkSize, buf.data(), 4096));  // 416
    EXPECT_EQ(0u, bc_->slot_count.load());
}

TEST_F(Cache, FailedLoadKeepsTheBufferAndTriesAgain) {
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "server gone"));
    EXPECT_EQ(-12, touch(0));
    EXPECT_EQ("transport failure: server gone", last_err());
    EXPECT_EQ(0u, bc_->slot_count.load());
    EXPECT_EQ(0, bc_->slots[0].valid.load());
    uint8_t *kept = bc_->slots[0].data;
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(0u, bc_->http_bytes_r.load());

    ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), file_.size(), 1));
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(0, bc_read(bc_.get(), 0, buf.data(), 512));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file_.begin()));
    EXPECT_EQ(1u, bc_->slot_count.load());
    EXPECT_EQ(kept, bc_->slots[0].data);
    EXPECT_EQ(2u, count("GET")) << "the failed chunk is fetched again";

    // A failed load above the others leaves its buffer behind too, and
    // bc_destroy gives back every buffer, those above slot_count included.
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "again"));
    EXPECT_EQ(-12, touch(5));
    EXPECT_EQ(1u, bc_->slot_count.load());
    EXPECT_NE(nullptr, bc_->slots[1].data);
    EXPECT_EQ(0, bc_destroy(bc_.get()));
    for (const cache_slot_t &s : bc_->all_slots()) EXPECT_EQ(nullptr, s.data);
}

TEST_F(Cache, WriteStopsAtTheChunkThatCannotBeLoaded) {
    // Pieces of 2000 bytes are not whole blocks: the block each writes in
    // part is fetched at once.
    Recorder::before = [](const st::Seen &s) {
        Recorder::fail_silently = s.headers.at(0) == get_of(kChunkSize + 1536, 512);
    };
    std::vector<uint8_t> data = pattern(4000, 3);
    EXPECT_EQ(-12, bc_write(bc_.get(), kChunkSize - 2000, data.data(), 4000));
    EXPECT_EQ("transport failure: unknown", last_err());
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(1u, bc_->cache_misses.load()) << "the failed piece is not counted";
    Recorder::before = nullptr;
    Recorder::fail_silently = false;
    std::vector<uint8_t> back(4000);
    ASSERT_EQ(0, bc_read(bc_.get(), kChunkSize - 2000, back.data(), 4000));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2000, data.begin())) << "the first piece stays written";
    EXPECT_TRUE(std::equal(back.begin() + 2000, back.end(), file_.begin() + kChunkSize)) << "the rest was not";
}

// ---- writes that defer the load -------------------------------------------------

// The server's copy of chunk k with the given pieces (offset in the chunk,
// bytes) written over it.
std::vector<uint8_t> merged(const std::vector<uint8_t> &file, uint64_t k,
                            const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &pieces) {
    std::vector<uint8_t> want(file.begin() + k * kChunkSize, file.begin() + (k + 1) * kChunkSize);
    for (const auto &[at, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), want.begin() + at);
    return want;
}

TEST_F(Cache, FetchMergesWrittenBlocksWithTheServersBytes) {
    const uint64_t k = 2, base = k * kChunkSize;
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces = {
        {0, pattern(512, 1)}, {65536, pattern(4096, 2)}, {kChunkSize - 512, pattern(512, 3)}, {66048, pattern(1024, 4)},
    };
    for (const auto &[at, bytes] : pieces)
        ASSERT_EQ(0, bc_write(bc_.get(), base + at, bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(0u, count("GET"));
    EXPECT_EQ(1u, bc_->cache_misses.load());
    EXPECT_EQ(3u, bc_->cache_hits.load());

    // A read of the chunk fetches what lies between the first and the last
    // unwritten block, once; written blocks win.
    std::vector<uint8_t> back(kChunkSize);
    ASSERT_EQ(0, bc_read(bc_.get(), base, back.data(), kChunkSize)) << last_err();
    const std::vector<uint8_t> want = merged(file_, k, pieces);
    EXPECT_EQ(want, back);
    EXPECT_EQ(std::vector<std::string>{get_of(base + 512, kChunkSize - 1024)}, requests("GET"));
    EXPECT_EQ(kChunkSize - 1024, bc_->http_bytes_r.load());
    ASSERT_EQ(0, bc_read(bc_.get(), base + 1000, back.data(), 5000));
    EXPECT_EQ(1u, count("GET")) << "the chunk is whole now";

    // Only the written runs go back.
    ASSERT_EQ(0, bc_flush(bc_.get())) << last_err();
    EXPECT_EQ((std::vector<std::string>{put_of(base, 512), put_of(base + 65536, 4096), put_of(base + kChunkSize - 512, 512)}),
              requests("PUT"));
    EXPECT_EQ(512u + 4096 + 512, bc_->http_bytes_w.load());
    EXPECT_EQ(1u, count("GET"));
}

TEST_F(Cache, ReadOfWrittenBlocksNeedsNoFetch) {
    const uint64_t base = 5 * kChunkSize;
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 4] = 0x83;
    mbr[446 + 9] = 0x08;  // LBA 2048
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(0, bc_write(bc_.get(), 0, mbr.data(), 512));
    std::vector<uint8_t> data = pattern(8192, 5);
    ASSERT_EQ(0, bc_write(bc_.get(), base + 4096, data.data(), 8192));

    struct Case {
        uint32_t at, len;  // inside the written 8192 bytes
    } cases[] = {{0, 8192}, {0, 512}, {7680, 512}, {100, 3000}, {4095, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<uint8_t> back(c.len);
        ASSERT_EQ(0, bc_read(bc_.get(), base + 4096 + c.at, back.data(), c.len));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + c.at));
    }
    EXPECT_EQ(NUVELKA_DISK_FORMATTED, bc_disk_state(bc_.get()));
    EXPECT_EQ(0u, count("GET"));
    EXPECT_EQ(0u, bc_->http_bytes_r.load());

    // One byte beyond the written blocks needs the server's copy.
    std::vector<uint8_t> back(8193);
    ASSERT_EQ(0, bc_read(bc_.get(), base + 4096, back.data(), 8193));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(file_[base + 4096 + 8192], back.back());
    EXPECT_EQ(std::vector<std::string>{get_of(base + 4096 + 8192, 512)}, requests("GET")) << "that block only";
}

TEST_F(Cache, BlocksFillingAChunkNeedNoGet) {
    const uint64_t base = 3 * kChunkSize;
    const std::vector<uint8_t> data = pattern(kChunkSize, 61);
    struct Piece {
        uint32_t at, len;
    };
    const std::vector<Piece> sequential = [] {
        std::vector<Piece> v;
        for (uint32_t at = 0; at < kChunkSize; at += 262144) v.push_back({at, 262144});  // as iSCSI sends them
        return v;
    }();
    // Mixed sizes in another order, some blocks written twice.
    const std::vector<Piece> mixed = {
        {kChunkSize - 1536, 1536}, {512, 512}, {0, 1024}, {1048576, kChunkSize - 1048576 - 1536},
        {1024, 1048576 - 1024 - 512}, {1048576 - 1024, 1024},
    };
    // Block 1 is never written; block 0 and others twice.
    const std::vector<Piece> one_short = {mixed[0], {0, 512}, mixed[3], mixed[4], mixed[5], {0, 512}};
    struct Case {
        const char *name;
        const std::vector<Piece> &pieces;
        std::size_t gets;
    } cases[] = {{"sequential", sequential, 0}, {"mixed", mixed, 0}, {"one block short", one_short, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bc_destroy(bc_.get());
        bc_init(bc_.get(), 64 * 1048576);
        Recorder::seen.clear();
        for (const Piece &p : c.pieces)
            ASSERT_EQ(0, bc_write(bc_.get(), base + p.at, data.data() + p.at, p.len)) << last_err();
        EXPECT_EQ(1u, bc_->cache_misses.load());
        std::vector<uint8_t> back(kChunkSize);
        ASSERT_EQ(0, bc_read(bc_.get(), base, back.data(), kChunkSize));
        std::vector<uint8_t> want = data;
        if (c.gets == 1) std::copy(file_.begin() + base + 512, file_.begin() + base + 1024, want.begin() + 512);
        EXPECT_EQ(want, back);
        EXPECT_EQ(0, bc_destroy(bc_.get()));
        EXPECT_EQ(c.gets, count("GET"));
        EXPECT_EQ(c.gets * 512, bc_->http_bytes_r.load());
        if (c.gets == 0) {
            ASSERT_EQ(1u, count("PUT"));
            EXPECT_EQ(want, Recorder::seen.back().body_copy);
        } else {  // the fetched block is not sent back
            EXPECT_EQ((std::vector<std::string>{put_of(base, 512), put_of(base + 1024, kChunkSize - 1024)}),
                      requests("PUT"));
        }
    }
}

TEST_F(Cache, UnalignedWriteIntoWrittenBlocks) {
    const uint64_t base = 4 * kChunkSize;
    const std::vector<uint8_t> first = pattern(1024, 71);
    ASSERT_EQ(0, bc_write(bc_.get(), base, first.data(), 1024));
    // Inside the written blocks: their bytes are all known.
    const std::vector<uint8_t> inner = pattern(300, 72);
    ASSERT_EQ(0, bc_write(bc_.get(), base + 600, inner.data(), 300));
    EXPECT_EQ(0u, count("GET"));
    // Reaching into an unwritten block fetches that block before the piece goes in.
    const std::vector<uint8_t> outer = pattern(200, 73);
    ASSERT_EQ(0, bc_write(bc_.get(), base + 900, outer.data(), 200));
    EXPECT_EQ(std::vector<std::string>{get_of(base + 1024, 512)}, requests("GET"));

    std::vector<uint8_t> back(kChunkSize);
    ASSERT_EQ(0, bc_read(bc_.get(), base, back.data(), kChunkSize));
    EXPECT_EQ(merged(file_, 4, {{0, first}, {600, inner}, {900, outer}}), back);
    EXPECT_EQ((std::vector<std::string>{get_of(base + 1024, 512), get_of(base + 1536, kChunkSize - 1536)}),
              requests("GET"));
}

TEST_F(Cache, FailedFetchOnReadKeepsTheWrittenData) {
    const uint64_t base = kChunkSize;
    const std::vector<uint8_t> data = pattern(4096, 81);
    ASSERT_EQ(0, bc_write(bc_.get(), base + 8192, data.data(), 4096));
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "no route"));

    std::vector<uint8_t> back(8192);
    EXPECT_EQ(-12, bc_read(bc_.get(), base + 4096, back.data(), 8192));
    EXPECT_EQ("transport failure: no route", last_err());
    EXPECT_EQ(0u, bc_->cache_hits.load()) << "the piece was not served";
    EXPECT_EQ(0u, bc_->http_bytes_r.load());
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
    // An unaligned write that needs the unwritten bytes fails the same way.
    EXPECT_EQ(-12, bc_write(bc_.get(), base + 100, data.data(), 10));
    ASSERT_EQ(0, bc_read(bc_.get(), base + 8192, back.data(), 4096)) << "written blocks are still served";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

    ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), file_.size(), 1));
    std::vector<uint8_t> chunk(kChunkSize);
    ASSERT_EQ(0, bc_read(bc_.get(), base, chunk.data(), kChunkSize)) << last_err();
    EXPECT_EQ(merged(file_, 1, {{8192, data}}), chunk);
    EXPECT_EQ(kChunkSize, bc_->http_bytes_r.load());
}

TEST_F(Cache, ManyRunsGoBackAsOneSpan) {
    // Ten blocks 8 KiB apart: more runs than are worth a PUT each. The
    // write-back fetches the gaps between them and sends one span.
    const uint64_t base = 3 * kChunkSize;
    const std::vector<uint8_t> block = pattern(512, 91);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces;
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(0, bc_write(bc_.get(), base + i * 8192, block.data(), 512));
        pieces.push_back({i * 8192, block});
    }
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "gone"));
    EXPECT_EQ(-12, bc_flush(bc_.get()));
    EXPECT_EQ("transport failure: gone", last_err());
    EXPECT_EQ(0u, count("PUT")) << "never written with holes";
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));

    ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), file_.size(), 1));
    Recorder::seen.clear();
    ASSERT_EQ(0, bc_flush(bc_.get())) << last_err();
    const uint32_t span = 9 * 8192 + 512;
    EXPECT_EQ(std::vector<std::string>{get_of(base + 512, span - 1024)}, requests("GET"));
    EXPECT_EQ(std::vector<std::string>{put_of(base, span)}, requests("PUT"));
    const std::vector<uint8_t> want = merged(file_, 3, pieces);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + span, Recorder::seen.back().body_copy.begin()));
    EXPECT_EQ(span, Recorder::seen.back().body_copy.size());
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
}

// ---- eviction (needs more than 128 chunks) ------------------------------------------

class Eviction : public Cache {
protected:
    void SetUp() override {
        Cache::SetUp();
        bc_init(bc_.get(), 150 * uint64_t{kChunkSize});
        // The fake's 64 MiB file repeats across the 300 MiB disk.
        Recorder::period = kFileSize;
        Recorder::virtual_size = 150 * uint64_t{kChunkSize};
    }
    void fill_slots() {
        for (uint64_t k = 0; k < kSlotCount; ++k) ASSERT_EQ(0, touch(k)) << k;
        ASSERT_EQ(kSlotCount, bc_->slot_count.load());
        Recorder::seen.clear();
    }
    bool cached(uint64_t k) {
        const std::size_t before = count("GET");
        EXPECT_EQ(0, touch(k));
        return count("GET") == before;
    }
};

TEST_F(Eviction, LeastRecentlyUsedGoes) {
    fill_slots();
    ASSERT_EQ(0, touch(128));
    EXPECT_EQ(std::vector<std::string>{range_of(128)}, requests("GET"));
    EXPECT_TRUE(cached(1));
    EXPECT_FALSE(cached(0)) << "chunk 0 was the least recently used";
}

TEST_F(Eviction, TouchedChunkStays) {
    fill_slots();
    ASSERT_EQ(0, touch(0));
    ASSERT_EQ(0, touch(128));
    EXPECT_TRUE(cached(0));
    EXPECT_FALSE(cached(1)) << "chunk 1 became the victim";
    EXPECT_EQ(0u, count("PUT")) << "clean victims are not written";
}

TEST_F(Eviction, DirtyVictimIsWrittenBackFirst) {
    std::vector<uint8_t> data = pattern(512, 42);
    ASSERT_EQ(0, bc_write(bc_.get(), 0, data.data(), 512));
    for (uint64_t k = 1; k < kSlotCount; ++k) ASSERT_EQ(0, touch(k));
    Recorder::seen.clear();

    ASSERT_EQ(0, touch(128)) << last_err();
    // Chunk 0 holds only the written sector: that sector goes, nothing is fetched.
    ASSERT_EQ(2u, Recorder::seen.size());
    EXPECT_EQ("PUT", Recorder::seen[0].method);
    EXPECT_EQ(std::vector<std::string>{put_of(0, 512)}, Recorder::seen[0].headers);
    EXPECT_EQ(data, Recorder::seen[0].body_copy);
    EXPECT_EQ(range_of(128), Recorder::seen[1].headers.at(0));
    EXPECT_EQ(512u, bc_->http_bytes_w.load());
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
}

TEST_F(Eviction, FailingWriteBackFailsTheReadAndKeepsTheChunkDirty) {
    std::vector<uint8_t> data = pattern(512, 43);
    ASSERT_EQ(0, bc_write(bc_.get(), 0, data.data(), 512));
    for (uint64_t k = 1; k < kSlotCount; ++k) ASSERT_EQ(0, touch(k));
    Recorder::seen.clear();
    put(500);

    EXPECT_EQ(-12, touch(128));
    EXPECT_EQ("PUT " + std::string(kUrl) + " returned HTTP 500: the server cannot write the file (permissions, "
                                           "a read-only share, or its disk)", last_err());
    EXPECT_EQ(0u, count("GET")) << "not chunk 128";
    EXPECT_EQ(1u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(0u, bc_->http_bytes_w.load());
    const cache_slot_t &s0 = bc_->slots[0];
    EXPECT_TRUE(s0.valid.load() && s0.dirty.load() && s0.chunk_idx == 0) << "chunk 0 is still cached";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s0.data));

    put(204);
    ASSERT_EQ(0, touch(128)) << last_err();
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(512u, bc_->http_bytes_w.load());
    ASSERT_EQ(2u, count("PUT")) << "the failed attempt and the retry";
    EXPECT_EQ(std::vector<std::string>{range_of(128)}, requests("GET"));
    EXPECT_EQ(data, Recorder::seen.at(Recorder::seen.size() - 2).body_copy);
}

TEST_F(Eviction, FailedLoadOfAVictimSlot) {
    fill_slots();
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "down"));
    EXPECT_EQ(-12, touch(128));
    EXPECT_EQ(kSlotCount, bc_->slot_count.load());
    EXPECT_EQ(0, bc_->slots[0].valid.load());
    ASSERT_EQ(0, belmunta_fake_file(kUrl, file_.data(), file_.size(), 1));
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(0, bc_read(bc_.get(), 3 * kChunkSize, buf.data(), 512)) << "chunk 3 is still cached";
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), file_.begin() + 3 * kChunkSize));
    ASSERT_EQ(0, touch(128)) << last_err();
}

// ---- flush ------------------------------------------------------------------------

TEST_F(Cache, FlushGoesInSlotOrderAndStopsAtTheFirstFailure) {
    // Slot i holds chunk 7 - i, so slot order and chunk order differ.
    for (uint64_t k = 8; k-- > 0;) ASSERT_EQ(0, touch(k));
    std::vector<uint8_t> data(512, 0xA5);
    ASSERT_EQ(0, bc_write(bc_.get(), 0 * kChunkSize, data.data(), 512));  // slot 7
    ASSERT_EQ(0, bc_write(bc_.get(), 4 * kChunkSize, data.data(), 512));  // slot 3
    EXPECT_EQ(2u, bc_dirty_count(bc_.get()));
    Recorder::seen.clear();

    put(500);
    EXPECT_EQ(-12, bc_flush(bc_.get()));
    EXPECT_EQ("PUT " + std::string(kUrl) + " returned HTTP 500: the server cannot write the file (permissions, "
                                           "a read-only share, or its disk)", last_err());
    EXPECT_EQ(std::vector<std::string>{put_of(4 * kChunkSize, 512)}, requests("PUT"));
    EXPECT_EQ(2u, bc_dirty_count(bc_.get()));
    EXPECT_TRUE(bc_->slots[3].dirty.load() && bc_->slots[7].dirty.load());
    EXPECT_EQ(0u, bc_->http_bytes_w.load());

    Recorder::seen.clear();
    put(204);
    clear_err();
    ASSERT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ((std::vector<std::string>{put_of(4 * kChunkSize, 512), put_of(0, 512)}), requests("PUT"));
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    EXPECT_EQ(2u * 512, bc_->http_bytes_w.load());
    EXPECT_EQ(0, bc_flush(bc_.get()));
    EXPECT_EQ(2u, count("PUT")) << "clean chunks are not written again";
}

TEST_F(Cache, FlushAnnouncesTheBackendSize) {
    // The start extends the file to the disk's size, which the PUTs announce from then on.
    route_extension();
    // The file is the disk's size now; the first write-back asks once.
    const std::string size = "<D:getcontentlength>67108864</D:getcontentlength>";
    ASSERT_EQ(0, belmunta_fake_set("PROPFIND", kUrl, 207, "", size.data(), size.size()));
    uint8_t b[512] = {1};
    ASSERT_EQ(0, bc_write(bc_.get(), 2 * kChunkSize, b, sizeof b));
    ASSERT_EQ(0, bc_flush(bc_.get())) << last_err();
    EXPECT_EQ(std::vector<std::string>{put_of(2 * kChunkSize, 512, 64 * 1048576)}, requests("PUT"));
    EXPECT_EQ(1u, count("PROPFIND"));
    ASSERT_EQ(0, bc_write(bc_.get(), 3 * kChunkSize, b, sizeof b));
    ASSERT_EQ(0, bc_flush(bc_.get())) << last_err();
    EXPECT_EQ((std::vector<std::string>{put_of(2 * kChunkSize, 512, 64 * 1048576),
                                        put_of(3 * kChunkSize, 512, 64 * 1048576)}),
              requests("PUT"));
    EXPECT_EQ(1u, count("PROPFIND"));
}

TEST_F(Cache, DestroyWritesBackAndReportsALoss) {
    uint8_t b[512] = {7};
    ASSERT_EQ(0, bc_write(bc_.get(), 0, b, sizeof b));
    ASSERT_EQ(0, bc_write(bc_.get(), kChunkSize, b, sizeof b));
    EXPECT_EQ(0, bc_destroy(bc_.get()));
    EXPECT_EQ(2u, count("PUT"));
    EXPECT_EQ(0u, bc_->slot_count.load());
    EXPECT_EQ(2u * 512, bc_->http_bytes_w.load()) << "counters outlive the cache";

    bc_init(bc_.get(), 64 * 1048576);
    ASSERT_EQ(0, bc_write(bc_.get(), 0, b, sizeof b));
    put(500);
    EXPECT_EQ(-12, bc_destroy(bc_.get()));
    EXPECT_EQ("PUT " + std::string(kUrl) + " returned HTTP 500: the server cannot write the file (permissions, "
                                           "a read-only share, or its disk)", last_err());
    EXPECT_EQ(0u, bc_dirty_count(bc_.get()));
    for (const cache_slot_t &s : bc_->all_slots()) EXPECT_EQ(nullptr, s.data);
}

// ---- disk state -------------------------------------------------------------------

TEST_F(Cache, DiskState) {
    auto sector = [](std::initializer_list<std::pair<int, std::string>> parts, bool signature) {
        std::vector<uint8_t> s(512, 0);
        for (const auto &[at, bytes] : parts) std::copy(bytes.begin(), bytes.end(), s.begin() + at);
        if (signature) {
            s[510] = 0x55;
            s[511] = 0xAA;
        }
        return s;
    };
    // Partition entry at 446 + 16 * i: type at byte 4, starting LBA at bytes 8 to 11.
    const std::string linux_2048 = std::string("\0\0\0\0\x83\0\0\0\x00\x08\0\0", 12);
    const std::string linux_lba0 = std::string("\0\0\0\0\x83\0\0\0\0\0\0\0", 12);
    const std::string gpt = std::string("\0\0\0\0\xEE\0\0\0\0\0\0\0", 12);
    struct Case {
        const char *name;
        std::vector<uint8_t> first;
        int state;
    } cases[] = {
        {"blank", std::vector<uint8_t>(512, 0), NUVELKA_DISK_BLANK},
        {"MBR 0x83 at 2048", sector({{446, linux_2048}}, true), NUVELKA_DISK_FORMATTED},
        {"MBR in the fourth entry", sector({{494, linux_2048}}, true), NUVELKA_DISK_FORMATTED},
        {"protective GPT", sector({{446, gpt}}, true), NUVELKA_DISK_FORMATTED},
        {"NTFS", sector({{3, "NTFS    "}}, true), NUVELKA_DISK_FORMATTED},
        {"exFAT", sector({{3, "EXFAT   "}}, true), NUVELKA_DISK_FORMATTED},
        {"FAT32", sector({{82, "FAT32   "}}, true), NUVELKA_DISK_FORMATTED},
        {"FAT16 without partitions", sector({{54, "FAT16   "}, {3, "MSDOS5.0"}}, true), NUVELKA_DISK_UNKNOWN},
        {"type but LBA 0", sector({{446, linux_lba0}}, true), NUVELKA_DISK_UNKNOWN},
        {"empty entries", sector({{0, "\xEB\x3C\x90"}}, true), NUVELKA_DISK_UNKNOWN},
        {"signature only", sector({}, true), NUVELKA_DISK_UNKNOWN},
        {"no signature", sector({{446, linux_2048}, {3, "NTFS    "}}, false), NUVELKA_DISK_UNKNOWN},
        {"one byte", sector({{100, "x"}}, false), NUVELKA_DISK_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disk(64 * 1048576, 0);
        std::copy(c.first.begin(), c.first.end(), disk.begin());
        ASSERT_EQ(0, belmunta_fake_file(kUrl, disk.data(), disk.size(), 1));
        bc_destroy(bc_.get());
        bc_init(bc_.get(), 64 * 1048576);
        EXPECT_EQ(c.state, bc_disk_state(bc_.get()));
    }

    bc_destroy(bc_.get());
    bc_init(bc_.get(), 64 * 1048576);
    ASSERT_EQ(0, belmunta_fake_fail("GET", kUrl, "no answer"));
    EXPECT_EQ(NUVELKA_DISK_UNKNOWN, bc_disk_state(bc_.get()));
    EXPECT_EQ("transport failure: no answer", last_err());

    bc_destroy(bc_.get());
    bc_init(bc_.get(), 100);  // smaller than a chunk: capacity 0
    EXPECT_EQ(NUVELKA_DISK_UNKNOWN, bc_disk_state(bc_.get()));
}

// ---- counters read without the lock --------------------------------------------------

TEST_F(Cache, CountersReadWhileIoRuns) {
    std::atomic<bool> done{false};
    std::thread io([&] {
        std::vector<uint8_t> buf(8192, 1);
        for (int i = 0; i < 300; ++i) {
            const uint64_t off = static_cast<uint64_t>(i % 20) * kChunkSize + static_cast<uint64_t>(i % 7) * 4096;
            const int rc = i % 3 == 0 ? bc_write(bc_.get(), off, buf.data(), 8192)
                                      : bc_read(bc_.get(), off, buf.data(), 8192);
            EXPECT_EQ(0, rc);
            if (i % 50 == 49) {
                EXPECT_EQ(0, bc_flush(bc_.get()));
            }
        }
        done = true;
    });
    uint64_t last_hits = 0, last_misses = 0, last_r = 0, last_w = 0;
    for (int n = 0; n < 1000000 && !done.load(); ++n) {
        const uint64_t h = bc_->cache_hits.load(), m = bc_->cache_misses.load();
        const uint64_t r = bc_->http_bytes_r.load(), w = bc_->http_bytes_w.load();
        const uint32_t dirty = bc_dirty_count(bc_.get());
        EXPECT_GE(h, last_hits);
        EXPECT_GE(m, last_misses);
        EXPECT_GE(r, last_r);
        EXPECT_GE(w, last_w);
        EXPECT_LE(dirty, kSlotCount);
        last_hits = h, last_misses = m, last_r = r, last_w = w;
    }
    io.join();
    EXPECT_EQ(300u, bc_->cache_hits.load() + bc_->cache_misses.load()) << "one piece per access";
    EXPECT_EQ(20u, bc_->cache_misses.load());
    EXPECT_LE(bc_->http_bytes_r.load(), 20u * kChunkSize);
}

}  // namespace
