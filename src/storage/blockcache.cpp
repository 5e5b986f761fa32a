// The cache's public operations. The disk is cut into 2 MiB chunks held in
// up to 128 slots; a read miss loads its chunk whole, a write that misses
// does not load it (an iSCSI write arrives in pieces of a few hundred KiB, so
// a fresh chunk is usually overwritten before anyone needs the server's
// bytes): the slot records which blocks it knows and which are dirty, a read
// of an unknown part fetches only that part, and a write-back sends only the
// dirty runs. Requests run without the cache lock (blockcache_slots.cpp);
// read-ahead, write-behind and the parallel flush run in the background
// (blockcache_workers.cpp). A small read that follows no stream fetches
// only an aligned range around itself, not its whole chunk.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/blockcache_internal.h"

using namespace bcache;

namespace bcache {

// Whether every piece of [off, off + len) can be served under the lock as
// it is: each chunk cached and not loading, the blocks a read wants (or a
// write touches only in part) known, and for each chunk a write finds
// missing a clean slot to take.
bool servable_now_locked(blockcache_t *bc, uint64_t off, uint32_t len, bool writing) {
    uint32_t missing = 0, present = 0;
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        const uint32_t first = coff / kBlockSize, last = (coff + n - 1) / kBlockSize;
        const cache_slot_t *s = find_locked(bc, static_cast<uint32_t>(pos >> kChunkShift));
        const bool head_partial = coff % kBlockSize != 0, tail_partial = (coff + n) % kBlockSize != 0;
        if (s == nullptr) {
            // A write into a chunk not cached starts from nothing known.
            if (!writing || head_partial || tail_partial) return false;
            ++missing;
        } else {
            if (s->state == slot_state_t::loading) return false;
            if (!writing && !all_known(*s, first, last)) return false;
            if (writing && ((head_partial && !block_known(*s, first)) || (tail_partial && !block_known(*s, last))))
                return false;
            ++present;
        }
        done += n;
    }
    // Only background I/O keeps clean slots ready; without it a miss may pick
    // a dirty victim. A claim may evict a clean chunk of the same range,
    // which then needs a slot of its own.
    return missing == 0 || (bc->bg_on && clean_available_locked(bc) >= missing + present);
}

enum class fetch_t { exact, stream, around };

}  // namespace bcache

namespace {

// A chunk index is 32 bits wide; a larger disk would alias chunks.
constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(1) << (32 + kChunkShift);
// The largest slot table bc_init makes (1 TiB of chunks).
constexpr uint64_t kMaxCacheBytes = uint64_t{1} << 40;

// Both range checks are written so that off + len is never computed.
bool out_of_range(const blockcache_t *bc, uint64_t off, uint32_t len) {
    return len > bc->capacity || off > bc->capacity - len;
}

void free_buffers(blockcache_t *bc) {
    for (cache_slot_t &s : bc->all_slots()) {
        chunk_free(s.data);
        s.data = nullptr;
    }
    for (uint32_t i = 0; i < bc->spare_n; ++i) chunk_free(bc->spare[i]);
    bc->spare_n = 0;
}

// Walks [off, off + len) chunk by chunk under the lock and hands each piece
// to `piece` (the held lock, slot, offset in the chunk, offset in the caller's buffer,
// length, deadline, a flag to set when the slot must be looked up again, and
// what a read should fetch of what the slot lacks),
// which returns ok or the failure. A
// writer never loads the chunk on a miss: it fetches at most the blocks it
// writes only in part.
// Stops at the first piece that fails; a piece is counted as a hit or miss
// once it has been served. `nowait`: nothing happens unless all of it can be
// served at once.
template <class Piece>
status_t for_each_piece(blockcache_t *bc, uint64_t off, uint32_t len, bool writing, Piece piece, bool nowait = false,
                        io_deadline deadline = kFromNow, bool noted = false) {
    if (out_of_range(bc, off, len)) return status_silent(errc::invalid);
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    lock_t lk(bc->lock);
    if (nowait && !servable_now_locked(bc, off, len, writing)) return status_silent(errc::would_block);
    const int stream = writing || !bc->bg_on ? -1 : noted ? stream_of_locked(bc, off) : note_read_locked(bc, off, len);
    // What a read fetches of a chunk it lacks: the whole chunk, or a small
    // range around itself for a small read that follows no stream.
    const fetch_t how = writing || !bc->bg_on             ? fetch_t::exact
                        : loads_whole_chunks(stream, len) ? fetch_t::stream
                                                          : fetch_t::around;
    bool waited = false;
    status_t rc;
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        int hit = 0;
        cache_slot_t *s =
            get_slot(bc, lk, static_cast<uint32_t>(pos >> kChunkShift), !writing && how != fetch_t::around, &hit,
                     &waited, deadline, &rc);
        if (s == nullptr) break;
        bool again = false;
        rc = piece(lk, *s, coff, done, n, deadline, again, how);
        if (!rc) break;
        if (again) continue;
        (hit ? bc->cache_hits : bc->cache_misses).fetch_add(1, kRelaxed);
        done += n;
    }
    if (waited) stream_starved_locked(bc, stream);
    if (writing && bc->bg_on) keep_reserve_locked(bc);
    return rc;
}

}  // namespace

