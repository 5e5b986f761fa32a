// Event lines on stderr for the "verbose" option.
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <algorithm>
#include <cstdio>

namespace {
std::atomic<bool> g_log_on{false};
}

void log_set_enabled(bool on) { g_log_on.store(on, std::memory_order_relaxed); }

bool log_enabled() { return g_log_on.load(std::memory_order_relaxed); }

void log_event(const char *fmt, ...) {
    if (!log_enabled()) return;
    char line[416] = "nuvelka: ";
    constexpr std::size_t kHead = 9;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + kHead, sizeof line - kHead - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = kHead + std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - kHead - 2);
    for (std::size_t i = kHead; i < len; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = '?';
    line[len++] = '\n';
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;  // a log line that cannot be written is dropped
}
