// A fault-injecting HTTP/1.1 forwarding proxy for robustness tests. It
// listens on 127.0.0.1 and a free port; a client uses http://127.0.0.1:PORT as
// if it were the server, and each request is forwarded to the upstream server
// on 127.0.0.1:upstream_port unless a fault is switched on for its method.
// Every connection carries one request and is closed after its answer
// ("Connection: close" both ways). Thread-safe; the destructor stops and
// joins every thread, also those of stalled connections and of held requests
// (a held request not yet due then never reaches the upstream).
#pragma once

#include <atomic>
#include <chrono>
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
    Status507,          // answer 507 Insufficient Storage without forwarding (a full disk)
    Reset,              // read the request, then reset the connection (RST)
    StallSilent,        // read the request, then send nothing until the client gives up
    StallAfterHeaders,  // forward, relay the answer's header block, then send nothing more
    CutBody,            // forward, relay the header block and half the body, then close
    // A buffering reverse proxy in front of a slow backend. Both read the whole
    // request first and forward it hold_ms after it arrived.
    HoldThenForward,  // the client waits on its open connection and gets the answer
    HoldDropForward,  // the client connection ends after drop_ms without an answer; the
                      // request still reaches the upstream later and its answer is dropped
};

// Per-rule timing of the hold faults (ignored by the others). Times count from
// the moment the whole request was read.
struct FaultParams {
    int hold_ms = 0;          // until the request goes upstream
    int drop_ms = 0;          // HoldDropForward: until the client connection ends
    bool drop_reset = false;  // HoldDropForward: end it with a reset instead of a clean close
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
    // the fault hits that many requests and then turns itself off. A request
    // takes its fault (and its hold times) when it has been read; changing or
    // clearing the rules later does not touch it, so holding "every PUT for
    // the next N ms" is times = -1 and clear_faults() after N ms, and the
    // requests held meanwhile are still delivered.
    void set_fault(const std::string &method, Fault f, int times = -1, FaultParams params = {});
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
    // Held requests (either hold fault) that reached the upstream after their
    // hold and got its answer, so the upstream has carried them out; and a
    // bounded wait until there are n of them.
    uint64_t delivered_late() const;
    bool wait_delivered_late(uint64_t n, int timeout_ms) const;

private:
    struct Rule {
        Fault fault = Fault::None;
        int times = -1;
        FaultParams params;
    };
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(int fd);
    Rule take_fault(const std::string &method);
    // Sleeps until t; false when the proxy stops first.
    bool sleep_until(std::chrono::steady_clock::time_point t) const;
    // Forwards a held request and counts it once the upstream has answered.
    bool deliver_late(const std::string &request, std::string &answer);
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
    uint64_t delivered_late_ = 0;
    std::list<Worker> workers_;  // touched by the accept thread and the destructor only
    std::thread accept_thread_;
};

}  // namespace ts
