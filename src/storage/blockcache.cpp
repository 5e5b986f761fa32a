// Write-back cache of up to 128 chunks of 2 MiB in front of the backend.
// Chunks are loaded whole on a read miss, evicted by least recent use and
// written back whole. A write that misses does not load its chunk: an iSCSI
// write arrives in pieces of a few hundred KiB, so a fresh chunk is usually
// overwritten completely before anyone needs the server's bytes. The slot
// tracks which 512-byte blocks were written and fetches the rest only for a
// read of an unwritten block or for the write-back.
//
// With background I/O on (HTTP mode), two workers load the chunks ahead of a
// sequential reader and write back chunks whose last byte was just written.
// They make their requests without the lock and mark the slot busy meanwhile:
// nobody evicts a busy slot, a user of a loading slot and a writer to a slot
// being written back wait for it, and a flush waits for them before it
// decides what is still dirty.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "nuvelka.h"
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
    std::free(bc->scratch);
    bc->scratch = nullptr;
}

// Caller holds the lock; it is released while waiting.
void wait_changed(blockcache_t *bc) { pthread_cond_wait(&bc->changed, bc->lock.native_handle()); }

void notify_changed(blockcache_t *bc) { pthread_cond_broadcast(&bc->changed); }

cache_slot_t *find_locked(blockcache_t *bc, uint32_t chunk_idx) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    for (uint32_t i = 0; i < count; ++i) {
        cache_slot_t &s = bc->slots[i];
        if (s.valid.load(kRelaxed) && s.chunk_idx == chunk_idx) return &s;
    }
    return nullptr;
}

// ---- coverage of a slot that is not loaded ------------------------------------

void reset_coverage(cache_slot_t &s) {
    s.loaded = 0;
    s.covered = 0;
    std::fill(std::begin(s.coverage), std::end(s.coverage), 0);
}

bool block_covered(const cache_slot_t &s, uint32_t b) { return (s.coverage[b / 64] >> (b % 64)) & 1; }

// The bits of word w that belong to blocks first..last.
uint64_t word_mask(uint32_t w, uint32_t first, uint32_t last) {
    const uint32_t lo = std::max(first, w * 64) - w * 64;
    const uint32_t hi = std::min(last, w * 64 + 63) - w * 64;
    return (~uint64_t{0} >> (63 - (hi - lo))) << lo;
}

bool blocks_covered(const cache_slot_t &s, uint32_t first, uint32_t last) {
    for (uint32_t w = first / 64; w <= last / 64; ++w) {
        const uint64_t m = word_mask(w, first, last);
        if ((s.coverage[w] & m) != m) return false;
    }
    return true;
}

// Marks blocks first..last as written; a slot with every block written holds
// the whole chunk.
void cover(cache_slot_t &s, uint32_t first, uint32_t last) {
    for (uint32_t w = first / 64; w <= last / 64; ++w) {
        const uint64_t m = word_mask(w, first, last);
        s.covered += static_cast<uint32_t>(std::popcount(m & ~s.coverage[w]));
        s.coverage[w] |= m;
    }
    if (s.covered == kBlocksPerChunk) s.loaded = 1;
}

// Fills the blocks of a slot that were not written with the server's bytes.
// Written blocks win. The slot is left as it was when the fetch fails.
int complete_locked(blockcache_t *bc, cache_slot_t &s) {
    if (s.loaded) return 0;
    if (bc->scratch == nullptr) {
        bc->scratch = static_cast<uint8_t *>(std::malloc(kChunkSize));
        if (bc->scratch == nullptr) return NUVELKA_E_IO;
    }
    if (int rc = backend_read(chunk_offset(s.chunk_idx), bc->scratch, kChunkSize)) return rc;
    bc->http_bytes_r.fetch_add(kChunkSize, kRelaxed);
    for (uint32_t b = 0; b < kBlocksPerChunk;) {
        if (block_covered(s, b)) {
            ++b;
            continue;
        }
        uint32_t e = b + 1;
        while (e < kBlocksPerChunk && !block_covered(s, e)) ++e;
        const std::size_t at = std::size_t{b} * kBlockSize;
        std::memcpy(s.data + at, bc->scratch + at, std::size_t{e - b} * kBlockSize);
        b = e;
    }
    s.loaded = 1;
    return 0;
}

