// The connection loop: one reader thread per connection reads every PDU,
// answers the session PDUs at once (NOP-Out, Text, Logout, Reject), routes
// each Data-Out to its command by ITT and TTT, and hands commands whose
// data is complete to a small pool of worker threads; a READ or WRITE the
// cache cannot serve at once is parked until the cache has readied its
// range (bc_prepare), so no thread waits for the server on its behalf. Commands whose block
// ranges overlap (one of them writing) run in arrival order; the others run
// at once. Buffered write data and read buffers are held to the target's
// one byte budget (buffer_budget_t), shared by all its connections: R2Ts of
// a write and the start of a read wait for it; a connection that waits is
// woken through an eventfd its reader polls. Across sessions a
// command holds its block range on the unit while it runs (scsi_ranges_t),
// so COMPARE AND WRITE and ORWRITE are one step against every other
// command; a reset or CLEAR TASK SET reaches the other sessions' commands,
// and a session's end is its I_T nexus's loss.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "log.h"

namespace {

// A READ, WRITE or SYNCHRONIZE CACHE that would wait for the server is
// parked, not waited for on a worker: the worker runs what comes back from
// the cache and the commands that may wait (VERIFY, WRITE SAME, COMPARE AND
// WRITE, PRE-FETCH, the others). It starts when first needed.
constexpr unsigned kWorkersPerConn = 1;
// Immediate commands are outside the CmdSN window; past this many in
// flight the initiator is not playing by the rules.
constexpr uint32_t kMaxInFlight = 2 * kCmdWindow;
// A PDU that has begun must be complete within this time.
constexpr int kMidPduTimeoutSec = 15;
constexpr uint32_t kPingTag = 0x50494e47;  // "PING"
constexpr uint32_t kR2tTagBase = 0x52325400;
// Reject reason for a field that names a task, a response or a transfer
// wrongly (RFC 7143, 11.17.1), such as the ITT of a task still in progress.
constexpr uint8_t kRejectInvalidPduField = 0x09;

// parked: a READ or WRITE that would have waited for the server; the cache
// calls back when it can be served (bc_prepare), and it is ready again.
enum class phase { collecting, ready, running, parked, done };

// Write data is overwritten by what the initiator sends before anyone reads
// it: growing the buffer need not zero it first. A large buffer is mapped
// on its own, so what the connections hold is what the buffer budget
// granted: from malloc, a freed buffer stays with its thread's arena and
// counts as resident until that arena happens to trim (with 16 workers per
// connection, tens of MiB).
constexpr std::size_t kMapBytes = 128 * 1024;

// Mapped buffers are kept for the next command of the same size rather
// than unmapped: mapping (its pages allocated and zeroed) and unmapping
// each one cost a good part of a write's time at a few GB/s. Those kept
// and those in use stay within the buffer budget together, so keeping
// them adds nothing to the peak.
class mapped_pool {
public:
    static mapped_pool &get() {
        static mapped_pool *p = new mapped_pool;  // never destroyed: threads may still give back at exit
        return *p;
    }
    void *take(std::size_t n) {
        {
            std::lock_guard lk(mu_);
            auto it = kept_.find(n);
            if (it != kept_.end() && !it->second.empty()) {
                void *p = it->second.back();
                it->second.pop_back();
                kept_bytes_ -= n;
                live_ += n;
                return p;
            }
        }
        // Every byte is written at once: the pages are had in one go.
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        std::vector<std::pair<void *, std::size_t>> drop;
        {
            std::lock_guard lk(mu_);
            live_ += n;
            for (auto it = kept_.begin(); it != kept_.end() && kept_bytes_ + live_ > kBufferBudget; ++it)
                while (!it->second.empty() && kept_bytes_ + live_ > kBufferBudget) {
                    drop.emplace_back(it->second.back(), it->first);
                    it->second.pop_back();
                    kept_bytes_ -= it->first;
                }
        }
        for (const auto &[q, len] : drop) munmap(q, len);
        return p;
    }
    void give(void *p, std::size_t n) {
        {
            std::lock_guard lk(mu_);
            live_ -= n;
            if (kept_bytes_ + live_ + n <= kBufferBudget) {
                try {
                    kept_[n].push_back(p);
                    kept_bytes_ += n;
                    return;
                } catch (const std::bad_alloc &) {
                    // not kept
                }
            }
        }
        munmap(p, n);
    }

private:
    std::mutex mu_;
    std::map<std::size_t, std::vector<void *>> kept_;
    std::size_t kept_bytes_ = 0;
    std::size_t live_ = 0;  // taken and not given back
};

template <class T>
struct uninit_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninit_allocator<U>;
    };
    uninit_allocator() = default;
    template <class U>
    uninit_allocator(const uninit_allocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) < kMapBytes) return std::allocator<T>::allocate(n);
        void *p = mapped_pool::get().take(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (n * sizeof(T) < kMapBytes)
            std::allocator<T>::deallocate(p, n);
        else
            mapped_pool::get().give(p, n * sizeof(T));
    }
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using data_buf = std::vector<uint8_t, uninit_allocator<uint8_t>>;

struct task_t {
    // Not value-initialised: the SCSI task's room for its answer is written
    // before it is read.
    task_t() {}

    uint8_t bhs[kBhsLen] = {};
    io_clock::time_point arrived = io_clock::now();  // its retry window counts from here
    uint32_t itt = 0;
    uint32_t edtl = 0;
    cmd_shape_t shape;
    bool tmf = false;
    phase ph = phase::collecting;
    std::atomic<bool> aborted{false};
    std::atomic<bool> answered{false};  // its status left before any abort stopped it
    bool counted = false;  // in conn_t::outstanding
    // Write data: want bytes are collected, immediate data first, then
    // unsolicited Data-Out up to unsol_end, then one R2T at a time.
    uint32_t want = 0;
    uint32_t got = 0;  // bytes received, in order of buffer offset
    uint32_t unsol_end = 0;
    bool unsol_open = false;
    uint32_t datasn = 0;  // next DataSN of the current sequence
    bool data_error = false;  // a Data-Out was lost: fail once the data ends
    uint32_t ttt = kNoTag;  // of the outstanding R2T
    uint32_t burst_end = 0;
    uint32_t r2tsn = 0;
    data_buf data;  // before the grant only what came unasked
    uint64_t cost = 0;
    bool granted = false;
    bool prepare_failed = false;  // the cache could not ready its range: it fails (scsi.io_error)
    // Task management: the running commands it waits for, its answer.
    std::vector<std::shared_ptr<task_t>> waits;
    uint8_t tmf_response = kTmfComplete;
    // Once it first runs (on the running thread only): the command in the
    // command set, and what its answer's senders need. A command suspended
    // for the cache keeps both and goes on from there.
    bool started = false;
    cmd_ctx_t ctx;
    scsi_task_t scsi;
    // Its block range, held against the commands of every session while
    // it runs (taken by the running thread, given back when it leaves).
    scsi_range_hold_t range;
    // Once it has left the connection's list. `watched`: a reset from
    // another session waits for that (target_t::ended_wait).
    std::atomic<bool> over{false};
    std::atomic<bool> watched{false};
};
using task_ptr = std::shared_ptr<task_t>;

