// The backend's factory, and the retry window every request and command
// waits by.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "storage/backend_impl.h"

namespace {

// Process-wide: it is a setting of the connection, made before any backend
// exists, and the iSCSI layer takes its commands' deadlines from it.
std::atomic<long long> g_retry_window_ms{kRetryWindowMs};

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

status_t backend_open(const backend_settings_t &s, std::unique_ptr<backend_t> *out) {
    out->reset();
    if (s.mock_path.empty()) {
        *out = make_http_backend(s);
        return {};
    }
    // Keeps the file's content; creates it when it is missing (read-only:
    // only opens it, for reading). The image is the disk: a new one is
    // readable by its owner only.
    const int fd = s.read_only ? open(s.mock_path.c_str(), O_RDONLY | O_CLOEXEC)
                               : open(s.mock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FILE *fp = fd >= 0 ? fdopen(fd, s.read_only ? "rb" : "r+b") : nullptr;
    if (fp == nullptr && fd >= 0) close(fd);
    if (fp == nullptr && s.read_only) return status_failf(errc::io, "cannot open mock file: %s", s.mock_path.c_str());
    if (fp == nullptr) return status_failf(errc::io, "cannot open/create mock file: %s", s.mock_path.c_str());
    *out = make_mock_backend(fp, true, s.mock_path);
    return {};
}
