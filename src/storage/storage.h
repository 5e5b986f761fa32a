// Storage layer: the WebDAV backend (ranged GET, partial PUT, PROPFIND, mock
// file), the 128 x 2 MiB write-back chunk cache in front of it, and the disk
// that holds both. Every call answers with a status_t (status.h); what has
// no caller to answer to (retry notices, lock warnings, background
// write-backs that failed) is posted to the event sink (events.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "status.h"

// ---- backend ----------------------------------------------------------------
constexpr uint32_t kChunkSize = 2097152;  // 2 MiB
constexpr uint32_t kChunkShift = 21;
constexpr uint32_t kSlotCount = 128;
// The chunk cache's size: a connection's "cache_size" picks it, at least
// kMinCacheBytes and a multiple of kChunkSize.
constexpr uint64_t kDefaultCacheBytes = uint64_t{kSlotCount} * kChunkSize;  // 256 MiB
constexpr uint64_t kMinCacheBytes = 64ull << 20;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kBlocksPerChunk = kChunkSize / kBlockSize;  // 4096
// Limit on the body of a chunk read: a server that ignores Range is cut off
// just above one chunk instead of filling memory with the whole file.
constexpr std::size_t kChunkReadMax = kChunkSize + 65536;

// What the backend works on, handed over by the start and copied in: the
// remote file's URL with the transport and credentials, or in mock mode the
// path of the local file that stands in for it.
struct backend_settings_t {
    const belmunta_http *http = nullptr;
    std::string url;
    std::string username;  // empty: no credentials
    std::string password;
    std::string extra_headers;  // the header text of the connection settings
    std::string mock_path;      // not empty: mock mode on this file
    // How long the server keeps the remote file's lock without a refresh;
    // it is refreshed after a third of it.
    std::chrono::seconds lock_timeout{600};
    // A lock held by someone else is taken over (its holder is named in a
    // warning) instead of failing the open: for a lock a crashed host left.
    bool break_lock = false;
    // Nothing is ever written, locked or created: the size comes from the
    // server (PROPFIND, else HEAD, else a one-byte ranged GET), writes fail,
    // and a file that changes on the server fails every later read.
    bool read_only = false;
    // A redirect answered at the start is followed once (read-only only);
    // one to another scheme or host only with this set.
    bool redirect_any_host = false;
};

// When a request, or a command waiting for requests, gives up on the
// server. kNoDeadline waits as long as it takes.
using io_clock = std::chrono::steady_clock;
using io_deadline = io_clock::time_point;
constexpr io_deadline kNoDeadline = io_deadline::max();
// The deadline of something that started at `start` (or now): that time +
// the retry window.
io_deadline io_deadline_from(io_clock::time_point start);
io_deadline io_deadline_from_now();
// Passed where a caller has no deadline of its own: it gets one from now.
constexpr io_deadline kFromNow = io_deadline{};

// The remote (or mock) file the cache reads and writes. Any number of
// threads may call one at once. Each call returns ok, or errc::io with the
// message that says what went wrong. What has no caller to answer to goes to
// the event sink (events.h): notices while a request is retried, warnings
// about the file's lock, a check it had to do without (its size unreadable).
class backend_t {
public:
    virtual ~backend_t() = default;
    backend_t() = default;
    backend_t(const backend_t &) = delete;
    backend_t &operator=(const backend_t &) = delete;

