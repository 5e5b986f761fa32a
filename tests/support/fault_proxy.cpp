#include "fault_proxy.h"
#include "process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ts {
namespace {

constexpr int kTickMs = 50;               // how often a waiting thread looks at the stop flag
constexpr int kIdleLimitMs = 30000;       // a silent client or upstream is dropped after this
constexpr int kStallLimitMs = 300000;     // a stall ends at the latest after this
constexpr size_t kMaxHead = 65536;        // request header block
constexpr size_t kMaxBody = 64u << 20;    // request body

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes with SO_LINGER 0, so the peer sees a reset instead of an end of stream.
    void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    // Closes now with an end of stream (the whole request was read, so no
    // unread data turns it into a reset).
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Waits until fd is ready for `events`; false on timeout, error or stop.
bool wait_ready(int fd, short events, const std::atomic<bool> &stop, int limit_ms) {
    // Time is counted in ticks, not measured: 30000 ms at 50 ms a tick is 600 polls, and an
    // interrupted poll costs a whole tick. A limit of kTickMs gives a single poll, as accept_loop
    // uses it.
    for (int waited = 0; waited < limit_ms && !stop; waited += kTickMs) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, kTickMs);
        // A hang-up or socket error also counts as ready; the recv or send that follows reports
        // it.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

// Appends what one recv gives; false at end of stream, on error or timeout.
bool recv_some(int fd, std::string &in, const std::atomic<bool> &stop) {
    // The idle limit starts afresh with each call, so a slow peer that keeps sending is not
    // dropped.
    if (!wait_ready(fd, POLLIN, stop, kIdleLimitMs)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
}

bool send_all(int fd, const char *p, size_t n, const std::atomic<bool> &stop) {
    while (n > 0) {
        if (!wait_ready(fd, POLLOUT, stop, kIdleLimitMs)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. MSG_DONTWAIT takes what fits now; a blocking send of a large
        // buffer could sit in the kernel without looking at stop.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool send_all(int fd, const std::string &s, const std::atomic<bool> &stop) {
    return send_all(fd, s.data(), s.size(), stop);
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header block without its final empty line split into lines.
struct Head {
    std::string first;                // request or status line
    std::vector<std::string> fields;  // "Name: value"
};

Head split_head(const std::string &block) {
    Head h;
    size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        size_t eol = block.find("\r\n", pos);
        // The block comes without its closing CRLF, so the last line runs to the end of the
        // string; pos then lands past the end and the loop stops.
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            h.first = line;
            first = false;
        } else if (!line.empty()) {
            h.fields.push_back(line);
        }
    }
    return h;
}

// The first matching field wins, and a missing or non-numeric length counts as 0. The 15 skips
// "content-length:"; strtoull skips the blanks after it.
size_t content_length(const Head &h) {
    for (const std::string &f : h.fields)
        if (lower(f).rfind("content-length:", 0) == 0) return std::strtoull(f.c_str() + 15, nullptr, 10);
    return 0;
}

// The request as forwarded: hop-by-hop connection fields replaced by
// "Connection: close", so the upstream ends its answer with end of stream.
std::string forward_head(const Head &h) {
    std::string out = h.first + "\r\n";
    for (const std::string &f : h.fields) {
        const std::string l = lower(f);
        if (l.rfind("connection:", 0) == 0 || l.rfind("keep-alive:", 0) == 0 ||
            l.rfind("proxy-connection:", 0) == 0)
            continue;
        out += f + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

std::string status_reply(int code, const char *reason) {
    static const char kBody[] = "fault injected by the test proxy\n";
    // The length leaves out the terminating NUL, which the string concatenation does not send
    // either.
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(sizeof kBody - 1) + "\r\nConnection: close\r\n\r\n" + kBody;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends the request upstream and reads its whole answer (until end of stream).
bool exchange(int upstream_port, const std::string &request, std::string &answer, const std::atomic<bool> &stop) {
    Fd up(connect_loopback(upstream_port));
    if (up.get() < 0 || !send_all(up.get(), request, stop)) return false;
    // An idle timeout, an error or a stop ends this loop just like end of stream. What has arrived
    // by then counts as the answer if it holds at least a complete header block.
    while (recv_some(up.get(), answer, stop)) {
    }
    return answer.find("\r\n\r\n") != std::string::npos;
}

// Holds a connection open without a byte until the client gives up or the
// proxy stops.
void stall(int fd, const std::atomic<bool> &stop) {
    for (int waited = 0; waited < kStallLimitMs && !stop; waited += kTickMs) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kTickMs);
        if (rc < 0 && errno != EINTR) return;
        // Incoming bytes are read and dropped, so that the client's close shows up as a recv of 0
        // and poll does not keep firing on unread data.
        if (rc > 0) {
            char buf[4096];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
    // If listening fails, listen_fd_ stays -1, ok() reports false and no thread is started.
    const int fd = ts::listen_loopback(64, &port_);
    if (fd < 0) return;
    listen_fd_ = fd;
    accept_thread_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
    {
        // Under the lock, so that a thread holding a request cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FaultProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::set_fault(const std::string &method, Fault f, int times, FaultParams params) {
    std::lock_guard<std::mutex> lock(mu_);
    if (f == Fault::None || times == 0)
        rules_.erase(method);
    else
        rules_[method] = Rule{f, times, params};
}

void FaultProxy::clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
}

uint64_t FaultProxy::seen(const std::string &method) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seen_.find(method);
    return it == seen_.end() ? 0 : it->second;
}

uint64_t FaultProxy::faulted(const std::string &method) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = faulted_.find(method);
    return it == faulted_.end() ? 0 : it->second;
}

bool FaultProxy::wait_seen(const std::string &method, uint64_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before the first wait, so a count already reached returns at once.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = seen_.find(method);
        return it != seen_.end() && it->second >= n;
    });
}

uint64_t FaultProxy::delivered_late() const {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_late_;
}

bool FaultProxy::wait_delivered_late(uint64_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return delivered_late_ >= n; });
}

