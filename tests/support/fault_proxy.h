// A fault-injecting HTTP/1.1 forwarding proxy for robustness tests. It
// listens on 127.0.0.1 and a free port; a client uses http://127.0.0.1:PORT as
// if it were the server, and each request is forwarded to the upstream server
// on 127.0.0.1:upstream_port unless a fault is switched on for its method.
// Every connection carries one request and is closed after its answer
// ("Connection: close" both ways). Thread-safe; the destructor stops and
// joins every thread, also those of stalled connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ts {

enum class Fault {
    None,               // forward the request, relay the answer
    Status500,          // answer 500 Internal Server Error without forwarding
    Status503,          // answer 503 Service Unavailable without forwarding
    Status403,          // answer 403 Forbidden without forwarding (a final refusal)
    Reset,              // read the request, then reset the connection (RST)
    StallSilent,        // read the request, then send nothing until the client gives up
    StallAfterHeaders,  // forward, relay the answer's header block, then send nothing more
    CutBody,            // forward, relay the header block and half the body, then close
};

class FaultProxy {
public:
    explicit FaultProxy(int upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:PORT

    // Switches the fault for one method ("GET", "PUT", ...) or, with an empty
    // method, for every method without a fault of its own. With times >= 0
    // the fault hits that many requests and then turns itself off.
    void set_fault(const std::string &method, Fault f, int times = -1);
    void clear_faults();

    // Complete requests received per method ("" counts all of them), and how
    // many of them met a fault.
    uint64_t seen(const std::string &method = "") const;
    uint64_t faulted(const std::string &method = "") const;
    // Bytes received from clients so far (request heads and bodies, also of
    // requests that met a fault or were cut short).
    uint64_t bytes_from_clients() const { return bytes_in_.load(); }
    // Waits (bounded) until seen(method) reaches n.
    bool wait_seen(const std::string &method, uint64_t n, int timeout_ms) const;

private:
    struct Rule {
        Fault fault = Fault::None;
        int times = -1;
    };
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(int fd);
    Fault take_fault(const std::string &method);
    void reap(bool all);

    int listen_fd_ = -1;
    int port_ = 0;
    int upstream_port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_in_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, Rule> rules_;
    std::map<std::string, uint64_t> seen_;
    std::map<std::string, uint64_t> faulted_;
    std::list<Worker> workers_;  // touched by the accept thread and the destructor only
    std::thread accept_thread_;
};

}  // namespace ts
