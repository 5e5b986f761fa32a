// The event sink and the formatting of statuses.
#include "events.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "status.h"

namespace {

constexpr std::size_t kTextSize = 512;
std::atomic<event_sink_fn> g_sink{nullptr};

}  // namespace

void events_set_sink(event_sink_fn sink) { g_sink.store(sink); }

void event_post(event_kind kind, const char *text) {
    if (event_sink_fn sink = g_sink.load()) sink(kind, text ? text : "");
}

void event_postf(event_kind kind, const char *fmt, ...) {
    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    event_post(kind, text);
}

status_t status_failf(errc code, const char *fmt, ...) {
    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    return {code, text};
}
