/*
 * Plays back scripted bytes over a loopback socket from one background thread, which accepts a
 * connection, serves requests on it until it ends, and only then accepts the next. The test thread
 * queues replies and reads back the recorded requests; one mutex guards both containers, and a
 * condition variable announces each recorded request. A reply has to be queued before its request
 * is complete, since a request that finds the queue empty ends its connection. Waits are cut into
 * short polls of a stop flag, so the destructor can join the thread soon.
 */
#include "scripted_http.h"
#include "process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ts {
namespace {

constexpr int kTickMs = 50;         // how often a waiting thread looks at the stop flag
constexpr int kIdleLimitMs = 10000;  // a silent client is dropped after this

// Owns a connection's descriptor, so each early return in serve_connection closes it; a copy would
// close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for fd to become readable; false on timeout or stop.
bool wait_readable(int fd, const std::atomic<bool> &stop, int limit_ms) {
    // An interrupted poll counts as a full tick, so signals can shorten the wait but not stretch
    // it. A limit of 10000 ms is at most 200 polls.
    for (int waited = 0; waited < limit_ms && !stop; waited += kTickMs) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kTickMs);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

// The Content-Length of a header block, 0 when there is none.
size_t content_length(const std::string &head) {
    std::string lower(head);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CRLF ties the match to the start of a header line. The 17 below is its two bytes
    // plus the 15 of the name and colon; lowering case keeps offsets, so the number is read from
    // the original.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

bool send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // A send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ScriptedHttp::ScriptedHttp() {
    const int fd = ts::listen_loopback(16, &port_);
    if (fd < 0) return;
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
    stop_ = true;
    // The join comes before the close, because the thread still polls and accepts on this
    // descriptor until it sees the flag.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptedHttp::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttp::push(std::string bytes, bool close) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(Reply{std::move(bytes), close});
}

std::vector<std::string> ScriptedHttp::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool ScriptedHttp::wait_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool ScriptedHttp::next_reply(Reply *r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (replies_.empty()) return false;
    *r = std::move(replies_.front());
    replies_.pop_front();
    return true;
}

void ScriptedHttp::serve() {
    while (!stop_) {
        if (!wait_readable(listen_fd_, stop_, kTickMs)) continue;
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        connections_++;
        serve_connection(c);
    }
}

void ScriptedHttp::serve_connection(int raw) {
    Fd fd(raw);
    std::string in;
    for (;;) {
        // One request: the header block, then Content-Length body bytes.
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd.get(), stop_, kIdleLimitMs)) return;
            char buf[4096];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        // The header block keeps its last CRLF. With the blank line found at 50 and a
        // Content-Length of 4, total is 50 + 4 + 4 = 58; bytes beyond that stay in the buffer for
        // the next request.
        const size_t total = head_end + 4 + content_length(in.substr(0, head_end + 2));
        while (in.size() < total) {
            if (!wait_readable(fd.get(), stop_, kIdleLimitMs)) return;
            char buf[4096];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        Reply reply;
        // Taken before the request is recorded, so a reply pushed by a test that has just seen
        // this request goes to the next one.
        const bool have = next_reply(&reply);
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(in.substr(0, total));
        }
        cv_.notify_all();
        in.erase(0, total);
        if (!have || !send_all(fd.get(), reply.bytes) || reply.close) {
            ::shutdown(fd.get(), SHUT_RDWR);
            return;
        }
    }
}

}  // namespace ts
