// Storage layer: the WebDAV backend (ranged GET, partial PUT, PROPFIND, mock
// file) and the 128 x 2 MiB write-back chunk cache in front of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <pthread.h>

#include "belmunta-http-util.h"
#include "belmunta-http.h"

// ---- backend ----------------------------------------------------------------
constexpr uint32_t kChunkSize = 2097152;  // 2 MiB
constexpr uint32_t kChunkShift = 21;
constexpr uint32_t kSlotCount = 128;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kBlocksPerChunk = kChunkSize / kBlockSize;  // 4096
constexpr uint32_t kBgWorkers = 2;
constexpr uint32_t kReadAheadChunks = 2;  // loaded ahead of a sequential reader
constexpr uint32_t kReadAheadQueue = 4;
constexpr int kSlotLoading = 1;
constexpr int kSlotWriting = 2;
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
};

// Opens the backend on a copy of the settings, in place of any open one;
// the complete length announced in PUTs starts from nothing again. Mock
// mode opens (or creates) the file here. 0, or NUVELKA_E_IO with a message.
int backend_open(const backend_settings_t &s);
// Releases the backend (unlocks the remote file, closes the mock file,
// wipes the copied settings) once the calls still running in it have
// returned.
void backend_close();
// Refreshes the remote file's lock when it is due; cheap otherwise. Called
// every few seconds while the target runs.
void backend_keepalive();

// How long one request is tried again after transient failures (5xx but
// 501/505, 429, reset, timeout, refused connection) before its failure is
// reported. Process-wide; tests shorten it.
constexpr long kRetryWindowMs = 20000;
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

// Safe to call from several threads at once; 0, or NUVELKA_E_IO with a
// message in the last error.
int backend_read(uint64_t offset, uint8_t *buf, uint32_t len);
int backend_write(uint64_t offset, const uint8_t *buf, uint32_t len);
int backend_probe_size(uint64_t *size, int *exists);
// Makes the file at least size_bytes long (mock: one zero byte at the end;
// HTTP: the extension PUT) and, over HTTP, takes an exclusive WebDAV write
// lock on it (a server without locks gets a warning in the last error) and
// proves ranged reads and partial writes before the target listens.
int backend_ensure_size(uint64_t size_bytes);

// ---- block cache --------------------------------------------------------------
// Fields that nuvelka_stats reads without the cache lock are atomics (relaxed
// is enough: the values need not belong to one instant). Everything else is
// guarded by `lock`.
//
// A slot claimed for a write is not loaded: until every byte of the chunk is
// known, `coverage` marks the 512-byte blocks that hold written data, and the
// rest is fetched from the backend only when a read or a write-back needs it.
struct cache_slot_t {
    std::atomic<int> valid{0};
    uint32_t chunk_idx = 0;
    std::atomic<int> dirty{0};
    uint64_t last_used = 0;
    uint8_t *data = nullptr;
    int loaded = 0;        // `data` holds the whole chunk
    uint32_t covered = 0;  // bits set in `coverage` (while not loaded)
    uint64_t coverage[kBlocksPerChunk / 64] = {};
    int busy = 0;           // kSlotLoading or kSlotWriting while a worker uses `data` without the lock
    int wb_queued = 0;      // waiting in the write-behind queue
    uint32_t wb_taken = 0;  // write-behind jobs taken from the queue so far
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
    uint8_t *scratch = nullptr;  // one chunk: the server's copy during a merge

    // Background I/O: read-ahead and write-behind on worker threads that make
    // their requests without the lock. Off until bc_enable_background. The
    // condition variables are plain pthread objects: they have no destructor,
    // so a process that exits with the workers still waiting does not hang.
    bool bg_on = false;
    bool bg_stop = false;
    uint32_t workers_n = 0;
    pthread_t workers[kBgWorkers] = {};
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;     // a job was queued, or stop
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;  // a slot stopped being busy, or a job was taken
    uint8_t wb_ring[kSlotCount] = {};                   // slot numbers, each at most once
    uint32_t wb_head = 0, wb_n = 0;
    uint32_t ra_ring[kReadAheadQueue] = {};  // chunk indices
    uint32_t ra_head = 0, ra_n = 0;
    uint64_t ra_next = 0;  // where the previous read ended
    bool ra_seen = false;
};

extern blockcache_t g_bc;

void bc_init(blockcache_t *bc, uint64_t capacity);
// Starts the worker threads (HTTP mode only: the mock file is one stream).
// bc_init and bc_destroy stop them again.
void bc_enable_background(blockcache_t *bc);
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
