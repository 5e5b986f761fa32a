// The target's server: listening socket, accept thread, one thread per
// connection (bounded), and the registry of live connections that a stop
// ends and session reinstatement searches.
#include "iscsi/target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iscsi/iscsi.h"

namespace {

// Connections served at once. Past it, a connection that has not logged in
// yet makes room for the new one (so silent connections cannot lock an
// initiator out); when every one is logged in, the new one is closed.
constexpr std::size_t kMaxConnections = 32;
// Threads of connections that were made to go but have not ended yet.
constexpr std::size_t kMaxEnding = 16;
// Enough for a burst of connection attempts to wait instead of failing.
constexpr int kListenBacklog = 1024;
constexpr int kDefaultTimeoutMs = 15000;

// Wakes an accept that a shutdown did not end.
void poke_listener(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(s);
}

// What a host can do about a failed bind. The reader is the library's
// host, so the port is named as nuvelka_start's argument.
const char *bind_hint(int err) {
    return err == EADDRINUSE
               ? " (another program uses the port: choose another with the \"iscsi_port\" argument of nuvelka_start)"
               : " (choose another port with the \"iscsi_port\" argument of nuvelka_start)";
}

status_t open_listen_socket(int port, int *fd, int *bound) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int e = errno;
        return status_failf(errc::net, "socket creation failed: %s", std::strerror(e));
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        const int e = errno;
        close(s);
        return status_failf(errc::net, "bind failed on 127.0.0.1:%d: %s%s", port, std::strerror(e), bind_hint(e));
    }
    if (listen(s, kListenBacklog) != 0) {
        const int e = errno;
        close(s);
        return status_failf(errc::net, "listen failed: %s", std::strerror(e));
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *bound = ntohs(a.sin_port);
    *fd = s;
    return status_ok();
}

}  // namespace

bool buffer_budget_t::take(waiter_t &w, uint64_t cost) {
    std::lock_guard lk(lock_);
    if (w.handed > 0) {
        // Set aside for the command it waited with; another may come first
        // now (that one was aborted): what is over goes back.
        const uint64_t handed = std::exchange(w.handed, 0);
        if (handed >= cost) {
            used_ -= handed - cost;
            if (handed > cost) hand_on_locked();
            return true;
        }
        used_ -= handed;
    }
    const bool first = w.queued ? queue_.front() == &w : queue_.empty();
    if (first && fits_locked(cost)) {
        if (w.queued) {
            queue_.pop_front();
            w.queued = false;
        }
        used_ += cost;
        // It may have held the head: the next may fit now.
        hand_on_locked();
        return true;
    }
    w.want = cost;
    if (!w.queued) {
        queue_.push_back(&w);
        w.queued = true;
    }
    return false;
}

void buffer_budget_t::give(uint64_t bytes, waiter_t *done) {
    std::lock_guard lk(lock_);
    used_ -= bytes;
    if (done) {
        if (done->queued) {
            queue_.remove(done);
            done->queued = false;
        }
        used_ -= std::exchange(done->handed, 0);
    }
    hand_on_locked();
}

uint64_t buffer_budget_t::used() {
    std::lock_guard lk(lock_);
    return used_;
}

std::size_t buffer_budget_t::waiting() {
    std::lock_guard lk(lock_);
    return queue_.size();
}

// The first waiters that fit get their bytes set aside, in the order they
// came, and are woken; the first that does not fit keeps the others behind
// it, so a large command is not starved by a stream of small ones.
void buffer_budget_t::hand_on_locked() {
    while (!queue_.empty()) {
        waiter_t *w = queue_.front();
        if (!fits_locked(w->want)) return;
        queue_.pop_front();
        w->queued = false;
        used_ += w->want;
        w->handed += w->want;
        const uint64_t one = 1;
        if (w->wake_fd >= 0) (void)!write(w->wake_fd, &one, sizeof one);
    }
}

target_t::target_t(const target_config_t &cfg)
    : buffers_(kBufferBudget), login_timeout_ms_(kDefaultTimeoutMs), idle_timeout_ms_(kDefaultTimeoutMs) {
    lu_.bc = cfg.bc;
    chap_.set(cfg.chap);
    access_.set(cfg.access);
}

target_t::~target_t() { stop(); }

