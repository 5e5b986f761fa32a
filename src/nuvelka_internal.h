// Process-wide state of the library, shared by its layers: the last error,
// the connection settings and the target state. Defined in nuvelka.cpp.
//
// Threads that run library code:
//   - host threads: the exported functions;
//   - the disk's flush thread (storage/disk.cpp): writes dirty chunks back
//     every five seconds and keeps the remote file's lock fresh;
//   - the iSCSI server (iscsi/server.cpp): one accept thread, and one reader
//     thread per connection (at most 32) with up to 8 worker threads that
//     run its commands (iscsi/conn.cpp);
//   - the cache's pool of HTTP workers (storage, HTTP mode): read-ahead,
//     write-behind, the parallel flush.
// Locks, outermost first; a thread holds them only in this order:
//   1. the state lock (here): host threads only, across a start, a flush or
//      a stop (which joins the target's threads);
//   2. the server's connection registry (iscsi/server.cpp);
//   3. a connection's task lock (iscsi/conn.cpp), then the persistent
//      reservations (iscsi/scsi_pr.cpp);
//   4. a connection's send lock (conn_t::send_lock), held for one PDU's send,
//      or for a read's whole Data-In sent from the cache's bytes;
//   5. the cache lock, then its io_lock, then the backend's own locks
//      (storage/storage.h tells their order); no lock of the cache is held
//      across an HTTP request;
//   6. the last-error lock (error.cpp), a leaf every layer may take (the
//      API's event sink takes it for what storage posts, events.h).
// The access policy and CHAP settings (iscsi/peer.cpp, iscsi/chap.cpp) have
// locks of their own that are leaves too.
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
extern std::atomic<int> g_flush_running;
extern int g_port;
extern char g_remote_path[1024];

// The connection's transport: libcurl's, configured with g_ca_file and the
// request log when either is in use.
const belmunta_http *pick_transport();

// The cache of the running disk, from a start until the stop that wrote it
// back (null otherwise): for tests that look under the API.
struct blockcache_t;
blockcache_t *served_cache();
