// Shared by the cache's files: the slot table and coverage
// (blockcache_slots.cpp), the HTTP workers (blockcache_workers.cpp) and the
// public operations (blockcache.cpp). Threads and lock order: storage.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "storage/storage.h"

namespace bcache {

using lock_t = std::unique_lock<std::mutex>;

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kChunkMask = kChunkSize - 1;

inline uint64_t chunk_offset(uint32_t chunk_idx) { return static_cast<uint64_t>(chunk_idx) << kChunkShift; }
inline uint64_t chunk_count(const blockcache_t *bc) { return bc->capacity >> kChunkShift; }
// A stream that has not read while the cache was used as many times as it
// has slots is gone.
inline bool stream_live(const blockcache_t *bc, const ra_stream_t &st) {
    return st.used != 0 && bc->lru_clock - st.used <= bc->slot_total;
}
// Whether a read loads the chunks it lacks whole: one that follows a
// stream, or one large enough to be the first of a sequential pass.
inline bool loads_whole_chunks(int stream, uint32_t len) { return stream >= 0 || len >= kLargeRead; }

// A zero-filled chunk buffer, or null; and its release.
uint8_t *chunk_alloc();
void chunk_free(uint8_t *p);

// The abandon flag of the public call this thread is in (bc_read, bc_write,
// bc_flush): every wait of the cache happens on its caller's thread, so the
// waits below find it here instead of in every signature.
class abandon_scope {
public:
    explicit abandon_scope(const std::atomic<bool> *flag);
    ~abandon_scope();
    abandon_scope(const abandon_scope &) = delete;
    abandon_scope &operator=(const abandon_scope &) = delete;

private:
    const std::atomic<bool> *outer_;
};

// Caller holds the lock; it is released while waiting. False, with the
// reason in *why, once the deadline has passed, requests are cancelled or
// the caller's command was aborted.
bool wait_changed(blockcache_t *bc, lock_t &lk, io_deadline deadline, status_t *why);
// The failure of a caller that gave up waiting.
status_t gave_up(const blockcache_t *bc);
void notify_changed(blockcache_t *bc);
// A failure without a message of its own (out of memory, a range outside
// the disk): what was said before stays.
inline status_t status_silent(errc code) { return {code, std::string()}; }

// `dirty` as others see it: not on the server yet (dirty blocks, or a
// write-back still on its way).
inline void publish_dirty(cache_slot_t &s) { s.dirty.store(s.has_dirty || s.wb_inflight ? 1 : 0, kRelaxed); }

// ---- coverage (caller holds the lock) ----
bool all_known(const cache_slot_t &s, uint32_t first, uint32_t last);
bool block_known(const cache_slot_t &s, uint32_t b);
void mark_known(cache_slot_t &s, uint32_t first, uint32_t last);
void mark_dirty(cache_slot_t &s, uint32_t first, uint32_t last);

// ---- slot table (caller holds the lock) ----
cache_slot_t *find_locked(blockcache_t *bc, uint32_t chunk_idx);
// Clean slots ready for a miss: never handed out, invalid, or valid, clean
// and idle.
uint32_t clean_available_locked(const blockcache_t *bc);
// Write-backs queued or in flight.
bool write_backs_pending_locked(const blockcache_t *bc);

// ---- backend requests ----
// A request's answer for a caller that waits for it under the cache lock:
// the completion fills it in (under the lock); both keep it alive, so a
// caller that gives up leaves it to the completion.
struct pending_t {
    bool done = false;
    status_t rc;
    std::unique_ptr<uint8_t[]> buf;  // what a fetch reads into
};
using pending_ptr = std::shared_ptr<pending_t>;
// Starts a request; `done` runs on the engine's thread (without the cache
// lock), or inside the call for a backend that is not async() (which the
// caller then calls without the cache lock).
void io_start_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, io_deadline deadline,
                   backend_t::io_done done);
void io_start_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len, io_deadline deadline,
                    backend_t::io_done done);
// Counted in io_pending (and, in the background, bg_inflight) from start
// to end; an end starts queued background work and wakes the waiters.
void io_began_locked(blockcache_t *bc, bool background);
void io_ended_locked(blockcache_t *bc, bool background, uint64_t bytes);
// Waits for the answer until the deadline (or a cancel).
status_t wait_pending(blockcache_t *bc, lock_t &lk, const pending_ptr &p, io_deadline deadline);
pending_ptr start_load(blockcache_t *bc, lock_t *lk, cache_slot_t &s, io_deadline deadline, bool background);

// ---- slot operations that release the lock around their requests ----
// The slot holding the chunk, claimed (and loaded when `load`) on a miss;
// null with the failure in *why when it cannot be had. *waited is set
// when the caller had to wait for another's load or had to load itself.
cache_slot_t *get_slot(blockcache_t *bc, lock_t &lk, uint32_t chunk_idx, bool load, int *was_hit, bool *waited,
                       io_deadline deadline, status_t *why);
// Fetches the unknown blocks among first..last (written blocks win). Ok,
// with *again set when the slot changed owner meanwhile (look it up again),
// or the failure.
status_t fetch_blocks(blockcache_t *bc, lock_t &lk, cache_slot_t &s, uint32_t first, uint32_t last,
                      io_deadline deadline, bool *again);
