// The cache's background I/O: read-ahead that follows each sequential
// stream with a window that grows while the stream has to wait for the
// server and shrinks when chunks read ahead go unused, write-behind of
// chunks whose last block was written and of the oldest dirty chunks when
// clean slots run short, and the parallel flush. Their requests are in
// flight at once, as many as the adaptive window allows; the service
// thread prepares fresh slots and does the write-backs that must fetch.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/blockcache_internal.h"

namespace bcache {

namespace {

constexpr uint32_t kFirstReadAhead = 2;
constexpr uint64_t kStreamSlackReads = 16;
constexpr uint64_t kStreamSlackMax = 2 * kChunkSize;

// How far ahead a window of chunks on their way may go, with the chunks
// already in that it skips: half as far again.
constexpr uint32_t reach_of(uint32_t window) { return window + window / 2; }

bool ra_queued_locked(const blockcache_t *bc, uint32_t chunk_idx) {
    for (uint32_t i = 0; i < bc->ra_n; ++i)
        if (bc->ra_ring[(bc->ra_head + i) % kReadAheadQueue] == chunk_idx) return true;
    return false;
}

void queue_read_ahead_locked(blockcache_t *bc, uint32_t chunk_idx, uint32_t stream) {
    if (ra_queued_locked(bc, chunk_idx)) return;
    if (bc->ra_n == kReadAheadQueue) {  // the oldest wish is the least useful one
        bc->ra_head = (bc->ra_head + 1) % kReadAheadQueue;
        --bc->ra_n;
    }
    const uint32_t at = (bc->ra_head + bc->ra_n) % kReadAheadQueue;
    bc->ra_ring[at] = chunk_idx;
    bc->ra_stream_of[at] = stream;
    ++bc->ra_n;
    pump_locked(bc);
}

// The chunks after where the stream stands that are neither cached nor
// asked for, until the window's worth of them is on its way. Chunks in
// already do not count: answers come out of order, and while the reader
// waits for a late one those after it would otherwise hold the requests in
// flight below the window. Half as far again as the window, at most: a
// reader that stopped leaves no more behind than that.
void read_ahead_locked(blockcache_t *bc, uint32_t stream) {
    const ra_stream_t &st = bc->streams[stream];
    const uint64_t last = (st.next - 1) >> kChunkShift;
    const uint64_t end = std::min<uint64_t>(chunk_count(bc), last + 1 + reach_of(st.window));
    uint32_t coming = 0;
    for (uint64_t next = last + 1; next < end && coming < st.window; ++next) {
        const cache_slot_t *s = find_locked(bc, static_cast<uint32_t>(next));
        if (s == nullptr) {
            queue_read_ahead_locked(bc, static_cast<uint32_t>(next), stream);
            ++coming;
        } else if (s->state == slot_state_t::loading) {
            ++coming;
        }
    }
}

// The next slots to be handed out get their buffers here, pages touched,
// so that a write into a fresh slot does not fault them in under the lock.
constexpr uint32_t kPrepareAhead = 4;

int slot_to_prepare_locked(const blockcache_t *bc) {
    const uint32_t count = bc->slot_count.load(kRelaxed);
    for (uint32_t i = count; i < bc->slot_total && i < count + kPrepareAhead; ++i)
        if (bc->slots[i].data == nullptr && !bc->slots[i].preparing) return static_cast<int>(i);
    return -1;
}

void prepare(lock_t &lk, cache_slot_t &s) {
    s.preparing = 1;
    lk.unlock();
    uint8_t *p = chunk_alloc();
    if (p != nullptr)
        for (std::size_t at = 0; at < kChunkSize; at += 4096) p[at] = 0;  // fault the pages in
    lk.lock();
    s.preparing = 0;
    if (s.data == nullptr) {
        s.data = p;  // null when out of memory: the slot allocates for itself
    } else {
        chunk_free(p);  // handed out meanwhile with a buffer of its own
    }
}

}  // namespace

void service_main(blockcache_t *bc) {
    lock_t lk(bc->lock);
    for (;;) {
        int prep = -1;
        while (!bc->bg_stop && bc->svc_n == 0 && (prep = slot_to_prepare_locked(bc)) < 0) {
            if (bc->watchers.empty() && bc->flush_watchers.empty()) {
                bc->work.wait(lk);
                continue;
            }
            // Commands waiting for a range are looked at every so often:
            // their deadline, and what became servable without a request.
            bc->work.wait_for(lk, std::chrono::milliseconds(100));
            check_watchers_locked(bc);
            check_flush_watchers_locked(bc);
            run_fired(bc, lk);
        }
        if (bc->bg_stop) return;
        // A fresh slot's pages are cheap to fault in here and dear under
        // the cache lock, where a write into it would take them: they come
        // first.
        if (prep >= 0 || (prep = slot_to_prepare_locked(bc)) >= 0) {
            prepare(lk, bc->slots[prep]);
            continue;
        }
        cache_slot_t &s = bc->slots[bc->svc_ring[bc->svc_head]];
        bc->svc_head = (bc->svc_head + 1) % bc->slot_total;
        --bc->svc_n;
        s.svc_queued = 0;
        if (s.valid.load(kRelaxed) && s.has_dirty && s.state == slot_state_t::idle)
            (void)write_back(bc, lk, s, io_deadline_from_now(), true);
        notify_changed(bc);
    }
}

void pump_locked(blockcache_t *bc) {
    if (!bc->bg_on || bc->pumping) return;  // a start that ends at once must not nest
    bc->pumping = true;
    while (bc->wb_n > 0 || bc->ra_n > 0) {
        if (bc->bg_inflight >= bc->bg_window) {
            bc->adapt.blocked = bc->adapt.waiting = true;
            break;
        }
        // Both kinds take turns: write-behind frees slots, read-ahead keeps
        // readers from waiting.
        const bool wb = bc->wb_n > 0 && (bc->ra_n == 0 || !bc->ra_turn);
        bc->ra_turn = !bc->ra_turn;
        if (wb) {
            const uint32_t slot = bc->wb_ring[bc->wb_head];
            bc->wb_head = (bc->wb_head + 1) % bc->slot_total;
            --bc->wb_n;
            (void)write_behind_locked(bc, bc->slots[slot]);
        } else {
            const uint32_t chunk = bc->ra_ring[bc->ra_head];
            const uint32_t stream = bc->ra_stream_of[bc->ra_head];
            bc->ra_head = (bc->ra_head + 1) % kReadAheadQueue;
            --bc->ra_n;
            (void)prefetch_locked(bc, chunk, stream);
        }
    }
    bc->pumping = false;
    notify_changed(bc);
}

// Hill climbing on delivered bytes per second. First a slow start: every
// answer while work waited for the window adds a request, so the window
// doubles per round trip whatever the round trip is, until a round's rate
// no longer rises by a tenth; then it steps back by a quarter (unless it
// reached the most) and, round by round, up by half and back by a quarter
// around where a larger window stopped bringing more, staying at the most
// once there. A round lasts two round trips at least (told by
// the requests in flight and the answers, Little's law), so that its rate
// is that of the window it ran with, not of the one before.
void adapt_locked(blockcache_t *bc, uint64_t bytes) {
    constexpr auto kRound = std::chrono::milliseconds(100);
    blockcache_t::adapt_t &a = bc->adapt;
    uint32_t &w = bc->bg_window;
    const auto now = io_clock::now();
    if (a.start == io_clock::time_point{}) a.start = now;
    a.bytes += bytes;
    ++a.answers;
    a.in_flight += bc->bg_inflight + 1;
    if (!a.settled && std::exchange(a.waiting, false)) w = std::min(kMaxWindow, w + 1);
    const double secs = std::chrono::duration<double>(now - a.start).count();
    if (now - a.start < kRound) return;
    const double trip = static_cast<double>(a.in_flight) / a.answers * secs / a.answers;
    if (secs < 2 * trip) return;
    const double rate = static_cast<double>(a.bytes) / secs;
    const bool rose = rate > a.last * 1.1;
    if (!a.settled) {
        if (a.last > 0 && !rose && a.blocked) {
            // It grew past what the link needed, unless it was held at the most.
            if (w < kMaxWindow) w = std::max(kMinWindow, w * 3 / 4);
            a.settled = true;
        }
    } else if (a.blocked && (!a.grew || rose)) {
        // At the most it stays there: stepping back would only cost a round.
        const uint32_t was = w;
        w = std::min(kMaxWindow, w + std::max(2u, w / 2));
        a.grew = w != was;
    } else if (a.blocked && a.grew) {
        w = std::max(kMinWindow, w * 3 / 4);
        a.grew = false;
    } else {
        a.grew = false;
    }
    a.last = rate;
    a.bytes = 0;
    a.answers = 0;
    a.in_flight = 0;
    a.blocked = false;
    a.start = now;
}

int note_read_locked(blockcache_t *bc, uint64_t off, uint32_t len) {
    if (len == 0) return -1;
    const uint64_t now = ++bc->lru_clock;
    // Commands in flight at once reach the cache in a slightly different
    // order than they were sent: a read near where a stream stands (within
    // a few reads of its size) still follows it.
    const uint64_t slack = std::min<uint64_t>(uint64_t{len} * kStreamSlackReads, kStreamSlackMax);
    int found = -1;
    for (uint32_t i = 0; i < kStreams && found < 0; ++i) {
        const ra_stream_t &st = bc->streams[i];
        if (st.used == 0) continue;
        const uint64_t gap = off > st.next ? off - st.next : st.next - off;
        if (gap <= slack) found = static_cast<int>(i);
    }
    if (found < 0) {
        // A new stream replaces the one idle longest; its first read has
        // nothing to follow yet.
        uint32_t oldest = 0;
        for (uint32_t i = 1; i < kStreams; ++i)
            if (bc->streams[i].used < bc->streams[oldest].used) oldest = i;
        bc->streams[oldest] = {off + len, kFirstReadAhead, now};
        return -1;
    }
    ra_stream_t &st = bc->streams[found];
    st.used = now;
    // One that arrived late (or a read again) does not move the stream on.
    if (off + len <= st.next) return found;
    st.next = off + len;
    st.followed = true;
    read_ahead_locked(bc, static_cast<uint32_t>(found));
    return found;
}

int stream_of_locked(blockcache_t *bc, uint64_t off) {
    // The stream may have moved far on while this read waited: as far as
    // its read-ahead reaches.
    const uint64_t reach = (uint64_t{read_ahead_reach(bc)} + 1) << kChunkShift;
    int found = -1;
    uint64_t best = 0;
    for (uint32_t i = 0; i < kStreams; ++i) {
        const ra_stream_t &st = bc->streams[i];
        if (st.used == 0 || !st.followed || off >= st.next || st.next - off > reach) continue;
        if (found < 0 || st.next - off < best) {
            found = static_cast<int>(i);
            best = st.next - off;
        }
    }
    if (found >= 0) bc->streams[found].used = bc->lru_clock;
    return found;
}

// At most half the cache: the rest holds what the readers just read and
// what the writers have not written back.
uint32_t read_ahead_most(const blockcache_t *bc) {
    return std::max(kFirstReadAhead, std::min(kReadAheadMax, bc->slot_total / 2));
}

// How far ahead of a stream its read-ahead may go at the most window.
uint32_t read_ahead_reach(const blockcache_t *bc) { return reach_of(read_ahead_most(bc)); }

void stream_fed_locked(blockcache_t *bc, const cache_slot_t &s) {
    const uint32_t i = s.ra_stream;
    if (i >= kStreams) return;
    const ra_stream_t &st = bc->streams[i];
    if (!stream_live(bc, st) || !st.followed) return;
    const uint64_t at = st.next >> kChunkShift;
    if (s.chunk_idx < at || s.chunk_idx > at + read_ahead_reach(bc)) return;
    read_ahead_locked(bc, i);
}

void stream_starved_locked(blockcache_t *bc, int stream, uint64_t off, uint32_t len) {
    if (stream < 0) return;
    uint32_t &w = bc->streams[stream].window;
    const uint32_t most = read_ahead_most(bc);
    // Each wait costs the reader up to a round trip: a window far from the
    // most grows fourfold, so that a far link is filled after a few waits.
    double grow = w < most / 4 ? 4 : 2;
    // When the read waits for a chunk read ahead, the window was short by
    // as much as a request takes against the time the reader took to get
    // there since it was asked for: it grows by that much at once.
    const auto now = io_clock::now();
    for (uint64_t k = off >> kChunkShift; len > 0 && k <= (off + len - 1) >> kChunkShift; ++k) {
        const cache_slot_t *s = find_locked(bc, static_cast<uint32_t>(k));
        if (s == nullptr || s->state != slot_state_t::loading || s->asked == io_clock::time_point{}) continue;
        const double had = std::chrono::duration<double>(now - s->asked).count();
        if (bc->adapt.trip > had && had > 0) grow = std::max(2.0, bc->adapt.trip / had);
        break;
    }
    w = static_cast<uint32_t>(std::min<double>(most, std::ceil(w * grow)));
    // Before the window has found where a larger one stops bringing more,
    // it takes at once the requests this stream is known to need, rather
    // than doubling towards them round trip by round trip.
    if (!bc->adapt.settled) bc->bg_window = std::max(bc->bg_window, std::min(kMaxWindow, w));
    // And the chunks the window now reaches are asked for now, not when the
    // reader next moves: that is after the wait, a round trip later. Only
    // for a reader that has moved on: one reading the same blocks again is
    // no stream yet.
    if (bc->streams[stream].followed) read_ahead_locked(bc, static_cast<uint32_t>(stream));
}

void stream_wasted_locked(blockcache_t *bc, uint32_t stream) {
    if (stream >= kStreams) return;
    uint32_t &w = bc->streams[stream].window;
    w = std::max(kFirstReadAhead, w / 2);
}

void queue_write_behind_locked(blockcache_t *bc, cache_slot_t &s) {
    if (s.wb_queued || !bc->bg_on) return;
    if (s.wb_inflight) {
        s.wb_again = 1;
        return;
    }
    s.wb_queued = 1;
    bc->wb_ring[(bc->wb_head + bc->wb_n) % bc->slot_total] = static_cast<uint32_t>(&s - bc->slots.get());
    ++bc->wb_n;
    pump_locked(bc);
}

void queue_service_locked(blockcache_t *bc, cache_slot_t &s) {
    if (s.svc_queued) return;
    s.svc_queued = 1;
    bc->svc_ring[(bc->svc_head + bc->svc_n) % bc->slot_total] = static_cast<uint32_t>(&s - bc->slots.get());
    ++bc->svc_n;
    bc->work.notify_one();
}

// Counts write-backs already on their way as clean slots to come.
void keep_reserve_locked(blockcache_t *bc) {
    if (bc->slot_count.load(kRelaxed) < bc->slot_total) return;
    uint32_t ready = clean_available_locked(bc);
    for (const cache_slot_t &s : bc->all_slots())
        if (s.wb_queued || s.wb_inflight) ++ready;
    // Room for as many misses as write-behind has requests in flight.
    const uint32_t reserve = std::max(kCleanReserve, bc->bg_window);
    while (ready < reserve) {
        cache_slot_t *oldest = nullptr;
        for (cache_slot_t &s : bc->all_slots())
            if (s.valid.load(kRelaxed) && s.has_dirty && !s.wb_queued && !s.wb_inflight &&
                s.state == slot_state_t::idle && (oldest == nullptr || s.last_used < oldest->last_used))
                oldest = &s;
        if (oldest == nullptr) return;
        queue_write_behind_locked(bc, *oldest);
        ++ready;
    }
}

void stop_background(blockcache_t *bc) {
    lock_t lk(bc->lock);
    if (bc->bg_on || bc->service.joinable()) {
        bc->bg_on = false;
        bc->bg_stop = true;
        for (uint32_t i = 0; i < bc->wb_n; ++i) bc->slots[bc->wb_ring[(bc->wb_head + i) % bc->slot_total]].wb_queued = 0;
        for (uint32_t i = 0; i < bc->svc_n; ++i)
            bc->slots[bc->svc_ring[(bc->svc_head + i) % bc->slot_total]].svc_queued = 0;
        bc->wb_head = bc->wb_n = 0;
        bc->svc_head = bc->svc_n = 0;
        bc->ra_head = bc->ra_n = 0;
        bc->work.notify_all();
        notify_changed(bc);
        // Commands waiting for a range hear that it will not come; those
        // waiting for a flush, that they must flush themselves.
        check_watchers_locked(bc);
        check_flush_watchers_locked(bc);
        run_fired(bc, lk);
        if (bc->service.joinable()) {
            lk.unlock();
            bc->service.join();
            lk.lock();
        }
    }
    // Requests in flight finish (or end cancelled); queued work is dropped.
    bc->changed.wait(lk, [bc] { return bc->io_pending == 0; });
    bc->bg_stop = false;
}

std::vector<blockcache_t::flush_want_t> flush_wants_locked(blockcache_t *bc) {
    std::vector<blockcache_t::flush_want_t> wants;
    const uint32_t count = bc->slot_count.load(kRelaxed);
    for (uint32_t i = 0; i < count; ++i) {
        cache_slot_t &s = bc->slots[i];
        if (!s.valid.load(kRelaxed)) continue;
        if (s.has_dirty) {
            // The one in flight (if any) predates the dirty bytes: the next.
            wants.push_back({i, s.epoch, s.wb_seq + 1});
            queue_write_behind_locked(bc, s);
        } else if (s.wb_inflight) {
            wants.push_back({i, s.epoch, s.wb_seq});
        }
    }
    return wants;
}

// Whether one chunk of a flush is done. The answer is the failure that
// came last: of the write-backs that failed in the background the latest
// (rc_at is the fail clock of the failure in rc).
want_state want_state_locked(blockcache_t *bc, const blockcache_t::flush_want_t &w, status_t &rc, uint64_t &rc_at) {
    const cache_slot_t &s = bc->slots[w.slot];
    if (s.epoch != w.epoch) return want_state::done;  // written back and evicted
    if (s.wb_done >= w.seq) {
        if (!s.wb_ok && s.wb_failed_at >= rc_at) {
            rc = status_fail(errc::io, s.wb_why);
            rc_at = s.wb_failed_at;
        }
        return want_state::done;
    }
    if (!s.has_dirty && !s.wb_inflight) return want_state::done;  // written back by a miss
    return bc->bg_on ? want_state::waiting : want_state::foreground;
}

void check_flush_watchers_locked(blockcache_t *bc) {
    const auto now = io_clock::now();
    const bool giving_up = bc->backend->giving_up();
    for (std::size_t i = 0; i < bc->flush_watchers.size();) {
        blockcache_t::flush_watcher_t &f = bc->flush_watchers[i];
        status_t rc;
        uint64_t rc_at = 0;
        bool waiting = false, foreground = false;
        for (const blockcache_t::flush_want_t &w : f.wants) {
            const want_state st = want_state_locked(bc, w, rc, rc_at);
            waiting |= st == want_state::waiting;
            foreground |= st == want_state::foreground;
        }
        if (giving_up || (waiting && now >= f.deadline)) {
            rc = gave_up(bc);  // write-backs on their way go on
        } else if (foreground) {
            rc = status_t{errc::would_block, {}};
        } else if (waiting) {
            ++i;
            continue;
        }
        bc->fired.push_back([ready = std::move(f.ready), rc = std::move(rc)]() mutable { ready(std::move(rc)); });
        bc->flush_watchers.erase(bc->flush_watchers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

status_t flush_parallel_locked(blockcache_t *bc, lock_t &lk, io_deadline deadline) {
    const std::vector<blockcache_t::flush_want_t> wants = flush_wants_locked(bc);
    // Of the write-backs that failed in the background the latest, and one
    // of this caller's own (a write-back, or giving up waiting) after all
    // of those.
    constexpr uint64_t kOwn = ~uint64_t{0};
    status_t rc;
    uint64_t rc_at = 0;
    for (const blockcache_t::flush_want_t &w : wants) {
        for (;;) {
            const want_state st = want_state_locked(bc, w, rc, rc_at);
            if (st == want_state::done) break;
            if (st == want_state::foreground) {  // background I/O was stopped: finish here
                if (status_t own = write_back(bc, lk, bc->slots[w.slot], deadline); !own) {
                    rc = std::move(own);
                    rc_at = kOwn;
                }
                break;
            }
            // Write-backs still on their way at the deadline go on; this
            // caller is answered. Every slot is looked at once more: one
            // done meanwhile counts.
            if (status_t why; !wait_changed(bc, lk, deadline, &why)) {
                rc = std::move(why);
                rc_at = kOwn;
                break;
            }
        }
    }
    return rc;
}

status_t flush_serial_locked(blockcache_t *bc, lock_t &lk, io_deadline deadline) {
    for (uint32_t i = 0; i < bc->slot_count.load(kRelaxed); ++i) {
        cache_slot_t &s = bc->slots[i];
        // A write-back in flight is waited for; a failed one stays dirty.
        if (s.has_dirty || s.wb_inflight) {
            if (status_t rc = write_back(bc, lk, s, deadline); !rc) return rc;
        }
    }
    return {};
}

}  // namespace bcache

void bc_enable_background(blockcache_t *bc) {
    std::lock_guard<std::mutex> guard(bc->lock);
    // Without requests in flight at once the cache simply works in the
    // foreground.
    if (bc->bg_on || !bc->backend || !bc->backend->async()) return;
    bc->bg_window = kFirstWindow;
    bc->adapt = {};
    bc->bg_on = true;
    try {
        bc->service = std::thread(bcache::service_main, bc);
    } catch (const std::system_error &) {
        // No service thread: fresh slots fault their pages in on first
        // write, and a write-back that must fetch waits for the next flush.
    }
}