blockcache_t::~blockcache_t() { (void)bc_discard(this); }

bool bc_init(blockcache_t *bc, uint64_t capacity, std::unique_ptr<backend_t> backend, uint64_t cache_bytes) {
    // A cache that was never destroyed still owns its requests and buffers:
    // they are given up.
    if (bc->backend) bc->backend->cancel(true);
    stop_background(bc);
    if (bc->backend) bc->backend->cancel(false);
    std::lock_guard<std::mutex> guard(bc->lock);
    free_buffers(bc);
    bc->backend = std::move(backend);
    const uint64_t slots = std::clamp<uint64_t>(cache_bytes, kMinCacheBytes, kMaxCacheBytes) >> kChunkShift;
    if (slots != bc->slot_total || bc->slots == nullptr) {
        // Sized once here: the hot path never grows, locks or allocates it.
        uint32_t index_n = 1;
        while (index_n < 2 * slots) index_n <<= 1;
        bc->slots.reset(new (std::nothrow) cache_slot_t[slots]);
        bc->wb_ring.reset(new (std::nothrow) uint32_t[slots]);
        bc->svc_ring.reset(new (std::nothrow) uint32_t[slots]);
        bc->index.reset(new (std::nothrow) uint64_t[index_n]);
        if (bc->slots == nullptr || bc->wb_ring == nullptr || bc->svc_ring == nullptr || bc->index == nullptr) {
            bc->slots.reset();
            bc->wb_ring.reset();
            bc->svc_ring.reset();
            bc->index.reset();
            bc->slot_total = 0;
            bc->index_mask = 0;
        } else {
            bc->slot_total = static_cast<uint32_t>(slots);
            bc->index_mask = index_n - 1;
        }
    }
    if (bc->index != nullptr) std::fill_n(bc->index.get(), bc->index_mask + 1, blockcache_t::kIndexFree);
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
    bc->capacity = capacity & ~kChunkMask;
    bc->num_blocks = bc->capacity / kBlockSize;
    for (cache_slot_t &s : bc->all_slots()) {
        s.valid.store(0, kRelaxed);
        s.dirty.store(0, kRelaxed);
        s.has_dirty = 0;
        s.chunk_idx = 0;
        s.last_used = 0;
        s.loaded = 0;
        s.known_n = 0;
        std::fill(std::begin(s.known), std::end(s.known), 0);
        std::fill(std::begin(s.dirty_map), std::end(s.dirty_map), 0);
        s.state = slot_state_t::idle;
        s.wb_inflight = s.wb_queued = s.wb_again = 0;
        s.wb_seq = s.wb_done = 0;
        s.wb_ok = 1;
        s.wb_why.clear();
        s.wb_failed_at = 0;
        s.prefetched = 0;
        s.wanted = 0;
        s.asked = {};
        s.preparing = 0;
        s.svc_queued = 0;
    }
    for (ra_stream_t &st : bc->streams) st = {};
    bc->wb_head = bc->wb_n = 0;
    bc->svc_head = bc->svc_n = 0;
    bc->ra_head = bc->ra_n = 0;
    bc->slot_count.store(0, kRelaxed);
    bc->lru_clock = 0;
    bc->fail_clock = 0;
    bc->cache_hits.store(0, kRelaxed);
    bc->cache_misses.store(0, kRelaxed);
    bc->http_bytes_r.store(0, kRelaxed);
    bc->http_bytes_w.store(0, kRelaxed);
    return bc->slots != nullptr;
}

