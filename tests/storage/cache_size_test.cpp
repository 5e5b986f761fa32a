// The slot table sized at bc_init: as many slots as the cache size asks
// for, a working set that fits read a second time without a miss, and the
// chunk index right through any amount of eviction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "process.h"
#include "storage/blockcache_internal.h"
#include "storage/storage.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// A mock file of `chunks` chunks whose every chunk starts with its number.
std::unique_ptr<backend_t> numbered_mock(const ts::TempDir &dir, uint32_t chunks) {
    const std::string path = dir.file("disk.img");
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    for (uint32_t k = 0; k < chunks; ++k) {
        if (std::fseek(f, static_cast<long>(uint64_t{k} * kChunkSize), SEEK_SET) != 0) break;
        std::fwrite(&k, sizeof k, 1, f);
    }
    std::fseek(f, static_cast<long>(uint64_t{chunks} * kChunkSize - 1), SEEK_SET);
    std::fputc(0, f);
    std::fclose(f);
    backend_settings_t s;
    s.mock_path = path;
    std::unique_ptr<backend_t> b;
    if (!backend_open(s, &b)) return nullptr;
    return b;
}

uint32_t chunk_number(blockcache_t *bc, uint32_t k) {
    uint8_t b[512];
    if (!bc_read(bc, uint64_t{k} * kChunkSize, b, sizeof b)) return ~0u;
    uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

TEST(SlotTable, TheSlotTableHasTheSlotsTheSizeAsksFor) {
    ts::TempDir dir;
    blockcache_t bc;
    ASSERT_TRUE(bc_init(&bc, 64 * kMiB, numbered_mock(dir, 32)));
    EXPECT_EQ(kSlotCount, bc.slot_total) << "the default stays 256 MiB";
    ASSERT_TRUE(bc_init(&bc, 64 * kMiB, numbered_mock(dir, 32), 1024 * kMiB));
    EXPECT_EQ(512u, bc.slot_total);
    ASSERT_TRUE(bc_init(&bc, 64 * kMiB, numbered_mock(dir, 32), kMinCacheBytes));
    EXPECT_EQ(32u, bc.slot_total);
    ASSERT_TRUE(bc_init(&bc, 64 * kMiB, numbered_mock(dir, 32), 2 * kMiB));
    EXPECT_EQ(32u, bc.slot_total) << "never below the smallest cache";
    EXPECT_TRUE(bc_destroy(&bc).ok());
}

TEST(SlotTable, AWorkingSetLargerThanTheDefaultIsReadTwiceWithOneMissAChunk) {
    constexpr uint32_t kChunks = 300;  // 600 MiB: more than the default 256 MiB
    ts::TempDir dir;
    blockcache_t bc;
    ASSERT_TRUE(bc_init(&bc, uint64_t{kChunks} * kChunkSize, numbered_mock(dir, kChunks), 640 * kMiB));
    for (uint32_t k = 0; k < kChunks; ++k) ASSERT_EQ(k, chunk_number(&bc, k));
    const uint64_t misses = bc.cache_misses.load();
    const uint64_t read = bc.http_bytes_r.load();
    EXPECT_EQ(kChunks, misses);
    for (uint32_t k = 0; k < kChunks; ++k) ASSERT_EQ(k, chunk_number(&bc, k));
    EXPECT_EQ(misses, bc.cache_misses.load()) << "the second pass missed";
    EXPECT_EQ(read, bc.http_bytes_r.load()) << "the second pass read the file";
    EXPECT_TRUE(bc_destroy(&bc).ok());
}

TEST(SlotTable, TheChunkIndexStaysRightThroughEviction) {
    constexpr uint32_t kChunks = 200;
    ts::TempDir dir;
    blockcache_t bc;
    ASSERT_TRUE(bc_init(&bc, uint64_t{kChunks} * kChunkSize, numbered_mock(dir, kChunks), kMinCacheBytes));
    uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        // Mostly a small hot set, now and then anywhere: hits and evictions.
        const uint32_t k = (x >> 16) % 8 == 0 ? (x >> 8) % kChunks : (x >> 8) % 40;
        ASSERT_EQ(k, chunk_number(&bc, k)) << "read " << i;
    }
    // Every valid slot is found under its chunk, and only there.
    bcache::lock_t lk(bc.lock);
    uint32_t valid = 0;
    for (cache_slot_t &s : bc.all_slots()) {
        if (!s.valid.load()) continue;
        ++valid;
        EXPECT_EQ(&s, bcache::find_locked(&bc, s.chunk_idx)) << "chunk " << s.chunk_idx;
    }
    EXPECT_EQ(bc.slot_total, valid);
    for (uint32_t k = 0; k < kChunks; ++k) {
        const cache_slot_t *s = bcache::find_locked(&bc, k);
        if (s != nullptr) {
            EXPECT_TRUE(s->valid.load() && s->chunk_idx == k) << k;
        }
    }
    lk.unlock();
    EXPECT_TRUE(bc_destroy(&bc).ok());
}

}  // namespace
