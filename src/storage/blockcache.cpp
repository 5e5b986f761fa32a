// Write-back cache of up to 128 chunks of 2 MiB in front of the backend.
// Chunks are loaded whole on first use, evicted by least recent use and
// written back whole.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nuvelka_internal.h"
#include "storage/storage.h"

blockcache_t g_bc;

namespace {

constexpr uint64_t kChunkMask = kChunkSize - 1;
// A chunk index is 32 bits wide; a larger disk would alias chunks.
constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(1) << (32 + kChunkShift);
constexpr auto kRelaxed = std::memory_order_relaxed;

uint64_t chunk_offset(uint32_t chunk_idx) { return static_cast<uint64_t>(chunk_idx) << kChunkShift; }

// Both range checks are written so that off + len is never computed.
bool out_of_range(const blockcache_t *bc, uint64_t off, uint32_t len) {
    return len > bc->capacity || off > bc->capacity - len;
}

void free_buffers(blockcache_t *bc) {
    for (cache_slot_t &s : bc->slots) {
        std::free(s.data);
        s.data = nullptr;
    }
}

int write_back_locked(blockcache_t *bc, cache_slot_t *s) {
    if (int rc = backend_write(chunk_offset(s->chunk_idx), s->data, kChunkSize)) return rc;
    bc->http_bytes_w.fetch_add(kChunkSize, kRelaxed);
    s->dirty.store(0, kRelaxed);
    return 0;
}

// Walks [off, off + len) chunk by chunk under the lock and hands each piece
// to `copy` (slot, offset in the chunk, offset in the caller's buffer,
// length). A writer's piece that covers its whole chunk skips the load: every
// byte of it is about to be replaced. Stops at the first chunk that cannot
// be obtained.
template <class Copy>
int for_each_piece(blockcache_t *bc, uint64_t off, uint32_t len, bool writing, Copy copy) {
    if (out_of_range(bc, off, len)) return NUVELKA_E_ARG;
    std::lock_guard<std::mutex> guard(bc->lock);
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        const int load = !(writing && coff == 0 && n == kChunkSize);
        int hit = 0;
        cache_slot_t *s = bc_get_slot_locked(bc, static_cast<uint32_t>(pos >> kChunkShift), load, &hit);
        if (s == nullptr) return NUVELKA_E_IO;
        (hit ? bc->cache_hits : bc->cache_misses).fetch_add(1, kRelaxed);
        copy(*s, coff, done, n);
        done += n;
    }
    return 0;
}

}  // namespace

void bc_init(blockcache_t *bc, uint64_t capacity) {
    // A cache that was never destroyed still owns its buffers.
    free_buffers(bc);
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
    bc->capacity = capacity & ~kChunkMask;
    bc->num_blocks = bc->capacity / kBlockSize;
    for (cache_slot_t &s : bc->slots) {
        s.valid.store(0, kRelaxed);
        s.chunk_idx = 0;
        s.dirty.store(0, kRelaxed);
        s.last_used = 0;
    }
    bc->slot_count.store(0, kRelaxed);
    bc->lru_clock = 0;
    bc->cache_hits.store(0, kRelaxed);
    bc->cache_misses.store(0, kRelaxed);
    bc->http_bytes_r.store(0, kRelaxed);
    bc->http_bytes_w.store(0, kRelaxed);
}