int write_back_locked(blockcache_t *bc, cache_slot_t *s) {
    if (int rc = complete_locked(bc, *s)) return rc;
    if (int rc = backend_write(chunk_offset(s->chunk_idx), s->data, kChunkSize)) return rc;
    bc->http_bytes_w.fetch_add(kChunkSize, kRelaxed);
    s->dirty.store(0, kRelaxed);
    return 0;
}

// A slot for a chunk not cached: a free one, else the least recently used
// one that is not busy. A dirty victim is written back first, unless
// `spare_dirty`, which gives up instead. Null when no slot can be had.
cache_slot_t *pick_slot_locked(blockcache_t *bc, bool spare_dirty) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    if (count < kSlotCount) {
        cache_slot_t *s = &bc->slots[count];
        // A slot handed back after a failed load still has its buffer.
        if (s->data == nullptr) {
            s->data = static_cast<uint8_t *>(std::calloc(1, kChunkSize));
            if (s->data == nullptr) return nullptr;
        }
        bc->slot_count.store(count + 1, kRelaxed);
        return s;
    }
    cache_slot_t *s = nullptr;
    for (cache_slot_t &c : bc->slots)
        if (c.busy == 0 && (s == nullptr || c.last_used < s->last_used)) s = &c;
    if (s == nullptr) return nullptr;
    if (s->valid.load(kRelaxed) && s->dirty.load(kRelaxed)) {
        // The victim keeps its chunk and stays dirty when this fails.
        if (spare_dirty || write_back_locked(bc, s) != 0) return nullptr;
    }
    return s;
}

void claim_locked(blockcache_t *bc, cache_slot_t *s, uint32_t chunk_idx) {
    s->chunk_idx = chunk_idx;
    s->dirty.store(0, kRelaxed);
    s->valid.store(1, kRelaxed);
    s->last_used = ++bc->lru_clock;
    reset_coverage(*s);
}

// After a failed load: no valid copy stays behind, the buffer stays with the
// slot, and the highest slot in use becomes free again.
void drop_locked(blockcache_t *bc, cache_slot_t *s) {
    s->valid.store(0, kRelaxed);
    const uint32_t now = bc->slot_count.load(kRelaxed);
    if (s == &bc->slots[now - 1]) bc->slot_count.store(now - 1, kRelaxed);
}

// The slot holding the chunk; a user of a slot being loaded waits for it, and
// so does a writer to a slot being written back (readers may share it).
cache_slot_t *get_slot_locked(blockcache_t *bc, uint32_t chunk_idx, int load_if_miss, int *was_hit, bool writing) {
    for (;;) {
        cache_slot_t *s = find_locked(bc, chunk_idx);
        if (s == nullptr) break;
        if (s->busy == kSlotLoading || (s->busy == kSlotWriting && writing)) {
            wait_changed(bc);  // the slot may hold another chunk afterwards
            continue;
        }
        s->last_used = ++bc->lru_clock;
        *was_hit = 1;
        return s;
    }
    *was_hit = 0;

    cache_slot_t *s = pick_slot_locked(bc, false);
    if (s == nullptr) return nullptr;
    claim_locked(bc, s, chunk_idx);
    // Not loaded, nothing written yet: no byte of `data` is ever shown
    // before it is written or fetched.
    if (!load_if_miss) return s;
    if (backend_read(chunk_offset(chunk_idx), s->data, kChunkSize) == 0) {
        bc->http_bytes_r.fetch_add(kChunkSize, kRelaxed);
        s->loaded = 1;
        return s;
    }
    drop_locked(bc, s);
    return nullptr;
}