void target_t::reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->t.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes room for one more connection: true when there is, possibly after
// ending the oldest connection still in login.
bool target_t::make_room(std::size_t threads) {
    if (threads >= kMaxConnections + kMaxEnding) return false;
    std::lock_guard lk(registry_);
    std::size_t live = 0;
    for (const entry_t &e : conns_) live += e.evicted ? 0 : 1;
    if (live < kMaxConnections) return true;
    for (entry_t &e : conns_) {
        if (!e.evicted && !e.c->logged_in) {
            e.evicted = true;
            shutdown(e.c->sock, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

void target_t::accept_main() {
    while (running_.load()) {
        int fd = accept4(listen_sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running_.load()) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: wait for connections to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                reap();
                continue;
            }
            break;
        }
        if (!running_.load()) {
            close(fd);
            break;
        }
        // Another user's connection is closed before a byte of it is read,
        // and never takes the room of one that may stay.
        if (!access_admit(access_.get(), fd)) {
            close(fd);
            continue;
        }
        reap();
        // Connections told to go end within moments; wait for one rather
        // than turn a well-behaved initiator away.
        for (int k = 0; k < 1000 && threads_.size() >= kMaxConnections + kMaxEnding; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reap();
        }
        if (!make_room(threads_.size())) {
            close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto in_registry = std::make_shared<std::promise<void>>();
        std::future<void> registered = in_registry->get_future();
        try {
            std::thread t([this, fd, port = port_, done, in_registry] {
                conn_loop(*this, fd, port, [&] { in_registry->set_value(); });
                done->store(true);
            });
            threads_.push_back({std::move(t), done});
        } catch (...) {
            close(fd);  // no thread to be had
            continue;
        }
        // make_room counts the registry: a burst must not outrun the
        // threads' registration, or connections past the bound are let in
        // without making room, and the next ones wait behind the thread
        // bound while a well-behaved initiator waits in the backlog.
        registered.wait();
    }
}

status_t target_t::bind(int port) {
    if (listen_sock_ >= 0) return status_fail(errc::state, "the target's listening socket is already open");
    int bound = port;
    int fd = -1;
    if (status_t st = open_listen_socket(port, &fd, &bound); !st) return st;
    listen_sock_ = fd;
    port_ = bound;
    return status_ok();
}

status_t target_t::start(int port) {
    if (running_.load()) return status_fail(errc::state, "the target already runs");
    const bool bound_here = listen_sock_ < 0;
    if (bound_here) {
        if (status_t st = bind(port); !st) return st;
    }
    {
        std::lock_guard lk(registry_);
        stopping_ = false;
    }
    running_.store(true);
    try {
        accept_thread_ = std::thread([this] { accept_main(); });
    } catch (...) {
        running_.store(false);
        if (bound_here) unbind();
        return status_fail(errc::net, "server thread create failed");
    }
    return status_ok();
}

void target_t::unbind() {
    if (running_.load() || accept_thread_.joinable() || listen_sock_ < 0) return;
    close(listen_sock_);
    listen_sock_ = -1;
    port_ = 0;
}

void target_t::stop() {
    if (accept_thread_.joinable()) {
        running_.store(false);
        shutdown(listen_sock_, SHUT_RDWR);
        poke_listener(port_);
        accept_thread_.join();
        // Closed only after the join, so the accept never meets a reused
        // descriptor number.
        close(listen_sock_);
        listen_sock_ = -1;
    } else {
        unbind();  // bound by a start that never came
    }
    {
        std::lock_guard lk(registry_);
        stopping_ = true;
        // A registered connection closes its socket only after it left
        // the registry, so every descriptor here is still its own.
        for (entry_t &e : conns_) shutdown(e.c->sock, SHUT_RDWR);
    }
    for (conn_thread_t &t : threads_) t.t.join();
    threads_.clear();
    port_ = 0;
    std::lock_guard lk(registry_);
    stopping_ = false;
}

void target_t::set_timeouts(int login_ms, int idle_ms) {
    login_timeout_ms_.store(login_ms > 0 ? login_ms : kDefaultTimeoutMs);
    idle_timeout_ms_.store(idle_ms > 0 ? idle_ms : kDefaultTimeoutMs);
}

bool target_t::register_conn(conn_t *c) {
    std::lock_guard lk(registry_);
    if (stopping_) return false;
    conns_.push_back({c, {}});
    return true;
}

void target_t::unregister_conn(conn_t *c) {
    std::lock_guard lk(registry_);
    conns_.remove_if([c](const entry_t &e) { return e.c == c; });
}

void target_t::reinstate(conn_t *c, const char *initiator_name, const uint8_t *isid) {
    std::string key(initiator_name);
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(isid), 6);
    std::lock_guard lk(registry_);
    for (entry_t &e : conns_) {
        if (e.c == c) {
            e.key = key;
        } else if (!e.key.empty() && e.key == key) {
            // The initiator lost that connection and logs in again: the old
            // one ends, its commands are aborted.
            e.key.clear();
            e.evicted = true;
            shutdown(e.c->sock, SHUT_RDWR);
        }
    }
}

int target_t::connection_count() {
    std::lock_guard lk(registry_);
    return static_cast<int>(conns_.size());
}

void target_t::for_each_conn(const std::function<void(conn_t *)> &fn) {
    std::lock_guard lk(registry_);
    for (entry_t &e : conns_)
        if (!e.evicted) fn(e.c);
}

void target_t::shutdown_all() {
    std::lock_guard lk(registry_);
    for (entry_t &e : conns_) shutdown(e.c->sock, SHUT_RDWR);
}

void target_t::ended_notify() {
    { std::lock_guard lk(ended_lock_); }
    ended_.notify_all();
}

void target_t::ended_wait(const std::function<bool()> &done) {
    std::unique_lock lk(ended_lock_);
    ended_.wait(lk, done);
}

void target_t::set_tasks(conn_t *c, conn_tasks_t *ts) {
    std::lock_guard lk(registry_);
    c->tasks = ts;
}
