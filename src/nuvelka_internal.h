// Process-wide state of the library, shared by its layers: the last error,
// the connection settings and the target state. Defined in nuvelka.cpp.
//
// Threads that run library code:
//   - host threads: the exported functions (here);
//   - the disk's flush thread (storage/disk.cpp): a flush every five seconds,
//     and the remote file's lock kept fresh;
//   - in HTTP mode, the backend's request engine (http-transport,
//     belmunta_http_engine.cpp): one thread that drives every ranged GET and
//     partial PUT in flight and completes them into the cache (read-ahead,
//     write-behind, the parallel flush, and the misses commands wait for);
//     the backend's slow lane (storage/backend_http.cpp), started when first
//     needed: a write that must first renew the lock or look into a refusal;
//     the cache's service thread (storage/blockcache_workers.cpp): fresh
//     slots' buffers, and a write-back that must fetch blocks first;
//   - the target's accept thread (iscsi/target.cpp);
//   - one reader thread per connection (iscsi/conn.cpp; at most 32 served
//     and 16 more that were told to go): it reads every PDU, answers the
//     session PDUs and runs a READ or WRITE in place when the cache can
//     serve it at once;
//   - up to 3 command workers per connection (iscsi/conn.cpp): the other
//     commands (those that may wait: SYNCHRONIZE CACHE, FUA writes, ...),
//     and READs and WRITEs again once the cache has readied what they were
//     parked for (no worker waits for the server on their behalf).
// A start builds the disk and the target under the state lock; a stop joins
// every thread above under it, and none of them takes it.
//
// Every lock of the library, outermost first: a thread that holds one takes
// only those below it. Most are held alone, for bookkeeping; nesting happens
// where a line says so.
//   1. the state lock (g_state_lock, nuvelka.cpp): host threads only, across
//      a start, a flush, a stop or a disconnect;
//   2. the target's registry lock (target_t::registry_): its live
//      connections; under it a connection is at most shut down;
//   3. a connection's task lock (conn_tasks_t::lock, iscsi/conn.cpp): its
//      commands in flight, their phases and its buffer budget; the lock of
//      its park token (taken alone by the cache's call that resumes a parked
//      command, before the task lock);
//   4. the reservations' lock (scsi_pr_t::lock, scsi/scsi.h), taken by a
//      command while the command set runs it, and inside it the unit
//      attentions' lock (scsi_ua_t::lock); the unit's block ranges
//      (scsi_ranges_t) are taken alone, and waited for with no lock held;
//   5. a connection's send lock (conn_t::send_lock): one PDU's send, or a
//      read's whole Data-In sent straight from the cache's bytes, which
//      takes the cache lock inside it to pin and unpin their slots;
//   6. the cache lock (blockcache_t::lock): every slot field and queue; held
//      only for bookkeeping and memory copies, never while waiting for the
//      server (an asynchronous backend's start only queues: it may be
//      called under it, and its completions take it on the engine's thread);
//   7. the cache's io_lock: one request at a time to a backend that takes no
//      parallel requests (the mock file); taken without the cache lock;
//   8. the HTTP backend's own locks, inside a request (backend_http.cpp):
//      the lock renewal's, then the lock fields', then the retry notice's;
//      the slow lane's queue lock and the request engine's lock are leaves;
//   9. leaves, held with nothing taken under them: the lock a reset from
//      another session waits on for the end of this session's commands
//      (target_t::ended_lock_, taken inside a task lock), the disk pointer's lock
//      (g_disk_lock, nuvelka.cpp), the flush thread's sleep lock
//      (disk_t::flush_wait_lock_), the CHAP and access settings' locks
//      (iscsi/chap.h, iscsi/peer.h), the target's buffer budget lock
//      (buffer_budget_t, taken inside a task lock), and the last-error lock (error.cpp),
//      which the event sink takes for whatever a layer posts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "belmunta-http.h"
#include "nuvelka.h"

#include "error.h"

// ---- connection settings (written under the state lock) -------------------
extern int g_connected;
extern int g_mock_mode;
extern char g_base_url[768];
extern char g_username[256];
extern char g_password[256];
extern char g_extra_headers[1024];
extern char g_ca_file[1024];  // CA bundle for HTTPS servers; empty: libcurl's default
extern bool g_break_lock;     // a start takes over a lock someone else left on the file
extern const belmunta_http *g_http;

// ---- target state ---------------------------------------------------------
extern std::atomic<int> g_running;
extern int g_port;
extern char g_remote_path[1024];

// The connection's transport: libcurl's, configured with g_ca_file and the
// request log when either is in use.
const belmunta_http *pick_transport();

// The cache of the running disk, from a start until the stop that wrote it
// back (null otherwise): for tests that look under the API.
struct blockcache_t;
blockcache_t *served_cache();
