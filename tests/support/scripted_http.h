// A tiny raw-socket HTTP server for tests that need exact bytes on the wire:
// it records every request as received (header block plus a body of
// Content-Length bytes) and answers each one with the next scripted reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ts {

class ScriptedHttp {
public:
    struct Reply {
        std::string bytes;  // sent as is
        bool close = true;  // close the connection after sending
    };

    // Listens on 127.0.0.1 and a free port; serves one connection at a time.
    ScriptedHttp();
    ~ScriptedHttp();
    ScriptedHttp(const ScriptedHttp &) = delete;
    ScriptedHttp &operator=(const ScriptedHttp &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // http://127.0.0.1:PORT followed by path.
    std::string url(const std::string &path = "/") const;

    // Replies are used in order, one per request. A request with no reply
    // left gets its connection closed without an answer.
    void push(std::string bytes, bool close = true);
    // The raw requests received so far.
    std::vector<std::string> requests() const;
    // Waits (bounded) until at least n requests were recorded.
    bool wait_requests(size_t n, int timeout_ms = 10000) const;
    // How many connections were accepted so far.
    int connections() const { return connections_; }

private:
    void serve();
    void serve_connection(int fd);
    bool next_reply(Reply *r);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<Reply> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace ts
