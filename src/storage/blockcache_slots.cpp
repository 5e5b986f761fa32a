// The cache's slot table: lookup, victims, claims, what each slot knows and
// what is dirty in it, and the slot operations that make backend requests.
// Every request runs with the cache lock released; the slot's state (a load)
// or its write-back flag keeps others off the bytes the request uses, and the
// slot's epoch tells a request that comes back whether the slot still holds
// its chunk.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "events.h"
#include "storage/blockcache_internal.h"

namespace bcache {

namespace {

// ---- the chunk index (caller holds the lock) ----
// A multiplier that is odd spreads consecutive chunks over distinct entries.
uint32_t index_home(const blockcache_t *bc, uint32_t chunk_idx) { return (chunk_idx * 0x9E3779B1u) & bc->index_mask; }
uint32_t index_chunk(uint64_t e) { return static_cast<uint32_t>(e >> 32); }

void index_insert_locked(blockcache_t *bc, uint32_t chunk_idx, uint32_t slot) {
    const uint64_t e = uint64_t{chunk_idx} << 32 | slot;
    // Never full: it has twice as many entries as there are slots.
    for (uint32_t i = index_home(bc, chunk_idx);; i = (i + 1) & bc->index_mask) {
        if (bc->index[i] == blockcache_t::kIndexFree || index_chunk(bc->index[i]) == chunk_idx) {
            bc->index[i] = e;
            return;
        }
    }
}

// Takes the chunk out, then moves up the entries after it that would no
// longer be found past the hole (linear probing without tombstones).
void index_erase_locked(blockcache_t *bc, uint32_t chunk_idx) {
    const uint32_t mask = bc->index_mask;
    uint32_t hole = index_home(bc, chunk_idx);
    for (;; hole = (hole + 1) & mask) {
        if (bc->index[hole] == blockcache_t::kIndexFree) return;
        if (index_chunk(bc->index[hole]) == chunk_idx) break;
    }
    for (uint32_t j = (hole + 1) & mask; bc->index[j] != blockcache_t::kIndexFree; j = (j + 1) & mask) {
        const uint32_t home = index_home(bc, index_chunk(bc->index[j]));
        // Stays when its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        bc->index[hole] = bc->index[j];
        hole = j;
    }
    bc->index[hole] = blockcache_t::kIndexFree;
}

// The bits of word w that belong to blocks first..last.
uint64_t word_mask(uint32_t w, uint32_t first, uint32_t last) {
    const uint32_t lo = std::max(first, w * 64) - w * 64;
    const uint32_t hi = std::min(last, w * 64 + 63) - w * 64;
    return (~uint64_t{0} >> (63 - (hi - lo))) << lo;
}

bool block_dirty(const cache_slot_t &s, uint32_t b) { return (s.dirty_map[b / 64] >> (b % 64)) & 1; }

struct run_t {
    uint32_t first, last;  // blocks
};

// The runs of dirty blocks, at most `max` + 1 (more means "too many").
std::vector<run_t> dirty_runs(const cache_slot_t &s, uint32_t max) {
    std::vector<run_t> runs;
    for (uint32_t b = 0; b < kBlocksPerChunk && runs.size() <= max;) {
        if (s.dirty_map[b / 64] == 0 && b % 64 == 0) {
            b += 64;
            continue;
        }
        if (!block_dirty(s, b)) {
            ++b;
            continue;
        }
        uint32_t e = b;
        while (e + 1 < kBlocksPerChunk && block_dirty(s, e + 1)) ++e;
        runs.push_back({b, e});
        b = e + 1;
    }
    return runs;
}

}  // namespace

// Starts fetching blocks first..last of the slot (registered as being
// fetched; the answer goes into the slot); null when out of memory. `lk`
// as for start_load.
pending_ptr start_fetch(blockcache_t *bc, lock_t *lk, cache_slot_t &s, uint32_t first, uint32_t last,
                        io_deadline deadline);

namespace {

// Starts sending the runs of a slot with no write-back in flight; the
// answer comes in the pending record. `lk` as for start_load.
pending_ptr send_runs_locked(blockcache_t *bc, lock_t *lk, cache_slot_t &s, std::vector<run_t> runs,
                             io_deadline deadline, bool background);

void reset_maps(cache_slot_t &s) {
    s.loaded = 0;
    s.known_n = 0;
    std::fill(std::begin(s.known), std::end(s.known), 0);
    std::fill(std::begin(s.dirty_map), std::end(s.dirty_map), 0);
    s.has_dirty = 0;
    publish_dirty(s);
}

bool evictable(const cache_slot_t &s) { return s.state == slot_state_t::idle && !s.wb_inflight && s.pins == 0; }

bool is_clean(const cache_slot_t &s) { return !s.valid.load(kRelaxed) || !s.has_dirty; }

// Read ahead for a stream that has not reached it yet: taking it would make
// that reader wait for a chunk that was already here. Its last use is when
// it was claimed, older than the reads of the chunks just behind the
// reader, so plain LRU would take it first. Any live stream near it
// counts, not only the one that asked for it: one reader's stream may be
// replaced and found again under another.
bool awaited(const blockcache_t *bc, const cache_slot_t &s) {
    // So is a chunk that a waiting read asked for: the reads after it went
    // on meanwhile, so it looks old by the time it is in.
    if (s.wanted != 0 && bc->lru_clock - s.wanted <= bc->slot_total) return true;
    if (!s.prefetched) return false;
    const uint64_t most = read_ahead_reach(bc);
    for (const ra_stream_t &st : bc->streams) {
        if (!stream_live(bc, st)) continue;
        // As far ahead as the read-ahead may reach, not only its window now:
        // a window that shrank would otherwise give up chunks already here,
        // each of them counting as unused and shrinking it further. As far
        // behind, too: with commands in flight at once the stream moves on
        // past a chunk whose command waits to be served, and taking the
        // chunk then would make that command fetch it again.
        const uint64_t at = st.next >> kChunkShift;
        if (s.chunk_idx + most >= at && s.chunk_idx <= at + most) return true;
    }
    return false;
}

// A slot for a chunk not cached. A never used slot first; then, with the
// workers on, the least recently used clean one (the workers keep some
// ready), else the least recently used one. *dirty says that the slot must
// be written back before it can be claimed. Null when every slot is busy.
cache_slot_t *pick_victim_locked(blockcache_t *bc, bool clean_only, bool *dirty, bool *no_memory) {
    *dirty = false;
    *no_memory = false;
    const uint32_t count = bc->slot_count.load(kRelaxed);
    if (count < bc->slot_total) {
        cache_slot_t *s = &bc->slots[count];
        // A slot handed back after a failed load still has its buffer.
        if (s->data == nullptr) {
            s->data = chunk_alloc();
            if (s->data == nullptr) {
                *no_memory = true;
                return nullptr;
            }
        }
        bc->slot_count.store(count + 1, kRelaxed);
        if (bc->bg_on) bc->work.notify_one();  // a worker prepares the next one
        return s;
    }
    cache_slot_t *lru = nullptr, *clean = nullptr;
    bool lru_awaited = true, clean_awaited = true;
    // Least recently used first, a chunk that a stream still awaits last.
    const auto older = [](const cache_slot_t &a, bool a_awaited, const cache_slot_t *b, bool b_awaited) {
        return b == nullptr || (a_awaited != b_awaited ? !a_awaited : a.last_used < b->last_used);
    };
    for (cache_slot_t &c : bc->all_slots()) {
        if (!evictable(c)) continue;
        const bool aw = awaited(bc, c);
        if (older(c, aw, lru, lru_awaited)) {
            lru = &c;
            lru_awaited = aw;
        }
        if (is_clean(c) && older(c, aw, clean, clean_awaited)) {
            clean = &c;
            clean_awaited = aw;
        }
    }
    if (clean != nullptr && (clean_only || bc->bg_on)) return clean;
    if (clean_only || lru == nullptr) return nullptr;
    *dirty = !is_clean(*lru);
    return lru;
}

void claim_locked(blockcache_t *bc, cache_slot_t &s, uint32_t chunk_idx) {
    if (s.valid.load(kRelaxed) && s.prefetched) stream_wasted_locked(bc, s.ra_stream);
    if (s.valid.load(kRelaxed)) index_erase_locked(bc, s.chunk_idx);
    s.chunk_idx = chunk_idx;
    reset_maps(s);
    s.fetching.clear();
    index_insert_locked(bc, chunk_idx, static_cast<uint32_t>(&s - bc->slots.get()));
    s.valid.store(1, kRelaxed);
    s.last_used = ++bc->lru_clock;
    ++s.epoch;
    s.prefetched = 0;
    s.wanted = 0;
    s.asked = {};
    s.wb_again = 0;
}

// After a failed load: no valid copy stays behind, the buffer stays with the
// slot, and the highest slot in use becomes free again.
void drop_locked(blockcache_t *bc, cache_slot_t &s) {
    if (s.valid.load(kRelaxed)) index_erase_locked(bc, s.chunk_idx);
    s.valid.store(0, kRelaxed);
    s.prefetched = 0;
    ++s.epoch;
    const uint32_t now = bc->slot_count.load(kRelaxed);
    if (&s == &bc->slots[now - 1]) bc->slot_count.store(now - 1, kRelaxed);
}

}  // namespace

// Starts loading the whole chunk into a slot just claimed; others wait
// meanwhile. `background`: a guess of the read-ahead, whose failure only the
// host hears of (before anyone waiting for the slot sees it). `lk`, when
// given, is released around the start for a backend that answers inside it.
pending_ptr start_load(blockcache_t *bc, lock_t *lk, cache_slot_t &s, io_deadline deadline, bool background) {
    s.state = slot_state_t::loading;
    const uint64_t off = chunk_offset(s.chunk_idx);
    auto p = std::make_shared<pending_t>();
    io_began_locked(bc, background);
    cache_slot_t *slot = &s;
    const auto sent = io_clock::now();
    auto done = [bc, slot, p, background, sent](status_t rc) {
        if (background && !rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
        lock_t lk(bc->lock);
        const bool ok = rc.ok();
        if (ok) {
            // How long a chunk's request takes, for the read-ahead to look
            // as far. A reader's own load counts too: it is the first
            // measure a new stream gets.
            const double took = std::chrono::duration<double>(io_clock::now() - sent).count();
            double &trip = bc->adapt.trip;
            trip = trip == 0 ? took : 0.75 * trip + 0.25 * took;
            bc->http_bytes_r.fetch_add(kChunkSize, kRelaxed);
            std::fill(std::begin(slot->known), std::end(slot->known), ~uint64_t{0});
            slot->known_n = kBlocksPerChunk;
            slot->loaded = 1;
        } else {
            fail_watchers_locked(bc, slot->chunk_idx, rc);
            drop_locked(bc, *slot);
        }
        slot->state = slot_state_t::idle;
        p->rc = std::move(rc);
        p->done = true;
        if (ok && background && slot->prefetched) stream_fed_locked(bc, *slot);
        io_ended_locked(bc, background, ok ? kChunkSize : 0);
        run_fired(bc, lk);
    };
    const bool unlock = lk != nullptr && !bc->backend->async();
    if (unlock) lk->unlock();
    io_start_read(bc, off, s.data, kChunkSize, deadline, std::move(done));
    if (unlock) lk->lock();
    return p;
}

namespace {

// Chunk buffers that a write-back leaves behind, kept for the next copy.
uint8_t *take_spare(blockcache_t *bc) {
    if (bc->spare_n > 0) return bc->spare[--bc->spare_n];
    return chunk_alloc();
}

void give_spare(blockcache_t *bc, uint8_t *p) {
    if (bc->spare_n < kMaxSpare) {
        bc->spare[bc->spare_n++] = p;
    } else {
        chunk_free(p);
    }
}

}  // namespace

// Chunk buffers come straight from the kernel (zero-filled) and go back to it
// at once: the heap would keep them in its arenas after the cache is gone.
uint8_t *chunk_alloc() {
    void *p = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void chunk_free(uint8_t *p) {
    if (p != nullptr) munmap(p, kChunkSize);
}

// Wakes at least every so often to see whether requests were cancelled.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

namespace {
thread_local const std::atomic<bool> *t_abandon = nullptr;
}  // namespace

abandon_scope::abandon_scope(const std::atomic<bool> *flag) : outer_(t_abandon) {
    if (flag != nullptr) t_abandon = flag;
}
abandon_scope::~abandon_scope() { t_abandon = outer_; }

bool wait_changed(blockcache_t *bc, lock_t &lk, io_deadline deadline, status_t *why) {
    if (t_abandon != nullptr && t_abandon->load(kRelaxed)) {
        *why = status_silent(errc::io);  // the command's answer is not sent
        return false;
    }
    if (bc->backend->giving_up() || io_clock::now() >= deadline) {
        *why = gave_up(bc);
        return false;
    }
    // A slice at a time, so that a cancel is seen soon.
    bc->changed.wait_for(lk, std::min<io_clock::duration>(deadline - io_clock::now(), kWaitSlice));
    return true;  // the caller looks again; a passed deadline shows on the next call
}

status_t gave_up(const blockcache_t *bc) {
    if (bc->backend->giving_up()) return status_fail(errc::io, "cancelled: the target is stopping");
    // A retry notice says what the server last did; its "retrying" no
    // longer holds for this caller.
    std::string why = bc->backend->last_notice();
    if (const std::size_t retrying = why.find(", retrying in "); retrying != std::string::npos) why.resize(retrying);
    const double window = std::chrono::duration<double>(backend_retry_window()).count();
    static const char kHead[] = "no answer from the server within the retry window";
    if (!why.empty()) return status_failf(errc::io, "%s of %.1f s (last: %.300s)", kHead, window, why.c_str());
    return status_failf(errc::io, "%s of %.1f s", kHead, window);
}

void notify_changed(blockcache_t *bc) { bc->changed.notify_all(); }

bool block_known(const cache_slot_t &s, uint32_t b) { return (s.known[b / 64] >> (b % 64)) & 1; }

bool all_known(const cache_slot_t &s, uint32_t first, uint32_t last) {
    if (s.loaded) return true;
    for (uint32_t w = first / 64; w <= last / 64; ++w) {
        const uint64_t m = word_mask(w, first, last);
        if ((s.known[w] & m) != m) return false;
    }
    return true;
}

void mark_known(cache_slot_t &s, uint32_t first, uint32_t last) {
    if (s.loaded) return;
    for (uint32_t w = first / 64; w <= last / 64; ++w) {
        const uint64_t m = word_mask(w, first, last);
        s.known_n += static_cast<uint32_t>(std::popcount(m & ~s.known[w]));
        s.known[w] |= m;
    }
    if (s.known_n == kBlocksPerChunk) s.loaded = 1;
}

void mark_dirty(cache_slot_t &s, uint32_t first, uint32_t last) {
    for (uint32_t w = first / 64; w <= last / 64; ++w) s.dirty_map[w] |= word_mask(w, first, last);
    s.has_dirty = 1;
    publish_dirty(s);
}

cache_slot_t *find_locked(blockcache_t *bc, uint32_t chunk_idx) {
    if (bc->index == nullptr) return nullptr;
    for (uint32_t i = index_home(bc, chunk_idx);; i = (i + 1) & bc->index_mask) {
        const uint64_t e = bc->index[i];
        if (e == blockcache_t::kIndexFree) return nullptr;
        if (static_cast<uint32_t>(e >> 32) == chunk_idx) return &bc->slots[static_cast<uint32_t>(e)];
    }
}

bool write_backs_pending_locked(const blockcache_t *bc) {
    if (bc->wb_n > 0) return true;
    for (const cache_slot_t &s : bc->all_slots())
        if (s.wb_inflight) return true;
    return false;
}

uint32_t clean_available_locked(const blockcache_t *bc) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    uint32_t n = bc->slot_total - count;
    for (uint32_t i = 0; i < count; ++i)
        if (evictable(bc->slots[i]) && is_clean(bc->slots[i])) ++n;
    return n;
}

void io_start_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, io_deadline deadline,
                   backend_t::io_done done) {
    if (bc->backend->async()) {
        bc->backend->start_read(off, buf, len, deadline, std::move(done));
        return;
    }
    status_t rc;
    {
        std::lock_guard<std::mutex> io(bc->io_lock);
        rc = bc->backend->read(off, buf, len, deadline);
    }
    done(std::move(rc));
}

void io_start_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len, io_deadline deadline,
                    backend_t::io_done done) {
    if (bc->backend->async()) {
        bc->backend->start_write(off, buf, len, deadline, std::move(done));
        return;
    }
    status_t rc;
    {
        std::lock_guard<std::mutex> io(bc->io_lock);
        rc = bc->backend->write(off, buf, len, deadline);
    }
    done(std::move(rc));
}