// ---- background jobs ------------------------------------------------------------

void queue_write_behind_locked(blockcache_t *bc, cache_slot_t &s) {
    if (s.wb_queued) return;
    s.wb_queued = 1;
    bc->wb_ring[(bc->wb_head + bc->wb_n) % kSlotCount] = static_cast<uint8_t>(&s - bc->slots);
    ++bc->wb_n;
    pthread_cond_signal(&bc->work);
}

void queue_read_ahead_locked(blockcache_t *bc, uint32_t chunk_idx) {
    for (uint32_t i = 0; i < bc->ra_n; ++i)
        if (bc->ra_ring[(bc->ra_head + i) % kReadAheadQueue] == chunk_idx) return;
    if (bc->ra_n == kReadAheadQueue) {  // the oldest wish is the least useful one
        bc->ra_head = (bc->ra_head + 1) % kReadAheadQueue;
        --bc->ra_n;
    }
    bc->ra_ring[(bc->ra_head + bc->ra_n) % kReadAheadQueue] = chunk_idx;
    ++bc->ra_n;
    pthread_cond_signal(&bc->work);
}

// A read that starts where the previous one ended asks for the chunks after
// its last one that are not cached yet.
void note_read_locked(blockcache_t *bc, uint64_t off, uint32_t len) {
    const bool sequential = bc->ra_seen && off == bc->ra_next;
    bc->ra_seen = true;
    bc->ra_next = off + len;
    if (!sequential || len == 0) return;
    const uint64_t last = (off + len - 1) >> kChunkShift;
    const uint64_t chunks = bc->capacity >> kChunkShift;
    for (uint64_t next = last + 1; next <= last + kReadAheadChunks && next < chunks; ++next)
        if (find_locked(bc, static_cast<uint32_t>(next)) == nullptr)
            queue_read_ahead_locked(bc, static_cast<uint32_t>(next));
}

void write_behind(blockcache_t *bc, std::unique_lock<std::mutex> &lk, uint32_t slot) {
    cache_slot_t &s = bc->slots[slot];
    s.wb_queued = 0;
    ++s.wb_taken;
    // The slot may have been written back, evicted or reused meanwhile; any
    // complete dirty chunk it holds now is worth writing.
    if (s.busy == 0 && s.valid.load(kRelaxed) && s.dirty.load(kRelaxed) && s.loaded) {
        s.busy = kSlotWriting;
        const uint64_t off = chunk_offset(s.chunk_idx);
        lk.unlock();
        const int rc = backend_write(off, s.data, kChunkSize);
        lk.lock();
        // Writers waited, so the buffer is what was sent. A failure stays
        // dirty, with its message, for the next flush.
        if (rc == 0) {
            bc->http_bytes_w.fetch_add(kChunkSize, kRelaxed);
            s.dirty.store(0, kRelaxed);
        }
        s.busy = 0;
    }
    notify_changed(bc);
}

void read_ahead(blockcache_t *bc, std::unique_lock<std::mutex> &lk, uint32_t chunk_idx) {
    if (uint64_t{chunk_idx} >= bc->capacity >> kChunkShift || find_locked(bc, chunk_idx) != nullptr) return;
    // A guess is not worth a write-back: a dirty victim stays.
    cache_slot_t *s = pick_slot_locked(bc, true);
    if (s == nullptr) return;
    claim_locked(bc, s, chunk_idx);
    s->busy = kSlotLoading;
    lk.unlock();
    const int rc = backend_read(chunk_offset(chunk_idx), s->data, kChunkSize);
    lk.lock();
    if (rc == 0) {
        bc->http_bytes_r.fetch_add(kChunkSize, kRelaxed);
        s->loaded = 1;
    } else {
        drop_locked(bc, s);  // a reader then loads it itself and reports its own result
    }
    s->busy = 0;
    notify_changed(bc);
}