namespace {

status_t read_range(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, bool nowait, io_deadline deadline,
                    bool noted = false) {
    return for_each_piece(bc, off, len, false, [bc, buf](lock_t &lk, cache_slot_t &s, uint32_t coff, uint32_t done,
                                                         uint32_t n, io_deadline dl, bool &again, fetch_t how) {
        // Blocks written since the slot was claimed are served without a
        // fetch; the others are fetched, and only they.
        uint32_t first = coff / kBlockSize, last = (coff + n - 1) / kBlockSize;
        if (how != fetch_t::exact && !all_known(s, first, last)) widen_fetch(&first, &last, how == fetch_t::stream);
        status_t rc = fetch_blocks(bc, lk, s, first, last, dl, &again);
        if (rc.ok() && !again) std::memcpy(buf + done, s.data + coff, n);
        return rc;
    }, nowait, deadline, noted);
}

status_t write_range(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len, bool nowait,
                     io_deadline deadline) {
    return for_each_piece(bc, off, len, true, [bc, buf](lock_t &lk, cache_slot_t &s, uint32_t coff, uint32_t done,
                                                        uint32_t n, io_deadline dl, bool &again, fetch_t) {
        const uint32_t end = coff + n;
        const uint32_t first = coff / kBlockSize, last = (end - 1) / kBlockSize;
        // A block written only in part needs the server's bytes around the
        // piece first, unless it is known.
        if (coff % kBlockSize != 0) {
            status_t rc = fetch_blocks(bc, lk, s, first, first, dl, &again);
            if (!rc || again) return rc;
        }
        if (end % kBlockSize != 0) {
            status_t rc = fetch_blocks(bc, lk, s, last, last, dl, &again);
            if (!rc || again) return rc;
        }
        if (status_t rc = ensure_writable_locked(bc, s, first, last); !rc) return rc;
        std::memcpy(s.data + coff, buf + done, n);
        const bool was_loaded = s.loaded;
        mark_known(s, first, last);
        mark_dirty(s, first, last);
        // A writer that reached the chunk's end has moved on. Writes in
        // flight at once may fill a chunk out of order: the one that makes
        // it whole sends it too.
        if (bc->bg_on && (end == kChunkSize || (!was_loaded && s.loaded))) queue_write_behind_locked(bc, s);
        return status_ok();
    }, nowait, deadline);
}

}  // namespace

status_t bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, io_deadline deadline,
                 const std::atomic<bool> *abandon) {
    const abandon_scope scope(abandon);
    return read_range(bc, off, buf, len, false, deadline);
}

status_t bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len, io_deadline deadline,
                  const std::atomic<bool> *abandon) {
    const abandon_scope scope(abandon);
    return write_range(bc, off, buf, len, false, deadline);
}

errc bc_read_nowait(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, bool noted) {
    return read_range(bc, off, buf, len, true, kFromNow, noted).code;
}

errc bc_read_nowait_with(blockcache_t *bc, uint64_t off, uint32_t len, bc_use_fn use, void *ctx, bool noted) {
    // Once every piece is in place its slots are pinned, and `use` runs
    // after the lock is let go: a large read's send takes a good part of a
    // millisecond, and the HTTP loops would wait for it to finish their
    // loads. A slot that cannot be pinned has it run under the lock.
    std::vector<bc_piece_t> pieces;
    std::vector<cache_slot_t *> slots;
    uint32_t have = 0;
    bool pinned = false;
    const status_t rc = for_each_piece(bc, off, len, false, [&](lock_t &lk, cache_slot_t &s, uint32_t coff,
                                                                uint32_t done, uint32_t n, io_deadline dl,
                                                                bool &again, fetch_t) {
        status_t rc = fetch_blocks(bc, lk, s, coff / kBlockSize, (coff + n - 1) / kBlockSize, dl, &again);
        if (!rc || again) return rc;
        // A piece looked up again replaces the earlier look-up.
        for (; have > done; pieces.pop_back(), slots.pop_back())
            have -= static_cast<uint32_t>(pieces.back().size());
        pieces.emplace_back(s.data + coff, n);
        slots.push_back(&s);
        have += n;
        if (have < len) return rc;
        pinned = std::all_of(slots.begin(), slots.end(), [](const cache_slot_t *p) { return pinnable(*p); });
        if (!pinned) {
            use(ctx, pieces);
            return rc;
        }
        for (cache_slot_t *p : slots) pin_locked(*p);
        return rc;
    }, true, kFromNow, noted);
    if (pinned) {
        if (rc) use(ctx, pieces);
        lock_t lk(bc->lock);
        for (cache_slot_t *p : slots) unpin_locked(bc, *p);
    }
    return rc.code;
}