// Before a write into blocks [first, last] of the slot: while a write-back
// whose runs reach them, or a read, sends the slot's buffer, the slot moves
// to a copy of it, so that what is sent stays as it was.
status_t ensure_writable_locked(blockcache_t *bc, cache_slot_t &s, uint32_t first, uint32_t last);
// A read that sends from a slot's buffer after the lock is let go pins the
// slot first and unpins it under the lock again. One buffer per slot is
// pinned at a time: not while readers still send from the one that a write
// has since replaced.
inline bool pinnable(const cache_slot_t &s) { return s.pins == 0 || s.pinned == s.data; }
void pin_locked(cache_slot_t &s);  // pinnable(s)
void unpin_locked(blockcache_t *bc, cache_slot_t &s);
// Sends the slot's dirty runs (after a write-back of it in flight ended)
// and waits for the answer until the deadline (the write-back goes on
// after it). `background`: nobody else waits for the answer (the service
// thread's write-behind), so a failure is also posted as an event, before
// any waiter can see it.
status_t write_back(blockcache_t *bc, lock_t &lk, cache_slot_t &s, io_deadline deadline, bool background = false);
// Write-behind of a slot taken from the queue, without waiting: its runs
// are sent, or it goes to the service thread when blocks between them must
// be fetched first. True when requests went out.
bool write_behind_locked(blockcache_t *bc, cache_slot_t &s);
// Posts a failure nobody waits for; the lock is released meanwhile.
void post_failure_unlocked(lock_t &lk, const status_t &rc);
// Read-ahead: claims a clean slot for the chunk and starts loading it;
// false, and nothing done, when the chunk is cached or no clean slot is free.
bool prefetch_locked(blockcache_t *bc, uint32_t chunk_idx, uint32_t stream);

// Where a read that lacks blocks first..last of a slot fetches: the rest
// of the chunk for a stream, else the aligned kRandomFetch around them.
void widen_fetch(uint32_t *first, uint32_t *last, bool stream);

// ---- commands waiting for a range (caller holds the lock) ----
bool servable_now_locked(blockcache_t *bc, uint64_t off, uint32_t len, bool writing);
// Start the loads and fetches a read (whole chunks for a stream, else the
// range around it) or a write (its partial blocks, clean slots) needs.
void prepare_read_locked(blockcache_t *bc, uint64_t off, uint32_t len, bool stream, io_deadline deadline);
void prepare_write_locked(blockcache_t *bc, uint64_t off, uint32_t len, io_deadline deadline);
// Watchers whose range is servable, failed or out of time move to `fired`;
// run_fired makes those calls with the lock released (and takes it again).
void check_watchers_locked(blockcache_t *bc);
// The chunks of [off, off + len) that are cached stay until a waiting read
// of them has run (as many uses of the cache as it has slots at most).
void want_locked(blockcache_t *bc, uint64_t off, uint32_t len);
void fail_watchers_locked(blockcache_t *bc, uint32_t chunk_idx, const status_t &rc);
void run_fired(blockcache_t *bc, lock_t &lk);

// ---- background (caller holds the lock) ----
// The stream the read continues (its read-ahead queued), or -1.
int note_read_locked(blockcache_t *bc, uint64_t off, uint32_t len);
// The stream of a read noted before (it waited since), or -1; moves nothing.
int stream_of_locked(blockcache_t *bc, uint64_t off);
// A read of the stream had to wait for the server: look further ahead.
// `off`, `len`: the read that waits (or len 0: no more is known of it).
void stream_starved_locked(blockcache_t *bc, int stream, uint64_t off = 0, uint32_t len = 0);
// A chunk read ahead for the stream was dropped unused: look less far.
void stream_wasted_locked(blockcache_t *bc, uint32_t stream);
void queue_write_behind_locked(blockcache_t *bc, cache_slot_t &s);
void queue_service_locked(blockcache_t *bc, cache_slot_t &s);
void keep_reserve_locked(blockcache_t *bc);
// Starts queued background work while the window has room.
void pump_locked(blockcache_t *bc);
// A background request delivered `bytes`: the window follows.
void adapt_locked(blockcache_t *bc, uint64_t bytes);
// The most chunks one stream reads ahead.
uint32_t read_ahead_most(const blockcache_t *bc);
uint32_t read_ahead_reach(const blockcache_t *bc);
// A chunk read ahead came in: its stream asks for one more, keeping its
// window's worth on the way while its reader waits for a late one.
void stream_fed_locked(blockcache_t *bc, const cache_slot_t &s);
// Ends background work and waits until no request of the cache is left in
// flight (a caller that gives the data up cancels the backend first).
void stop_background(blockcache_t *bc);
void service_main(blockcache_t *bc);
// Flushes with the workers: queues every dirty slot and waits for them.
status_t flush_parallel_locked(blockcache_t *bc, lock_t &lk, io_deadline deadline);
// The chunks a flush waits for (their write-backs queued), and where one stands.
enum class want_state { done, waiting, foreground };
std::vector<blockcache_t::flush_want_t> flush_wants_locked(blockcache_t *bc);
want_state want_state_locked(blockcache_t *bc, const blockcache_t::flush_want_t &w, status_t &rc, uint64_t &rc_at);
// Answers the parked flushes that are done, past their deadline, or whose
// write-backs can no longer come in the background.
void check_flush_watchers_locked(blockcache_t *bc);
// Flushes on the calling thread in slot order, stopping at a failure.
status_t flush_serial_locked(blockcache_t *bc, lock_t &lk, io_deadline deadline);

}  // namespace bcache