void *worker_main(void *arg) {
    auto *bc = static_cast<blockcache_t *>(arg);
    std::unique_lock<std::mutex> lk(bc->lock);
    for (;;) {
        while (!bc->bg_stop && bc->wb_n == 0 && bc->ra_n == 0) pthread_cond_wait(&bc->work, bc->lock.native_handle());
        if (bc->bg_stop) return nullptr;
        // Write-behind first: it turns dirty slots into ones that can be evicted.
        if (bc->wb_n > 0) {
            const uint32_t slot = bc->wb_ring[bc->wb_head];
            bc->wb_head = (bc->wb_head + 1) % kSlotCount;
            --bc->wb_n;
            write_behind(bc, lk, slot);
        } else {
            const uint32_t chunk = bc->ra_ring[bc->ra_head];
            bc->ra_head = (bc->ra_head + 1) % kReadAheadQueue;
            --bc->ra_n;
            read_ahead(bc, lk, chunk);
        }
    }
}

// Ends the workers: queued jobs are dropped, jobs in flight finish.
void stop_background(blockcache_t *bc) {
    uint32_t n;
    {
        std::lock_guard<std::mutex> guard(bc->lock);
        n = bc->workers_n;
        if (n == 0) return;
        bc->bg_on = false;
        bc->bg_stop = true;
        for (uint32_t i = 0; i < bc->wb_n; ++i) bc->slots[bc->wb_ring[(bc->wb_head + i) % kSlotCount]].wb_queued = 0;
        bc->wb_head = bc->wb_n = 0;
        bc->ra_head = bc->ra_n = 0;
        pthread_cond_broadcast(&bc->work);
        notify_changed(bc);
    }
    for (uint32_t i = 0; i < n; ++i) pthread_join(bc->workers[i], nullptr);
    std::lock_guard<std::mutex> guard(bc->lock);
    bc->workers_n = 0;
    bc->bg_stop = false;
}

// Lets the workers finish the write-behind jobs queued before the flush, so
// that those chunks go out in parallel rather than one by one under the lock.
// Jobs queued later are not waited for.
void settle_write_behind_locked(blockcache_t *bc) {
    if (!bc->bg_on) return;
    uint32_t taken[kSlotCount];
    bool queued[kSlotCount];
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        queued[i] = bc->slots[i].wb_queued != 0;
        taken[i] = bc->slots[i].wb_taken;
    }
    for (;;) {
        bool waiting = false;
        for (uint32_t i = 0; i < kSlotCount && !waiting; ++i) {
            const cache_slot_t &s = bc->slots[i];
            waiting = queued[i] && s.wb_queued && s.wb_taken == taken[i];
        }
        if (!waiting) return;
        wait_changed(bc);
    }
}

// Walks [off, off + len) chunk by chunk under the lock and hands each piece
// to `piece` (slot, offset in the chunk, offset in the caller's buffer,
// length), which returns 0 or an error. A writer's piece made of whole
// 512-byte blocks skips the load on a miss. Stops at the first piece that
// fails; a piece is counted as a hit or miss once it has been served.
template <class Piece>
int for_each_piece(blockcache_t *bc, uint64_t off, uint32_t len, bool writing, Piece piece) {
    if (out_of_range(bc, off, len)) return NUVELKA_E_ARG;
    std::lock_guard<std::mutex> guard(bc->lock);
    if (!writing && bc->bg_on) note_read_locked(bc, off, len);
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        const bool blocks = coff % kBlockSize == 0 && n % kBlockSize == 0;
        int hit = 0;
        cache_slot_t *s =
            get_slot_locked(bc, static_cast<uint32_t>(pos >> kChunkShift), !(writing && blocks), &hit, writing);
        if (s == nullptr) return NUVELKA_E_IO;
        if (int rc = piece(*s, coff, done, n)) return rc;
        (hit ? bc->cache_hits : bc->cache_misses).fetch_add(1, kRelaxed);
        done += n;
    }
    return 0;
}

}  // namespace