cache_slot_t *bc_get_slot_locked(blockcache_t *bc, uint32_t chunk_idx, int load_if_miss, int *was_hit) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    for (uint32_t i = 0; i < count; ++i) {
        cache_slot_t &s = bc->slots[i];
        if (s.valid.load(kRelaxed) && s.chunk_idx == chunk_idx) {
            s.last_used = ++bc->lru_clock;
            *was_hit = 1;
            return &s;
        }
    }
    *was_hit = 0;

    cache_slot_t *s;
    if (count < kSlotCount) {
        s = &bc->slots[count];
        // A slot handed back after a failed load still has its buffer.
        if (s->data != nullptr) {
            std::memset(s->data, 0, kChunkSize);
        } else {
            s->data = static_cast<uint8_t *>(std::calloc(1, kChunkSize));
            if (s->data == nullptr) return nullptr;
        }
        bc->slot_count.store(count + 1, kRelaxed);
    } else {
        s = &bc->slots[0];
        for (cache_slot_t &c : bc->slots)
            if (c.last_used < s->last_used) s = &c;
        if (s->valid.load(kRelaxed) && s->dirty.load(kRelaxed)) {
            // The victim keeps its chunk and stays dirty when this fails.
            if (write_back_locked(bc, s) != 0) return nullptr;
        }
    }

    s->chunk_idx = chunk_idx;
    s->dirty.store(0, kRelaxed);
    s->valid.store(1, kRelaxed);
    s->last_used = ++bc->lru_clock;

    if (!load_if_miss) {
        std::memset(s->data, 0, kChunkSize);
        return s;
    }
    if (backend_read(chunk_offset(chunk_idx), s->data, kChunkSize) == 0) {
        bc->http_bytes_r.fetch_add(kChunkSize, kRelaxed);
        return s;
    }
    // No valid copy stays behind; the buffer stays with the slot.
    s->valid.store(0, kRelaxed);
    const uint32_t now = bc->slot_count.load(kRelaxed);
    if (s == &bc->slots[now - 1]) bc->slot_count.store(now - 1, kRelaxed);
    return nullptr;
}

int bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len) {
    return for_each_piece(bc, off, len, false, [buf](cache_slot_t &s, uint32_t coff, uint32_t done, uint32_t n) {
        std::memcpy(buf + done, s.data + coff, n);
    });
}

int bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len) {
    return for_each_piece(bc, off, len, true, [buf](cache_slot_t &s, uint32_t coff, uint32_t done, uint32_t n) {
        std::memcpy(s.data + coff, buf + done, n);
        s.dirty.store(1, kRelaxed);
    });
}

int bc_flush_locked(blockcache_t *bc) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    for (uint32_t i = 0; i < count; ++i) {
        cache_slot_t &s = bc->slots[i];
        if (s.valid.load(kRelaxed) && s.dirty.load(kRelaxed) && write_back_locked(bc, &s) != 0)
            return NUVELKA_E_IO;
    }
    return 0;
}

int bc_flush(blockcache_t *bc) {
    std::lock_guard<std::mutex> guard(bc->lock);
    return bc_flush_locked(bc);
}

uint32_t bc_dirty_count(blockcache_t *bc) {
    // Only atomics are read, so this is also safe without the lock.
    const uint32_t count = bc->slot_count.load(kRelaxed);
    uint32_t dirty = 0;
    for (uint32_t i = 0; i < count && i < kSlotCount; ++i)
        if (bc->slots[i].valid.load(kRelaxed) && bc->slots[i].dirty.load(kRelaxed)) ++dirty;
    return dirty;
}

int bc_destroy(blockcache_t *bc) {
    std::lock_guard<std::mutex> guard(bc->lock);
    // What cannot be written now is lost; the caller reports it.
    const int rc = bc_flush_locked(bc);
    for (cache_slot_t &s : bc->slots) {
        s.valid.store(0, kRelaxed);
        s.dirty.store(0, kRelaxed);
    }
    free_buffers(bc);
    bc->slot_count.store(0, kRelaxed);
    return rc;
}

int bc_disk_state(blockcache_t *bc) {
    if (bc->capacity < kBlockSize) return NUVELKA_DISK_UNKNOWN;
    uint8_t s[kBlockSize];
    if (bc_read(bc, 0, s, kBlockSize) != 0) return NUVELKA_DISK_UNKNOWN;

    bool blank = true;
    for (uint8_t b : s) blank = blank && b == 0;
    if (blank) return NUVELKA_DISK_BLANK;
    if (s[510] != 0x55 || s[511] != 0xAA) return NUVELKA_DISK_UNKNOWN;

    if (std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
        std::memcmp(s + 82, "FAT32   ", 8) == 0)
        return NUVELKA_DISK_FORMATTED;

    for (int e = 0; e < 4; ++e) {
        const uint8_t *p = s + 446 + 16 * e;
        const uint32_t lba = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                             static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
        if (p[4] == 0xEE || (p[4] != 0 && lba != 0)) return NUVELKA_DISK_FORMATTED;
    }
    return NUVELKA_DISK_UNKNOWN;
}
