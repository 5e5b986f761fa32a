// The backend interface: one implementation at a time (the WebDAV file or
// the mock file), installed by backend_open and released by backend_close.
// The calls may come from any number of threads; each holds the backend it
// started with until it returns, so a close never pulls it away mid-call.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "error.h"
#include "storage/backend_impl.h"

namespace {

std::atomic<long long> g_retry_window_ms{kRetryWindowMs};
std::atomic<int> g_cancel{0};   // how many callers want requests cancelled
std::atomic<int> g_give_up{0};  // ... reads and waits only

// std::atomic<std::shared_ptr> would do; a mutex around the pointer copy is
// as cheap next to an HTTP request and clear to every sanitizer.
std::mutex g_backend_lock;
std::shared_ptr<Backend> g_backend;

std::shared_ptr<Backend> current() {
    std::lock_guard lk(g_backend_lock);
    return g_backend;
}

int no_backend() {
    set_err("no HTTP transport installed", nullptr);
    return NUVELKA_E_IO;
}

}  // namespace

void backend_set_retry_window(std::chrono::milliseconds window) {
    g_retry_window_ms.store(std::max<long long>(window.count(), 0), std::memory_order_relaxed);
}

std::chrono::milliseconds backend_retry_window() {
    return std::chrono::milliseconds(g_retry_window_ms.load(std::memory_order_relaxed));
}

io_deadline io_deadline_from(io_clock::time_point start) {
    const auto window = backend_retry_window();
    // No retries at all: what is in flight is still waited for.
    if (window.count() == 0) return kNoDeadline;
    if (window == kRetryForever || window >= kNoDeadline - start) return kNoDeadline;
    return start + window;
}

io_deadline io_deadline_from_now() { return io_deadline_from(io_clock::now()); }

void backend_cancel(bool on) { g_cancel.fetch_add(on ? 1 : -1); }

bool backend_cancelled() { return g_cancel.load(std::memory_order_relaxed) > 0; }

void backend_give_up_waits(bool on) { g_give_up.fetch_add(on ? 1 : -1); }

bool backend_giving_up() { return backend_cancelled() || g_give_up.load(std::memory_order_relaxed) > 0; }

void backend_install(std::shared_ptr<Backend> b) {
    std::shared_ptr<Backend> old;
    {
        std::lock_guard lk(g_backend_lock);
        old = std::exchange(g_backend, std::move(b));
    }
    // `old` goes here, outside the lock, unless a call still holds it.
}

int backend_open(const backend_settings_t &s) {
    if (s.mock_path.empty()) {
        backend_install(make_http_backend(s));
        return 0;
    }
    // Keeps the file's content; creates it when it is missing. The image is
    // the disk: a new one is readable by its owner only.
    const int fd = open(s.mock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FILE *fp = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (fp == nullptr && fd >= 0) close(fd);
    if (fp == nullptr) {
        backend_install(nullptr);
        set_err("cannot open/create mock file: %s", s.mock_path.c_str());
        return NUVELKA_E_IO;
    }
    backend_install(make_mock_backend(fp, true, s.mock_path));
    return 0;
}

void backend_close() {
    if (const auto b = current()) b->release();
    backend_install(nullptr);
}

void backend_keepalive() {
    if (const auto b = current()) b->keepalive();
}

int backend_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline) {
    const auto b = current();
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    return b ? b->read(offset, buf, len, deadline) : no_backend();
}

int backend_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline) {
    const auto b = current();
    if (deadline == kFromNow) deadline = io_deadline_from_now();
    return b ? b->write(offset, buf, len, deadline) : no_backend();
}

int backend_probe_size(uint64_t *size, int *exists) {
    *size = 0;
    *exists = 0;
    const auto b = current();
    return b ? b->probe_size(size, exists) : no_backend();
}

int backend_ensure_size(uint64_t size_bytes) {
    const auto b = current();
    return b ? b->ensure_size(size_bytes) : no_backend();
}