void bc_init(blockcache_t *bc, uint64_t capacity) {
    // A cache that was never destroyed still owns its workers and buffers.
    stop_background(bc);
    free_buffers(bc);
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
    bc->capacity = capacity & ~kChunkMask;
    bc->num_blocks = bc->capacity / kBlockSize;
    for (cache_slot_t &s : bc->slots) {
        s.valid.store(0, kRelaxed);
        s.chunk_idx = 0;
        s.dirty.store(0, kRelaxed);
        s.last_used = 0;
        reset_coverage(s);
        s.busy = 0;
        s.wb_queued = 0;
        s.wb_taken = 0;
    }
    bc->ra_seen = false;
    bc->ra_next = 0;
    bc->slot_count.store(0, kRelaxed);
    bc->lru_clock = 0;
    bc->cache_hits.store(0, kRelaxed);
    bc->cache_misses.store(0, kRelaxed);
    bc->http_bytes_r.store(0, kRelaxed);
    bc->http_bytes_w.store(0, kRelaxed);
}

void bc_enable_background(blockcache_t *bc) {
    std::lock_guard<std::mutex> guard(bc->lock);
    if (bc->workers_n != 0) return;
    // Without a worker the cache simply works in the foreground.
    for (pthread_t &t : bc->workers)
        if (pthread_create(&t, nullptr, worker_main, bc) == 0) ++bc->workers_n;
    bc->bg_on = bc->workers_n != 0;
}

cache_slot_t *bc_get_slot_locked(blockcache_t *bc, uint32_t chunk_idx, int load_if_miss, int *was_hit) {
    return get_slot_locked(bc, chunk_idx, load_if_miss, was_hit, true);
}

int bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len) {
    return for_each_piece(bc, off, len, false, [bc, buf](cache_slot_t &s, uint32_t coff, uint32_t done, uint32_t n) {
        // Blocks written since the slot was claimed are served without a fetch.
        if (!s.loaded && !blocks_covered(s, coff / kBlockSize, (coff + n - 1) / kBlockSize)) {
            if (int rc = complete_locked(bc, s)) return rc;
        }
        std::memcpy(buf + done, s.data + coff, n);
        return 0;
    });
}

int bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len) {
    return for_each_piece(bc, off, len, true, [bc, buf](cache_slot_t &s, uint32_t coff, uint32_t done, uint32_t n) {
        const uint32_t end = coff + n;
        if (!s.loaded) {
            // A block written only in part needs the server's bytes around
            // the piece first, unless it was written before.
            const bool head = coff % kBlockSize != 0 && !block_covered(s, coff / kBlockSize);
            const bool tail = end % kBlockSize != 0 && !block_covered(s, end / kBlockSize);
            if (head || tail) {
                if (int rc = complete_locked(bc, s)) return rc;
            }
        }
        std::memcpy(s.data + coff, buf + done, n);
        const uint32_t first = (coff + kBlockSize - 1) / kBlockSize;
        const uint32_t stop = end / kBlockSize;
        if (!s.loaded && first < stop) cover(s, first, stop - 1);
        s.dirty.store(1, kRelaxed);
        if (bc->bg_on && end == kChunkSize && s.loaded) queue_write_behind_locked(bc, s);
        return 0;
    });
}

int bc_flush_locked(blockcache_t *bc) {
    settle_write_behind_locked(bc);
    for (uint32_t i = 0; i < bc->slot_count.load(kRelaxed); ++i) {
        cache_slot_t &s = bc->slots[i];
        // A write-back in flight decides for itself; a failed one stays dirty.
        while (s.busy == kSlotWriting) wait_changed(bc);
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
    stop_background(bc);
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