struct r2t_t {
    task_ptr t;
    uint32_t ttt, r2tsn, offset, len;
};

}  // namespace

struct conn_tasks_t {
    conn_t *c = nullptr;
    std::mutex lock;
    std::condition_variable work;     // a task may have become runnable, or closing
    std::condition_variable changed;  // a task finished
    std::list<task_ptr> tasks;        // unfinished, in arrival order
    std::vector<std::thread> workers;
    // Workers are woken one per runnable task, never all at once: with 16
    // per connection a broadcast per command costs more wake-ups than the
    // commands themselves. `tokens` are wake-ups given to idle workers and
    // not yet taken, `starting` workers started and not yet looking.
    unsigned idle = 0;
    unsigned tokens = 0;
    unsigned starting = 0;
    bool closing = false;
    // Its place at the target's buffer budget; wake_fd is this
    // connection's own eventfd, which the reader polls.
    buffer_budget_t::waiter_t budget;
};

namespace {

void open_window(conn_t *c, uint32_t target) {
    uint32_t cur = c->maxcmdsn.load();
    while (sn_lt(cur, target) && !c->maxcmdsn.compare_exchange_weak(cur, target)) {
    }
}

void advance_expcmdsn(conn_t *c, uint32_t next) {
    uint32_t cur = c->expcmdsn.load();
    while (sn_lt(cur, next) && !c->expcmdsn.compare_exchange_weak(cur, next)) {
    }
}

// A command leaves the window: MaxCmdSN moves on by one.
void leave_window(conn_t *c) {
    const uint32_t left = c->outstanding.fetch_sub(1) - 1;
    open_window(c, c->expcmdsn.load() + kCmdWindow - 1 - left);
}

void set_socket_options(int sock) {
    int one = 1;
    int buf = kSockBuf;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // A peer that stops in the middle of a PDU, or stops reading, cannot
    // hold a thread for ever.
    timeval tv{kMidPduTimeoutSec, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool overlaps(const cmd_shape_t &a, const cmd_shape_t &b) {
    // A flush covers what was written before it; a read of blocks neither
    // adds to that nor depends on it, so a flush does not wait behind a read
    // held by a slow server, and a read does not wait behind a flush.
    if (a.barrier || b.barrier) {
        const cmd_shape_t &other = a.barrier ? b : a;
        return other.barrier || !other.ranged || other.writes;
    }
    if (!a.ranged || !b.ranged || (!a.writes && !b.writes)) return false;
    auto end = [](const cmd_shape_t &x) { return x.blocks > UINT64_MAX - x.lba ? UINT64_MAX : x.lba + x.blocks; };
    return a.lba < end(b) && b.lba < end(a);
}

// A task leaves its connection's list: its budget, its place in the
// CmdSN window and its block range go back.
void remove_task_locked(conn_tasks_t &ts, const task_ptr &t) {
    ts.tasks.remove(t);
    // With no command left waiting for budget the connection leaves the
    // queue, or it would hold the connections behind it.
    const bool none_waits =
        std::all_of(ts.tasks.begin(), ts.tasks.end(), [](const task_ptr &e) { return e->granted; });
    if (t->granted || none_waits) ts.c->tgt->buffers().give(t->granted ? t->cost : 0, none_waits ? &ts.budget : nullptr);
    t->granted = false;
    if (t->counted) {
        t->counted = false;
        leave_window(ts.c);
    }
    t->range.reset();
    t->over.store(true);
    if (t->watched.load()) ts.c->tgt->ended_notify();
}

class engine_t;

// What a parked command is resumed through: cleared when the connection's
// engine goes, so that a late call from the cache finds nothing. Its lock
// is taken with no other held, before a task lock.
struct park_token_t {
    std::mutex lock;
    engine_t *engine = nullptr;
};

class engine_t {
public:
    explicit engine_t(conn_t *c) : c_(c) {
        park_->engine = this;
        ts_.c = c;
        ts_.budget.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        c->tgt->set_tasks(c, &ts_);
    }
    ~engine_t() {
        close_all();
        {
            std::lock_guard tk(park_->lock);
            park_->engine = nullptr;
        }
        {
            // Nothing of it waits any more, nor is woken: the descriptor may go.
            std::lock_guard lk(ts_.lock);
            c_->tgt->buffers().give(0, &ts_.budget);
        }
        if (ts_.budget.wake_fd >= 0) close(ts_.budget.wake_fd);
        c_->tgt->set_tasks(c_, nullptr);
    }
    engine_t(const engine_t &) = delete;
    engine_t &operator=(const engine_t &) = delete;

    void serve();

private:
    int dispatch(pdu_t &p);
    int accept_command(pdu_t &p);
    int route_data_out(pdu_t &p);
    uint8_t *place_data_out(const uint8_t *bhs, uint32_t dlen);
    int task_mgmt(pdu_t &p);
    int logout(pdu_t &p);
    bool send_ping();

    void grant_locked(std::vector<r2t_t> &r2ts);
    void budget_handed();
    void advance_locked(const task_ptr &t, std::vector<r2t_t> &r2ts);
    void wake_locked(bool self_picks = false);
    void ready_locked(const task_ptr &t);
    void run_in_place();
    void finish(const task_ptr &t);
    bool pickable_locked(std::list<task_ptr>::iterator it);
    task_ptr pick_locked();
    void abort_locked(const task_ptr &t, task_t *by);
    void remove_locked(const task_ptr &t);
    void send_r2ts(std::vector<r2t_t> &r2ts);
    void worker();
    bool run(const task_ptr &t, bool nowait = false);
    bool run_or_park(const task_ptr &t);
    bool park(const task_ptr &t);

public:
    void unpark(const task_ptr &t, status_t rc);

private:
    void reset_others(uint8_t fn);
    void abort_nexuses(const std::vector<std::string> &nexuses);
    void close_all();

    conn_t *c_;
    conn_tasks_t ts_;
    std::thread::id reader_;  // the thread that runs serve()
    task_ptr in_place_;       // ready, for the reader to run itself (reader only)
    task_ptr placed_task_;    // whose buffer the Data-Out being read goes into (reader only)
    std::shared_ptr<park_token_t> park_ = std::make_shared<park_token_t>();
};

// Sees that every task that may run now has a worker on its way to it:
// an idle one woken, or a new one started. `self_picks`: the caller is a
// worker that looks for a task next.
void engine_t::wake_locked(bool self_picks) {
    if (ts_.closing) return;
    size_t runnable = 0;
    for (auto it = ts_.tasks.begin(); it != ts_.tasks.end(); ++it) runnable += pickable_locked(it) ? 1 : 0;
    size_t coming = ts_.tokens + ts_.starting + (self_picks ? 1 : 0);
    for (; coming < runnable; ++coming) {
        if (ts_.idle > 0) {
            --ts_.idle;
            ++ts_.tokens;
            ts_.work.notify_one();
            continue;
        }
        if (ts_.workers.size() >= kWorkersPerConn) return;  // the running ones take it in turn
        try {
            ts_.workers.emplace_back([this] { worker(); });
            ++ts_.starting;
        } catch (...) {
            return;  // no thread to be had: the running workers take the task in turn
        }
    }
}

// Grants the byte budget in arrival order; a granted write gets its buffer
// and its first R2T. The first command that does not fit waits, and the
// ones behind it with it: the reader is woken when bytes are set aside.
void engine_t::grant_locked(std::vector<r2t_t> &r2ts) {
    if (ts_.closing) return;
    for (const task_ptr &t : ts_.tasks) {
        if (t->granted) continue;
        if (!c_->tgt->buffers().take(ts_.budget, t->cost)) break;
        t->granted = true;
        t->data.resize(t->want);
        advance_locked(t, r2ts);
    }
}

// Bytes were set aside for this connection's waiting commands (its eventfd
// was written): they go on from where they waited.
void engine_t::budget_handed() {
    uint64_t n;
    (void)!read(ts_.budget.wake_fd, &n, sizeof n);
    std::vector<r2t_t> r2ts;
    {
        std::lock_guard lk(ts_.lock);
        grant_locked(r2ts);
    }
    send_r2ts(r2ts);
}

// Moves a granted, collecting task on: ready once its data is in, else
// its next R2T when none is outstanding and no unsolicited data is due.
void engine_t::advance_locked(const task_ptr &t, std::vector<r2t_t> &r2ts) {
    if (!t->granted || t->ph != phase::collecting) return;
    if (t->got >= t->want && !t->unsol_open) {
        t->ph = phase::ready;
        ready_locked(t);
        return;
    }
    if (t->unsol_open || t->ttt != kNoTag) return;
    // With the ITT the tag names the burst; its first bytes read "R2T".
    const uint32_t ttt = kR2tTagBase + t->r2tsn;
    const uint32_t len = std::min(kMaxBurstLength, t->want - t->got);
    t->ttt = ttt;
    t->burst_end = t->got + len;
    t->datasn = 0;
    r2ts.push_back({t, ttt, t->r2tsn++, t->got, len});
}

void engine_t::send_r2ts(std::vector<r2t_t> &r2ts) {
    for (const r2t_t &r : r2ts) {
        uint8_t bhs[kBhsLen] = {};
        bhs[kOffOpcode] = kOpR2t;
        bhs[kOffFlags] = kFlagFinal;
        std::memcpy(bhs + kOffLun, r.t->bhs + kOffLun, 8);
        be32_put(bhs + kOffItt, r.t->itt);
        be32_put(bhs + kOffTtt, r.ttt);
        be32_put(bhs + kOffDataSn, r.r2tsn);
        be32_put(bhs + kOffBufOffset, r.offset);
        be32_put(bhs + kOffDesiredLen, r.len);
        if (send_seq_pdu(c_, bhs, nullptr, 0, false) != 0) shutdown(c_->sock, SHUT_RDWR);
    }
    r2ts.clear();
}

// A READ or WRITE is run by the receiving thread itself when it is the
// connection's only command, or when no worker is free and nothing before
// it orders it after itself: handing it to a worker costs a thread wake-up
// (at queue depth 1 a good part of the command's time), and with the worker
// busy the two run commands side by side. It runs without waiting: one the
// cache cannot serve at once is parked from here. Anything else goes to
// the worker.
void engine_t::ready_locked(const task_ptr &t) {
    if (t->shape.nowait_ok && !t->shape.barrier && !t->tmf && !t->data_error && !in_place_ &&
        std::this_thread::get_id() == reader_ &&
        (ts_.tasks.size() == 1 || (ts_.workers.size() >= kWorkersPerConn && ts_.idle == 0 && ts_.tokens == 0))) {
        const auto it = std::find(ts_.tasks.begin(), ts_.tasks.end(), t);
        if (it != ts_.tasks.end() && pickable_locked(it)) {
            in_place_ = t;
            return;
        }
    }
    wake_locked();
}

void engine_t::run_in_place() {
    const task_ptr t = std::exchange(in_place_, nullptr);
    {
        std::lock_guard lk(ts_.lock);
        // A worker may have taken it meanwhile.
        if (t->ph != phase::ready || !t->granted) return;
        t->ph = phase::running;
    }
    if (!run(t, true)) {
        finish(t);
        return;
    }
    if (park(t)) return;
    std::lock_guard lk(ts_.lock);
    t->ph = phase::ready;
    wake_locked();
}

// After a task ran: it leaves, and what waited for its budget or its range
// may go on.
void engine_t::finish(const task_ptr &t) {
    std::vector<r2t_t> r2ts;
    {
        std::lock_guard lk(ts_.lock);
        t->ph = phase::done;
        remove_locked(t);
        grant_locked(r2ts);
        // What waited for its range may run now.
        wake_locked(std::this_thread::get_id() != reader_);
        ts_.changed.notify_all();
    }
    send_r2ts(r2ts);
}

// A ready task that no earlier unfinished task orders before.
bool engine_t::pickable_locked(std::list<task_ptr>::iterator it) {
    const task_ptr &t = *it;
    if (t->ph != phase::ready || !t->granted) return false;
    if (t->tmf) {
        for (const task_ptr &w : t->waits)
            if (w->ph != phase::done) return false;
        return true;
    }
    for (auto e = ts_.tasks.begin(); e != it; ++e)
        if (!(*e)->tmf && overlaps((*e)->shape, t->shape)) return false;
    return true;
}

task_ptr engine_t::pick_locked() {
    for (auto it = ts_.tasks.begin(); it != ts_.tasks.end(); ++it)
        if (pickable_locked(it)) return *it;
    return nullptr;
}

void engine_t::remove_locked(const task_ptr &t) { remove_task_locked(ts_, t); }

// Ends a command for a task management function: one not yet running is
// dropped at once, a running one finishes with its answer suppressed and
// the function waits for it.
void engine_t::abort_locked(const task_ptr &t, task_t *by) {
    t->aborted.store(true);
    if (t->ph == phase::running) {
        if (by) by->waits.push_back(t);
        return;
    }
    // A parked one waits for nothing of its own: it goes at once, and its
    // block range with it.
    if (t->ph == phase::parked) t->range.reset();
    t->ph = phase::done;
    remove_locked(t);
}

// Ends every command of another session on the unit, for a reset or a
// CLEAR TASK SET received elsewhere: as abort_locked, the running ones
// finish unanswered and are handed back to be waited for. True when it
// had any.
bool abort_for_other_locked(conn_tasks_t &ts, std::vector<task_ptr> &running) {
    bool any = false;
    for (auto it = ts.tasks.begin(); it != ts.tasks.end();) {
        task_ptr t = *it++;
        if (t->tmf) continue;
        any = true;
        t->aborted.store(true);
        if (t->ph == phase::running) {
            t->watched.store(true);
            running.push_back(t);
            continue;
        }
        if (t->ph == phase::parked) t->range.reset();
        t->ph = phase::done;
        remove_task_locked(ts, t);
    }
    if (any) {
        // A logout waits for the list to empty; a task management function
        // there may wait for what went.
        ts.changed.notify_all();
        if (ts.idle > 0) {
            --ts.idle;
            ++ts.tokens;
            ts.work.notify_one();
        }
    }
    return any;
}

void engine_t::worker() {
    std::unique_lock lk(ts_.lock);
    --ts_.starting;
    for (;;) {
        task_ptr t = pick_locked();
        if (!t) {
            if (ts_.closing) return;
            ++ts_.idle;
            ts_.work.wait(lk, [this] { return ts_.tokens > 0 || ts_.closing; });
            if (ts_.tokens > 0)
                --ts_.tokens;  // whoever woke it counted it out of idle
            else
                --ts_.idle;
            continue;
        }
        t->ph = phase::running;
        lk.unlock();
        if (!run_or_park(t)) finish(t);
        lk.lock();
    }
}

// Runs a task; a READ or WRITE that would wait for the server is parked
// instead (true), so that no worker waits for the server on its behalf.
bool engine_t::run_or_park(const task_ptr &t) {
    if (!t->shape.nowait_ok || t->tmf || t->data_error || std::exchange(t->prepare_failed, false)) {
        run(t);
        return false;
    }
    if (!run(t, true)) return false;
    if (park(t)) return true;
    run(t);
    return false;
}

// Asks the cache to ready what a command blocked on; true once it is parked
// (or was aborted meanwhile and is gone): a READ's or WRITE's range, or
// the flush that a SYNCHRONIZE CACHE or a FUA write waits for. False: run
// it waiting (its block range is what it waits for, no background I/O, or
// it can be served already).
bool engine_t::park(const task_ptr &t) {
    const scsi_task_t &st = t->scsi;
    if (!t->started) return false;  // waits for a block range, not for the cache
    uint64_t off = 0;
    uint32_t len = 0;
    bool writing = false;
    if (st.data == scsi_data_t::cache) {
        off = st.cache_off;
        len = std::min(st.data_len, st.edtl);
    } else if (t->ctx.write && !st.io_flush) {
        off = st.io_off;
        len = st.io_len;
        writing = true;
    }
    if (len == 0 && !st.io_flush) return false;
    {
        std::lock_guard lk(ts_.lock);
        if (t->aborted.load() || ts_.closing) return false;  // it ends unanswered at once
        t->ph = phase::parked;
    }
    const std::shared_ptr<park_token_t> token = park_;
    auto ready = [token, t](status_t rc) {
        std::lock_guard tk(token->lock);
        if (token->engine != nullptr) token->engine->unpark(t, std::move(rc));
    };
    blockcache_t *bc = c_->tgt->lu().bc;
    // Set before the call: once waiting, it may run again on another thread.
    const bool noted = t->scsi.cache_noted;
    t->scsi.cache_noted = !writing && !st.io_flush;
    const bc_prepared r = st.io_flush ? bc_prepare_flush(bc, t->ctx.deadline, std::move(ready))
                                      : bc_prepare(bc, off, len, writing, t->ctx.deadline, std::move(ready), noted);
    if (r == bc_prepared::waiting) return true;
    t->scsi.cache_noted = noted;  // it runs now, on this thread, as it was
    std::lock_guard lk(ts_.lock);
    if (t->ph != phase::parked) return true;  // aborted meanwhile: gone
    t->ph = phase::running;
    return false;
}

void engine_t::unpark(const task_ptr &t, status_t rc) {
    std::lock_guard lk(ts_.lock);
    if (t->ph != phase::parked) return;
    t->ph = phase::ready;
    // A failure answers the command when it runs again, without waiting.
    t->prepare_failed = !rc.ok();
    t->scsi.flushed = t->scsi.io_flush && rc.ok();
    t->scsi.io_error = std::move(rc);
    wake_locked();
}

// Runs a task on this thread. True only when `nowait` and the command
// would have to wait: then nothing was done, and it stays as it was.
bool engine_t::run(const task_ptr &t, bool nowait) {
    if (t->tmf) {
        const uint8_t fn = t->bhs[kOffFlags] & 0x7f;
        // ABORT TASK of a command that answered before the abort reached
        // it: the initiator has its status, so the task no longer exists.
        uint8_t response = t->tmf_response;
        if (fn == kTmfAbortTask)
            for (const task_ptr &w : t->waits)
                if (w->answered.load()) response = kTmfNoTask;
        if (response == kTmfComplete && (fn == kTmfClearTaskSet || fn == kTmfLunReset ||
                                         fn == kTmfTargetWarmReset || fn == kTmfTargetColdReset))
            reset_others(fn);
        uint8_t rsp[kBhsLen] = {};
        rsp[kOffOpcode] = kOpTaskMgmtRsp;
        rsp[kOffFlags] = kFlagFinal;
        rsp[kOffRspCode] = response;
        be32_put(rsp + kOffItt, t->itt);
        if (send_seq_pdu(c_, rsp, nullptr, 0, true) != 0) shutdown(c_->sock, SHUT_RDWR);
        // A cold reset is a power cycle to the initiators: every connection
        // ends, this one once its answer has gone.
        if (response == kTmfComplete && fn == kTmfTargetColdReset) c_->tgt->shutdown_all();
        return false;
    }
    cmd_ctx_t &ctx = t->ctx;
    scsi_task_t &st = t->scsi;
    scsi_lu_t &lu = c_->tgt->lu();
    // The range first, before anything of the command runs: an atomic
    // command of another session on these blocks keeps it waiting (run in
    // place, it goes to a worker instead).
    if (t->shape.ranged && !t->range.held() && be64_get(t->bhs + kOffLun) == 0 &&
        !t->range.take(lu.ranges, t->shape.lba, t->shape.blocks, t->shape.atomic, nowait))
        return true;
    bool first = false;
    if (!t->started) {
        t->started = first = true;
        ctx.deadline = io_deadline_from(t->arrived);
        ctx.edtl = t->edtl;
        ctx.write = (t->bhs[kOffFlags] & kFlagWrite) != 0;
        ctx.aborted = &t->aborted;
        ctx.answered = &t->answered;
        if (ctx.write) {
            const uint64_t asked = t->shape.data_out >= 0 ? static_cast<uint64_t>(t->shape.data_out) : t->edtl;
            if (asked > t->edtl) {
                ctx.residual_flags = kFlagOverflow;
                ctx.residual = static_cast<uint32_t>(std::min<uint64_t>(asked - t->edtl, UINT32_MAX));
            } else if (asked < t->edtl) {
                ctx.residual_flags = kFlagUnderflow;
                ctx.residual = static_cast<uint32_t>(t->edtl - asked);
            }
        }
        const uint32_t n = std::min(t->got, t->want);
        st.cdb = t->bhs + kOffCdb;
        st.lun = be64_get(t->bhs + kOffLun);
        st.edtl = t->edtl;
        st.data_out = n ? t->data.data() : nullptr;
        st.data_out_len = n;
        st.nexus = {c_->initiator_name, sizeof c_->initiator_name, c_->isid, &c_->ua_clear};
        st.deadline = ctx.deadline;
        st.abandon = &t->aborted;
    }
    ctx.nowait = st.nowait = nowait;
    {
        std::lock_guard lk(ts_.lock);
        ctx.counted = t->counted;
        t->counted = false;  // from here the status sender takes it out of the window
    }
    int rc = kConnKeep;
    try {
        scsi_step step = scsi_step::done;
        if (first && t->data_error) {
            scsi_check(st, kSenseAbortedCommand, kAscCrcError, kAscqCrcError);
        } else if (first) {
            conn_take_cmdsn(c_, t->bhs);
            step = scsi_execute(lu, st);
            // PREEMPT AND ABORT: the preempted nexuses' commands end first.
            if (!st.abort_nexuses.empty()) abort_nexuses(st.abort_nexuses);
        } else {
            step = scsi_resume(lu, st);
        }
        rc = step == scsi_step::blocked ? kConnWouldBlock : complete_command(c_, &ctx, t->itt, lu, st);
        // What the command does once its status has gone (a PRE-FETCH
        // with IMMED loading the blocks): the task stays in the list, so a
        // logout or an abort still waits for it.
        if (rc == kConnKeep && st.after && !t->aborted.load()) {
            st.nowait = false;
            (void)std::exchange(st.after, nullptr)(lu, st);
        }
    } catch (...) {
        rc = kConnEnd;  // nothing may leave a library thread
    }
    if (rc == kConnWouldBlock) {
        std::lock_guard lk(ts_.lock);
        t->counted = ctx.counted;
        return true;
    }
    t->range.reset();
    if (ctx.counted) leave_window(c_);  // no status left: aborted, or the send failed
    if (rc != kConnKeep) shutdown(c_->sock, SHUT_RDWR);
    return false;
}

void engine_t::close_all() {
    {
        std::lock_guard lk(ts_.lock);
        ts_.closing = true;
        for (auto it = ts_.tasks.begin(); it != ts_.tasks.end();) {
            task_ptr t = *it++;
            abort_locked(t, nullptr);
        }
        ts_.work.notify_all();
    }
    for (std::thread &w : ts_.workers) w.join();
    ts_.workers.clear();
}

// The part of a reset (or CLEAR TASK SET) beyond this session: every other
// session's commands on the unit end unanswered (those running are waited
// for), and the unit's state and the other nexuses learn of it.
void engine_t::reset_others(uint8_t fn) {
    target_t &tgt = *c_->tgt;
    std::vector<task_ptr> running;
    std::vector<std::string> cleared;  // nexuses that had commands ended
    tgt.for_each_conn([&](conn_t *o) {
        if (o == c_ || !o->tasks || !o->logged_in.load() || o->is_discovery.load()) return;
        bool any;
        {
            std::lock_guard lk(o->tasks->lock);
            any = abort_for_other_locked(*o->tasks, running);
        }
        if (any) cleared.push_back(scsi_nexus_key({o->initiator_name, sizeof o->initiator_name, o->isid}));
    });
    tgt.ended_wait([&] {
        return std::all_of(running.begin(), running.end(), [](const task_ptr &t) { return t->over.load(); });
    });
    scsi_lu_t &lu = tgt.lu();
    const std::string self = scsi_nexus_key({c_->initiator_name, sizeof c_->initiator_name, c_->isid});
    switch (fn) {
    case kTmfClearTaskSet:
        for (const std::string &n : cleared) scsi_ua_raise(lu.ua, n, kUaCommandsCleared);
        break;
    case kTmfLunReset: scsi_reset(lu, scsi_reset_t::lun, self); break;
    case kTmfTargetWarmReset: scsi_reset(lu, scsi_reset_t::target_warm, self); break;
    default: scsi_reset(lu, scsi_reset_t::target_cold, self); break;
    }
}

// Ends, unanswered, the commands of the other sessions of these I_T
// nexuses, and waits for those running.
void engine_t::abort_nexuses(const std::vector<std::string> &nexuses) {
    target_t &tgt = *c_->tgt;
    std::vector<task_ptr> running;
    tgt.for_each_conn([&](conn_t *o) {
        if (o == c_ || !o->tasks || !o->logged_in.load() || o->is_discovery.load()) return;
        const std::string key = scsi_nexus_key({o->initiator_name, sizeof o->initiator_name, o->isid});
        if (std::find(nexuses.begin(), nexuses.end(), key) == nexuses.end()) return;
        std::lock_guard lk(o->tasks->lock);
        abort_for_other_locked(*o->tasks, running);
    });
    tgt.ended_wait([&] {
        return std::all_of(running.begin(), running.end(), [](const task_ptr &t) { return t->over.load(); });
    });
}

int engine_t::accept_command(pdu_t &p) {
    const uint8_t *bhs = p.bhs;
    const uint32_t cmdsn = be32_get(bhs + kOffCmdSn);
    if (!(bhs[kOffOpcode] & kBitImmediate)) {
        // Outside [ExpCmdSN, MaxCmdSN] a command is ignored; its data too.
        if (sn_lt(cmdsn, c_->expcmdsn.load()) || sn_lt(c_->maxcmdsn.load(), cmdsn)) return kConnKeep;
    } else if (c_->outstanding.load() >= kMaxInFlight) {
        return kConnEnd;
    }
    // An ITT names one task while it lives: a command under the tag of one
    // not yet answered is refused and nothing of it runs or is collected.
    // A Data-Out under that tag then reaches the first command only by the
    // TTT of its R2T. Unsolicited Data-Out carries no TTT, so while the first
    // still takes some, the two could not be told apart: the connection ends.
    const uint32_t itt = be32_get(bhs + kOffItt);
    bool live = false;
    bool ambiguous = false;
    {
        std::lock_guard lk(ts_.lock);
        for (const task_ptr &e : ts_.tasks) {
            if (e->tmf || e->itt != itt || e->answered.load()) continue;
            live = true;
            ambiguous = ambiguous || (e->ph == phase::collecting && e->unsol_open);
        }
    }
    if (ambiguous) return kConnEnd;
    // Its CmdSN is not taken: the initiator fills the gap with a new
    // command of that number, or aborts it.
    if (live) return send_reject(c_, bhs, kRejectInvalidPduField);
    auto t = std::make_shared<task_t>();
    std::memcpy(t->bhs, bhs, kBhsLen);
    t->itt = itt;
    t->edtl = be32_get(bhs + kOffEdtl);
    t->shape = cmd_shape(bhs + kOffCdb, c_->tgt->lu().bc->num_blocks);
    if (bhs[kOffFlags] & kFlagWrite) {
        uint64_t want = t->edtl;
        if (t->shape.data_out >= 0) want = std::min<uint64_t>(want, static_cast<uint64_t>(t->shape.data_out));
        // Larger writes are refused by the command itself; nothing is collected.
        t->want = want <= kMaxTransferBytes ? static_cast<uint32_t>(want) : 0;
        t->got = p.dlen;
        t->data.assign(p.data, p.data + std::min(p.dlen, t->want));
        if (!(bhs[kOffFlags] & kFlagFinal)) {
            t->unsol_end = std::min(kFirstBurstLength, t->edtl);
            t->unsol_open = t->got < t->unsol_end;
        }
    }
    t->cost = t->want + std::min<uint64_t>(t->shape.data_in, kMaxTransferBytes);
    t->counted = true;
    c_->outstanding.fetch_add(1);
    conn_take_cmdsn(c_, bhs);
    std::vector<r2t_t> r2ts;
    {
        std::lock_guard lk(ts_.lock);
        ts_.tasks.push_back(t);
        if (!t->granted) grant_locked(r2ts);
    }
    send_r2ts(r2ts);
    return kConnKeep;
}

// A Data-Out that is exactly the next piece its granted command waits for
// goes straight into that command's buffer. Nothing else touches a
// collecting command's buffer, so it is written without the lock; the
// command stays alive through placed_task_, and route_data_out checks the
// PDU again as usual.
uint8_t *engine_t::place_data_out(const uint8_t *bhs, uint32_t dlen) {
    if ((bhs[kOffOpcode] & kOpcodeMask) != kOpDataOut) return nullptr;
    const uint32_t itt = be32_get(bhs + kOffItt);
    const uint32_t ttt = be32_get(bhs + kOffTtt);
    const uint32_t off = be32_get(bhs + kOffBufOffset);
    std::lock_guard lk(ts_.lock);
    for (const task_ptr &t : ts_.tasks) {
        if (t->tmf || t->itt != itt || t->ph != phase::collecting) continue;
        const uint64_t end = static_cast<uint64_t>(off) + dlen;
        const bool in_seq = ttt == kNoTag ? t->unsol_open && end <= t->unsol_end : ttt == t->ttt && end <= t->burst_end;
        if (!t->granted || t->data_error || be32_get(bhs + kOffDataSn) != t->datasn || off != t->got || !in_seq ||
            end > t->want)
            return nullptr;
        placed_task_ = t;
        return t->data.data() + off;
    }
    return nullptr;
}

int engine_t::route_data_out(pdu_t &p) {
    const uint8_t *bhs = p.bhs;
    const uint32_t itt = be32_get(bhs + kOffItt);
    const uint32_t ttt = be32_get(bhs + kOffTtt);
    const uint32_t datasn = be32_get(bhs + kOffDataSn);
    const uint32_t off = be32_get(bhs + kOffBufOffset);
    const bool final = (bhs[kOffFlags] & kFlagFinal) != 0;
    std::vector<r2t_t> r2ts;
    {
        std::lock_guard lk(ts_.lock);
        task_ptr t;
        for (const task_ptr &e : ts_.tasks)
            if (!e->tmf && e->itt == itt && e->ph == phase::collecting) t = e;
        // Data of a command that was aborted, answered or ignored is dropped.
        if (!t) return kConnKeep;
        const uint64_t end = static_cast<uint64_t>(off) + p.dlen;
        // A DataSN out of order means an earlier Data-Out was lost: the
        // command fails with "protocol service CRC error" once its sequence
        // ends, and the connection stays. Its later PDUs follow the lost
        // one's offset, so only their bounds are checked.
        if (datasn != t->datasn) t->data_error = true;
        bool valid = t->data_error || off == t->got;
        if (ttt == kNoTag)
            valid = valid && t->unsol_open && end <= t->unsol_end;
        else
            valid = valid && ttt == t->ttt && end <= t->burst_end;
        // Outside what was asked: a protocol error, which at
        // ErrorRecoveryLevel 0 ends the connection.
        if (!valid) return kConnEnd;
        ++t->datasn;
        if (t->data_error) {
            if (final) {
                // No more R2Ts: the command is answered now.
                t->got = t->want;
                t->unsol_open = false;
                t->ttt = kNoTag;
            }
        } else {
            if (!p.placed && off < t->want && p.dlen > 0) {
                const uint32_t n = std::min(p.dlen, t->want - off);
                if (t->granted)
                    std::memcpy(t->data.data() + off, p.data, n);
                else
                    t->data.insert(t->data.end(), p.data, p.data + n);
            }
            t->got += p.dlen;
            if (final) {
                t->datasn = 0;
                if (ttt == kNoTag)
                    t->unsol_open = false;
                else
                    t->ttt = kNoTag;
            }
        }
        advance_locked(t, r2ts);
    }
    send_r2ts(r2ts);
    return kConnKeep;
}

int engine_t::task_mgmt(pdu_t &p) {
    const uint8_t *bhs = p.bhs;
    conn_take_cmdsn(c_, bhs);
    auto m = std::make_shared<task_t>();
    std::memcpy(m->bhs, bhs, kBhsLen);
    m->tmf = true;
    m->itt = be32_get(bhs + kOffItt);
    m->granted = true;
    m->ph = phase::ready;
    const uint8_t fn = bhs[kOffFlags] & 0x7f;
    std::lock_guard lk(ts_.lock);
    switch (fn) {
    case kTmfAbortTask: {
        const uint32_t ref = be32_get(bhs + kOffRefTask);
        task_ptr t;
        for (const task_ptr &e : ts_.tasks)
            if (!e->tmf && e->itt == ref) t = e;
        if (t) {
            abort_locked(t, m.get());
            break;
        }
        // Not here: a command inside the window and before this request was
        // never received, and counts as received and aborted (complete);
        // any other was answered already, or never existed.
        const uint32_t ref_sn = be32_get(bhs + kOffRefCmdSn);
        const bool unreceived = !sn_lt(ref_sn, c_->expcmdsn.load()) && !sn_lt(c_->maxcmdsn.load(), ref_sn) &&
                                sn_lt(ref_sn, be32_get(bhs + kOffCmdSn));
        if (!unreceived) m->tmf_response = kTmfNoTask;
        break;
    }
    // ABORT TASK SET ends this session's commands (its I_T nexus's task
    // set); CLEAR TASK SET and the resets end every session's, the others'
    // when the function runs (reset_others), after this session's own.
    case kTmfAbortTaskSet:
    case kTmfClearTaskSet:
    case kTmfLunReset:
    case kTmfTargetWarmReset:
    case kTmfTargetColdReset:
        for (auto it = ts_.tasks.begin(); it != ts_.tasks.end();) {
            task_ptr t = *it++;
            if (!t->tmf) abort_locked(t, m.get());
        }
        break;
    default: m->tmf_response = kTmfNotSupported; break;
    }
    ts_.tasks.push_back(m);
    wake_locked();
    return kConnKeep;
}

// The answer leaves once every command has finished; those still waiting
// for data never get it now, nor do those still waiting for buffer room
// (no R2T and no grant comes after a logout, so they would wait forever).
int engine_t::logout(pdu_t &p) {
    {
        std::unique_lock lk(ts_.lock);
        for (auto it = ts_.tasks.begin(); it != ts_.tasks.end();) {
            task_ptr t = *it++;
            if (t->ph == phase::collecting || (t->ph == phase::ready && !t->granted)) abort_locked(t, nullptr);
        }
        // What those held back may run now.
        wake_locked();
        ts_.changed.wait(lk, [this] { return ts_.tasks.empty(); });
    }
    // What was tied to the I_T nexus goes before the answer: an initiator
    // that logs in again (or another one) at once must find its
    // reservation released, not released a moment later.
    if (c_->logged_in.load() && !c_->is_discovery.load())
        scsi_nexus_lost(c_->tgt->lu(), scsi_nexus_key({c_->initiator_name, sizeof c_->initiator_name, c_->isid}));
    handle_logout(c_, p.bhs);
    return kConnEnd;  // the session is over whether or not the answer left
}

// A NOP-In that asks for an answer (its TTT set), without a status.
bool engine_t::send_ping() {
    uint8_t bhs[kBhsLen] = {};
    bhs[kOffOpcode] = kOpNopIn;
    bhs[kOffFlags] = kFlagFinal;
    be32_put(bhs + kOffItt, kNoTag);
    be32_put(bhs + kOffTtt, kPingTag);
    return send_seq_pdu(c_, bhs, nullptr, 0, false) == 0;
}

int engine_t::dispatch(pdu_t &p) {
    const uint8_t op = p.bhs[kOffOpcode] & kOpcodeMask;
    if (c_->logged_in && c_->is_discovery && op != kOpText && op != kOpLogout && op != kOpNopOut)
        return send_reject(c_, p.bhs, kRejectCommandNotSupported);
    switch (op) {
    case kOpNopOut: return handle_nop_out(c_, p.bhs, p.data, p.dlen);
    case kOpScsiCmd: return session_may_use_disk(c_) ? accept_command(p) : send_reject(c_, p.bhs);
    case kOpDataOut: return route_data_out(p);
    case kOpTaskMgmt: return task_mgmt(p);
    case kOpLogin:
        // A session logs in once; a Login in full feature phase is a protocol error.
        if (c_->logged_in) return send_reject(c_, p.bhs);
        return handle_login(c_, p.bhs, p.data, p.dlen);
    case kOpText: return handle_text(c_, p.bhs, p.data, p.dlen);
    case kOpLogout: return logout(p);
    default: return send_reject(c_, p.bhs);
    }
}

void engine_t::serve() {
    if (ts_.budget.wake_fd < 0) return;  // no way to be told of budget: the connection ends
    reader_ = std::this_thread::get_id();
    const data_place_fn place = [this](const uint8_t *bhs, uint32_t dlen) { return place_data_out(bhs, dlen); };
    using clock = std::chrono::steady_clock;
    const auto login_deadline = clock::now() + std::chrono::milliseconds(c_->tgt->login_timeout_ms());
    int unanswered = 0;
    for (;;) {
        int wait_ms;
        if (!c_->logged_in) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline - clock::now());
            if (left.count() <= 0) return;  // login took too long
            wait_ms = static_cast<int>(left.count());
        } else {
            wait_ms = c_->tgt->idle_timeout_ms();
        }
        pollfd pf[2] = {{c_->sock, POLLIN, 0}, {ts_.budget.wake_fd, POLLIN, 0}};
        const int pr = poll(pf, 2, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr > 0 && (pf[1].revents & POLLIN)) {
            budget_handed();
            if (in_place_) run_in_place();
            if (!pf[0].revents) continue;
        }
        if (pr == 0) {
            if (!c_->logged_in) return;
            // No traffic: ping, and give up after two unanswered pings.
            if (unanswered >= 2 || !send_ping()) return;
            ++unanswered;
            continue;
        }
        pdu_t p;
        if (read_pdu(c_, &p, c_->logged_in ? kTargetMaxRecvDataSegment : kLoginMaxRecvDataSegment,
                     c_->logged_in ? place : nullptr) != rx_result::ok)
            return;
        unanswered = 0;
        if (!c_->logged_in && (p.bhs[kOffOpcode] & kOpcodeMask) != kOpLogin) return;
        const int rc = dispatch(p);
        placed_task_.reset();
        if (rc != kConnKeep) return;
        if (in_place_) run_in_place();
    }
}

}  // namespace

