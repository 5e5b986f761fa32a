// The started disk: its cache over its backend, and the flush thread that
// writes dirty chunks back every few seconds and keeps the remote file's
// lock fresh.
#include <algorithm>
#include <system_error>

#include "events.h"
#include "storage/storage.h"

namespace {

constexpr auto kFlushPeriod = std::chrono::seconds(5);

// Nobody waits for the flush thread's answer: the host learns of a failure
// through the event sink.
void post_failure(const status_t &rc) {
    if (!rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
}

}  // namespace

disk_t::disk_t(uint64_t capacity, std::unique_ptr<backend_t> backend, bool background, uint64_t cache_bytes) {
    if (bc_init(&cache, capacity, std::move(backend), cache_bytes) && background) bc_enable_background(&cache);
}

disk_t::~disk_t() { stop_flusher(); }

void disk_t::start_flusher() {
    if (flusher_.joinable()) return;
    {
        std::lock_guard lk(flush_wait_lock_);
        flush_stop_ = false;
    }
    try {
        flusher_ = std::thread(&disk_t::flush_main, this);
    } catch (const std::system_error &) {
        // Without it the data still goes back at every flush and at the stop.
    }
}

void disk_t::stop_flusher() {
    if (!flusher_.joinable()) return;
    {
        std::lock_guard lk(flush_wait_lock_);
        flush_stop_ = true;
    }
    flush_wake_.notify_all();
    flusher_.join();
}

void disk_t::flush_main() {
    for (;;) {
        {
            std::unique_lock lk(flush_wait_lock_);
            if (flush_wake_.wait_for(lk, kFlushPeriod, [this] { return flush_stop_; })) return;
        }
        post_failure(cache.backend->keepalive());  // refreshes the lock on the remote file in time
        // A round never waits longer than the default window, also when
        // commands may wait forever: the write-backs it started go on.
        if (bc_dirty_count(&cache) > 0)
            post_failure(bc_flush(&cache, std::min(io_deadline_from_now(),
                                                   io_clock::now() + std::chrono::milliseconds(kRetryWindowMs))));
    }
}
