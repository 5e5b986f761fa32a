// Event lines on stderr for the "verbose" option.
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
std::atomic<bool> g_log_on{false};

// "2027-01-03 17:16:34.123 " in local time: requests and logins can then be
// matched with the server's and the initiator's own logs.
std::size_t put_timestamp(char *out, std::size_t size) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    if (localtime_r(&tv.tv_sec, &local) == nullptr) return 0;
    char head[32];
    if (std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local) == 0) return 0;
    const int n = std::snprintf(out, size, "%s.%03ld ", head, static_cast<long>(tv.tv_usec / 1000));
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

void log_set_enabled(bool on) { g_log_on.store(on, std::memory_order_relaxed); }

bool log_enabled() { return g_log_on.load(std::memory_order_relaxed); }

void log_event(const char *fmt, ...) {
    if (!log_enabled()) return;
    char line[448];
    std::size_t head = put_timestamp(line, 32);
    constexpr char kPrefix[] = "nuvelka: ";
    std::copy(kPrefix, kPrefix + sizeof kPrefix - 1, line + head);
    head += sizeof kPrefix - 1;
    constexpr std::size_t kText = 400;  // the event's own text, at most
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + head, kText + 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = head + std::min<std::size_t>(static_cast<std::size_t>(n), kText);
    for (std::size_t i = head; i < len; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = '?';
    line[len++] = '\n';
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;  // a log line that cannot be written is dropped
}
