// The event sink and the formatting of statuses.
#include "events.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "status.h"

namespace {

constexpr std::size_t kTextSize = 512;
std::atomic<event_sink_fn> g_sink{nullptr};

// A formatted text, cut at 511 characters like the public one.
struct text_t {
    char s[kTextSize];
    text_t(const char *fmt, va_list ap) {
        if (std::vsnprintf(s, sizeof s, fmt, ap) < 0) s[0] = '\0';
    }
};

}  // namespace

void events_set_sink(event_sink_fn sink) { g_sink.store(sink); }

void event_post(event_kind kind, const char *text) {
    if (event_sink_fn sink = g_sink.load()) sink(kind, text ? text : "");
}

void event_postf(event_kind kind, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const text_t text(fmt, ap);
    va_end(ap);
    event_post(kind, text.s);
}

status_t status_failf(errc code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const text_t text(fmt, ap);
    va_end(ap);
    return {code, text.s};
}