    // A read gives up at `deadline` (kFromNow: the retry window from the
    // call). A write is retried until then, but an attempt the server still
    // holds is not abandoned (it could be carried out after a newer write of
    // the same bytes): it may outlast the deadline, and only a cancel ends it.
    status_t read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow) {
        return do_read(offset, buf, len, deadline == kFromNow ? io_deadline_from_now() : deadline);
    }
    status_t write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow) {
        return do_write(offset, buf, len, deadline == kFromNow ? io_deadline_from_now() : deadline);
    }
    // The same without waiting, for many requests in flight at once:
    // `done` gets what read() or write() would have returned, and `buf`
    // stays valid until then. With async() it runs later on the backend's
    // own thread, never inside the call (and must not block); otherwise it
    // runs inside the call.
    using io_done = std::function<void(status_t)>;
    virtual bool async() const { return false; }
    void start_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline, io_done done) {
        do_start_read(offset, buf, len, deadline == kFromNow ? io_deadline_from_now() : deadline, std::move(done));
    }
    void start_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline, io_done done) {
        do_start_write(offset, buf, len, deadline == kFromNow ? io_deadline_from_now() : deadline, std::move(done));
    }
    // The file's size, or *exists 0 when there is none.
    virtual status_t probe_size(uint64_t *size, int *exists) = 0;
    // Makes the file at least size_bytes long (mock: one zero byte at the
    // end; HTTP: the extension PUT) and, over HTTP, first proves on a scratch
    // file beside it that the server writes a partial PUT in place, then
    // takes an exclusive WebDAV write lock on the file (a server without
    // locks gets a warning event) and proves ranged reads and writes on it
    // before the target listens.
    virtual status_t ensure_size(uint64_t size_bytes) = 0;
    // Refreshes the remote file's lock when it is due; cheap otherwise.
    // Called every few seconds while the target runs.
    virtual status_t keepalive() { return {}; }
    // Gives back what the start took (unlocks the remote file), before the
    // backend goes.
    virtual status_t release() { return {}; }

    // Cancels every request in flight and fails every later one at once
    // (with "cancelled"), and ends the cache's waits, until a matching
    // cancel(false): for a stop that gives the data up (calls nest). Both
    // are virtual for a backend that stands in for another.
    virtual void cancel(bool on) { cancel_.fetch_add(on ? 1 : -1); }
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) > 0; }
    // The same for reads and for the cache's waits only: commands give up,
    // write-backs go on (a cancelled write could still be carried out after
    // the one that replaces it). For a stop, while it ends the connections.
    virtual void give_up_waits(bool on) { give_up_.fetch_add(on ? 1 : -1); }
    bool giving_up() const { return cancelled() || give_up_.load(std::memory_order_relaxed) > 0; }

    // What the server last did to a request that had to be retried, until
    // one is answered in the end ("" when none): for a caller that gives up
    // waiting for it.
    virtual std::string last_notice() const { return {}; }

protected:
    virtual status_t do_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline) = 0;
    virtual status_t do_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline) = 0;
    virtual void do_start_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline, io_done done) {
        done(do_read(offset, buf, len, deadline));
    }
    virtual void do_start_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline,
                                io_done done) {
        done(do_write(offset, buf, len, deadline));
    }

private:
    std::atomic<int> cancel_{0};   // how many callers want requests cancelled
    std::atomic<int> give_up_{0};  // ... reads and waits only
};

// The backend the settings ask for, on a copy of them: the WebDAV file, or
// in mock mode the local file, opened (or created) here. A new backend
// announces no complete length in PUTs until its ensure_size.
status_t backend_open(const backend_settings_t &s, std::unique_ptr<backend_t> *out);

// One retry window per caller: transient failures (5xx but 501/505, 429,
// reset, timeout, refused connection) are tried again until it ends, and a
// command is answered by then. Process-wide; 0 makes a failure final at
// once (and sets no deadline on waiting for what is in flight: for tests),
// kRetryForever waits for the server as long as it takes.
constexpr long kRetryWindowMs = 25000;
constexpr std::chrono::milliseconds kRetryForever = std::chrono::milliseconds::max();
void backend_set_retry_window(std::chrono::milliseconds window);
std::chrono::milliseconds backend_retry_window();

// Header set of one request: the extra lines, then the operation header.
struct hdrset_t {
    const char *lines[8];
    std::size_t n;
};

void hdr_reset(hdrset_t *hs);
void hdr_add(hdrset_t *hs, const char *line);
// Splits the extra header text into lines copied into `storage`.
void hdr_add_extra(hdrset_t *hs, const char *text, char *storage, std::size_t storage_n, std::size_t *used);