bc_prepared bc_prepare(blockcache_t *bc, uint64_t off, uint32_t len, bool writing, io_deadline deadline,
                       std::function<void(status_t)> ready, bool noted) {
    if (out_of_range(bc, off, len)) return bc_prepared::unsupported;
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    lock_t lk(bc->lock);
    if (!bc->bg_on) return bc_prepared::unsupported;
    if (servable_now_locked(bc, off, len, writing)) return bc_prepared::ready;
    int stream = -1;
    if (!writing) {
        stream = noted ? stream_of_locked(bc, off) : note_read_locked(bc, off, len);
        prepare_read_locked(bc, off, len, loads_whole_chunks(stream, len), deadline);
    } else {
        prepare_write_locked(bc, off, len, deadline);
    }
    if (servable_now_locked(bc, off, len, writing)) return bc_prepared::ready;
    // A stream that has to wait for the server: its read-ahead looks further.
    stream_starved_locked(bc, stream, off, len);
    // A write that has to wait for a clean slot: the write-backs' window grows.
    if (writing) bc->adapt.blocked = bc->adapt.waiting = true;
    // A read's chunks stay until it has run again.
    if (!writing) want_locked(bc, off, len);
    bc->watchers.push_back({off, len, writing, stream >= 0, {}, deadline, std::move(ready)});
    bc->work.notify_one();  // the service thread watches the deadlines
    return bc_prepared::waiting;
}

bc_prepared bc_prepare_flush(blockcache_t *bc, io_deadline deadline, std::function<void(status_t)> ready) {
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    lock_t lk(bc->lock);
    if (!bc->bg_on) return bc_prepared::unsupported;
    std::vector<blockcache_t::flush_want_t> wants = flush_wants_locked(bc);
    if (wants.empty()) return bc_prepared::ready;
    // Their write-backs were only queued: each ends later, on the engine.
    bc->flush_watchers.push_back({std::move(wants), deadline, std::move(ready)});
    bc->work.notify_one();  // the service thread watches the deadlines
    return bc_prepared::waiting;
}

errc bc_write_nowait(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len) {
    return write_range(bc, off, buf, len, true, kFromNow).code;
}

status_t bc_flush(blockcache_t *bc, io_deadline deadline, const std::atomic<bool> *abandon) {
    const abandon_scope scope(abandon);
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    lock_t lk(bc->lock);
    return bc->bg_on ? flush_parallel_locked(bc, lk, deadline) : flush_serial_locked(bc, lk, deadline);
}

uint32_t bc_dirty_count(blockcache_t *bc) {
    // Only atomics are read, so this is also safe without the lock.
    const uint32_t count = bc->slot_count.load(kRelaxed);
    uint32_t dirty = 0;
    for (uint32_t i = 0; i < count && i < bc->slot_total; ++i)
        if (bc->slots[i].valid.load(kRelaxed) && bc->slots[i].dirty.load(kRelaxed)) ++dirty;
    return dirty;
}

status_t bc_destroy(blockcache_t *bc) {
    // In parallel with background I/O on; what cannot be written is lost, and
    // the caller reports it.
    status_t rc = bc_flush(bc);
    (void)bc_discard(bc);
    return rc;
}

uint32_t bc_discard(blockcache_t *bc) {
    // A write-back the server holds is not abandoned by itself: it is
    // cancelled, so that nothing of the cache is left in flight.
    if (bc->backend) bc->backend->cancel(true);
    stop_background(bc);
    if (bc->backend) bc->backend->cancel(false);
    const uint32_t dropped = bc_dirty_count(bc);
    lock_t lk(bc->lock);
    // A read still sending from a slot is done in a moment: it waits for nothing.
    const auto unpinned = [bc] {
        const auto slots = bc->all_slots();
        return std::none_of(slots.begin(), slots.end(), [](const cache_slot_t &s) { return s.pins > 0; });
    };
    bc->pins_awaited = true;
    bc->changed.wait(lk, unpinned);
    bc->pins_awaited = false;
    for (cache_slot_t &s : bc->all_slots()) {
        s.valid.store(0, kRelaxed);
        s.dirty.store(0, kRelaxed);
        s.has_dirty = 0;
    }
    if (bc->index != nullptr) std::fill_n(bc->index.get(), bc->index_mask + 1, blockcache_t::kIndexFree);
    free_buffers(bc);
    bc->slot_count.store(0, kRelaxed);
    return dropped;
}
