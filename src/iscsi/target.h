// The iSCSI target: one disk (a block cache, handed in) served on a
// listening socket on 127.0.0.1, with its connections, its access and CHAP
// settings, its identity, its persistent reservations and its timeouts.
// Nothing of it is process-wide: two targets on two ports serve two disks
// side by side. The lifecycle layer builds one per start and destroys it at
// the stop.
//
// Its threads (the accept thread, a reader per connection, the command
// workers) and its locks (the registry's, a connection's task and send
// locks, the reservations', the unit attentions', the block ranges', the
// wait for ended commands) are in the library's one list of threads and
// locks, in precedence order, in nuvelka_internal.h. The buffer budget's
// lock is a leaf taken inside a connection's task lock. stop() joins every
// thread; none of them takes the lifecycle layer's state lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "iscsi/chap.h"
#include "iscsi/peer.h"
#include "scsi/scsi.h"
#include "status.h"

struct blockcache_t;
struct conn_t;
struct conn_tasks_t;

// The bytes of buffered write data and read buffers that all connections
// of a target may hold at once, so that memory stays bounded however many
// initiators write. Each connection asks for its commands in arrival order;
// connections that must wait are served first come, first served, and one
// command larger than the budget is granted once nothing else is held (so
// it runs, alone, instead of waiting forever).
class buffer_budget_t {
public:
    // One per connection. Under the budget's lock.
    struct waiter_t {
        uint64_t want = 0;    // while queued: the cost of its first command not granted
        uint64_t handed = 0;  // set aside for it when it came first, not yet taken
        bool queued = false;
        int wake_fd = -1;     // an eventfd, written once bytes were set aside
    };

    explicit buffer_budget_t(uint64_t limit) : limit_(limit) {}
    buffer_budget_t(const buffer_budget_t &) = delete;
    buffer_budget_t &operator=(const buffer_budget_t &) = delete;

    // True when `cost` bytes are now held for w's next command; false when
    // it must wait: w is queued, and its wake_fd is written once bytes are
    // set aside for it (take again then).
    bool take(waiter_t &w, uint64_t cost);
    // Held bytes come back; with `done`, that connection waits for nothing
    // now (its commands went, or it ends): it leaves the queue and what was
    // set aside for it comes back too. Waiters that fit now are handed theirs.
    void give(uint64_t bytes, waiter_t *done = nullptr);

    uint64_t limit() const { return limit_; }
    // Bytes held or set aside, and connections waiting (for tests).
    uint64_t used();
    std::size_t waiting();

private:
    bool fits_locked(uint64_t cost) const { return used_ == 0 || used_ + cost <= limit_; }
    void hand_on_locked();

    const uint64_t limit_;
    std::mutex lock_;  // a leaf
    uint64_t used_ = 0;
    std::list<waiter_t *> queue_;
};

// What a new target serves and who may use it.
struct target_config_t {
    blockcache_t *bc = nullptr;  // the disk; the target reaches storage only through it
    chap_config_t chap;          // off unless set
    access_policy_t access;      // the owner and root unless set
};

// Write data and read buffers all connections of a target hold at once.
// The cache (256 MiB by default) and this make most of the host's memory.
constexpr uint64_t kBufferBudget = 6ull * 1024 * 1024;

class target_t {
public:
    explicit target_t(const target_config_t &cfg);
    // Stops the target and closes its socket.
    ~target_t();
    target_t(const target_t &) = delete;
    target_t &operator=(const target_t &) = delete;

    // Opens the listening socket on 127.0.0.1:port (0: any free port)
    // without accepting anything yet: connections wait in the backlog until
    // start(). A start binds before it touches the remote file, so that a
    // busy port fails with nothing done. errc::net ("socket creation
    // failed: REASON", "bind failed on 127.0.0.1:N: REASON ...", "listen
    // failed: REASON"), or errc::state when a socket is already open.
    status_t bind(int port);
    // Starts the accept thread on the socket bind() opened, or binds port
    // first when none is open (port is not used otherwise). errc::net
    // ("server thread create failed", or a bind failure), or errc::state
    // when the target already runs; a socket this call bound itself is
    // closed again, one bound before stays open for unbind().
    status_t start(int port);
    // Closes the socket of a bind() that no start serves (a start that
    // failed later); nothing when none is open or the target runs.
    void unbind();
    // Ends every connection, joins every thread of the target and closes
    // the listening socket. Nothing of the target runs afterwards.
    void stop();
    bool running() const { return running_.load(); }

    // The disk's identity, set before the target starts: the identity text
    // names the remote file (its URL without credentials, or the mock
    // file's full path), and the unit serial number and device identifiers
    // derive from it, so the same file is the same disk across restarts.
    void set_identity(const char *identity) { scsi_identity_set(&lu_.identity, identity); }
    // The time a connection has to finish its login, and the silence after
    // which a logged-in session is pinged (closed after two unanswered
    // pings). 0 restores the defaults of 15 s.
    void set_timeouts(int login_ms, int idle_ms);
    int login_timeout_ms() const { return login_timeout_ms_.load(); }
    int idle_timeout_ms() const { return idle_timeout_ms_.load(); }
    // Who may use the disk; a change applies to logins and connections
    // that come after it.
    void set_chap(const chap_config_t &cfg) { chap_.set(cfg); }
    void set_access(access_policy_t p) { access_.set(std::move(p)); }
    const chap_settings_t &chap() const { return chap_; }

    // The one logical unit: the disk behind the cache, its identity and its
    // reservations.
    scsi_lu_t &lu() { return lu_; }
    // Write data and read buffers of all its connections (kBufferBudget).
    buffer_budget_t &buffers() { return buffers_; }

    // ---- the registry, used by the connection loop and login -----------------
    // Adds a connection; false when the target is stopping (the connection
    // is then not served).
    bool register_conn(conn_t *c);
    void unregister_conn(conn_t *c);
    // Session reinstatement: ends every other live normal session of the
    // same InitiatorName and ISID; their commands are aborted when they
    // close.
    void reinstate(conn_t *c, const char *initiator_name, const uint8_t *isid);
    // Number of registered connections (for tests).
    int connection_count();
    // Calls fn for every registered connection, under the registry lock
    // (fn may take a connection's task lock, nothing else of the target).
    void for_each_conn(const std::function<void(conn_t *)> &fn);
    // Sets a connection's commands in flight (conn_t::tasks), under the
    // registry lock, so for_each_conn never meets a list being torn down.
    void set_tasks(conn_t *c, conn_tasks_t *ts);
    // Ends every connection (a TARGET COLD RESET).
    void shutdown_all();
    // Commands of one session that a reset from another waits for: their
    // end is told here, and the reset waits until done() holds.
    void ended_notify();
    void ended_wait(const std::function<bool()> &done);

private:
    struct entry_t {
        conn_t *c;
        std::string key;  // InitiatorName and ISID once a normal session logs in
        bool evicted = false;
    };
    struct conn_thread_t {
        std::thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_main();
    bool make_room(std::size_t threads);
    void reap();

    scsi_lu_t lu_;
    buffer_budget_t buffers_;
    chap_settings_t chap_;
    access_settings_t access_;
    std::atomic<int> login_timeout_ms_;
    std::atomic<int> idle_timeout_ms_;

    int listen_sock_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread accept_thread_;
    std::list<conn_thread_t> threads_;  // accept thread only, then stop

    std::mutex ended_lock_;  // a leaf
    std::condition_variable ended_;

    std::mutex registry_;
    std::list<entry_t> conns_;  // in order of arrival; under registry_
    bool stopping_ = false;     // under registry_
};