// ---- block cache --------------------------------------------------------------
//
// Threads that call the cache: every connection thread of the target (reads,
// writes, SYNCHRONIZE CACHE, many commands at once), the disk's flush thread
// (a flush every five seconds) and host threads (nuvelka_flush, _disk_state,
// _stop). Its requests are in flight at once on the backend's engine
// (backend_t::start_read/start_write), whose thread completes them: a
// caller that needs the answer waits for it on `changed`; read-ahead,
// write-behind and the parallel flush wait for nothing. In HTTP mode one
// service thread of the cache's own prepares fresh slots' buffers and does
// the rare write-back that must first fetch blocks.
//
// The cache lock, its io_lock, the backend's locks and the disk's sleep
// lock have their places in the library's one list of locks, in
// precedence order, in nuvelka_internal.h. No lock of the cache is held
// across a request that waits for the server, nor while an event is posted;
// an asynchronous backend's start_* only queues, and is called under it.
// A request is made by whoever owns its slot's state: a slot that is
// loading belongs to its loader (others wait on `changed`), a write-back
// sends a private copy of the dirty runs, so writers and readers of that
// chunk go on and a write made meanwhile leaves the chunk dirty again.
// The cache owns its backend: bc_init and the destructor end every request
// of the cache before the backend goes.
//
// Background requests in flight follow the link: their window grows while
// the bytes they deliver per second still rise with it, and shrinks back
// when they stop rising.
constexpr uint32_t kFirstWindow = 16;      // background requests in flight at first
constexpr uint32_t kMinWindow = 4;
constexpr uint32_t kMaxWindow = 64;
constexpr uint32_t kReadAheadMax = 64;     // chunks ahead of one stream, at most
constexpr uint32_t kStreams = 8;           // sequential readers followed at once
constexpr uint32_t kReadAheadQueue = 64;
constexpr uint32_t kCleanReserve = 8;      // clean slots kept ready for misses, at least
constexpr uint32_t kMaxRuns = 8;           // dirty runs sent as separate PUTs
constexpr uint32_t kMaxSpare = 32;         // chunk buffers kept for write-back copies
constexpr uint32_t kCoverWords = kBlocksPerChunk / 64;
// What a read that follows no stream fetches around itself (aligned), when
// its chunk is not cached: a random read does not pay for 2 MiB.
constexpr uint32_t kRandomFetch = 65536;
// A read this large that follows no stream still loads its chunk whole: it
// is most likely the first of a sequential pass (an initiator's own
// read-ahead, a copy, a boot), whose second read would otherwise wait a
// round trip for the rest of the chunk. Random reads are smaller.
constexpr uint32_t kLargeRead = 131072;

enum class slot_state_t : uint8_t { idle, loading };

struct block_range_t {
    uint32_t first, last;  // blocks of a chunk
};

// Fields that nuvelka_stats reads without the cache lock are atomics (relaxed
// is enough: the values need not belong to one instant). Everything else is
// guarded by `lock`.
//
// A slot claimed for a write is not loaded: `known` marks the 512-byte
// blocks whose bytes `data` holds (written or fetched), `dirty_map` those
// written since their last write-back (always a subset of `known`).
struct cache_slot_t {
    std::atomic<int> valid{0};
    uint32_t chunk_idx = 0;
    std::atomic<int> dirty{0};  // not on the server yet: has_dirty or a write-back in flight
    int has_dirty = 0;          // some bit of dirty_map is set
    uint64_t last_used = 0;
    uint8_t *data = nullptr;
    int loaded = 0;          // every block is known
    uint32_t known_n = 0;    // bits set in `known`
    uint64_t known[kCoverWords] = {};
    uint64_t dirty_map[kCoverWords] = {};
    slot_state_t state = slot_state_t::idle;
    uint64_t epoch = 0;      // changes at every claim: a request started for
                             // an older owner finds out on its return
    int wb_inflight = 0;     // a write-back of this slot is being sent...
    uint8_t *wb_buf = nullptr;  // ...from this buffer, which stays unchanged: a
                                // write meanwhile goes into a copy (`data`)
    uint32_t wb_first = 0, wb_last = 0;  // ...where its runs begin and end (blocks)
    int pins = 0;            // reads sending from `data` outside the lock...
    uint8_t *pinned = nullptr;  // ...from this buffer: the slot is not evicted
                                // meanwhile, and a write goes into a copy
    int wb_queued = 0;       // waiting in the write-behind queue
    int wb_again = 0;        // queued while in flight: go again afterwards
    uint64_t wb_seq = 0;     // write-backs started
    uint64_t wb_done = 0;    // the last write-back finished...
    int wb_ok = 1;           // ...and whether it succeeded; if not:
    std::string wb_why;      // its message, and
    uint64_t wb_failed_at = 0;  // when (the cache's fail_clock)
    int preparing = 0;       // the service thread is allocating `data` (slot not handed out yet)
    int svc_queued = 0;      // waiting for the service thread
    std::vector<block_range_t> fetching;  // blocks being fetched, for readers to wait on
    int prefetched = 0;      // loaded by read-ahead and not used yet
    uint32_t ra_stream = 0;  // the stream that asked for it
    uint64_t wanted = 0;     // lru_clock when a read that waits for it asked; 0: none since its last use
    io_clock::time_point asked{};  // when read-ahead asked for it (since its claim)
};