void cmd_status_leaves(conn_t *c, cmd_ctx_t *x) {
    if (x && x->answered) x->answered->store(true);
    if (!x || !x->counted) return;
    x->counted = false;
    leave_window(c);
}

uint32_t next_expcmdsn(const uint8_t *bhs) {
    // An immediate request does not advance CmdSN: the initiator's next
    // command carries the same number (every Login Request is immediate).
    const uint32_t cmdsn = be32_get(bhs + kOffCmdSn);
    return (bhs[kOffOpcode] & kBitImmediate) ? cmdsn : cmdsn + 1;
}

void conn_take_cmdsn(conn_t *c, const uint8_t *bhs) {
    const uint32_t cmdsn = be32_get(bhs + kOffCmdSn);
    const uint32_t window_end = cmdsn + kCmdWindow - c->outstanding.load();
    if (!c->logged_in) {
        // Login sets the numbers the session starts from.
        c->expcmdsn.store(next_expcmdsn(bhs));
        c->maxcmdsn.store(window_end);
        return;
    }
    advance_expcmdsn(c, next_expcmdsn(bhs));
    open_window(c, window_end);
}

int handle_nop_out(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    if (be32_get(bhs + kOffItt) == kNoTag) {
        advance_expcmdsn(c, next_expcmdsn(bhs));  // no answer wanted
        return kConnKeep;
    }
    conn_take_cmdsn(c, bhs);
    uint8_t rsp[kBhsLen] = {};
    rsp[kOffOpcode] = kOpNopIn;
    rsp[kOffFlags] = kFlagFinal;
    std::memcpy(rsp + kOffLun, bhs + kOffLun, 8);
    std::memcpy(rsp + kOffItt, bhs + kOffItt, 4);
    be32_put(rsp + kOffTtt, kNoTag);
    return send_seq_pdu(c, rsp, data, dlen, true);
}

