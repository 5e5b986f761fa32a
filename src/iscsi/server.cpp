// The server: listening socket, accept thread, one thread per connection
// (bounded), and the registry of live connections that a stop ends and
// session reinstatement searches.
#include "iscsi/server.h"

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
#include <vector>

#include "error.h"
#include "iscsi/iscsi.h"
#include "iscsi/peer.h"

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

std::atomic<int> g_login_timeout_ms{kDefaultTimeoutMs};
std::atomic<int> g_idle_timeout_ms{kDefaultTimeoutMs};

struct entry_t {
    conn_t *c;
    std::string key;  // InitiatorName and ISID once a normal session logs in
    bool evicted = false;
};

struct registry_t {
    std::mutex lock;
    std::list<entry_t> conns;  // in order of arrival
    bool stopping = false;
};
// Never destroyed: a connection thread of a test may still end while the
// process exits.
registry_t &registry() {
    static auto *r = new registry_t;
    return *r;
}

struct conn_thread_t {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
};

struct server_t {
    int listen_sock = -1;
    int port = 0;
    std::atomic<bool> running{false};
    std::thread accept_thread;
    std::list<conn_thread_t> threads;  // accept thread only, then stop
};
server_t g_server;

void reap(std::list<conn_thread_t> &threads) {
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
            it->t.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes room for one more connection: true when there is, possibly after
// ending the oldest connection still in login.
bool make_room(std::size_t threads) {
    if (threads >= kMaxConnections + kMaxEnding) return false;
    registry_t &r = registry();
    std::lock_guard lk(r.lock);
    std::size_t live = 0;
    for (const entry_t &e : r.conns) live += e.evicted ? 0 : 1;
    if (live < kMaxConnections) return true;
    for (entry_t &e : r.conns) {
        if (!e.evicted && !e.c->logged_in) {
            e.evicted = true;
            shutdown(e.c->sock, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

void accept_main() {
    server_t &s = g_server;
    while (s.running.load()) {
        int fd = accept4(s.listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!s.running.load()) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: wait for connections to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                reap(s.threads);
                continue;
            }
            break;
        }
        if (!s.running.load()) {
            close(fd);
            break;
        }
        // Another user's connection is closed before a byte of it is read,
        // and never takes the room of one that may stay.
        if (!access_admit(fd)) {
            close(fd);
            continue;
        }
        reap(s.threads);
        // Connections told to go end within moments; wait for one rather
        // than turn a well-behaved initiator away.
        for (int k = 0; k < 1000 && s.threads.size() >= kMaxConnections + kMaxEnding; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reap(s.threads);
        }
        if (!make_room(s.threads.size())) {
            close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto in_registry = std::make_shared<std::promise<void>>();
        std::future<void> registered = in_registry->get_future();
        try {
            std::thread t([fd, port = s.port, done, in_registry] {
                conn_loop(fd, port, [&] { in_registry->set_value(); });
                done->store(true);
            });
            s.threads.push_back({std::move(t), done});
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

int open_listen_socket(int port, int *bound) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int e = errno;
        set_err("socket creation failed: %s", std::strerror(e));
        return -1;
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
        set_errf("bind failed on 127.0.0.1:%d: %s%s", port, std::strerror(e), bind_hint(e));
        return -1;
    }
    if (listen(s, kListenBacklog) != 0) {
        const int e = errno;
        close(s);
        set_err("listen failed: %s", std::strerror(e));
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *bound = ntohs(a.sin_port);
    return s;
}

}  // namespace

bool iscsi_server_bind(int port) {
    server_t &s = g_server;
    if (s.listen_sock >= 0) {
        set_err("the target's listening socket is already open", nullptr);
        return false;
    }
    int bound = port;
    int fd = open_listen_socket(port, &bound);
    if (fd < 0) return false;
    s.listen_sock = fd;
    s.port = bound;
    return true;
}

bool iscsi_server_start(int port) {
    server_t &s = g_server;
    if (s.running.load()) {
        set_err("the target already runs", nullptr);
        return false;
    }
    const bool bound_here = s.listen_sock < 0;
    if (bound_here && !iscsi_server_bind(port)) return false;
    {
        std::lock_guard lk(registry().lock);
        registry().stopping = false;
    }
    s.running.store(true);
    try {
        s.accept_thread = std::thread(accept_main);
    } catch (...) {
        s.running.store(false);
        if (bound_here) iscsi_server_unbind();
        set_err("server thread create failed", nullptr);
        return false;
    }
    return true;
}

void iscsi_server_unbind() {
    server_t &s = g_server;
    if (s.running.load() || s.accept_thread.joinable() || s.listen_sock < 0) return;
    close(s.listen_sock);
    s.listen_sock = -1;
    s.port = 0;
}

void iscsi_server_stop() {
    server_t &s = g_server;
    if (s.accept_thread.joinable()) {
        s.running.store(false);
        shutdown(s.listen_sock, SHUT_RDWR);
        poke_listener(s.port);
        s.accept_thread.join();
        // Closed only after the join, so the accept never meets a reused
        // descriptor number.
        close(s.listen_sock);
        s.listen_sock = -1;
    } else {
        iscsi_server_unbind();  // bound by a start that never came
    }
    registry_t &r = registry();
    {
        std::lock_guard lk(r.lock);
        r.stopping = true;
        // A registered connection closes its socket only after it left
        // the registry, so every descriptor here is still its own.
        for (entry_t &e : r.conns) shutdown(e.c->sock, SHUT_RDWR);
    }
    for (conn_thread_t &t : s.threads) t.t.join();
    s.threads.clear();
    s.port = 0;
    std::lock_guard lk(r.lock);
    r.stopping = false;
}

int iscsi_server_port() { return g_server.running.load() ? g_server.port : 0; }

void iscsi_server_set_timeouts(int login_ms, int idle_ms) {
    g_login_timeout_ms.store(login_ms > 0 ? login_ms : kDefaultTimeoutMs);
    g_idle_timeout_ms.store(idle_ms > 0 ? idle_ms : kDefaultTimeoutMs);
}
int iscsi_login_timeout_ms() { return g_login_timeout_ms.load(); }
int iscsi_idle_timeout_ms() { return g_idle_timeout_ms.load(); }

bool server_register(conn_t *c) {
    registry_t &r = registry();
    std::lock_guard lk(r.lock);
    if (r.stopping) return false;
    r.conns.push_back({c, {}});
    return true;
}

void server_unregister(conn_t *c) {
    registry_t &r = registry();
    std::lock_guard lk(r.lock);
    r.conns.remove_if([c](const entry_t &e) { return e.c == c; });
}

void server_reinstate(conn_t *c, const char *initiator_name, const uint8_t *isid) {
    std::string key(initiator_name);
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(isid), 6);
    registry_t &r = registry();
    std::lock_guard lk(r.lock);
    for (entry_t &e : r.conns) {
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

int server_connection_count() {
    registry_t &r = registry();
    std::lock_guard lk(r.lock);
    return static_cast<int>(r.conns.size());
}