bool FaultProxy::sleep_until(std::chrono::steady_clock::time_point t) const {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_until(lock, t, [this] { return stop_.load(); });
}

bool FaultProxy::deliver_late(const std::string &request, std::string &answer) {
    if (!exchange(upstream_port_, request, answer, stop_)) return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++delivered_late_;
    }
    cv_.notify_all();
    return true;
}

// Counts the request and picks its fault: the method's own rule, else the
// rule for every method.
FaultProxy::Rule FaultProxy::take_fault(const std::string &method) {
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_[method];
    ++seen_[""];
    auto it = rules_.find(method);
    if (it == rules_.end()) it = rules_.find("");
    Rule f;
    if (it != rules_.end()) {
        f = it->second;
        if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
        ++faulted_[method];
        ++faulted_[""];
    }
    cv_.notify_all();
    return f;
}

void FaultProxy::reap(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // A worker sets done as its last step, so this join hardly waits. With all set, the join
        // relies on stop_ to end workers that are still stalled.
        if (all || it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void FaultProxy::accept_loop() {
    while (!stop_) {
        reap(false);
        // Waiting one tick at a time lets finished workers be joined even when no new client
        // comes.
        if (!wait_ready(listen_fd_, POLLIN, stop_, kTickMs)) continue;
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The thread keeps a reference to its entry, which holds because a std::list does not move
        // its elements when others are added or erased.
        Worker &w = workers_.emplace_back();
        w.thread = std::thread([this, c, &w] {
            serve(c);
            w.done = true;
        });
    }
    reap(true);
}

void FaultProxy::serve(int raw) {
    Fd fd(raw);
    std::string in;
    struct Count {
        std::atomic<uint64_t> &total;
        const std::string &in;
        ~Count() { total += in.size(); }
    } count{bytes_in_, in};
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > kMaxHead || !recv_some(fd.get(), in, stop_)) return;
    }
    const Head head = split_head(in.substr(0, head_end));
    const size_t body_len = content_length(head);
    if (body_len > kMaxBody) return;
    while (in.size() < head_end + 4 + body_len)
        if (!recv_some(fd.get(), in, stop_)) return;
    const std::string method = head.first.substr(0, head.first.find(' '));
    const std::string body = in.substr(head_end + 4, body_len);
    // Counted now rather than on return, so the count is complete before the
    // client can see an answer (or a hold ends).
    bytes_in_ += in.size();
    in.clear();

    const auto arrived = std::chrono::steady_clock::now();
    const Rule rule = take_fault(method);
    const Fault fault = rule.fault;
    const auto after = [&](int ms) { return arrived + std::chrono::milliseconds(std::max(ms, 0)); };
    switch (fault) {
    case Fault::Status500:
        send_all(fd.get(), status_reply(500, "Internal Server Error"), stop_);
        return;
    case Fault::Status503:
        send_all(fd.get(), status_reply(503, "Service Unavailable"), stop_);
        return;
    case Fault::Status403:
        send_all(fd.get(), status_reply(403, "Forbidden"), stop_);
        return;
    case Fault::Status507:
        send_all(fd.get(), status_reply(507, "Insufficient Storage"), stop_);
        return;
    case Fault::Reset:
        fd.reset();
        return;
    case Fault::StallSilent:
        stall(fd.get(), stop_);
        return;
    case Fault::HoldDropForward: {
        // The client's end and the late delivery happen in the order of their times.
        const auto drop_at = after(rule.params.drop_ms);
        const auto forward_at = after(rule.params.hold_ms);
        const auto drop = [&] {
            if (rule.params.drop_reset)
                fd.reset();
            else
                fd.close();
        };
        if (drop_at <= forward_at) {
            if (!sleep_until(drop_at)) return;
            drop();
        }
        if (!sleep_until(forward_at)) return;
        std::string ignored;
        deliver_late(forward_head(head) + body, ignored);
        if (fd.get() >= 0 && sleep_until(drop_at)) drop();
        return;
    }
    default:
        break;
    }

    std::string answer;
    bool forwarded;
    if (fault == Fault::HoldThenForward) {
        // The client may give up meanwhile; the request still goes upstream.
        if (!sleep_until(after(rule.params.hold_ms))) return;
        forwarded = deliver_late(forward_head(head) + body, answer);
    } else {
        forwarded = exchange(upstream_port_, forward_head(head) + body, answer, stop_);
    }
    if (!forwarded) {
        send_all(fd.get(), status_reply(502, "Bad Gateway"), stop_);
        return;
    }
    const size_t answer_head = answer.find("\r\n\r\n") + 4;
    switch (fault) {
    case Fault::StallAfterHeaders:
        if (send_all(fd.get(), answer.data(), answer_head, stop_)) stall(fd.get(), stop_);
        return;
    case Fault::CutBody:
        // An answer without a body has nothing to cut and goes out whole.
        send_all(fd.get(), answer.data(), answer_head + (answer.size() - answer_head) / 2, stop_);
        return;
    default:
        send_all(fd.get(), answer, stop_);
        return;
    }
}

}  // namespace ts