struct ra_stream_t {
    uint64_t next = 0;    // where the stream's last read ended
    uint32_t window = 2;  // chunks ahead to keep on their way (cached ones do not count)
    uint64_t used = 0;    // lru_clock at its last read; 0: unused entry
    bool followed = false;  // a read continued its first one: a stream, not a lone read
};

struct blockcache_t {
    blockcache_t() = default;
    // Ends every request of the cache, then releases the buffers without writing anything
    // back (bc_destroy first writes them) and the backend without release().
    ~blockcache_t();
    blockcache_t(const blockcache_t &) = delete;
    blockcache_t &operator=(const blockcache_t &) = delete;

    uint64_t capacity = 0;
    uint64_t num_blocks = 0;
    // Set by bc_init; any thread may call it while the cache runs.
    std::unique_ptr<backend_t> backend;
    // The slot table, sized by bc_init (slot_total slots of kChunkSize) and
    // left alone until the next bc_init: slots [0, slot_count) have been
    // handed out.
    std::unique_ptr<cache_slot_t[]> slots;
    uint32_t slot_total = 0;
    std::atomic<uint32_t> slot_count{0};
    // Where each valid slot's chunk is: chunk index << 32 | slot number, or
    // kIndexFree; open addressing with linear probing, at least twice as
    // many entries as slots, so a lookup is a probe or two whatever the size.
    static constexpr uint64_t kIndexFree = ~uint64_t{0};
    std::unique_ptr<uint64_t[]> index;
    uint32_t index_mask = 0;
    std::span<cache_slot_t> all_slots() { return {slots.get(), slot_total}; }
    std::span<const cache_slot_t> all_slots() const { return {slots.get(), slot_total}; }
    uint64_t lru_clock = 0;
    uint64_t fail_clock = 0;  // counts failed write-backs
    std::mutex lock;
    std::mutex io_lock;  // a backend that is not async(): one request at a time
    std::atomic<uint64_t> cache_hits{0};
    std::atomic<uint64_t> cache_misses{0};
    std::atomic<uint64_t> http_bytes_r{0};
    std::atomic<uint64_t> http_bytes_w{0};
    std::condition_variable changed;  // a slot's state, a request or a write-back ended
    bool pins_awaited = false;        // bc_discard waits for the last pin to go
    std::condition_variable work;     // the service thread has a job, or stop

