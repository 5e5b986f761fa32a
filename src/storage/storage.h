// Storage layer: the WebDAV backend (ranged GET, partial PUT, PROPFIND, mock
// file) and the 128 x 2 MiB write-back chunk cache in front of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "belmunta-http-util.h"
#include "belmunta-http.h"

// ---- backend ----------------------------------------------------------------
constexpr uint32_t kChunkSize = 2097152;  // 2 MiB
constexpr uint32_t kChunkShift = 21;
constexpr uint32_t kSlotCount = 128;
constexpr uint32_t kBlockSize = 512;
// Limit on the body of a chunk read: a server that ignores Range is cut off
// just above one chunk instead of filling memory with the whole file.
constexpr std::size_t kChunkReadMax = kChunkSize + 65536;

// Complete length announced in every PUT's Content-Range; 0 means "the end of
// the PUT's own range".
extern uint64_t g_backend_size;

struct hdrset_t {
    const char *lines[8];
    std::size_t n;
};

void hdr_reset(hdrset_t *hs);
void hdr_add(hdrset_t *hs, const char *line);
void hdr_add_extra(hdrset_t *hs, char *storage, std::size_t storage_n, std::size_t *used);

// One request with the extra headers and one operation header. 0 when an
// answer arrived (status in c->code), else NUVELKA_E_IO with a message.
int backend_request(const char *method, const char *url, const char *op_header, const void *body,
                    std::size_t body_len, belmunta_collect *c);
int backend_read(uint64_t offset, uint8_t *buf, uint32_t len);
int backend_write(uint64_t offset, const uint8_t *buf, uint32_t len);
int backend_probe_size(uint64_t *size, int *exists);
int backend_ensure_size(uint64_t size_bytes);
// 0 on success, -1 on failure.
int parse_content_range(const char *v, long long *a, long long *b, long long *total);

// ---- block cache --------------------------------------------------------------
// Fields that nuvelka_stats reads without the cache lock are atomics (relaxed
// is enough: the values need not belong to one instant). Everything else is
// guarded by `lock`.
struct cache_slot_t {
    std::atomic<int> valid{0};
    uint32_t chunk_idx = 0;
    std::atomic<int> dirty{0};
    uint64_t last_used = 0;
    uint8_t *data = nullptr;
};

struct blockcache_t {
    uint64_t capacity = 0;
    uint64_t num_blocks = 0;
    cache_slot_t slots[kSlotCount];
    std::atomic<uint32_t> slot_count{0};
    uint64_t lru_clock = 0;
    std::mutex lock;
    std::atomic<uint64_t> cache_hits{0};
    std::atomic<uint64_t> cache_misses{0};
    std::atomic<uint64_t> http_bytes_r{0};
    std::atomic<uint64_t> http_bytes_w{0};
};

extern blockcache_t g_bc;

void bc_init(blockcache_t *bc, uint64_t capacity);
cache_slot_t *bc_get_slot_locked(blockcache_t *bc, uint32_t chunk_idx, int load_if_miss, int *was_hit);
int bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len);
int bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len);
int bc_flush_locked(blockcache_t *bc);
int bc_flush(blockcache_t *bc);
uint32_t bc_dirty_count(blockcache_t *bc);
// Writes every dirty chunk back, then releases the buffers. Returns the
// result of that final write-back (0, or -12 with the backend's message):
// the caller must learn that data was lost.
int bc_destroy(blockcache_t *bc);
int bc_disk_state(blockcache_t *bc);
