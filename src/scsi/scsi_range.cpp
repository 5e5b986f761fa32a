// The block ranges commands of every session hold while they run. Shared
// holders never wait for each other; a holder alone waits for every
// overlapping one to end, and they for it. Once held, a range is never
// waited on again, so holders always finish.
#include <algorithm>
#include <mutex>

#include "scsi/scsi.h"

bool scsi_ranges_t::free_locked(const entry_t &e) const {
    for (const entry_t *h : held_)
        if ((e.exclusive || h->exclusive) && e.lba < h->end && h->lba < e.end) return false;
    return true;
}

bool scsi_ranges_t::acquire(entry_t *e, bool try_only) {
    std::unique_lock lk(lock_);
    if (try_only) {
        if (!free_locked(*e)) return false;
    } else {
        released_.wait(lk, [&] { return free_locked(*e); });
    }
    held_.push_back(e);
    return true;
}

void scsi_ranges_t::release(entry_t *e) {
    {
        std::lock_guard lk(lock_);
        const auto it = std::find(held_.begin(), held_.end(), e);
        if (it != held_.end()) {
            *it = held_.back();
            held_.pop_back();
        }
    }
    // Nothing tells whether someone waits: a notify with no waiter costs next to nothing.
    released_.notify_all();
}
