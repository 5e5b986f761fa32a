// belmunta-http-engine: many requests in flight on a few event-loop threads.
// C++ only (the library's own layers use it; the C record stays the
// transport's interface). With the libcurl transport every request is a
// transfer on one libcurl multi handle, whose connection cache keeps the
// server's connections between requests; any other transport record (a
// test's fake) has its synchronous request function called on a few
// threads of the engine's own instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "belmunta-http.h"

namespace belmunta {

// What one request came to: rc 0 with the HTTP status, or -1 with the
// transport's error text ("cancelled" for one the engine cancelled).
struct http_answer {
    int rc = -1;
    long status = 0;
    std::string err;
};

class http_engine {
public:
    using done_fn = std::function<void(http_answer &&)>;
    using task_fn = std::function<void()>;

    // `loops` event-loop threads share the requests, each with its own
    // multi handle and connections: one thread copies every byte it
    // receives, which a fast link outruns.
    explicit http_engine(const belmunta_http *http, unsigned loops = 1);
    // Cancels what is in flight (each done still runs), then joins.
    ~http_engine();
    http_engine(const http_engine &) = delete;
    http_engine &operator=(const http_engine &) = delete;

    // Starts a request. The record's strings (method, url, header lines,
    // username, password) are copied; its body and its callbacks' user
    // pointers must stay valid until `done` has run. `done` runs exactly
    // once, on the thread of the loop that took it, as do on_header and
    // on_body.
    void submit(const belmunta_http_request &rq, done_fn done);
    // Runs `fn` on a thread of the engine (the first loop's): soon, or
    // after `delay`.
    void post(task_fn fn);
    void after(std::chrono::milliseconds delay, task_fn fn);
    // Every request in flight ends at once with "cancelled" and every
    // timer fires now; later ones are not affected.
    void cancel_all();
    bool on_engine_thread() const;
    // Requests submitted and not yet done.
    std::size_t in_flight() const;
    unsigned loops() const;

private:
    struct impl;
    std::vector<std::unique_ptr<impl>> loops_;
};

}  // namespace belmunta