    // Every request of the cache in flight; a stop waits for none to be left.
    uint32_t io_pending = 0;
    // Background I/O (HTTP mode): off until bc_enable_background.
    bool bg_on = false;
    bool bg_stop = false;
    uint32_t bg_inflight = 0;           // read-ahead and write-behind requests in flight
    uint32_t bg_window = kFirstWindow;  // ... at most
    struct adapt_t {
        io_clock::time_point start{};
        uint64_t bytes = 0;     // delivered by background requests since `start`
        double last = 0;        // bytes per second of the round before
        bool blocked = false;   // work waited for the window in this round
        bool waiting = false;   // ... since the last answer
        bool grew = false;      // the window grew at the end of the round before
        bool settled = false;   // a larger window once brought nothing: no more slow start
        uint32_t answers = 0;   // background requests ended in this round
        uint64_t in_flight = 0; // the sum, over those answers, of the requests still in flight
        double trip = 0;        // seconds a chunk's request takes (a moving average); 0: none yet
    } adapt;
    std::thread service;
    std::unique_ptr<uint32_t[]> wb_ring;  // slot_total slot numbers, each at most once
    uint32_t wb_head = 0, wb_n = 0;
    uint32_t ra_ring[kReadAheadQueue] = {};  // chunk indices
    uint32_t ra_stream_of[kReadAheadQueue] = {};
    uint32_t ra_head = 0, ra_n = 0;
    bool ra_turn = false;
    bool pumping = false;
    std::unique_ptr<uint32_t[]> svc_ring;  // slots whose write-back must fetch first
    uint32_t svc_head = 0, svc_n = 0;
    ra_stream_t streams[kStreams];
    // Commands waiting for a range to become servable (bc_prepare), and the
    // calls to make once the lock is released.
    struct watcher_t {
        uint64_t off;
        uint32_t len;
        bool writing;
        bool stream;       // a read that follows a stream
        status_t failure;  // of a request it needed
        io_deadline deadline;
        std::function<void(status_t)> ready;
    };
    std::vector<watcher_t> watchers;
    // A flush waits for the write-back of each chunk that was dirty (or on
    // its way) when it was asked for: done once write-back number `seq`
    // of that slot has ended, or the slot holds another chunk.
    struct flush_want_t {
        uint32_t slot;
        uint64_t epoch, seq;
    };
    // Commands waiting for a flush (bc_prepare_flush).
    struct flush_watcher_t {
        std::vector<flush_want_t> wants;
        io_deadline deadline;
        std::function<void(status_t)> ready;
    };
    std::vector<flush_watcher_t> flush_watchers;
    std::vector<std::function<void()>> fired;
    uint8_t *spare[kMaxSpare] = {};  // chunk buffers kept for reuse
    uint32_t spare_n = 0;
};

// (Re)starts the cache on `capacity` bytes of `backend`, which it owns from
// here on, with cache_bytes / kChunkSize slots (at least kMinCacheBytes'
// worth). A cache in use is first stopped: its requests ended, its buffers
// released without a write-back, its old backend dropped. False, with no
// slot at all, when the slot table cannot be had (out of memory).
//
// Memory: the chunk buffers (cache_bytes at most, each allocated on first
// use), plus per slot its bookkeeping (sizeof(cache_slot_t), about 1.1 KiB)
// and 24 bytes of index and ring: about 0.06 % of cache_bytes. While writes
// meet write-backs in flight, a copy per write-back that a write meets
// (kMaxSpare of them kept for reuse; none for a read-only disk).
bool bc_init(blockcache_t *bc, uint64_t capacity, std::unique_ptr<backend_t> backend,
             uint64_t cache_bytes = kDefaultCacheBytes);
// Starts background I/O (HTTP mode only: it needs a backend whose requests
// are async()) and the service thread. bc_init and bc_destroy stop it again.
void bc_enable_background(blockcache_t *bc);
// A caller waits for the server until `deadline` at most (kFromNow: the
// retry window from the call); a failure then leaves the data that was
// written in the cache, dirty. A range outside the disk is errc::invalid.
// `abandon`, when given and set (the command was aborted), ends the wait at
// once with a failure that says nothing; what it started goes on.
status_t bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow,
                 const std::atomic<bool> *abandon = nullptr);
status_t bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow,
                  const std::atomic<bool> *abandon = nullptr);
// The same, but only when the cache can serve the whole range at once (no
// request to the server, no wait for a load or a write-back); else nothing
// is done, not even read-ahead bookkeeping, and errc::would_block comes
// back. Never errc::io: nothing here waits for the server.
// `noted`: bc_prepare already counted this read where it stood among the
// reads of its stream (it waited meanwhile); counted again now, late, it
// would look like a stream of its own.
errc bc_read_nowait(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, bool noted = false);
errc bc_write_nowait(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len);
// For a command that bc_read_nowait or bc_write_nowait turned away: starts
// what [off, off + len) needs to be served at once (loads, fetches, clean
// slots) and, when it cannot be yet, calls `ready` once later, on another
// thread and without any lock of the cache: ok when the range may be
// served now (try again, with `noted` for a read: it may have to wait
// again), or the failure that
// answers the command: a request it needed failed (its message), the
// deadline passed with nothing of it in flight, or the cache is stopping.
// `unsupported`: no background I/O, nothing started, no call.
enum class bc_prepared { ready, waiting, unsupported };
bc_prepared bc_prepare(blockcache_t *bc, uint64_t off, uint32_t len, bool writing, io_deadline deadline,
                       std::function<void(status_t)> ready, bool noted = false);