void io_began_locked(blockcache_t *bc, bool background) {
    ++bc->io_pending;
    if (background) ++bc->bg_inflight;
}

void io_ended_locked(blockcache_t *bc, bool background, uint64_t bytes) {
    --bc->io_pending;
    // The watchers first: a chunk that a waiting read asked for must not
    // be taken by the next read-ahead before they have seen it.
    if (!bc->watchers.empty()) check_watchers_locked(bc);
    if (background) {
        --bc->bg_inflight;
        adapt_locked(bc, bytes);
        pump_locked(bc);
    }
    if (!bc->flush_watchers.empty()) check_flush_watchers_locked(bc);
    notify_changed(bc);
}

namespace {

// Whether a request for any piece of the range is on its way (a load, or a
// fetch that overlaps it): its answer, not the deadline, decides then.
bool in_flight_for_locked(blockcache_t *bc, uint64_t off, uint32_t len) {
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        done += n;
        const cache_slot_t *s = find_locked(bc, static_cast<uint32_t>(pos >> kChunkShift));
        if (s == nullptr) continue;
        if (s->state == slot_state_t::loading) return true;
        const uint32_t first = coff / kBlockSize, last = (coff + n - 1) / kBlockSize;
        for (const block_range_t &r : s->fetching)
            if (r.first <= last && first <= r.last) return true;
    }
    return false;
}

}  // namespace

