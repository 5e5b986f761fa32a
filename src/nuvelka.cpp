// Exported API and lifecycle: connection settings and the last error, the
// state lock, target start and stop with the server and flush threads, and
// the host's queries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <strings.h>

#include "events.h"
#include "iscsi/chap.h"
#include "iscsi/peer.h"
#include "iscsi/target.h"
#include "log.h"
#include "nuvelka_internal.h"
#include "options.h"
#include "storage/storage.h"

// ---- process-wide state ---------------------------------------------------------

int g_connected = 0;
int g_mock_mode = 0;
char g_base_url[768];
char g_username[256];
char g_password[256];
char g_extra_headers[1024];
char g_ca_file[1024];
bool g_break_lock = false;
// "read_only", "follow_redirects": "any", "cache_size" of the connection.
bool g_read_only = false;
bool g_redirect_any = false;
uint64_t g_cache_bytes = 0;  // 0: the default
const belmunta_http *g_http = nullptr;

std::atomic<int> g_running{0};
int g_port = 3261;
char g_remote_path[1024];

namespace {

constexpr long long kMinDiskBytes = 67108864;  // 64 MiB
constexpr int kDefaultPort = 3261;

thread_local char t_err_copy[kErrSize];

// std::mutex is constant-initialised: it exists before the first call from
// any thread, so its one-time creation cannot race.
std::mutex g_state_lock;

// The target was stopped but its last write-back failed: the cache and the
// backend stay open with the dirty chunks until a later stop writes them or
// the disconnect discards them.
bool g_stop_pending = false;

// A nuvelka_stop is under way: a nuvelka_disconnect from another thread
// cancels its write-back instead of waiting for it.
std::atomic<bool> g_stopping{false};
// The connection set the retry window ("retry_window"): the disconnect
// puts the default back.
bool g_retry_window_set = false;

// The started target's disk (its cache, backend and flush thread), from a
// start until the stop that wrote it back or the disconnect that discarded
// it. Written under the state lock and g_disk_lock; read under either. A
// plain pointer: a process that exits with a target running runs no
// destructor that could wait for its threads.
std::mutex g_disk_lock;  // a leaf: only the pointer and the counters below
disk_t *g_disk = nullptr;
// The counters of the disk that ended last: nuvelka_stats shows them until
// the next start.
std::atomic<unsigned long long> g_last_hits{0}, g_last_misses{0}, g_last_bytes_r{0}, g_last_bytes_w{0};

// The running target (under the state lock): built by a start, destroyed
// by its stop.
std::unique_ptr<target_t> g_target;
// Who may use the target ("chap_user", "chap_secret", "allow_users"): set
// by the connect, handed to every target it starts, wiped by the disconnect.
chap_config_t g_chap_config;
access_policy_t g_access_policy;

// Destroys the target (joining its threads, closing its socket); the
// caller holds the state lock.
void target_destroy_locked() { g_target.reset(); }

// What nuvelka_stats shows of the state the state lock guards, published
// by every call that changes it, so that stats never waits for that lock
// (a host shows the progress of a long stop with it).
std::atomic<int> g_seen_connected{0};
std::atomic<int> g_seen_port{3261};
std::atomic<unsigned long long> g_seen_capacity{0};

// The caller holds the state lock. A start publishes before it sets
// g_running, so a reader that sees the target running sees its capacity.
void publish_state_locked() {
    g_seen_connected.store(g_connected);
    g_seen_port.store(g_port);
    g_seen_capacity.store(g_disk != nullptr ? g_disk->cache.capacity : 0);
}

// One statistics text per calling thread, so that two host threads never
// read a text that the other is rewriting.
thread_local char t_stats[512];

std::mutex &ensure_state_lock() { return g_state_lock; }

void copy_cut(char *dst, std::size_t cap, const char *src) {
    std::size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- results and events of the layers ------------------------------------------------

// What the layers post goes to the last error: a notice while it lasts, a
// warning or a failure until something else is said.
void publish_event(event_kind kind, const char *text) {
    if (kind == event_kind::cleared) {
        clear_err_if(text);
    } else {
        set_err(text, nullptr);
    }
}
[[maybe_unused]] const bool g_events_published = (events_set_sink(publish_event), true);

int public_code(errc code) {
    switch (code) {
    case errc::ok: return 0;
    case errc::invalid: return NUVELKA_E_ARG;
    case errc::state: return NUVELKA_E_STATE;
    case errc::net: return NUVELKA_E_NET;
    case errc::io:
    case errc::would_block: break;
    }
    return NUVELKA_E_IO;
}

// A storage call's answer to the host: its public code, and its message in
// the last error (a failure without one leaves the text as it is).
int report(const status_t &rc) {
    if (!rc && !rc.message.empty()) set_err(rc.message.c_str(), nullptr);
    return public_code(rc.code);
}

// Ends a call that failed: the state lock is given up, then the text that
// says why is written and the code returned.
int refuse(std::unique_lock<std::mutex> &lk, int code, const char *msg) {
    if (lk.owns_lock()) lk.unlock();
    if (msg) set_err(msg, nullptr);
    return code;
}

__attribute__((format(printf, 3, 4))) int refusef(std::unique_lock<std::mutex> &lk, int code, const char *fmt,
                                                  ...) {
    if (lk.owns_lock()) lk.unlock();
    char text[kErrSize];
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    set_err(text, nullptr);
    return code;
}

// The same for a layer's failed status: its message, its public code.
int refuse(std::unique_lock<std::mutex> &lk, const status_t &rc) {
    if (lk.owns_lock()) lk.unlock();
    return report(rc);
}

// Gives back what the backend took (the remote file's lock). Its failure
// matters less than one reported before it (a lost write-back): it is only
// said when nothing else was.
void release_backend(backend_t &b) {
    const status_t rc = b.release();
    if (rc || rc.message.empty()) return;
    char now[kErrSize];
    get_err(now, sizeof now);
    if (now[0] == '\0') set_err(rc.message.c_str(), nullptr);
}

// Ends the disk; nothing calls its cache any more. Caller holds the state lock.
void end_disk_locked() {
    disk_t *d = nullptr;
    {
        std::lock_guard lk(g_disk_lock);
        d = std::exchange(g_disk, nullptr);
        if (d == nullptr) return;
        g_last_hits.store(d->cache.cache_hits.load(std::memory_order_relaxed));
        g_last_misses.store(d->cache.cache_misses.load(std::memory_order_relaxed));
        g_last_bytes_r.store(d->cache.http_bytes_r.load(std::memory_order_relaxed));
        g_last_bytes_w.store(d->cache.http_bytes_w.load(std::memory_order_relaxed));
    }
    delete d;
}

// The base URL, one slash and the path with every byte outside the
// unreserved characters percent-encoded, segment by segment ('/' kept): a
// file name with blanks, '#', '?' or '%' names that file on the server.
bool remote_url(char *out, std::size_t cap, const char *base, const char *path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t n = std::strlen(base);
    if (n + 1 >= cap) return false;
    std::memcpy(out, base, n);
    out[n++] = '/';
    for (const char *p = path; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (n + (keep ? 1 : 3) >= cap) return false;
        if (keep) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = '\0';
    return true;
}

// The final write-back of a stopped target. On success the cache and the
// backend are released; on failure both stay, with the dirty chunks, for the
// next stop. The caller holds the state lock.
int finish_stop_locked() {
    // A stop retried for long keeps the remote file locked.
    if (const status_t kept = g_disk->backend().keepalive(); !kept) (void)report(kept);
    const status_t rc = bc_flush(&g_disk->cache);
    if (rc) {
        const status_t destroyed = bc_destroy(&g_disk->cache);  // nothing dirty is left; this only releases
        const int code = report(destroyed);
        release_backend(g_disk->backend());
        end_disk_locked();
        g_stop_pending = false;
        return code;
    }
    g_stop_pending = true;
    (void)report(rc);
    char why[kErrSize];
    get_err(why, sizeof why);
    set_errf("%u chunks are not on the server (%.300s); call nuvelka_stop again to retry, or nuvelka_disconnect to "
             "discard them",
             bc_dirty_count(&g_disk->cache), why);
    return NUVELKA_E_IO;
}

// Stops a running target; the caller holds the state lock and has seen
// g_running set. Ends every connection and joins every thread of the
// target before the last write-back.
int stop_target_locked() {
    // Commands still waiting for the server give up (their sessions end
    // anyway), so that every thread can be joined; write-backs in flight go
    // on and the last write-back waits for them.
    g_disk->backend().give_up_waits(true);
    g_disk->stop_flusher();
    g_running.store(0);
    g_target->stop();
    target_destroy_locked();
    g_disk->backend().give_up_waits(false);
    return finish_stop_locked();  // 0, or -12: chunks kept for the next stop
}

// Marks a nuvelka_stop under way for its whole call.
struct stopping_scope {
    stopping_scope() { g_stopping.store(true); }
    ~stopping_scope() { g_stopping.store(false); }
};

}  // namespace

// ---- settings helpers ---------------------------------------------------------------

namespace {

// The connection's own libcurl transport, used when it has a CA file or
// logs its requests; it points at g_ca_file.
belmunta_http_curl_config g_curl_config;
belmunta_http g_configured_http;

// The Range or Content-Range line of a request, without its name.
const char *range_of(const belmunta_http_request *rq) {
    for (std::size_t i = 0; rq->headers && i < rq->header_count; ++i) {
        const char *h = rq->headers[i];
        if (!h) continue;
        if (strncasecmp(h, "Range:", 6) == 0) return h + 6 + std::strspn(h + 6, " ");
        if (strncasecmp(h, "Content-Range:", 14) == 0) return h + 14 + std::strspn(h + 14, " ");
    }
    return "";
}

void log_request(void *, const belmunta_http_request *rq, long status, const char *err, long long elapsed_us) {
    char shown[512];
    url_for_display(rq->url, shown, sizeof shown);
    const char *range = range_of(rq);
    if (err)
        log_event("%s %.200s%s%s failed after %.1f ms: %.150s", rq->method, shown, *range ? " " : "", range,
                  double(elapsed_us) / 1000.0, err);
    else
        log_event("%s %.200s%s%s -> %ld in %.1f ms", rq->method, shown, *range ? " " : "", range, status,
                  double(elapsed_us) / 1000.0);
}

}  // namespace

const belmunta_http *pick_transport() {
    if (!g_ca_file[0] && !log_enabled()) return belmunta_http_curl();
    g_curl_config = belmunta_http_curl_config{};
    g_curl_config.struct_size = sizeof g_curl_config;
    g_curl_config.ca_file = g_ca_file[0] ? g_ca_file : nullptr;
    g_curl_config.on_done = log_enabled() ? log_request : nullptr;
    return belmunta_http_curl_configured(&g_configured_http, &g_curl_config);
}

// "allow_users", "chap_user" and "chap_secret": who may use the target.
// 0, or NUVELKA_E_ARG with the message set and CHAP left off.
static int take_access_options(const connect_options_t &opts) {
    status_t st = chap_config_parse(opts.chap_user.c_str(), opts.chap_secret.c_str(), &g_chap_config);
    if (st) st = access_policy_parse(opts.allow_users.c_str(), &g_access_policy);
    if (st) return 0;
    g_chap_config.wipe();
    set_err(st.message.c_str(), nullptr);
    return NUVELKA_E_ARG;
}

blockcache_t *served_cache() {
    std::lock_guard dl(g_disk_lock);
    return g_disk ? &g_disk->cache : nullptr;
}

// ---- exported functions ------------------------------------------------------------

extern "C" {

NUVELKA_API const char *nuvelka_version(void) { return NUVELKA_VERSION_STRING; }

// A copy per calling thread: the text stays stable while the caller reads it,
// even when the connection or flush thread writes a new failure meanwhile.
NUVELKA_API const char *nuvelka_last_error(void) {
    get_err(t_err_copy, sizeof t_err_copy);
    return t_err_copy;
}

NUVELKA_API int nuvelka_connect(const char *url, const char *user, const char *pass,
                                const char *extra_headers_json) {
    clear_err();
    std::unique_lock lk(ensure_state_lock());
    if (g_connected) {
        return refuse(lk, NUVELKA_E_STATE, "already connected");
    }
    if (!url || !*url) {
        return refuse(lk, NUVELKA_E_ARG, "invalid url argument (empty)");
    }
    // The options are read after the URL's own checks, and for a mock URL
    // too: a mistyped key is never passed over in silence.
    connect_options_t opts;
    auto read_options = [&]() {
        std::string why;
        if (connect_options_read(extra_headers_json, &opts, &why) == 0) return true;
        (void)refuse(lk, NUVELKA_E_ARG, why.c_str());
        return false;
    };
    // The settings that mock and remote disks share.
    auto take_disk_options = [&]() {
        if (!opts.follow_redirects.empty() && opts.follow_redirects != "same" && opts.follow_redirects != "any") {
            (void)refuse(lk, NUVELKA_E_ARG, "option \"follow_redirects\" must be \"same\" or \"any\"");
            return false;
        }
        if (opts.cache_size != 0 && (static_cast<uint64_t>(opts.cache_size) < kMinCacheBytes ||
                                     opts.cache_size % kChunkSize != 0)) {
            (void)refusef(lk, NUVELKA_E_ARG,
                          "option \"cache_size\" must be at least 67108864 (64 MiB) and a multiple of 2097152 (2 MiB), "
                          "not %ld",
                          opts.cache_size);
            return false;
        }
        g_read_only = opts.read_only;
        g_redirect_any = opts.follow_redirects == "any";
        g_cache_bytes = static_cast<uint64_t>(opts.cache_size);
        return true;
    };
    if (std::strncmp(url, "mock", 4) == 0) {
        if (!read_options() || !take_disk_options()) return NUVELKA_E_ARG;
        // Who may use the target matters for a mock disk as much as for a remote one.
        if (int rc = take_access_options(opts); rc != 0) return rc;
        log_set_enabled(opts.verbose);
        g_mock_mode = 1;
        g_connected = 1;
        publish_state_locked();
        return 0;
    }
    std::size_t n = std::strlen(url);
    while (n > 0 && url[n - 1] == '/') --n;
    if (n > sizeof g_base_url - 1) {
        return refuse(lk, NUVELKA_E_ARG, "url too long");
    }
    std::memcpy(g_base_url, url, n);
    g_base_url[n] = '\0';
    if (std::strncmp(g_base_url, "http://", 7) != 0 && std::strncmp(g_base_url, "https://", 8) != 0) {
        char shown[sizeof g_base_url];
        url_for_display(g_base_url, shown, sizeof shown);
        return refusef(lk, NUVELKA_E_ARG, "invalid url scheme (need http:// or https://): %s", shown);
    }
    if (!read_options() || !take_disk_options()) return NUVELKA_E_ARG;
    // A CA file that cannot be read would only show up as a refused server.
    if (!opts.ca_file.empty()) {
        FILE *ca = std::fopen(opts.ca_file.c_str(), "rb");
        if (!ca) {
            const int e = errno;
            return refusef(lk, NUVELKA_E_ARG, "cannot read ca_file %.300s: %s", opts.ca_file.c_str(), std::strerror(e));
        }
        std::fclose(ca);
    }
    // Cut credentials would only fail later as a puzzling 401.
    if (user && std::strlen(user) >= sizeof g_username) {
        return refuse(lk, NUVELKA_E_ARG, "user name too long (at most 255 bytes)");
    }
    if (pass && std::strlen(pass) >= sizeof g_password) {
        return refuse(lk, NUVELKA_E_ARG, "password too long (at most 255 bytes)");
    }
    copy_cut(g_username, sizeof g_username, user);
    copy_cut(g_password, sizeof g_password, pass);
    copy_cut(g_extra_headers, sizeof g_extra_headers, opts.headers.c_str());
    copy_cut(g_ca_file, sizeof g_ca_file, opts.ca_file.c_str());
    g_break_lock = opts.break_lock;
    if (int rc = take_access_options(opts); rc != 0) return rc;
    if (opts.retry_window_ms >= 0) {
        backend_set_retry_window(opts.retry_window_ms == 0 ? kRetryForever
                                                           : std::chrono::milliseconds(opts.retry_window_ms));
        g_retry_window_set = true;
    }
    log_set_enabled(opts.verbose);
    g_http = pick_transport();
    if (!g_http) {
        g_chap_config.wipe();
        g_access_policy = access_policy_t{};
        return refuse(lk, NUVELKA_E_IO, "no HTTP transport available in this build");
    }
    g_connected = 1;
    publish_state_locked();
    return 0;
}

NUVELKA_API int nuvelka_start(const char *remote_path, long long size_bytes, int iscsi_port) {
    clear_err();
    std::unique_lock lk(ensure_state_lock());
    if (!g_connected) return refuse(lk, NUVELKA_E_STATE, "not connected - call nuvelka_connect first");
    if (g_running.load()) return refuse(lk, NUVELKA_E_STATE, "target already running");
    if (g_stop_pending) {
        return refusef(lk, NUVELKA_E_STATE,
                       "%u chunks of the stopped target are not on the server yet: call nuvelka_stop again to retry "
                       "the write-back, or nuvelka_disconnect to discard them",
                       bc_dirty_count(&g_disk->cache));
    }
    // A size of 0 takes the existing file's own size.
    if (!remote_path || !*remote_path || (size_bytes != 0 && size_bytes < kMinDiskBytes))
        return refuse(lk, NUVELKA_E_ARG, "invalid remote_path or size (minimum 64MB required)");
    int port = iscsi_port > 0 ? iscsi_port : kDefaultPort;

    // Storage gets its own copy of what it works on; a new backend also
    // starts without the complete length an earlier start announced.
    backend_settings_t settings;
    if (g_mock_mode) {
        copy_cut(g_remote_path, sizeof g_remote_path, remote_path);
        settings.mock_path = g_remote_path;
        // Opening would create it.
        struct stat st {};
        if (size_bytes == 0 && stat(g_remote_path, &st) != 0) {
            return refusef(lk, NUVELKA_E_ARG, "%.300s does not exist: give the size of a new disk", g_remote_path);
        }
    } else {
        const char *rest = remote_path;
        while (*rest == '/') ++rest;
        if (!remote_url(g_remote_path, sizeof g_remote_path, g_base_url, rest))
            return refuse(lk, NUVELKA_E_ARG, "remote path too long for the configured base url");
        settings.http = g_http;
        settings.url = g_remote_path;
        settings.username = g_username;
        settings.password = g_password;
        settings.extra_headers = g_extra_headers;
        settings.break_lock = g_break_lock;
        settings.redirect_any_host = g_redirect_any;
    }
    settings.read_only = g_read_only;
    // The port first: a busy one must fail before a file is created,
    // extended or locked on the server. Every failure from here on destroys
    // the target again, under the lock, so the next start can bind.
    target_config_t tcfg;
    tcfg.chap = g_chap_config;
    tcfg.access = g_access_policy;
    g_target = std::make_unique<target_t>(tcfg);
    tcfg.chap.wipe();
    const status_t bound = g_target->bind(port);
    std::unique_ptr<backend_t> backend;
    status_t rc = bound ? backend_open(settings, &backend) : status_t{};
    std::fill(settings.password.begin(), settings.password.end(), '\0');
    std::fill(settings.url.begin(), settings.url.end(), '\0');
    if (!bound) {
        target_destroy_locked();
        return refuse(lk, NUVELKA_E_NET, bound.message.c_str());
    }
    // A start that fails gives back what it took, then says why.
    auto close_backend = [&] {
        if (backend) (void)backend->release();
        backend.reset();
        target_destroy_locked();
    };
    // A read-only disk is never grown: a size the file does not hold is
    // refused, a smaller one serves the file's first size_bytes.
    if (rc && g_read_only && size_bytes != 0) {
        uint64_t own = 0;
        int exists = 0;
        rc = backend->probe_size(&own, &exists);
        char shown[sizeof g_remote_path];
        url_for_display(g_remote_path, shown, sizeof shown);
        if (rc && (!exists || own < static_cast<uint64_t>(size_bytes))) {
            close_backend();
            if (!exists)
                return refusef(lk, NUVELKA_E_ARG, "%.300s does not exist (a read-only disk is never created)", shown);
            return refusef(lk, NUVELKA_E_ARG,
                           "%.300s holds %llu bytes, less than the %lld asked for: a read-only disk is never grown",
                           shown, static_cast<unsigned long long>(own), size_bytes);
        }
    }
    if (rc && size_bytes == 0) {
        uint64_t own = 0;
        int exists = 0;
        rc = backend->probe_size(&own, &exists);
        char shown[sizeof g_remote_path];
        url_for_display(g_remote_path, shown, sizeof shown);
        if (rc && !exists) {
            close_backend();
            if (g_read_only)
                return refusef(lk, NUVELKA_E_ARG, "%.300s does not exist (a read-only disk is never created)", shown);
            return refusef(lk, NUVELKA_E_ARG, "%.300s does not exist: give the size of a new disk", shown);
        }
        own -= own % kChunkSize;
        if (rc && own < static_cast<uint64_t>(kMinDiskBytes)) {
            close_backend();
            return refusef(lk, NUVELKA_E_ARG,
                           "%.300s holds less than the 64 MiB of the smallest disk: give a size to grow it", shown);
        }
        size_bytes = static_cast<long long>(own);
    }
    if (rc) rc = backend->ensure_size(static_cast<uint64_t>(size_bytes));
    if (!rc) {
        close_backend();
        return refuse(lk, rc);
    }

    // The disk's identity (serial number, device identifiers) is that of the
    // remote file: its URL without credentials, or the mock file's full path.
    {
        char ident[sizeof g_remote_path];
        char *full = g_mock_mode ? realpath(g_remote_path, nullptr) : nullptr;
        url_for_display(full ? full : g_remote_path, ident, sizeof ident);
        std::free(full);
        g_target->set_identity(ident);
    }
    const uint64_t cache_bytes = g_cache_bytes != 0 ? g_cache_bytes : kDefaultCacheBytes;
    disk_t *disk =
        new (std::nothrow) disk_t(static_cast<uint64_t>(size_bytes), std::move(backend), !g_mock_mode, cache_bytes);
    if (disk == nullptr || !disk->ok()) {
        if (disk != nullptr) backend = std::move(disk->cache.backend);
        delete disk;
        close_backend();
        return refuse(lk, NUVELKA_E_IO, "out of memory for the chunk cache");
    }
    {
        std::lock_guard dl(g_disk_lock);
        g_disk = disk;
    }
    g_target->lu().bc = &disk->cache;  // the disk it serves, before anything can ask for it
    g_target->lu().read_only = g_read_only;
    auto undo = [&](int code) {
        g_target->lu().bc = nullptr;
        target_destroy_locked();
        (void)bc_destroy(&disk->cache);
        release_backend(disk->backend());
        end_disk_locked();
        lk.unlock();
        return code;
    };
    // Serves the socket bound above.
    if (const status_t st = g_target->start(port); !st) {
        set_err(st.message.c_str(), nullptr);
        return undo(NUVELKA_E_NET);
    }
    g_port = port;
    publish_state_locked();
    g_running.store(1);
    disk->start_flusher();
    return 0;
}

NUVELKA_API int nuvelka_stop(void) {
    clear_err();
    const stopping_scope stopping;
    std::unique_lock lk(ensure_state_lock());
    if (g_stop_pending) return finish_stop_locked();
    if (!g_running.load()) {
        return refuse(lk, NUVELKA_E_STATE, "target not running");
    }
    return stop_target_locked();  // 0, or -12: chunks kept for the next stop
}

NUVELKA_API int nuvelka_disconnect(void) {
    clear_err();
    // A stop that is writing back on another thread gives up at once: its
    // requests are cancelled, and the chunks it could not write are
    // discarded here.
    // No cancel(false) follows: that disk ends in this call in any case.
    if (g_stopping.load()) {
        std::lock_guard dl(g_disk_lock);
        if (g_disk != nullptr) g_disk->backend().cancel(true);
    }
    std::unique_lock lk(ensure_state_lock());
    // Stopped under the same hold of the lock as the check: a start from
    // another thread cannot come in between and be left running after the
    // settings are gone.
    if (g_running.load()) (void)stop_target_locked();
    uint32_t discarded = 0;
    if (g_stop_pending) {
        discarded = bc_discard(&g_disk->cache);
        (void)g_disk->release();  // what is said below matters more
        end_disk_locked();
        g_stop_pending = false;
    }
    log_set_enabled(false);
    if (g_retry_window_set) {
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
        g_retry_window_set = false;
    }
    g_chap_config.wipe();  // the CHAP secret is wiped
    g_access_policy = access_policy_t{};
    g_read_only = false;
    g_redirect_any = false;
    g_cache_bytes = 0;
    if (g_mock_mode) {
        g_mock_mode = 0;
        g_connected = 0;
    } else {
        // The URLs may carry user:password@; nothing of them is left behind.
        std::memset(g_remote_path, 0, sizeof g_remote_path);
        std::memset(g_base_url, 0, sizeof g_base_url);
        std::memset(g_username, 0, sizeof g_username);
        std::memset(g_password, 0, sizeof g_password);  // no secret left behind
        g_extra_headers[0] = '\0';
        g_ca_file[0] = '\0';
        g_break_lock = false;
        g_http = nullptr;
        g_connected = 0;
    }
    publish_state_locked();
    if (discarded == 0) {
        lk.unlock();
        clear_err();
        return 0;
    }
    return refusef(lk, NUVELKA_E_IO, "disconnected: %u chunks (%u MiB) that were not on the server were discarded",
                   discarded, discarded * (kChunkSize >> 20));
}

NUVELKA_API int nuvelka_flush(void) {
    clear_err();
    std::unique_lock lk(ensure_state_lock());
    if (!g_running.load()) {
        return refuse(lk, NUVELKA_E_STATE, "target not running");
    }
    return report(bc_flush(&g_disk->cache));
}

NUVELKA_API const char *nuvelka_stats(void) {
    // Never takes the state lock: what it guards comes as last published.
    const int running = g_running.load();
    const int connected = g_seen_connected.load();
    const int port = g_seen_port.load();
    const unsigned long long capacity = running ? g_seen_capacity.load() : 0ULL;
    unsigned long long hits = 0, misses = 0, bytes_r = 0, bytes_w = 0;
    unsigned dirty = 0;
    {
        // Also while a stop writes back: the host shows its progress.
        std::lock_guard dl(g_disk_lock);
        if (g_disk != nullptr) {
            const blockcache_t &c = g_disk->cache;
            hits = c.cache_hits.load(std::memory_order_relaxed);
            misses = c.cache_misses.load(std::memory_order_relaxed);
            bytes_r = c.http_bytes_r.load(std::memory_order_relaxed);
            bytes_w = c.http_bytes_w.load(std::memory_order_relaxed);
            dirty = bc_dirty_count(&g_disk->cache);
        } else {
            hits = g_last_hits.load();
            misses = g_last_misses.load();
            bytes_r = g_last_bytes_r.load();
            bytes_w = g_last_bytes_w.load();
        }
    }
    std::snprintf(t_stats, sizeof t_stats,
                  "{\"running\":%d,\"connected\":%d,\"port\":%d,\"capacity\":%llu,\"cache_hits\":%llu,"
                  "\"cache_misses\":%llu,\"http_bytes_r\":%llu,\"http_bytes_w\":%llu,\"dirty_chunks\":%u,"
                  "\"svc_state_mode\":%d,\"last_mount_formatted\":%d,\"last_unmount_stage\":%d}",
                  running, connected, port, capacity, hits, misses, bytes_r, bytes_w, dirty, 0, -1, 0);
    return t_stats;
}

NUVELKA_API int nuvelka_disk_state(void) {
    clear_err();
    std::unique_lock lk(ensure_state_lock());
    if (!g_running.load()) {
        return refuse(lk, NUVELKA_E_STATE, "target not running \xE2\x80\x94 call nuvelka_start first");
    }
    status_t why;
    const int state = bc_disk_state(&g_disk->cache, &why);
    (void)report(why);
    return state;
}

NUVELKA_API int nuvelka_mount_ex(char letter, int allow_format) {
    (void)letter;
    (void)allow_format;
    set_err("nuvelka_mount is Windows only (requires in-box msiscsi)", nullptr);
    return NUVELKA_E_UNSUPPORTED;
}

NUVELKA_API int nuvelka_mount(char letter) { return nuvelka_mount_ex(letter, 0); }

NUVELKA_API int nuvelka_unmount(void) { return 0; }

}  // extern "C"