// bc_flush without waiting: every chunk dirty now goes back, and `ready`
// is called (as bc_prepare's) with the answer bc_flush would have given:
// ok once all of them are written, else the failure. errc::would_block
// when background I/O stopped meanwhile: the caller flushes itself.
// `ready` (bc_prepared::ready, no call): nothing was dirty nor on its way.
bc_prepared bc_prepare_flush(blockcache_t *bc, io_deadline deadline, std::function<void(status_t)> ready);
// bc_read_nowait without the copy: `use` gets the bytes where they lie in
// the cache, one piece per chunk the range touches, in order. The slots are
// pinned meanwhile (not evicted, and unchanged: a write goes into a copy),
// and the cache lock is not held, so the loads that finish meanwhile do not
// wait for the send. It must not wait for anything nor call the cache.
// errc::ok once it has had them; errc::would_block, and no call, when the
// cache cannot serve the whole range at once.
using bc_piece_t = std::span<const uint8_t>;
using bc_use_fn = void (*)(void *ctx, std::span<const bc_piece_t> pieces);
errc bc_read_nowait_with(blockcache_t *bc, uint64_t off, uint32_t len, bc_use_fn use, void *ctx,
                         bool noted = false);
// Writes every chunk dirty at the call back (many in flight at once);
// a failure comes with the backend's message (the chunk stays dirty). A
// write-back still in flight at the deadline goes on; the chunk counts as
// not written.
status_t bc_flush(blockcache_t *bc, io_deadline deadline = kFromNow, const std::atomic<bool> *abandon = nullptr);
// Safe without the lock (atomics only).
uint32_t bc_dirty_count(blockcache_t *bc);
// Writes every dirty chunk back, then releases the buffers (background
// stopped). Returns the result of that final write-back: the caller must
// learn that data was lost. The backend stays.
status_t bc_destroy(blockcache_t *bc);
// Releases the buffers without writing anything back (the host gave the
// dirty chunks up); returns how many dirty chunks were dropped.
uint32_t bc_discard(blockcache_t *bc);
// NUVELKA_DISK_* of the first sector; unknown when it cannot be read, and
// then *why says why.
int bc_disk_state(blockcache_t *bc, status_t *why);
// The disk state that a first sector shows (disk_state.cpp).
int disk_state_of_sector(const uint8_t *sector);

// ---- disk ---------------------------------------------------------------------
//
// A started disk: the cache over its backend and, once started, the flush
// thread that writes dirty chunks back every five seconds and keeps the
// remote file's lock fresh. Its failures have no caller: they go to the
// event sink. Made by a start, ended by the stop that wrote it back (or the
// disconnect that discards it); whoever ends it makes sure that nothing
// calls its cache any more.
struct disk_t {
    // Starts the cache on `capacity` bytes of `backend`, with the HTTP
    // background I/O when `background`.
    disk_t(uint64_t capacity, std::unique_ptr<backend_t> backend, bool background,
           uint64_t cache_bytes = kDefaultCacheBytes);
    // False when the cache's slot table could not be had.
    bool ok() const { return cache.slots != nullptr; }
    // Stops the flush thread, then the cache (see ~blockcache_t).
    ~disk_t();
    disk_t(const disk_t &) = delete;
    disk_t &operator=(const disk_t &) = delete;

    void start_flusher();
    void stop_flusher();  // joins it; nothing when it does not run
    // Gives back what the backend took (the remote file's lock): after the
    // last write-back.
    status_t release() { return cache.backend->release(); }
    backend_t &backend() { return *cache.backend; }

    blockcache_t cache;

private:
    void flush_main();

    std::thread flusher_;
    std::mutex flush_wait_lock_;  // a leaf: only the wake-up below
    std::condition_variable flush_wake_;
    bool flush_stop_ = false;
};