int handle_logout(conn_t *c, uint8_t *bhs) {
    log_event("logout: %.223s", c->initiator_name);
    conn_take_cmdsn(c, bhs);
    uint8_t rsp[kBhsLen] = {};
    rsp[kOffOpcode] = kOpLogoutRsp;
    rsp[kOffFlags] = kFlagFinal;
    std::memcpy(rsp + kOffItt, bhs + kOffItt, 4);
    return send_seq_pdu(c, rsp, nullptr, 0, true);
}

int send_reject(conn_t *c, const uint8_t *bhs, uint8_t reason) {
    uint8_t rej[kBhsLen] = {};
    rej[kOffOpcode] = kOpReject;
    rej[kOffFlags] = kFlagFinal;
    rej[kOffRspCode] = reason;
    be32_put(rej + kOffItt, kNoTag);
    return send_seq_pdu(c, rej, bhs, kBhsLen, true);
}

void conn_loop(target_t &tgt, int sock, int port, const std::function<void()> &registered) {
    conn_t c;
    c.tgt = &tgt;
    c.sock = sock;
    c.port = port;
    set_socket_options(sock);
    const bool in = tgt.register_conn(&c);
    if (registered) registered();
    if (in) {
        try {
            {
                engine_t e(&c);
                e.serve();
            }
            // The session's I_T nexus is gone with it (one connection per
            // session), and what was tied to the nexus goes too.
            if (c.logged_in.load() && !c.is_discovery.load())
                scsi_nexus_lost(tgt.lu(), scsi_nexus_key({c.initiator_name, sizeof c.initiator_name, c.isid}));
        } catch (...) {
            // Nothing may leave a library thread; the connection just ends.
        }
        tgt.unregister_conn(&c);
    }
    close(sock);
}
