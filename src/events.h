// Notices that do not answer a call: a request being retried, a write-back
// that failed in the background, a warning about the remote file's lock.
// Every layer posts them here; the API layer installs the one sink that
// publishes them (the last-error text, the event log).
#pragma once

enum class event_kind : unsigned char {
    notice,   // passing: something is being retried or waited for
    cleared,  // the notice with this text no longer applies
    warning,  // the host should know, nothing failed
    error,    // something failed without a caller to answer to
};

using event_sink_fn = void (*)(event_kind kind, const char *text);

// Installs the sink (nullptr: events are dropped). Safe from any thread.
void events_set_sink(event_sink_fn sink);
void event_post(event_kind kind, const char *text);
void event_postf(event_kind kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