void want_locked(blockcache_t *bc, uint64_t off, uint32_t len) {
    for (uint64_t k = off >> kChunkShift; k <= (off + len - 1) >> kChunkShift; ++k)
        if (cache_slot_t *s = find_locked(bc, static_cast<uint32_t>(k))) s->wanted = bc->lru_clock;
}

void check_watchers_locked(blockcache_t *bc) {
    const auto now = io_clock::now();
    const bool stopping = !bc->bg_on || bc->backend->giving_up();
    for (std::size_t i = 0; i < bc->watchers.size();) {
        blockcache_t::watcher_t &w = bc->watchers[i];
        status_t rc;
        // With nothing of it on its way (what it waited for came, but not
        // all it needs, or was evicted), what is missing is asked for again.
        if (w.failure.ok() && !stopping && now < w.deadline && !servable_now_locked(bc, w.off, w.len, w.writing) &&
            !in_flight_for_locked(bc, w.off, w.len)) {
            if (w.writing)
                prepare_write_locked(bc, w.off, w.len, w.deadline);
            else
                prepare_read_locked(bc, w.off, w.len, w.stream, w.deadline);
        }
        // Its chunks stay until it has run again, however far the reads
        // after it went on meanwhile.
        if (!w.writing) want_locked(bc, w.off, w.len);
        if (servable_now_locked(bc, w.off, w.len, w.writing)) {
            rc = {};
        } else if (!w.failure.ok()) {
            rc = std::move(w.failure);
        } else if (stopping) {
            rc = gave_up(bc);
        } else if (now >= w.deadline && !in_flight_for_locked(bc, w.off, w.len)) {
            rc = gave_up(bc);
        } else {
            // A write still waiting for a clean slot is work the window
            // holds back, as one queued behind it: the window grows for it.
            if (w.writing) bc->adapt.blocked = bc->adapt.waiting = true;
            ++i;
            continue;
        }
        bc->fired.push_back([ready = std::move(w.ready), rc = std::move(rc)]() mutable { ready(std::move(rc)); });
        bc->watchers.erase(bc->watchers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void fail_watchers_locked(blockcache_t *bc, uint32_t chunk_idx, const status_t &rc) {
    for (blockcache_t::watcher_t &w : bc->watchers)
        if (w.failure.ok() && w.off >> kChunkShift <= chunk_idx && chunk_idx <= (w.off + w.len - 1) >> kChunkShift)
            w.failure = rc.message.empty() ? status_fail(errc::io, "the server could not be read") : rc;
}

void run_fired(blockcache_t *bc, lock_t &lk) {
    if (bc->fired.empty()) return;
    std::vector<std::function<void()>> calls;
    calls.swap(bc->fired);
    lk.unlock();
    for (auto &call : calls) call();
    lk.lock();
}

status_t wait_pending(blockcache_t *bc, lock_t &lk, const pending_ptr &p, io_deadline deadline) {
    while (!p->done) {
        if (status_t why; !wait_changed(bc, lk, deadline, &why)) return why;
    }
    return p->rc;
}

cache_slot_t *get_slot(blockcache_t *bc, lock_t &lk, uint32_t chunk_idx, bool want_load, int *was_hit, bool *waited,
                       io_deadline deadline, status_t *why) {
    *was_hit = 1;
    for (;;) {
        if (cache_slot_t *s = find_locked(bc, chunk_idx)) {
            if (s->state == slot_state_t::loading) {
                *waited = true;
                // The slot may hold another chunk afterwards.
                if (!wait_changed(bc, lk, deadline, why)) return nullptr;
                continue;
            }
            s->last_used = ++bc->lru_clock;
            if (s->prefetched) s->prefetched = 0;
            s->wanted = 0;
            return s;
        }
        *was_hit = 0;
        bool dirty = false, no_memory = false;
        cache_slot_t *s = pick_victim_locked(bc, false, &dirty, &no_memory);
        if (no_memory) {
            *why = status_silent(errc::io);
            return nullptr;
        }
        if (s == nullptr) {  // every slot is loading or being written back
            if (!wait_changed(bc, lk, deadline, why)) return nullptr;
            continue;
        }
        if (dirty) {
            *waited = true;
            // With the workers on, the victim is written back by them and
            // this caller waits for a clean slot only as long as its
            // deadline allows (a write-back is not abandoned at a deadline,
            // so it must not run on a thread that has one).
            if (bc->bg_on) {
                queue_write_behind_locked(bc, *s);
                if (!wait_changed(bc, lk, deadline, why)) return nullptr;
                continue;
            }
            // The victim keeps its chunk and stays dirty when this fails.
            if (status_t rc = write_back(bc, lk, *s, deadline); !rc) {
                *why = std::move(rc);
                return nullptr;
            }
            continue;  // meanwhile the chunk may have come in, or the victim been taken
        }
        claim_locked(bc, *s, chunk_idx);
        if (bc->bg_on) keep_reserve_locked(bc);
        // Not loaded, nothing written yet: no byte of `data` is shown before
        // it is written or fetched.
        if (!want_load) return s;
        *waited = true;
        const uint64_t epoch = s->epoch;
        const pending_ptr p = start_load(bc, &lk, *s, deadline, false);
        // Its own request ends by the deadline (a second at least): its
        // answer, and not the end of the wait, says what went wrong.
        if (status_t rc = wait_pending(bc, lk, p, kNoDeadline); !rc) {
            *why = std::move(rc);
            return nullptr;
        }
        // Evicted again before this caller woke: look it up once more.
        if (s->epoch == epoch && s->valid.load(kRelaxed) && s->chunk_idx == chunk_idx) return s;
    }
}

status_t fetch_blocks(blockcache_t *bc, lock_t &lk, cache_slot_t &s, uint32_t first, uint32_t last,
                      io_deadline deadline, bool *again) {
    *again = false;
    const uint64_t epoch = s.epoch;
    for (;;) {
        if (s.epoch != epoch) {
            *again = true;
            return {};
        }
        if (s.loaded) return {};
        while (first <= last && block_known(s, first)) ++first;
        while (last > first && block_known(s, last)) --last;
        if (first > last || all_known(s, first, last)) return {};
        // Blocks another reader is fetching already are waited for, not
        // asked for twice.
        const bool overlap = std::any_of(s.fetching.begin(), s.fetching.end(), [&](const block_range_t &r) {
            return r.first <= last && first <= r.last;
        });
        if (!overlap) break;
        if (status_t why; !wait_changed(bc, lk, deadline, &why)) return why;
    }
    const pending_ptr p = start_fetch(bc, &lk, s, first, last, deadline);
    if (p == nullptr) return status_fail(errc::io, "out of memory");
    if (status_t rc = wait_pending(bc, lk, p, kNoDeadline); !rc) return rc;
    if (s.epoch != epoch) *again = true;
    return {};
}

pending_ptr start_fetch(blockcache_t *bc, lock_t *lk, cache_slot_t &s, uint32_t first, uint32_t last,
                        io_deadline deadline) {
    const uint64_t epoch = s.epoch;
    const uint32_t len = (last - first + 1) * kBlockSize;
    const uint64_t off = chunk_offset(s.chunk_idx) + uint64_t{first} * kBlockSize;
    auto p = std::make_shared<pending_t>();
    p->buf.reset(new (std::nothrow) uint8_t[len]);
    if (p->buf == nullptr) return nullptr;
    s.fetching.push_back({first, last});
    io_began_locked(bc, false);
    cache_slot_t *slot = &s;
    // The answer goes into the slot when it comes, also when the caller
    // has given up by then; blocks written meanwhile are newer than the
    // server's.
    auto done = [bc, slot, epoch, first, last, p, len](status_t rc) {
        lock_t lk2(bc->lock);
        if (slot->epoch == epoch) {
            const auto it = std::find_if(slot->fetching.begin(), slot->fetching.end(), [&](const block_range_t &r) {
                return r.first == first && r.last == last;
            });
            if (it != slot->fetching.end()) slot->fetching.erase(it);
            if (rc.ok()) {
                const uint8_t *tmp = p->buf.get();
                for (uint32_t b = first; b <= last; ++b)
                    if (!block_known(*slot, b))
                        std::memcpy(slot->data + std::size_t{b} * kBlockSize,
                                    tmp + std::size_t{b - first} * kBlockSize, kBlockSize);
                mark_known(*slot, first, last);
            } else {
                fail_watchers_locked(bc, slot->chunk_idx, rc);
            }
        }
        if (rc.ok()) bc->http_bytes_r.fetch_add(len, kRelaxed);
        p->buf.reset();
        p->rc = std::move(rc);
        p->done = true;
        io_ended_locked(bc, false, 0);
        run_fired(bc, lk2);
    };
    const bool unlock = lk != nullptr && !bc->backend->async();
    if (unlock) lk->unlock();
    io_start_read(bc, off, p->buf.get(), len, deadline, std::move(done));
    if (unlock) lk->lock();
    return p;
}

void widen_fetch(uint32_t *first, uint32_t *last, bool stream) {
    if (stream) {
        *last = kBlocksPerChunk - 1;
        return;
    }
    constexpr uint32_t kAround = kRandomFetch / kBlockSize;
    *first -= *first % kAround;
    *last = std::min(kBlocksPerChunk - 1, *last - *last % kAround + kAround - 1);
}

namespace {

// Starts a fetch of what the slot lacks of first..last, unless it is known,
// loading, or being fetched already.
void fetch_missing_locked(blockcache_t *bc, cache_slot_t &s, uint32_t first, uint32_t last, io_deadline deadline) {
    if (s.state == slot_state_t::loading || s.loaded) return;
    while (first <= last && block_known(s, first)) ++first;
    while (last > first && block_known(s, last)) --last;
    if (first > last || all_known(s, first, last)) return;
    for (const block_range_t &r : s.fetching)
        if (r.first <= last && first <= r.last) return;
    (void)start_fetch(bc, nullptr, s, first, last, deadline);
}

// The slot for a chunk not cached, claimed without a load; null when none
// is clean (the oldest dirty one is queued for write-behind then).
cache_slot_t *claim_for_prepare_locked(blockcache_t *bc, uint32_t chunk_idx) {
    bool dirty = false, no_memory = false;
    cache_slot_t *v = pick_victim_locked(bc, false, &dirty, &no_memory);
    if (v == nullptr) return nullptr;
    if (dirty) {
        queue_write_behind_locked(bc, *v);
        return nullptr;
    }
    claim_locked(bc, *v, chunk_idx);
    keep_reserve_locked(bc);
    return v;
}

}  // namespace

void prepare_read_locked(blockcache_t *bc, uint64_t off, uint32_t len, bool stream, io_deadline deadline) {
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        done += n;
        const uint32_t chunk = static_cast<uint32_t>(pos >> kChunkShift);
        uint32_t first = coff / kBlockSize, last = (coff + n - 1) / kBlockSize;
        cache_slot_t *s = find_locked(bc, chunk);
        if (s == nullptr) {
            s = claim_for_prepare_locked(bc, chunk);
            if (s == nullptr) continue;
            if (stream) {
                (void)start_load(bc, nullptr, *s, deadline, false);
                continue;
            }
        }
        if (s->state == slot_state_t::loading || all_known(*s, first, last)) continue;
        widen_fetch(&first, &last, stream);
        fetch_missing_locked(bc, *s, first, last, deadline);
    }
}

void prepare_write_locked(blockcache_t *bc, uint64_t off, uint32_t len, io_deadline deadline) {
    for (uint32_t done = 0; done < len;) {
        const uint64_t pos = off + done;
        const uint32_t coff = static_cast<uint32_t>(pos & kChunkMask);
        const uint32_t n = std::min(len - done, kChunkSize - coff);
        done += n;
        const bool head = coff % kBlockSize != 0, tail = (coff + n) % kBlockSize != 0;
        if (!head && !tail) continue;  // a clean slot is all it needs (the reserve)
        const uint32_t chunk = static_cast<uint32_t>(pos >> kChunkShift);
        cache_slot_t *s = find_locked(bc, chunk);
        if (s == nullptr && (s = claim_for_prepare_locked(bc, chunk)) == nullptr) continue;
        const uint32_t first = coff / kBlockSize, last = (coff + n - 1) / kBlockSize;
        if (head) fetch_missing_locked(bc, *s, first, first, deadline);
        if (tail) fetch_missing_locked(bc, *s, last, last, deadline);
    }
    keep_reserve_locked(bc);
}

status_t ensure_writable_locked(blockcache_t *bc, cache_slot_t &s, uint32_t first, uint32_t last) {
    // A write-back reads only its runs: the other half of a chunk written out
    // of order (the second half first, which sends it) goes in place.
    const bool wb_reads = s.wb_inflight && s.data == s.wb_buf && first <= s.wb_last && last >= s.wb_first;
    if (!wb_reads && !(s.pins > 0 && s.data == s.pinned)) return {};
    uint8_t *fresh = take_spare(bc);
    if (fresh == nullptr) return status_fail(errc::io, "out of memory");
    std::memcpy(fresh, s.data, kChunkSize);
    s.data = fresh;
    return {};
}

void pin_locked(cache_slot_t &s) {
    s.pinned = s.data;
    ++s.pins;
}

namespace {

// A buffer that a write replaced with a copy (the slot's `data` moved on)
// goes once neither a write-back nor a read still sends from it.
void let_go_if_replaced_locked(blockcache_t *bc, const cache_slot_t &s, uint8_t *buf) {
    if (buf == s.data || (s.pins > 0 && s.pinned == buf) || (s.wb_inflight && s.wb_buf == buf)) return;
    give_spare(bc, buf);
}

}  // namespace

void unpin_locked(blockcache_t *bc, cache_slot_t &s) {
    if (--s.pins > 0) return;
    let_go_if_replaced_locked(bc, s, std::exchange(s.pinned, nullptr));
    if (bc->pins_awaited) notify_changed(bc);
}

void post_failure_unlocked(lock_t &lk, const status_t &rc) {
    if (rc || rc.message.empty()) return;
    lk.unlock();
    event_post(event_kind::error, rc.message.c_str());
    lk.lock();
}

status_t write_back(blockcache_t *bc, lock_t &lk, cache_slot_t &s, io_deadline deadline, bool background) {
    const uint64_t epoch = s.epoch;
    // One write-back of a chunk at a time keeps their order: a second PUT
    // of the same bytes never overtakes one the server may still apply.
    status_t why;
    while (s.wb_inflight)
        if (!wait_changed(bc, lk, deadline, &why)) {
            if (background) post_failure_unlocked(lk, why);
            return why;
        }
    if (s.epoch != epoch || !s.valid.load(kRelaxed) || !s.has_dirty) return {};

    std::vector<run_t> runs = dirty_runs(s, kMaxRuns);
    while (runs.size() > kMaxRuns) {
        // Many small runs: one PUT from the first dirty block to the last,
        // with the blocks between fetched first when they are not known.
        const std::vector<run_t> all = dirty_runs(s, kBlocksPerChunk);
        const run_t span{all.front().first, all.back().last};
        if (all_known(s, span.first, span.last)) {
            runs = {span};
            break;
        }
        bool again = false;
        status_t rc = fetch_blocks(bc, lk, s, span.first, span.last, deadline, &again);
        if (!rc) {
            if (background) post_failure_unlocked(lk, rc);
            return rc;
        }
        if (again) return {};  // written back and evicted meanwhile
        if (s.wb_inflight) return write_back(bc, lk, s, deadline, background);  // another one started meanwhile
        if (!s.has_dirty) return {};
        runs = dirty_runs(s, kMaxRuns);
    }

    const pending_ptr p = send_runs_locked(bc, &lk, s, std::move(runs), deadline, background);
    return wait_pending(bc, lk, p, deadline);
}

namespace {

// One write-back on its way: its runs go out one after another from the
// slot's buffer as it was, and the last answer ends it.
struct wb_job_t {
    blockcache_t *bc;
    cache_slot_t *s;
    uint8_t *src;
    uint64_t base;
    std::vector<run_t> runs;
    std::size_t next = 0;
    std::size_t total = 0;
    uint64_t sent[kCoverWords];
    uint64_t seq;
    io_deadline deadline;
    bool background;
    pending_ptr p;
};

void wb_finish(const std::shared_ptr<wb_job_t> &j, status_t rc) {
    blockcache_t *bc = j->bc;
    cache_slot_t &s = *j->s;
    if (j->background && !rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
    lock_t lk(bc->lock);
    s.wb_buf = nullptr;
    let_go_if_replaced_locked(bc, s, j->src);
    const bool ok = rc.ok();
    if (ok) {
        bc->http_bytes_w.fetch_add(j->total, kRelaxed);
    } else {
        // What was sent is dirty again: it goes out with the next attempt.
        for (uint32_t w = 0; w < kCoverWords; ++w) s.dirty_map[w] |= j->sent[w];
        s.has_dirty = 1;
        // Kept for a flush that waits for this write-back on another thread.
        s.wb_why = rc.message;
        s.wb_failed_at = ++bc->fail_clock;
    }
    s.wb_inflight = 0;
    publish_dirty(s);
    s.wb_done = j->seq;
    s.wb_ok = ok;
    j->p->rc = std::move(rc);
    j->p->done = true;
    if (s.wb_again) {
        s.wb_again = 0;
        // Also after a failure: a flush may be waiting for the next attempt.
        if (s.has_dirty && bc->bg_on) queue_write_behind_locked(bc, s);
    }
    io_ended_locked(bc, j->background, ok ? j->total : 0);
    run_fired(bc, lk);
}

void wb_send_next(const std::shared_ptr<wb_job_t> &j) {
    const run_t r = j->runs[j->next++];
    const uint32_t n = (r.last - r.first + 1) * kBlockSize;
    io_start_write(j->bc, j->base + uint64_t{r.first} * kBlockSize, j->src + std::size_t{r.first} * kBlockSize, n,
                   j->deadline, [j](status_t rc) {
                       if (rc.ok() && j->next < j->runs.size()) {
                           wb_send_next(j);
                           return;
                       }
                       wb_finish(j, std::move(rc));
                   });
}

pending_ptr send_runs_locked(blockcache_t *bc, lock_t *lk, cache_slot_t &s, std::vector<run_t> runs,
                             io_deadline deadline, bool background) {
    auto j = std::make_shared<wb_job_t>();
    j->bc = bc;
    j->s = &s;
    for (const run_t &r : runs) j->total += std::size_t{r.last - r.first + 1} * kBlockSize;
    j->runs = std::move(runs);
    // Sent from the slot's own buffer, without a copy: a write into its runs
    // that comes meanwhile copies the buffer first (ensure_writable).
    j->src = s.data;
    s.wb_buf = s.data;
    s.wb_first = kBlocksPerChunk;
    s.wb_last = 0;
    for (const run_t &r : j->runs) {
        s.wb_first = std::min(s.wb_first, r.first);
        s.wb_last = std::max(s.wb_last, r.last);
    }
    std::copy(std::begin(s.dirty_map), std::end(s.dirty_map), j->sent);
    std::fill(std::begin(s.dirty_map), std::end(s.dirty_map), 0);
    s.has_dirty = 0;
    s.wb_inflight = 1;
    publish_dirty(s);
    j->seq = ++s.wb_seq;
    j->base = chunk_offset(s.chunk_idx);
    j->deadline = deadline;
    j->background = background;
    j->p = std::make_shared<pending_t>();
    pending_ptr p = j->p;
    io_began_locked(bc, background);
    const bool unlock = lk != nullptr && !bc->backend->async();
    if (unlock) lk->unlock();
    wb_send_next(j);
    if (unlock) lk->lock();
    return p;
}

}  // namespace

bool write_behind_locked(blockcache_t *bc, cache_slot_t &s) {
    s.wb_queued = 0;
    if (s.wb_inflight) {
        s.wb_again = 1;  // the one in flight queues it again when it ends
        return false;
    }
    if (!s.valid.load(kRelaxed) || !s.has_dirty || s.state != slot_state_t::idle) return false;
    std::vector<run_t> runs = dirty_runs(s, kMaxRuns);
    if (runs.size() > kMaxRuns) {
        const std::vector<run_t> all = dirty_runs(s, kBlocksPerChunk);
        const run_t span{all.front().first, all.back().last};
        if (all_known(s, span.first, span.last)) {
            runs = {span};
        } else if (bc->service.joinable()) {
            // The blocks between the runs must be fetched first: the
            // service thread does it, waiting as a caller would.
            queue_service_locked(bc, s);
            return false;
        } else {
            runs = all;  // no thread to wait on: each run on its own
        }
    }
    // A failure stays dirty, with its message, for the next flush; the host
    // hears of it at once.
    (void)send_runs_locked(bc, nullptr, s, std::move(runs), io_deadline_from_now(), true);
    return true;
}

bool prefetch_locked(blockcache_t *bc, uint32_t chunk_idx, uint32_t stream) {
    if (chunk_idx >= chunk_count(bc) || find_locked(bc, chunk_idx) != nullptr) return false;
    // A guess is not worth a write-back: only a clean slot is taken.
    bool dirty = false, no_memory = false;
    cache_slot_t *s = pick_victim_locked(bc, true, &dirty, &no_memory);
    if (s == nullptr) return false;
    claim_locked(bc, *s, chunk_idx);
    s->prefetched = 1;
    s->asked = io_clock::now();
    s->ra_stream = stream;
    // A failure leaves no chunk behind: a reader then loads the chunk itself
    // and reports its own result. The host still hears of it.
    (void)start_load(bc, nullptr, *s, io_deadline_from_now(), true);
    return true;
}

}  // namespace bcache
