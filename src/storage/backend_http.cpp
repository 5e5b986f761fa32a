// The WebDAV backend: ranged GET, partial PUT and PROPFIND on the one remote
// file, with the settings it was opened with.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <utility>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "belmunta-http-engine.h"
#include "error.h"
#include "events.h"
#include "storage/backend_impl.h"

namespace {

// Loops of the request engine: on a near server one loop's thread (which
// copies every byte it receives) holds sequential reads back; a second one
// brought a 10 ms link from 1.6 to 2.1-2.4 GB/s here, a third nothing more.
// Two, given four cores to run on, so that the host keeps its threads few.
unsigned engine_loops() {
    return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kMaxPause = std::chrono::milliseconds(2000);
// The last try of a request comes this long before its deadline, so that
// the answer is in before the command that waits for it must be answered.
constexpr auto kLastTry = std::chrono::milliseconds(1500);

static_assert(sizeof(belmunta_http_request) == 144, "request record layout");

constexpr long kTimeoutMs = 120000;
constexpr long kConnectTimeoutMs = 15000;
constexpr std::size_t kMaxLines = 8;
constexpr std::size_t kMaxExtraLines = kMaxLines - 1;  // room for the operation header
// Bodies the backend keeps at most: a PUT's answer is never read, and a
// depth-0 PROPFIND answer is a few hundred bytes. A server cannot fill the
// memory with an endless answer.
constexpr std::size_t kPutAnswerMax = 65536;
constexpr std::size_t kPropfindAnswerMax = 1048576;

// Releases a collector on every path.
struct CollectGuard {
    belmunta_collect c;
    explicit CollectGuard(std::size_t max) { belmunta_collect_init(&c, max); }
    ~CollectGuard() { belmunta_collect_free(&c); }
    CollectGuard(const CollectGuard &) = delete;
    CollectGuard &operator=(const CollectGuard &) = delete;
};

// A chunk read's answer: status and headers go to the collector, the body
// straight into the caller's buffer. The collector comes first, so the
// record's address is the collector's and the header callback takes it.
struct BodySink {
    belmunta_collect c;  // its body stays empty; c.max limits the transfer
    uint8_t *buf;
    std::size_t len;
    std::size_t got = 0;  // body bytes taken, at most c.max

    BodySink(uint8_t *b, std::size_t n, std::size_t max) : buf(b), len(n) { belmunta_collect_init(&c, max); }
    ~BodySink() { belmunta_collect_free(&c); }
    BodySink(const BodySink &) = delete;
    BodySink &operator=(const BodySink &) = delete;
};

// Takes bytes up to the limit like a collector, keeps those that fit into
// the buffer, and stops the transfer once the body passes the limit.
int sink_body(void *user, const void *data, std::size_t n) {
    auto *k = reinterpret_cast<BodySink *>(static_cast<belmunta_collect *>(user));
    const std::size_t room = k->got < k->c.max ? k->c.max - k->got : 0;
    const std::size_t take = std::min(n, room);
    if (k->got < k->len) std::memcpy(k->buf + k->got, data, std::min(take, k->len - k->got));
    k->got += take;
    if (n > room) {
        k->c.truncated = 1;
        return 1;
    }
    return 0;
}

// The remote file's URL as it may appear in a message (no credentials).
struct DisplayUrl {
    char text[1024];
    explicit DisplayUrl(const char *url) { url_for_display(url, text, sizeof text); }
};

// Answers worth another try: the server is overloaded or restarting. 501
// (not implemented) and 505 are final answers, so is every 4xx but 429.
bool transient(long status) { return status == 429 || (status >= 500 && status <= 599 && status != 501 && status != 505); }

// The pause a 429 or 503 asks for in seconds (Retry-After), or 0.
std::chrono::milliseconds retry_after(const belmunta_collect *c) {
    const char *v = belmunta_hdrs_get(&c->hdrs, "Retry-After");
    if (v == nullptr || *v < '0' || *v > '9') return std::chrono::milliseconds(0);
    const long s = std::strtol(v, nullptr, 10);
    return std::chrono::milliseconds(std::min(s, 3600L) * 1000);
}

// Empties what an attempt collected before the next one.
void restart(belmunta_collect *c, int (*on_body)(void *, const void *, std::size_t)) {
    const std::size_t max = c->max;
    belmunta_collect_free(c);
    belmunta_collect_init(c, max);
    if (on_body == sink_body) reinterpret_cast<BodySink *>(c)->got = 0;
}

// The value of the first getcontentlength element of a PROPFIND answer
// (any namespace prefix): digits, blanks around them allowed. False when the
// element is missing, empty or holds anything else.
bool content_length_of(std::string_view body, uint64_t *size) {
    for (std::size_t pos = 0;;) {
        const std::size_t name = body.find("getcontentlength", pos);
        if (name == std::string_view::npos) return false;
        pos = name + 1;
        const std::size_t open = body.rfind('<', name);
        if (open == std::string_view::npos || body.substr(open + 1, name - open - 1).find_first_of("/ >") !=
                                                   std::string_view::npos)
            continue;  // a closing tag, or the text inside another element
        const std::size_t gt = body.find('>', name);
        if (gt == std::string_view::npos || body[gt - 1] == '/') return false;
        std::size_t i = gt + 1;
        auto blank = [&](std::size_t k) {
            return k < body.size() && (body[k] == ' ' || body[k] == '\t' || body[k] == '\r' || body[k] == '\n');
        };
        while (blank(i)) ++i;
        uint64_t v = 0;
        std::size_t digits = 0;
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i, ++digits) {
            const unsigned d = static_cast<unsigned>(body[i] - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
        }
        while (blank(i)) ++i;
        if (digits == 0 || i >= body.size() || body[i] != '<') return false;
        *size = v;
        return true;
    }
}

// What an HTTP status most likely means for the disk file, to follow the
// status in a message (empty when the status says enough by itself).
const char *status_hint(long status, bool writing) {
    switch (status) {
    case 401: return ": the user name or password is wrong";
    case 403:
        return writing ? ": the server does not let this user write the file (permissions, or a read-only share)"
                       : ": the server does not let this user read the file (permissions)";
    case 500:
        return writing ? ": the server cannot write the file (permissions, a read-only share, or its disk)" : "";
    case 507: return ": the server's disk is full";
    default: return "";
    }
}

// What a transport failure most likely means, to follow it in a message:
// a TLS failure names the fix, an http:// or https:// that does not fit the
// port says so.
const char *transport_hint(const char *err, const std::string &url) {
    if (err == nullptr) return "";
    const std::string_view e(err);
    const bool https = url.rfind("https://", 0) == 0;
    if (https && (e.find("wrong version number") != e.npos || e.find("packet length too long") != e.npos))
        return " (the server does not speak HTTPS on this port: try http://)";
    if (!https && (e.find("HTTP/0.9") != e.npos || e.find("Empty reply") != e.npos))
        return " (the server may expect HTTPS on this port: try https://)";
    if (e.find("certificate") != e.npos || e.find("SSL") != e.npos || e.find("TLS") != e.npos)
        return " (if the server's certificate is signed by your own CA, give its PEM file with --cacert, "
               "\"ca_file\")";
    return "";
}

}  // namespace

void hdr_reset(hdrset_t *hs) { hs->n = 0; }

void hdr_add(hdrset_t *hs, const char *line) {
    if (hs->n < kMaxLines) hs->lines[hs->n++] = line;
}

void hdr_add_extra(hdrset_t *hs, const char *text, char *storage, std::size_t storage_n, std::size_t *used) {
    if (storage_n == 0) return;
    const std::size_t limit = storage_n - 1;
    const char *p = text;
    while (*p != '\0' && hs->n < kMaxExtraLines) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ',') ++p;
        if (*p == '\0') break;

        const char *item;
        std::size_t len;
        if (*p == '"') {
            item = p + 1;
            const char *q = std::strchr(item, '"');
            if (q == nullptr) q = item + std::strlen(item);
            len = static_cast<std::size_t>(q - item);
            p = *q == '"' ? q + 1 : q;
        } else {
            item = p;
            len = std::strcspn(item, "\n,");
            p = item + len;
        }
        if (len == 0 || *used + len + 1 > limit) continue;

        char *copy = storage + *used;
        std::memcpy(copy, item, len);
        copy[len] = '\0';
        while (len > 0 && (copy[len - 1] == '\r' || copy[len - 1] == ' ')) copy[--len] = '\0';
        *used += len + 1;
        const char *line = copy;
        while (*line == ' ') ++line;
        // A line break left inside a line would start another header on the wire.
        if (std::strchr(line, ':') != nullptr && std::strpbrk(line, "\r\n") == nullptr) hdr_add(hs, line);
    }
}

namespace {

// Overwrites a setting's bytes before its memory goes back to the heap.
void wipe(std::string &s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// A clock that goes on while the machine sleeps: a lock's age must count a
// suspend, which the steady clock leaves out.
std::chrono::milliseconds boot_now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::milliseconds(ts.tv_nsec / 1000000);
}

// This boot's id (the kernel's random boot_id), "" when unknown.
std::string boot_id() {
    char id[64] = "";
    if (FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
        if (std::fgets(id, sizeof id, f) == nullptr) id[0] = '\0';
        std::fclose(f);
    }
    std::string s(id);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string host_name() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown host";
    host[sizeof host - 1] = '\0';
    return host;
}

// What the owner text of one of our own locks says: "nuvelka on HOST,
// process PID[, boot ID]". False for any other text.
struct lock_owner_t {
    std::string host;
    long pid = 0;
    std::string boot;
};
bool parse_owner(const std::string &text, lock_owner_t *out) {
    static const char kHead[] = "nuvelka on ";
    static const char kPid[] = ", process ";
    if (text.rfind(kHead, 0) != 0) return false;
    const std::size_t at = text.rfind(kPid);
    if (at == std::string::npos || at < sizeof kHead - 1) return false;
    out->host = text.substr(sizeof kHead - 1, at - (sizeof kHead - 1));
    const char *p = text.c_str() + at + sizeof kPid - 1;
    char *end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || pid <= 0) return false;
    out->pid = pid;
    const std::string rest(end);
    static const char kBoot[] = ", boot ";
    if (rest.rfind(kBoot, 0) == 0) out->boot = rest.substr(sizeof kBoot - 1);
    else if (!rest.empty()) return false;
    return true;
}

// Whether a lock that the owner text describes was left by a process of
// this machine that no longer runs: another boot, a dead PID, or this very
// process (a lock an earlier start of ours could not give back).
bool stale_own_lock(const std::string &owner_text) {
    lock_owner_t o;
    if (!parse_owner(owner_text, &o) || o.host != host_name()) return false;
    const std::string boot = boot_id();
    if (!o.boot.empty() && !boot.empty() && o.boot != boot) return true;
    if (o.pid == static_cast<long>(getpid())) return true;
    if (o.pid > std::numeric_limits<pid_t>::max()) return false;
    return kill(static_cast<pid_t>(o.pid), 0) != 0 && errno == ESRCH;
}

// The text of the first element named `name` (any namespace prefix), inner
// tags dropped, or "" when there is none.
std::string element_text(std::string_view body, std::string_view name, std::size_t from = 0) {
    for (std::size_t at; (at = body.find(name, from)) != std::string_view::npos; from = at + 1) {
        const std::size_t lt = body.rfind('<', at);
        if (lt == std::string_view::npos || body[lt + 1] == '/' ||
            body.substr(lt + 1, at - lt - 1).find_first_of(" >/") != std::string_view::npos)
            continue;
        const char after = at + name.size() < body.size() ? body[at + name.size()] : '\0';
        if (after != '>' && after != ' ') continue;
        const std::size_t open_end = body.find('>', at);
        if (open_end == std::string_view::npos || body[open_end - 1] == '/') return "";
        std::string close = std::string(name) + ">";
        const std::size_t c = body.find(close, open_end);
        const std::size_t end = c == std::string_view::npos ? std::string_view::npos : body.rfind('<', c);
        std::string text;
        bool in_tag = false;
        for (char ch : body.substr(open_end + 1, end == std::string_view::npos ? 200 : end - open_end - 1)) {
            if (ch == '<') in_tag = true;
            else if (ch == '>') in_tag = false;
            else if (!in_tag && static_cast<unsigned char>(ch) >= 0x20) text += ch;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        return text;
    }
    return "";
}

// The active locks a lockdiscovery answer lists: token and owner text.
struct active_lock_t {
    std::string token;  // "opaquelocktoken:..." without angle brackets
    std::string owner;
};
std::vector<active_lock_t> active_locks(std::string_view body) {
    std::vector<active_lock_t> locks;
    for (std::size_t from = 0;;) {
        const std::size_t at = body.find("activelock>", from);
        if (at == std::string_view::npos) break;
        const std::size_t lt = body.rfind('<', at);
        from = at + 1;
        if (lt == std::string_view::npos || body[lt + 1] == '/') continue;
        std::size_t end = body.find("activelock>", from);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view one = body.substr(at, end - at);
        active_lock_t l;
        const std::size_t tok = one.find("locktoken>");
        if (tok != std::string_view::npos) l.token = element_text(one, "href", tok);
        l.owner = element_text(one, "owner");
        if (l.owner.empty()) l.owner = "unknown";
        locks.push_back(std::move(l));
        from = end + 1;
    }
    return locks;
}

// A lock token may go into a header line only when nothing in it could end
// the line or the angle brackets around it.
bool token_ok(const std::string &tok) {
    if (tok.empty()) return false;
    for (char ch : tok)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == '<' || ch == '>' || ch == 0x7f) return false;
    return true;
}

std::string xml_escape(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '&') out += "&amp;";
        else if (ch == '<') out += "&lt;";
        else if (ch == '>') out += "&gt;";
        else out += ch;
    }
    return out;
}

int stop_asked(void *b) { return static_cast<const backend_t *>(b)->cancelled() ? 1 : 0; }
int give_up_asked(void *b) { return static_cast<const backend_t *>(b)->giving_up() ? 1 : 0; }

// How one request is sent: a read gives up at its deadline; a data write is
// never abandoned while its connection is open (a held PUT could still be
// carried out after a newer one, and a slow server still finishes it): only
// the server ending the connection, or a cancel, ends it.
enum class send_kind { bounded, held };

constexpr auto kLockPropBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>";
constexpr auto kSizePropBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><D:getetag/>"
                               "</D:prop></D:propfind>";

class HttpBackend final : public backend_t {
public:
    explicit HttpBackend(const backend_settings_t &s)
        : lock_timeout_(std::max(s.lock_timeout, std::chrono::seconds(1))),
          timeout_line_("Timeout: Second-" + std::to_string(lock_timeout_.count())),
          break_lock_(s.break_lock),
          read_only_(s.read_only),
          redirect_any_(s.redirect_any_host),
          http_(s.http),
          url_(s.url),
          user_(s.username),
          password_(s.password),
          extra_(s.extra_headers) {
        if (http_ != nullptr) engine_ = std::make_unique<belmunta::http_engine>(http_, engine_loops());
    }
    ~HttpBackend() override {
        // Nothing may run on the engine or the slow lane once the fields go.
        stop_slow_lane();
        engine_.reset();
        // The URL may carry user:password@.
        wipe(url_);
        wipe(user_);
        wipe(password_);
        wipe(extra_);
    }
    HttpBackend(const HttpBackend &) = delete;
    HttpBackend &operator=(const HttpBackend &) = delete;

    // Only a 404 means the file is absent. Any other answer the start cannot
    // understand fails it: taking a file whose size is unknown for a missing
    // one would write into it.
    status_t probe_size(uint64_t *size, int *exists) override {
        *size = 0;
        *exists = 0;
        if (read_only_) return probe_size_read_only(size, exists);
        CollectGuard g(kPropfindAnswerMax);
        if (status_t rc = send_request("PROPFIND", {"Depth: 0"}, nullptr, 0, &g.c, belmunta_collect_body,
                                       io_deadline_from_now());
            !rc)
            return rc;

        const long status = g.c.code;
        if (status == 404) return {};
        if (status != 200 && status != 207) {
            return status_failf(errc::io, "PROPFIND %.300s returned HTTP %ld%s", shown(), status,
                                status_hint(status, false));
        }
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p != nullptr ? g.c.body.n : 0);
        uint64_t v = 0;
        if (g.c.truncated || !content_length_of(body, &v)) {
            return status_failf(errc::io, "PROPFIND %.300s: the answer gives no readable size for the file "
                                "(getcontentlength); nothing was written",
                                shown());
        }
        if (v == 0) {
            return status_failf(errc::io, "PROPFIND %.300s: the server gives the file's size as 0; nothing was written",
                                shown());
        }
        *size = v;
        *exists = 1;
        return {};
    }

    // Makes the file at least size_bytes long and proves, before the target
    // listens, that the server can do what the disk needs. What a partial
    // PUT does is learnt first on a scratch file beside the disk, so that a
    // server that replaces, truncates or appends is refused before a byte of
    // the disk file is written. Then the file is locked, extended when it is
    // short (or made when it is missing), its last byte read with a ranged
    // GET and written back unchanged, and its size confirmed.
    status_t ensure_size(uint64_t size_bytes) override {
        if (read_only_) return ensure_read_only(size_bytes);
        uint64_t size = 0;
        int exists = 0;
        if (status_t rc = probe_size(&size, &exists); !rc) return rc;
        if (size_bytes == 0) return {};
        // Reading comes first: it harms nothing, and a server without
        // ranges cannot serve a disk at all.
        uint8_t last = 0;
        if (exists) {
            if (status_t rc = get_range(size - 1, &last, 1, size, io_deadline_from_now()); !rc) return rc;
        }
        if (status_t rc = probe_partial_put(); !rc) return rc;

        if (exists && size >= size_bytes) {
            if (status_t rc = take_lock(); !rc) return rc;
            complete_length_.store(size, std::memory_order_relaxed);
            const io_deadline dl = io_deadline_from_now();
            if (status_t rc = get_range(size - 1, &last, 1, size, dl); !rc) return rc;
            long status = 0;
            if (status_t rc = put_range(size - 1, &last, 1, &status, dl); !rc) return rc;
            if (status == 201) return stop_writing_replaced(201);
            if (status_t rc = judge_put(status); !rc) return rc;
            return confirm_size(size);
        }

        // A file the start makes is taken away again when the start fails.
        const uint64_t total = std::max(size, size_bytes);
        complete_length_.store(total, std::memory_order_relaxed);
        status_t rc = extend(total, exists != 0);
        if (!rc && !exists) remove_created_file();
        return rc;
    }

    // Refreshes the lock once a third of its timeout has passed (counted
    // with the clock that also runs while the machine sleeps); takes it again
    // when the server no longer knows it.
    status_t keepalive() override { return refresh_lock_if_due(io_deadline_from_now()); }

    // Gives the lock back (at the stop, after the last write-back). A
    // failure matters less than one reported before it (a lost write-back):
    // the caller says so only when nothing else was said.
    status_t release() override {
        std::string token;
        {
            std::lock_guard lk(lock_mu_);
            token = std::exchange(lock_token_, std::string());
            lock_if_.clear();
        }
        if (token.empty()) return {};
        CollectGuard g(kPutAnswerMax);
        if (status_t rc = send_request("UNLOCK", {("Lock-Token: " + token).c_str()}, nullptr, 0, &g.c,
                                       belmunta_collect_body, io_deadline_from_now());
            !rc)
            return rc;
        if (g.c.code != 204 && g.c.code != 200)
            return status_failf(errc::io, "UNLOCK %.300s returned HTTP %ld: the lock stays until it times out", shown(),
                                g.c.code);
        return {};
    }

    std::string last_notice() const override {
        std::lock_guard lk(notice_mu_);
        return notice_;
    }

    bool async() const override { return engine_ != nullptr; }

    // A cancel also ends the requests in flight on the engine at once.
    void cancel(bool on) override {
        backend_t::cancel(on);
        if (on && engine_) engine_->cancel_all();
    }

protected:
    status_t do_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline) override {
        if (len == 0) return {};
        return get_range(offset, buf, len, 0, deadline);
    }

    status_t do_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline) override {
        if (len == 0) return {};
        if (read_only_) return status_failf(errc::io, "%.300s is served read-only: nothing is written to it", shown());
        long status = 0;
        if (status_t rc = put_range(offset, buf, len, &status, deadline); !rc) return rc;
        // Into a file that exists, 201 Created means the server made a new
        // file of the PUT's body: the disk is gone from the server.
        if (status == 201) return stop_writing_replaced(201);
        if (status_t rc = judge_put(status); !rc) return rc;
        if (!size_checked_.exchange(true)) return check_size_after_write();
        return {};
    }

    // Ranged GETs and partial PUTs in flight at once, on the engine: the
    // same requests, retries and judgements as read() and write(). What
    // needs requests of its own first (the lock to renew after an unsure
    // write, a refusal because of the lock, the first write's size check)
    // goes to the slow lane, which does it with write() one at a time.
    void do_start_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline, io_done done) override {
        if (!engine_ || len == 0) {
            finish_later(std::move(done), do_read(offset, buf, len, deadline));
            return;
        }
        auto op = std::make_shared<async_op>(this);
        op->write = false;
        op->offset = offset;
        op->rbuf = buf;
        op->len = len;
        op->deadline = deadline;
        op->done = std::move(done);
        op->sink = std::make_unique<BodySink>(buf, len, std::size_t{len} + (kChunkReadMax - kChunkSize));
        std::snprintf(op->line, sizeof op->line, "Range: bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + len - 1));
        attempt(op);
    }

    void do_start_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline,
                        io_done done) override {
        if (!engine_ || len == 0 || read_only_) {
            finish_later(std::move(done), do_write(offset, buf, len, deadline));
            return;
        }
        auto op = std::make_shared<async_op>(this);
        op->write = true;
        op->offset = offset;
        op->wbuf = buf;
        op->len = len;
        op->deadline = deadline;
        op->done = std::move(done);
        op->collect = std::make_unique<CollectGuard>(kPutAnswerMax);
        attempt(op);
    }

private:
    const char *shown() const { return shown_.text; }

    // A request whose failure the caller gets over (it goes on without the
    // answer): the host still hears of it. True when it was answered.
    static bool said(const status_t &rc) {
        if (!rc) event_post(event_kind::error, rc.message.c_str());
        return rc.ok();
    }

    // ---- the start's probe on a scratch file --------------------------------

    // ".NAME.probe" in the disk's folder.
    std::string scratch_url() const {
        const std::size_t slash = url_.rfind('/');
        return url_.substr(0, slash + 1) + "." + url_.substr(slash + 1) + ".probe";
    }

    // Writes a scratch file whole, overwrites its middle with a partial PUT,
    // reads it back and deletes it: the disk is only written once the bytes
    // read back show that exactly the range asked for changed.
    status_t probe_partial_put() {
        constexpr std::size_t kLen = 8192, kAt = 4096, kPart = 1024;
        std::string whole(kLen, '\0'), part(kPart, '\0');
        for (std::size_t i = 0; i < kLen; ++i) whole[i] = static_cast<char>((i * 7 + 13) & 0xff);
        for (std::size_t i = 0; i < kPart; ++i) part[i] = static_cast<char>(0xa5 ^ (i & 0xff));
        std::string expect = whole;
        expect.replace(kAt, kPart, part);

        const std::string surl = scratch_url();
        const DisplayUrl sshown(surl.c_str());
        const io_deadline dl = io_deadline_from_now();
        CollectGuard put(kPutAnswerMax);
        if (status_t rc =
                send_request_to(surl, "PUT", {}, whole.data(), whole.size(), &put.c, belmunta_collect_body, dl);
            !rc)
            return rc;
        if (put.c.code == 409) {
            return status_failf(errc::io,
                                "PUT %.300s returned HTTP 409: the parent folder does not exist on the server",
                                sshown.text);
        }
        if (put.c.code != 200 && put.c.code != 201 && put.c.code != 204) {
            return status_failf(errc::io, "PUT %.300s returned HTTP %ld%s; the start writes a small scratch file "
                                "beside the disk to learn how the server handles partial writes, and the server "
                                "refused it; the disk file is untouched",
                                sshown.text, put.c.code, status_hint(put.c.code, true));
        }
        status_t rc = judge_scratch(surl, whole, expect, part, kAt, dl);
        // Always taken away again; a failure to do so only leaves the scratch file.
        CollectGuard del(kPutAnswerMax);
        (void)send_request_to(surl, "DELETE", {}, nullptr, 0, &del.c, belmunta_collect_body, io_deadline_from_now());
        return rc;
    }

    status_t judge_scratch(const std::string &surl, const std::string &whole, const std::string &expect,
                           const std::string &part, std::size_t at, io_deadline dl) {
        const DisplayUrl sshown(surl.c_str());
        char range[96];
        std::snprintf(range, sizeof range, "Content-Range: bytes %zu-%zu/%zu", at, at + part.size() - 1, expect.size());
        CollectGuard put(kPutAnswerMax);
        if (status_t rc =
                send_request_to(surl, "PUT", {range}, part.data(), part.size(), &put.c, belmunta_collect_body, dl);
            !rc)
            return rc;
        const long status = put.c.code;
        if (status != 200 && status != 201 && status != 204) {
            return status_failf(errc::io, "server does not support partial PUT: PUT %.300s returned HTTP %ld "
                                "(Content-Range not honoured); tried on a scratch file beside the disk, the disk file "
                                "is untouched",
                                sshown.text, status);
        }
        CollectGuard get(expect.size() * 2 + 65536);
        if (status_t rc = send_request_to(surl, "GET", {}, nullptr, 0, &get.c, belmunta_collect_body, dl); !rc)
            return rc;
        const std::string_view got(reinterpret_cast<const char *>(get.c.body.p), get.c.body.p ? get.c.body.n : 0);
        if (get.c.code != 200) {
            return status_failf(errc::io, "GET %.300s returned HTTP %ld: the scratch file beside the disk cannot be "
                                "read back; the disk file is untouched",
                                sshown.text, get.c.code);
        }
        if (!get.c.truncated && got == expect) return {};
        const char *what = "changes bytes that the partial PUT did not cover";
        if (got == whole) what = "answers a partial PUT without writing it";
        else if (got == part) what = "replaces the whole file with the body of a partial PUT (it ignores Content-Range)";
        else if (got.size() == whole.size() + part.size() && got.substr(0, whole.size()) == whole &&
                 got.substr(whole.size()) == part)
            what = "appends the body of a partial PUT to the end of the file";
        else if (got.size() == at + part.size() && got == std::string_view(expect).substr(0, at + part.size()))
            what = "cuts the file off at the end of a partial PUT";
        else if (got.size() != expect.size())
            what = "changes the file's size on a partial PUT";
        return status_failf(errc::io, "the server cannot hold a disk: it %s (learnt on the scratch file %.300s, "
                            "answered HTTP %ld); the disk file is untouched",
                            what, sshown.text, status);
    }

    // Makes a missing file (or a short one) `total` bytes long, locks it and
    // proves a ranged read at its end.
    status_t extend(uint64_t total, bool exists) {
        static const uint8_t kZero = 0;
        const io_deadline dl = io_deadline_from_now();
        long status = 0;
        if (status_t rc = put_range(total - 1, &kZero, 1, &status, dl); !rc) return rc;
        if (!exists && status == 404) {
            // Some servers (lighttpd) take a partial PUT only on a file that exists.
            // Made by us only when it did not exist (If-None-Match: *): a
            // file another host made meanwhile is never deleted.
            long made = 0;
            if (status_t rc = create_empty_file(&made); !rc) return rc;
            if (made == 200 || made == 201 || made == 204) created_ = true;
            if (status_t rc = put_range(total - 1, &kZero, 1, &status, dl); !rc) return rc;
        }
        if (!exists && status == 201) created_ = true;
        if (exists && status == 201) return stop_writing_replaced(201);
        if (status_t rc = judge_put(status, !exists); !rc) return rc;
        if (status_t rc = take_lock(); !rc) return rc;
        uint8_t last = 0;
        if (status_t rc = get_range(total - 1, &last, 1, total, dl); !rc) return rc;
        return confirm_size(total);
    }

    // After a start that made the file and then failed: nothing is left.
    void remove_created_file() {
        if (!created_) return;
        // What went wrong before matters, not how the clean-up went.
        (void)release();
        CollectGuard g(kPutAnswerMax);
        (void)send_request("DELETE", {}, nullptr, 0, &g.c, belmunta_collect_body, io_deadline_from_now());
        created_ = false;
    }

    // The file's size and ETag from a depth-0 PROPFIND; false when unknown.
    bool remote_size(uint64_t *size, std::string *etag, io_deadline dl) {
        CollectGuard g(kPropfindAnswerMax);
        if (!said(send_request("PROPFIND", {"Depth: 0", "Content-Type: application/xml; charset=utf-8"},
                               kSizePropBody, std::strlen(kSizePropBody), &g.c, belmunta_collect_body, dl)) ||
            (g.c.code != 207 && g.c.code != 200) || g.c.truncated)
            return false;
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p ? g.c.body.n : 0);
        if (etag != nullptr) *etag = element_text(body, "getetag");
        return content_length_of(body, size);
    }

    status_t confirm_size(uint64_t want) {
        uint64_t now = 0;
        if (!remote_size(&now, nullptr, io_deadline_from_now())) return {};  // a server that cannot say is not judged
        if (now == want) return {};
        replaced_.store(true);
        return status_failf(errc::io, "PROPFIND %.300s: the file is %llu bytes long after the start's write, not %llu: "
                            "the server does not write partial PUTs in place",
                            shown(), static_cast<unsigned long long>(now), static_cast<unsigned long long>(want));
    }

    // After the first write-back: the server kept the file's size.
    status_t check_size_after_write() {
        const uint64_t want = complete_length_.load(std::memory_order_relaxed);
        uint64_t now = 0;
        if (want == 0 || !remote_size(&now, nullptr, io_deadline_from_now()) || now == want) return {};
        char msg[kErrSize];
        std::snprintf(msg, sizeof msg,
                      "the file %.300s on the server is now %llu bytes long, not %llu: the server does not write "
                      "partial PUTs in place; writing stopped, the data stays in memory",
                      shown(), static_cast<unsigned long long>(now), static_cast<unsigned long long>(want));
        return stop_writing(msg);
    }

    status_t stop_writing_replaced(long status) {
        char msg[kErrSize];
        std::snprintf(msg, sizeof msg,
                      "PUT %.300s returned HTTP %ld (created) for a file that exists: the server replaced the disk "
                      "file with the body of one partial PUT; writing stopped, the data stays in memory",
                      shown(), status);
        return stop_writing(msg);
    }

    status_t stop_writing(const char *msg) {
        {
            std::lock_guard lk(lock_mu_);
            if (stopped_why_.empty()) stopped_why_ = msg;
        }
        replaced_.store(true);
        return status_fail(errc::io, msg);
    }

    // ---- the lock ---------------------------------------------------------------

    // An exclusive write lock on the file for as long as the target runs, so
    // that a second host on the same file is refused at its start instead of
    // overwriting what this one wrote. A server without locks gets a warning.
    status_t take_lock(bool may_break = true) {
        const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                                 "<D:locktype><D:write/></D:locktype><D:owner>" +
                                 xml_escape(lock_owner()) + "</D:owner></D:lockinfo>";
        CollectGuard g(kPutAnswerMax);
        if (status_t rc = send_request("LOCK", {timeout_line_.c_str(), "Depth: 0",
                                                "Content-Type: application/xml; charset=utf-8"},
                                       body.data(), body.size(), &g.c, belmunta_collect_body, io_deadline_from_now());
            !rc)
            return rc;
        const long status = g.c.code;
        if (status == 405 || status == 501) {
            event_postf(event_kind::warning,
                        "warning: LOCK %.300s returned HTTP %ld: the server does not lock files, so another host on "
                        "the same file could overwrite this one's data",
                        shown(), status);
            return {};
        }
        if (status == 423) {
            const std::vector<active_lock_t> locks = lock_discovery();
            const std::string holder = locks.empty() ? std::string("unknown") : locks.front().owner;
            if (may_break && !locks.empty() && stale_own_lock(holder)) return break_and_take(locks.front(), true);
            if (may_break && break_lock_) {
                if (locks.empty()) {
                    return status_failf(errc::io, "LOCK %.300s: the file is locked by another host (owner: %.200s) and "
                                        "its lock token cannot be read, so the lock cannot be broken",
                                        shown(), holder.c_str());
                }
                return break_and_take(locks.front(), false);
            }
            return status_failf(errc::io, "LOCK %.300s: the file is locked by another host (owner: %.200s); if that "
                                "host no longer uses the file, start with --break-lock (\"break_lock\": true) to take "
                                "the lock over",
                                shown(), holder.c_str());
        }
        const char *token = belmunta_hdrs_get(&g.c.hdrs, "Lock-Token");
        std::string tok = token != nullptr ? token : "";
        if ((status != 200 && status != 201) || tok.size() < 3 || tok.front() != '<' || tok.back() != '>' ||
            !token_ok(tok.substr(1, tok.size() - 2))) {
            return status_failf(errc::io, "LOCK %.300s returned HTTP %ld%s", shown(), status,
                                status_hint(status, true));
        }
        std::lock_guard lk(lock_mu_);
        lock_token_ = tok;
        lock_if_ = "If: (" + lock_token_ + ")";
        lock_taken_ = boot_now();
        return {};
    }

    // Takes over a lock someone else holds: UNLOCK with the holder's token,
    // then one more LOCK of our own. `stale`: a lock our own dead process
    // left, broken without being asked.
    status_t break_and_take(const active_lock_t &holder, bool stale) {
        if (!token_ok(holder.token)) {
            return status_failf(errc::io, "LOCK %.300s: the file is locked by another host (owner: %.200s) and its "
                                "lock token cannot be read, so the lock cannot be broken",
                                shown(), holder.owner.c_str());
        }
        CollectGuard g(kPutAnswerMax);
        if (status_t rc = send_request("UNLOCK", {("Lock-Token: <" + holder.token + ">").c_str()}, nullptr, 0,
                                       &g.c, belmunta_collect_body, io_deadline_from_now());
            !rc)
            return rc;
        if (g.c.code != 200 && g.c.code != 204) {
            return status_failf(errc::io, "UNLOCK %.300s of the lock held by %.200s returned HTTP %ld: the lock cannot "
                                "be broken",
                                shown(), holder.owner.c_str(), g.c.code);
        }
        if (status_t rc = take_lock(false); !rc) return rc;
        if (stale)
            event_postf(event_kind::warning,
                        "warning: broke the stale lock on %.300s held by %.200s (that process no longer runs)", shown(),
                        holder.owner.c_str());
        else
            event_postf(event_kind::warning, "warning: broke the lock on %.300s held by %.200s", shown(),
                        holder.owner.c_str());
        return {};
    }

    // The file's active locks, from its lock discovery; empty when none or
    // when the server cannot say.
    std::vector<active_lock_t> lock_discovery(bool *known = nullptr) const {
        if (known != nullptr) *known = false;
        CollectGuard g(kPropfindAnswerMax);
        if (!said(send_request("PROPFIND", {"Depth: 0", "Content-Type: application/xml; charset=utf-8"},
                               kLockPropBody, std::strlen(kLockPropBody), &g.c, belmunta_collect_body,
                               io_deadline_from_now())) ||
            g.c.code != 207 || g.c.truncated)
            return {};
        if (known != nullptr) *known = true;
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p ? g.c.body.n : 0);
        return active_locks(body);
    }

    // "nuvelka on HOST, process PID, boot ID": enough for a later start on
    // this machine to tell that the process is gone.
    static std::string lock_owner() {
        std::string text = "nuvelka on " + host_name() + ", process " + std::to_string(getpid());
        const std::string boot = boot_id();
        if (!boot.empty()) text += ", boot " + boot;
        return text;
    }

    std::string if_locked() const {
        std::lock_guard lk(lock_mu_);
        return lock_if_;
    }

    // Refreshes the lock when a third of its timeout has passed. 0, or an
    // error when the lock could be neither refreshed nor taken again.
    status_t refresh_lock_if_due(io_deadline dl) {
        std::string token;
        {
            std::lock_guard lk(lock_mu_);
            if (lock_if_.empty() || boot_now() - lock_taken_ < lock_timeout_ / 3) return {};
            token = lock_if_;
        }
        std::lock_guard change(lock_change_mu_);
        if (if_locked() != token) return {};  // taken again meanwhile
        CollectGuard g(kPutAnswerMax);
        if (status_t rc = send_request("LOCK", {timeout_line_.c_str(), token.c_str()}, nullptr, 0, &g.c,
                                       belmunta_collect_body, dl);
            !rc)
            return rc;
        if (g.c.code == 200 || g.c.code == 201) {
            std::lock_guard lk(lock_mu_);
            lock_taken_ = boot_now();
            return {};
        }
        if (g.c.code == 412 || g.c.code == 409 || g.c.code == 423) return regain_lock_locked(token);
        return status_failf(errc::io, "LOCK %.300s (refresh) returned HTTP %ld: the file may be unlocked",
                            shown(), g.c.code);
    }

    // The server no longer honours our token `if_line`: finds out why. With
    // no lock on the file and its size unchanged, the lock is taken again;
    // a lock someone else holds stops every write. Caller holds
    // lock_change_mu_.
    status_t regain_lock_locked(const std::string &if_line) {
        bool known = false;
        const std::vector<active_lock_t> locks = lock_discovery(&known);
        if (!known) {
            return status_failf(errc::io, "%.300s: the server no longer honours this target's lock, and its lock "
                                "discovery cannot be read",
                                shown());
        }
        for (const active_lock_t &l : locks)
            if ("If: (<" + l.token + ">)" == if_line) {
                return status_failf(errc::io, "%.300s: the server refused a write with this target's lock, which it "
                                    "still lists",
                                    shown());
            }
        if (!locks.empty()) {
            char msg[kErrSize];
            std::snprintf(msg, sizeof msg,
                          "the lock on %.250s was taken over by %.100s: writing stopped, the data not yet on the "
                          "server stays in memory",
                          shown(), locks.front().owner.c_str());
            return stop_writing(msg);
        }
        uint64_t size = 0;
        const uint64_t want = complete_length_.load(std::memory_order_relaxed);
        if (!remote_size(&size, nullptr, io_deadline_from_now())) {
            return status_failf(errc::io, "%.300s: the lock was lost and the file's size cannot be read", shown());
        }
        if (want != 0 && size != want) {
            char msg[kErrSize];
            std::snprintf(msg, sizeof msg,
                          "the lock on %.300s was lost and the file is now %llu bytes long, not %llu: someone else "
                          "changed it; writing stopped, the data not yet on the server stays in memory",
                          shown(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(want));
            return stop_writing(msg);
        }
        {
            std::lock_guard lk(lock_mu_);
            lock_token_.clear();
            lock_if_.clear();
        }
        if (status_t rc = take_lock(false); !rc) return rc;
        event_postf(event_kind::warning,
                    "warning: the server had lost the lock on %.300s; it was taken again (the file's size is "
                    "unchanged)",
                    shown());
        return {};
    }

    // After a write whose outcome is unknown (its connection ended without
    // an answer, or a gateway gave up on it), a proxy may still deliver it
    // later. A new lock makes the old one's token void, so that late copy is
    // refused (412) instead of undoing a newer write of the same bytes.
    status_t fence(io_deadline dl) {
        std::lock_guard change(lock_change_mu_);
        if (!fence_needed_.load()) return {};
        std::string token;
        {
            std::lock_guard lk(lock_mu_);
            token = lock_token_;
        }
        if (token.empty()) {
            fence_needed_.store(false);  // a server without locks: nothing to fence with
            return {};
        }
        CollectGuard g(kPutAnswerMax);
        if (status_t rc = send_request("UNLOCK", {("Lock-Token: " + token).c_str()}, nullptr, 0, &g.c,
                                       belmunta_collect_body, dl);
            !rc)
            return rc;
        // The token may be void already: an earlier UNLOCK whose answer was
        // lost, or a lock that lapsed. RFC 4918 answers that with 409, Apache
        // with 400. The LOCK below is taken only if no lock is left.
        if (g.c.code != 200 && g.c.code != 204 && g.c.code != 400 && g.c.code != 409 && g.c.code != 412) {
            return status_failf(errc::io, "UNLOCK %.300s returned HTTP %ld: the lock cannot be renewed after a write "
                                "that went unanswered",
                                shown(), g.c.code);
        }
        {
            std::lock_guard lk(lock_mu_);
            lock_token_.clear();
            lock_if_.clear();
        }
        if (status_t rc = take_lock(false); !rc) {
            if (rc.message.find("locked by another host") != std::string::npos) {
                char msg[kErrSize];
                std::snprintf(msg, sizeof msg, "the lock on %.300s was taken over: writing stopped (%.150s)", shown(),
                              rc.message.c_str());
                return stop_writing(msg);
            }
            return rc;
        }
        fence_needed_.store(false);
        return {};
    }

    // ---- requests -----------------------------------------------------------------

    // One request to the file, see send_request_to.
    template <class Lines>
    status_t send_request(const char *method, const Lines &lines, const void *body, std::size_t body_len,
                          belmunta_collect *c, int (*on_body)(void *, const void *, std::size_t), io_deadline deadline,
                          send_kind kind = send_kind::bounded) const {
        return send_request_to(url_, method, lines, body, body_len, c, on_body, deadline, kind);
    }
    status_t send_request(const char *method, std::initializer_list<const char *> lines, const void *body,
                          std::size_t body_len, belmunta_collect *c, int (*on_body)(void *, const void *, std::size_t),
                          io_deadline deadline, send_kind kind = send_kind::bounded) const {
        return send_request_to(url_, method, lines, body, body_len, c, on_body, deadline, kind);
    }
    status_t send_request_to(const std::string &url, const char *method, std::initializer_list<const char *> lines,
                             const void *body, std::size_t body_len, belmunta_collect *c,
                             int (*on_body)(void *, const void *, std::size_t), io_deadline deadline,
                             send_kind kind = send_kind::bounded) const {
        std::vector<const char *> v(lines);
        return send_request_to(url, method, v, body, body_len, c, on_body, deadline, kind);
    }

    // A request record with its header lines: the extra lines of the
    // settings, then the operation's own (which always find a place).
    struct request_t {
        hdrset_t hs;
        char extra_store[1024];
        belmunta_http_request rq;
    };

    void fill_request(request_t *r, const std::string &url, const char *method, const std::vector<const char *> &lines,
                      const void *body, std::size_t body_len, belmunta_collect *c,
                      int (*on_body)(void *, const void *, std::size_t), send_kind kind) const {
        std::size_t used = 0;
        hdr_reset(&r->hs);
        hdr_add_extra(&r->hs, extra_.c_str(), r->extra_store, sizeof r->extra_store, &used);
        const std::size_t own = std::min(lines.size(), kMaxLines);
        r->hs.n = std::min(r->hs.n, kMaxLines - own);
        for (std::size_t i = 0; i < own; ++i)
            if (lines[i] != nullptr && *lines[i] != '\0') hdr_add(&r->hs, lines[i]);
        belmunta_http_request &rq = r->rq;
        std::memset(&rq, 0, sizeof rq);
        rq.struct_size = sizeof rq;
        rq.method = method;
        rq.url = url.c_str();
        rq.headers = r->hs.lines;
        rq.header_count = r->hs.n;
        rq.body = body;
        rq.body_len = body_len;
        rq.username = user_.empty() ? nullptr : user_.c_str();
        rq.password = password_.empty() ? nullptr : password_.c_str();
        rq.connect_timeout_ms = kConnectTimeoutMs;
        rq.on_header = belmunta_collect_header;
        rq.on_body = on_body;
        rq.user = c;
        rq.should_stop = kind == send_kind::held ? stop_asked : give_up_asked;
        rq.stop_user = const_cast<HttpBackend *>(this);
        // A held write waits for the server however long it takes: a server
        // that is only slow would never get one done if each were given up
        // (and fenced) at a stall limit.
        if (kind == send_kind::held) rq.flags = BELMUNTA_HTTP_NO_STALL_LIMIT;
    }

    bool stop_now(send_kind kind) const { return kind == send_kind::held ? cancelled() : giving_up(); }

    // An attempt's time limit: a held one has none; a bounded one ends by
    // the deadline, but has a second at least.
    static long attempt_timeout_ms(send_kind kind, io_deadline deadline) {
        if (kind == send_kind::held) return 0;
        const auto left = deadline == kNoDeadline
                              ? std::chrono::milliseconds(kTimeoutMs)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - io_clock::now());
        return std::clamp<long>(static_cast<long>(left.count()), 1000, kTimeoutMs);
    }

    static status_t cancelled_status(const char *method, const std::string &url) {
        return status_failf(errc::io, "%s %.300s cancelled: the target is stopping", method,
                            DisplayUrl(url.c_str()).text);
    }

    // What follows one attempt (rc and status as the transport gave them,
    // err its error text or null).
    struct next_t {
        enum { answered, failed, again } what = answered;
        status_t failure;                      // failed
        std::chrono::milliseconds wait{0};     // again: the pause first
        char notice[kErrSize] = "";            // again: what the host is told meanwhile
        bool out_of_time = false;              // answered, but with a transient failure
    };

    // Transient failures are tried again with a growing pause (`pause`,
    // doubled here) until the deadline; what the last attempt got is then
    // the answer. A pause the server asks for (Retry-After) is waited for
    // as far as the deadline allows, and the request tried once more
    // before it. Answered: c->code holds the status.
    next_t judge_attempt(const std::string &url, const char *method, int rc, long status, const char *err,
                         belmunta_collect *c, io_deadline deadline, send_kind kind,
                         std::chrono::milliseconds *pause) const {
        next_t n;
        if (rc == 0 && !transient(status)) {
            c->code = status;
            return n;
        }
        auto wait = *pause;
        if (rc == 0) wait = std::max(wait, retry_after(c));
        const auto now = io_clock::now();
        const auto left = backend_retry_window().count() == 0 ? std::chrono::milliseconds(0)
                          : deadline == kNoDeadline
                              ? std::chrono::milliseconds::max()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left > kLastTry && wait > left - kLastTry) wait = left - kLastTry;
        if (left <= kLastTry || stop_now(kind)) {
            if (rc == 0) {
                c->code = status;
                n.out_of_time = true;
                return n;
            }
            n.what = next_t::failed;
            n.failure = err != nullptr && std::strcmp(err, "cancelled") == 0
                            ? cancelled_status(method, url)
                            : status_failf(errc::io, "transport failure: %s%s", err != nullptr ? err : "unknown",
                                           transport_hint(err, url));
            return n;
        }
        // Shown while it lasts, so that a host waiting on a write-back can
        // tell the server is not answering. A request that then succeeds
        // takes its notice away again.
        const double secs = std::chrono::duration<double>(wait).count();
        if (rc == 0)
            std::snprintf(n.notice, sizeof n.notice, "%s %.300s returned HTTP %ld%s, retrying in %.1f s", method,
                          DisplayUrl(url.c_str()).text, status, status == 507 ? " (the server's disk is full)" : "",
                          secs);
        else
            std::snprintf(n.notice, sizeof n.notice, "%s %.300s failed (%.150s)%s, retrying in %.1f s", method,
                          DisplayUrl(url.c_str()).text, err != nullptr ? err : "transport failure",
                          transport_hint(err, url), secs);
        n.what = next_t::again;
        n.wait = wait;
        *pause = std::min(*pause * 2, kMaxPause);
        return n;
    }

    // One request whose status and headers go to `c` and whose body goes to
    // `on_body` (called with `c` as its user pointer), tried again on
    // transient failures (see transient(), and any transport failure: reset,
    // timeout, refused connection) until the deadline. Every request the
    // backend makes can be repeated: a PUT writes the same bytes to the same
    // place. `*unsure` (when given) learns whether an attempt ended without
    // telling whether the server carried it out.
    status_t send_request_to(const std::string &url, const char *method, const std::vector<const char *> &lines,
                             const void *body, std::size_t body_len, belmunta_collect *c,
                             int (*on_body)(void *, const void *, std::size_t), io_deadline deadline,
                             send_kind kind = send_kind::bounded, bool *unsure = nullptr) const {
        const belmunta_http *http = http_;
        if (http == nullptr) {
            return status_fail(errc::io, "no HTTP transport installed");
        }
        request_t r;
        fill_request(&r, url, method, lines, body, body_len, c, on_body, kind);
        auto pause = kFirstPause;
        notice_scope notice(this);
        for (int attempt = 0;; ++attempt) {
            if (stop_now(kind)) return cancelled_status(method, url);
            if (attempt > 0) restart(c, on_body);
            r.rq.timeout_ms = attempt_timeout_ms(kind, deadline);
            long status = 0;
            char *err = nullptr;
            const int rc = http->request(http->ctx, &r.rq, &status, &err);
            if (unsure != nullptr && (rc != 0 || status == 502 || status == 504)) *unsure = true;
            next_t n = judge_attempt(url, method, rc, status, err, c, deadline, kind, &pause);
            if (err != nullptr) http->free_buf(http->ctx, err);
            if (n.what == next_t::answered) {
                if (!n.out_of_time) notice.answered();
                return {};
            }
            if (n.what == next_t::failed) return std::move(n.failure);
            notice.post(n.notice);
            pause_unless_cancelled(n.wait, kind);
        }
    }

    // The retry notice of one request: posted while it lasts, so that a host
    // waiting on a write-back can tell the server is not answering, and
    // cleared when the request ends, however it ends (a failure then says
    // what went wrong). It stays what the server last did (last_notice)
    // until the request is answered.
    class notice_scope {
    public:
        explicit notice_scope(const HttpBackend *b) : b_(b) {}
        ~notice_scope() { clear(); }
        notice_scope(const notice_scope &) = delete;
        notice_scope &operator=(const notice_scope &) = delete;

        // Each notice takes the place of the one before.
        void post(const char *text) {
            std::snprintf(text_, sizeof text_, "%s", text);
            {
                std::lock_guard lk(b_->notice_mu_);
                b_->notice_ = text_;
            }
            event_post(event_kind::notice, text_);
        }
        void answered() {
            if (text_[0] == '\0') return;
            std::lock_guard lk(b_->notice_mu_);
            if (b_->notice_ == text_) b_->notice_.clear();
        }
        // The request ended: its notice no longer holds.
        void clear() {
            if (text_[0] != '\0') event_post(event_kind::cleared, text_);
            text_[0] = '\0';
        }

    private:
        const HttpBackend *b_;
        char text_[kErrSize] = "";
    };

    // ---- requests in flight at once ------------------------------------------

    struct async_op {
        explicit async_op(const HttpBackend *b) : notice(b) {}
        bool write = false;
        uint64_t offset = 0;
        uint8_t *rbuf = nullptr;
        const uint8_t *wbuf = nullptr;
        uint32_t len = 0;
        io_deadline deadline = kNoDeadline;
        io_done done;
        std::unique_ptr<BodySink> sink;         // a read's answer
        std::unique_ptr<CollectGuard> collect;  // a write's answer
        char line[128] = "";                    // Range or Content-Range
        std::string if_line;                    // the lock token it was sent with
        std::chrono::milliseconds pause = kFirstPause;
        io_clock::time_point resume_at{};       // of a pause
        int attempts = 0;
        notice_scope notice;
        belmunta_collect *c() { return write ? &collect->c : &sink->c; }
    };
    using op_ptr = std::shared_ptr<async_op>;

    // The caller's answer, never inside the call that started the request.
    void finish_later(io_done done, status_t rc) {
        if (!engine_) {
            done(std::move(rc));
            return;
        }
        engine_->post([done = std::move(done), rc = std::move(rc)]() mutable { done(std::move(rc)); });
    }

    void finish(const op_ptr &op, status_t rc) {
        op->notice.clear();
        io_done done = std::move(op->done);
        done(std::move(rc));
    }

    bool lock_refresh_due() const {
        std::lock_guard lk(lock_mu_);
        return !lock_if_.empty() && boot_now() - lock_taken_ >= lock_timeout_ / 3;
    }

    void attempt(const op_ptr &op) {
        const send_kind kind = op->write ? send_kind::held : send_kind::bounded;
        const char *method = op->write ? "PUT" : "GET";
        if (stop_now(kind)) {
            // Never inside start_read or start_write: their caller holds
            // the cache lock that the answer takes.
            engine_->post([this, op, rc = cancelled_status(method, url_)]() mutable { finish(op, std::move(rc)); });
            return;
        }
        // The first write does the size check after it (in write()); the
        // others need not wait for it.
        if (op->write && (replaced_.load() || fence_needed_.load() || lock_refresh_due() ||
                          (!size_checked_.load() && !size_check_taken_.exchange(true)))) {
            to_slow_lane(op);
            return;
        }
        if (op->write) {
            const uint64_t announced = complete_length_.load(std::memory_order_relaxed);
            const uint64_t total = announced != 0 ? announced : op->offset + op->len;
            std::snprintf(op->line, sizeof op->line, "Content-Range: bytes %llu-%llu/%llu",
                          static_cast<unsigned long long>(op->offset),
                          static_cast<unsigned long long>(op->offset + op->len - 1),
                          static_cast<unsigned long long>(total));
            op->if_line = if_locked();
        }
        if (op->attempts++ > 0) restart(op->c(), op->write ? belmunta_collect_body : sink_body);
        request_t r;
        std::vector<const char *> lines{op->line};
        if (op->write) lines.push_back(op->if_line.c_str());
        fill_request(&r, url_, method, lines, op->wbuf, op->write ? op->len : 0, op->c(),
                     op->write ? belmunta_collect_body : sink_body, kind);
        r.rq.timeout_ms = attempt_timeout_ms(kind, op->deadline);
        engine_->submit(r.rq, [this, op](belmunta::http_answer &&a) { answered(op, std::move(a)); });
    }

    void answered(const op_ptr &op, belmunta::http_answer &&a) {
        const send_kind kind = op->write ? send_kind::held : send_kind::bounded;
        const char *method = op->write ? "PUT" : "GET";
        if (op->write && (a.rc != 0 || a.status == 502 || a.status == 504)) fence_needed_.store(true);
        next_t n = judge_attempt(url_, method, a.rc, a.status, a.rc != 0 && !a.err.empty() ? a.err.c_str() : nullptr, op->c(),
                                 op->deadline, kind, &op->pause);
        if (n.what == next_t::failed) {
            finish(op, std::move(n.failure));
            return;
        }
        if (n.what == next_t::again) {
            op->notice.post(n.notice);
            op->resume_at = io_clock::now() + n.wait;
            pause_then_attempt(op);
            return;
        }
        if (!n.out_of_time) op->notice.answered();
        if (!op->write) {
            if (read_only_ && ro_known_) {
                if (status_t rc = check_unchanged(op->sink->c); !rc) {
                    finish(op, std::move(rc));
                    return;
                }
            }
            finish(op, judge_range(*op->sink, op->offset, op->len, 0));
            return;
        }
        const long status = op->collect->c.code;
        // A refusal because of the lock: write() looks into it, takes the
        // lock again when it was only lost, and sends the PUT again.
        if ((status == 412 || status == 423) && !op->if_line.empty()) {
            to_slow_lane(op);
            return;
        }
        if (status == 201) {
            finish(op, stop_writing_replaced(201));
            return;
        }
        finish(op, judge_put(status));
    }

    // A retry's pause, a slice at a time, so that a cancel is seen soon.
    void pause_then_attempt(const op_ptr &op) {
        const send_kind kind = op->write ? send_kind::held : send_kind::bounded;
        const auto now = io_clock::now();
        if (stop_now(kind) || now >= op->resume_at) {
            attempt(op);
            return;
        }
        const auto slice = std::min<io_clock::duration>(op->resume_at - now, std::chrono::milliseconds(100));
        engine_->after(std::chrono::duration_cast<std::chrono::milliseconds>(slice) + std::chrono::milliseconds(1),
                       [this, op] { pause_then_attempt(op); });
    }

    // The slow lane: one thread that does with write() what an op could not
    // do on the engine. Started when first needed.
    void to_slow_lane(const op_ptr &op) {
        op->notice.clear();
        std::lock_guard lk(slow_mu_);
        if (slow_stop_) {
            engine_->post([this, op] { finish(op, cancelled_status("PUT", url_)); });
            return;
        }
        slow_q_.push_back(op);
        if (!slow_thread_.joinable()) {
            try {
                slow_thread_ = std::thread([this] { slow_main(); });
            } catch (const std::system_error &) {
                slow_q_.pop_back();
                engine_->post([op] {
                    io_done done = std::move(op->done);
                    done(status_fail(errc::io, "out of threads"));
                });
                return;
            }
        }
        slow_wake_.notify_one();
    }

    void slow_main() {
        std::unique_lock lk(slow_mu_);
        for (;;) {
            slow_wake_.wait(lk, [this] { return !slow_q_.empty() || slow_stop_; });
            if (slow_q_.empty()) return;
            op_ptr op = std::move(slow_q_.front());
            slow_q_.pop_front();
            lk.unlock();
            status_t rc = do_write(op->offset, op->wbuf, op->len, op->deadline);
            finish(op, std::move(rc));
            lk.lock();
        }
    }

    // What is queued still runs (each write is done or fails at once when
    // the backend was cancelled); then the thread ends.
    void stop_slow_lane() {
        {
            std::lock_guard lk(slow_mu_);
            slow_stop_ = true;
            slow_wake_.notify_all();
        }
        if (slow_thread_.joinable()) slow_thread_.join();
    }


    void pause_unless_cancelled(std::chrono::milliseconds wait, send_kind kind) const {
        const auto until = io_clock::now() + wait;
        while (!(kind == send_kind::held ? cancelled() : giving_up())) {
            const auto now = io_clock::now();
            if (now >= until) return;
            std::this_thread::sleep_for(std::min<io_clock::duration>(until - now, std::chrono::milliseconds(100)));
        }
    }

    // A partial PUT of `len` bytes at `offset`, with the file's whole size as
    // the complete length and the lock's token. Its status lands in *status;
    // a refusal because of the lock is looked into (lock_discovery) and, when
    // the lock was only lost, the lock taken again and the PUT sent again.
    status_t put_range(uint64_t offset, const uint8_t *buf, uint32_t len, long *status, io_deadline deadline) {
        const uint64_t announced = complete_length_.load(std::memory_order_relaxed);
        const uint64_t total = announced != 0 ? announced : offset + len;
        char op[128];
        std::snprintf(op, sizeof op, "Content-Range: bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + len - 1), static_cast<unsigned long long>(total));
        for (int round = 0;; ++round) {
            if (replaced_.load()) {
                std::lock_guard lk(lock_mu_);
                return status_fail(errc::io, stopped_why_.empty() ? "writing stopped" : stopped_why_.c_str());
            }
            if (fence_needed_.load()) {
                if (status_t rc = fence(deadline); !rc) return rc;
            }
            // After a long pause (a suspend) the lock may have run out.
            if (status_t rc = refresh_lock_if_due(deadline); !rc) return rc;
            const std::string if_line = if_locked();
            CollectGuard g(kPutAnswerMax);
            bool unsure = false;
            status_t rc = send_request_to(url_, "PUT", {op, if_line.c_str()}, buf, len, &g.c, belmunta_collect_body,
                                          deadline, send_kind::held, &unsure);
            if (unsure) fence_needed_.store(true);
            if (!rc) return rc;
            *status = g.c.code;
            if ((*status != 412 && *status != 423) || if_line.empty() || round >= 3) return {};
            std::lock_guard change(lock_change_mu_);
            if (if_locked() != if_line) continue;  // the lock was renewed meanwhile: send with the new one
            if (status_t lrc = regain_lock_locked(if_line); !lrc) return lrc;
        }
    }

    // Only 200, 201 and 204 mean the bytes are stored; a 207 Multi-Status
    // reports a failure somewhere inside. `creating`: the PUT that makes a
    // missing file, where 409 means a missing folder.
    status_t judge_put(long status, bool creating = false) const {
        switch (status) {
        case 200: case 201: case 204:
            return {};
        case 409:
            if (creating) {
                return status_failf(errc::io, "PUT %.300s returned HTTP 409: the parent folder does not exist on the "
                                    "server",
                                    shown());
            }
            [[fallthrough]];
        case 400: case 405: case 501:
            return status_failf(errc::io, "server does not support partial PUT: PUT %.300s returned HTTP %ld "
                                "(Content-Range not honoured)",
                                shown(), status);
        case 412: case 423:
            return status_failf(errc::io, "PUT %.300s returned HTTP %ld: the server refused the write because of the "
                                "file's WebDAV lock",
                                shown(), status);
        case 507:
            return status_failf(errc::io, "PUT %.300s returned HTTP 507: the server's disk is full", shown());
        default:
            return status_failf(errc::io, "PUT %.300s returned HTTP %ld%s", shown(), status, status_hint(status, true));
        }
    }

    // Creates a missing file for servers that refuse a partial PUT on it; never
    // truncates a file that appeared meanwhile. Its status is not judged: the
    // partial PUT that follows decides.
    status_t create_empty_file(long *status) {
        static const uint8_t kNothing = 0;
        CollectGuard g(kPutAnswerMax);
        const std::string if_line = if_locked();
        status_t rc = send_request("PUT", {"If-None-Match: *", if_line.c_str()}, &kNothing, 0, &g.c,
                                   belmunta_collect_body, io_deadline_from_now());
        *status = rc.ok() ? g.c.code : 0;
        return rc;
    }

    // Judges a ranged GET's answer for the `len` bytes at `offset`: 206 with
    // exactly that range, no content coding, and the whole body. With `size`
    // not 0 the file must be exactly that long. Anything else is a failed read:
    // serving zeros or coded bytes in place of the server's data would later
    // write them back over it.
    status_t judge_range(const BodySink &sink, uint64_t offset, uint32_t len, uint64_t size) const {
        const DisplayUrl url(url_.c_str());
        const long status = sink.c.code;
        const uint64_t end = offset + len - 1;
        if (status == 416) {
            return status_failf(errc::io, "GET %.300s returned HTTP 416: bytes %llu-%llu lie past the end of the file "
                                "on the server",
                                url.text, static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(end));
        }
        if (status == 200) {
            return status_failf(errc::io, "server does not support Range: GET %s returned 200 (need 206) \xE2\x80\x94 "
                                "refusing to read the whole file",
                                url.text);
        }
        if (status != 206) {
            const char *hint = status_hint(status, false);
            return status_failf(errc::io, "GET %.300s returned HTTP %ld%s", url.text, status,
                                *hint != '\0' ? hint : " (need 206 partial content)");
        }
        const char *coding = belmunta_hdrs_get(&sink.c.hdrs, "Content-Encoding");
        if (coding != nullptr && *coding != '\0' && strcasecmp(coding, "identity") != 0) {
            return status_failf(errc::io, "GET %.300s: the server sent Content-Encoding '%.100s' (only identity is "
                                "accepted)",
                                url.text, coding);
        }
        const char *cr = belmunta_hdrs_get(&sink.c.hdrs, "Content-Range");
        long long first = -1, last = -1, total = -1;
        if (cr == nullptr || belmunta_content_range(cr, &first, &last, &total) != 0 || first < 0 ||
            static_cast<uint64_t>(first) != offset || (size != 0 && static_cast<uint64_t>(total) != size)) {
            return status_failf(errc::io, "GET %.300s: bad Content-Range '%.100s' for offset %llu",
                                url.text, cr != nullptr ? cr : "(missing)", static_cast<unsigned long long>(offset));
        }
        if (total >= 0 && static_cast<uint64_t>(total) <= end) {
            return status_failf(errc::io, "GET %.300s: the file on the server has only %lld bytes, it ends inside "
                                "bytes %llu-%llu of the disk",
                                url.text, total, static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(end));
        }
        if (last < 0 || static_cast<uint64_t>(last) != end) {
            return status_failf(errc::io, "GET %.300s: bad Content-Range '%.100s' for offset %llu", url.text, cr,
                     static_cast<unsigned long long>(offset));
        }
        if (sink.got < len) {
            return status_failf(errc::io, "GET %.300s: short body %lu of %u bytes at offset %llu", url.text,
                     static_cast<unsigned long>(sink.got), len, static_cast<unsigned long long>(offset));
        }
        return {};  // bytes beyond `len` were not kept
    }

    // A ranged GET of `len` bytes at `offset` straight into `buf`.
    status_t get_range(uint64_t offset, uint8_t *buf, uint32_t len, uint64_t size, io_deadline deadline) const {
        char op[96];
        std::snprintf(op, sizeof op, "Range: bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + len - 1));
        // The body limit stays just above the range asked for, whatever its length.
        BodySink sink(buf, len, std::size_t{len} + (kChunkReadMax - kChunkSize));
        if (status_t rc = send_request("GET", {op}, nullptr, 0, &sink.c, sink_body, deadline); !rc) return rc;
        if (read_only_ && ro_known_) {
            if (status_t rc = check_unchanged(sink.c); !rc) return rc;
        }
        return judge_range(sink, offset, len, size);
    }

    // ---- read-only ----------------------------------------------------------------

    // The answer's validators against those the start saw: a file replaced
    // or rewritten on the server must not be read in pieces of two versions.
    // Once changed, every later read fails too.
    status_t check_unchanged(const belmunta_collect &c) const {
        auto fail = [this](const char *what, const std::string &was, const char *now) {
            ro_changed_.store(true);
            return status_failf(errc::io, "GET %.300s: the file changed on the server while it was served (%s was "
                                "'%.80s', is now '%.80s'); reads fail rather than mix two versions of it",
                                shown(), what, was.c_str(), now);
        };
        if (ro_changed_.load()) {
            return status_failf(errc::io, "GET %.300s: the file changed on the server while it was served; reads fail "
                                "rather than mix two versions of it",
                                shown());
        }
        if (c.code != 206) return {};  // judged as a bad answer anyway
        // Compared weakly: a server may call a tag weak while the file's
        // last change is very recent (Apache) and strong later, for the
        // same version.
        const char *etag = belmunta_hdrs_get(&c.hdrs, "ETag");
        if (!ro_etag_.empty() && (etag == nullptr || opaque_tag(ro_etag_) != opaque_tag(etag)))
            return fail("ETag", ro_etag_, etag ? etag : "");
        const char *mod = belmunta_hdrs_get(&c.hdrs, "Last-Modified");
        if (!ro_modified_.empty() && (mod == nullptr || ro_modified_ != mod))
            return fail("Last-Modified", ro_modified_, mod ? mod : "");
        long long first = -1, last = -1, total = -1;
        const char *cr = belmunta_hdrs_get(&c.hdrs, "Content-Range");
        if (cr != nullptr && belmunta_content_range(cr, &first, &last, &total) == 0 && total >= 0 &&
            static_cast<uint64_t>(total) != ro_size_) {
            char now[32];
            std::snprintf(now, sizeof now, "%lld bytes", total);
            return fail("its size", std::to_string(ro_size_) + " bytes", now);
        }
        return {};
    }

    // An entity tag without its weakness mark.
    static std::string_view opaque_tag(std::string_view tag) {
        return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag;
    }

    // scheme://authority of an absolute URL, credentials left out, lower case.
    static std::string origin_of(const std::string &url) {
        const std::size_t sep = url.find("://");
        if (sep == std::string::npos) return {};
        std::size_t end = url.find_first_of("/?#", sep + 3);
        if (end == std::string::npos) end = url.size();
        std::string auth = url.substr(sep + 3, end - sep - 3);
        if (const std::size_t at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
        std::string o = url.substr(0, sep + 3) + auth;
        for (char &ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return o;
    }

    // Where a Location header points, made absolute against the URL asked for.
    static std::string resolve_location(const std::string &base, const std::string &loc) {
        if (loc.rfind("http://", 0) == 0 || loc.rfind("https://", 0) == 0) return loc;
        const std::size_t sep = base.find("://");
        if (loc.rfind("//", 0) == 0) return base.substr(0, sep + 1) + loc;
        std::size_t path = base.find('/', sep + 3);
        if (path == std::string::npos) path = base.size();
        if (!loc.empty() && loc[0] == '/') return base.substr(0, path) + loc;
        std::string dir = base.substr(0, base.find_first_of("?#", path));
        dir = dir.substr(0, std::max(dir.rfind('/') + 1, path));
        if (dir.size() == path) dir += '/';
        return dir + loc;
    }

    // A one-byte ranged GET at the file's start. A redirect is followed once
    // (the final URL serves every later request); another one, or one to
    // another scheme or host that was not allowed, is refused.
    status_t first_byte(BodySink *sink) {
        static const char kOp[] = "Range: bytes=0-0";
        for (int hop = 0;; ++hop) {
            if (hop > 0) restart(&sink->c, sink_body);
            if (status_t rc = send_request("GET", {kOp}, nullptr, 0, &sink->c, sink_body, io_deadline_from_now()); !rc)
                return rc;
            const long status = sink->c.code;
            if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return {};
            const char *loc = belmunta_hdrs_get(&sink->c.hdrs, "Location");
            if (loc == nullptr || *loc == '\0')
                return status_failf(errc::io, "GET %.300s returned HTTP %ld without a Location", shown(), status);
            if (hop > 0 || ro_redirected_) {
                return status_failf(errc::io, "GET %.300s returned HTTP %ld again: only one redirect is followed, "
                                    "give the final URL",
                                    shown(), status);
            }
            const std::string next = resolve_location(url_, loc);
            if (std::strpbrk(next.c_str(), "\r\n \t") != nullptr || origin_of(next).empty())
                return status_failf(errc::io, "GET %.300s: cannot follow the redirect to '%.300s'", shown(), loc);
            if (origin_of(next) != origin_of(url_) && !redirect_any_) {
                return status_failf(errc::io, "GET %.300s redirects to %.300s, another scheme or host: refused (allow "
                                    "it with \"follow_redirects\": \"any\", --follow-redirects any)",
                                    shown(), DisplayUrl(next.c_str()).text);
            }
            event_postf(event_kind::notice, "GET %.300s redirects (HTTP %ld) to %.300s: serving that URL", shown(),
                        status, DisplayUrl(next.c_str()).text);
            wipe(url_);
            url_ = next;
            shown_ = DisplayUrl(url_.c_str());
            ro_redirected_ = true;
        }
    }

    // The file's size without writing anything: PROPFIND where the server
    // speaks WebDAV, else HEAD's Content-Length, else the Content-Range of a
    // one-byte ranged GET (which every read-only disk needs: 206 or refused).
    status_t probe_size_read_only(uint64_t *size, int *exists) {
        uint8_t byte = 0;
        BodySink sink(&byte, 1, 65536);
        if (status_t rc = first_byte(&sink); !rc) return rc;
        const long status = sink.c.code;
        if (status == 404 || status == 410) return {};
        if (status == 416) return status_failf(errc::io, "GET %.300s returned HTTP 416: the file is empty", shown());
        if (status == 200) {
            return status_failf(errc::io, "server does not support Range: GET %.300s returned 200 (need 206); a "
                                "read-only disk is read in ranges, so it cannot be served",
                                shown());
        }
        if (status != 206) {
            return status_failf(errc::io, "GET %.300s returned HTTP %ld (need 206 partial content)", shown(), status);
        }
        long long first = -1, last = -1, total = -1;
        const char *cr = belmunta_hdrs_get(&sink.c.hdrs, "Content-Range");
        if (cr == nullptr || belmunta_content_range(cr, &first, &last, &total) != 0 || first != 0) {
            return status_failf(errc::io, "GET %.300s: bad Content-Range '%.100s' for offset 0", shown(),
                                cr != nullptr ? cr : "(missing)");
        }
        const char *etag = belmunta_hdrs_get(&sink.c.hdrs, "ETag");
        const char *mod = belmunta_hdrs_get(&sink.c.hdrs, "Last-Modified");
        ro_etag_ = etag != nullptr ? etag : "";
        ro_modified_ = mod != nullptr ? mod : "";

        uint64_t v = 0;
        bool known = false;
        {
            CollectGuard g(kPropfindAnswerMax);
            if (send_request("PROPFIND", {"Depth: 0", "Content-Type: application/xml; charset=utf-8"}, kSizePropBody,
                             std::strlen(kSizePropBody), &g.c, belmunta_collect_body, io_deadline_from_now())
                    .ok() &&
                (g.c.code == 207 || g.c.code == 200) && !g.c.truncated) {
                const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p ? g.c.body.n : 0);
                known = content_length_of(body, &v);
            }
        }
        if (!known) {
            CollectGuard g(kPutAnswerMax);
            if (send_request("HEAD", {}, nullptr, 0, &g.c, belmunta_collect_body, io_deadline_from_now()).ok() &&
                g.c.code == 200) {
                const char *cl = belmunta_hdrs_get(&g.c.hdrs, "Content-Length");
                const char *coding = belmunta_hdrs_get(&g.c.hdrs, "Content-Encoding");
                char *end = nullptr;
                if (cl != nullptr && *cl >= '0' && *cl <= '9' &&
                    (coding == nullptr || *coding == '\0' || strcasecmp(coding, "identity") == 0)) {
                    errno = 0;
                    const unsigned long long n = std::strtoull(cl, &end, 10);
                    if (errno == 0 && end != cl && (*end == '\0' || *end == ' ')) {
                        v = n;
                        known = true;
                    }
                }
            }
        }
        if (!known && total >= 0) {
            v = static_cast<uint64_t>(total);
            known = true;
        }
        if (!known) {
            return status_failf(errc::io, "%.300s: the server tells the file's size neither in PROPFIND, nor in HEAD's "
                                "Content-Length, nor in the Content-Range of a ranged GET",
                                shown());
        }
        if (total >= 0 && static_cast<uint64_t>(total) != v) {
            return status_failf(errc::io, "%.300s: the server gives the file's size as %llu bytes, but its ranged GET "
                                "as %lld",
                                shown(), static_cast<unsigned long long>(v), total);
        }
        if (v == 0) return status_failf(errc::io, "%.300s: the file on the server is empty", shown());
        ro_size_ = v;
        *size = v;
        *exists = 1;
        return {};
    }

    // Nothing is written, locked or created: the file must exist and hold
    // the disk, and its last byte must read with a ranged GET. From here on
    // every read checks that the file is still the one seen now.
    status_t ensure_read_only(uint64_t size_bytes) {
        uint64_t size = 0;
        int exists = 0;
        if (status_t rc = probe_size_read_only(&size, &exists); !rc) return rc;
        if (!exists) {
            return status_failf(errc::io, "%.300s does not exist on the server (a read-only disk is never created)",
                                shown());
        }
        if (size_bytes > size) {
            return status_failf(errc::io, "%.300s holds %llu bytes, less than the %llu asked for: a read-only disk is "
                                "never grown",
                                shown(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(size_bytes));
        }
        ro_known_ = true;
        uint8_t last = 0;
        return get_range(size - 1, &last, 1, size, io_deadline_from_now());
    }


    const std::chrono::seconds lock_timeout_;
    const std::string timeout_line_;  // "Timeout: Second-N"
    const bool break_lock_;
    const bool read_only_;
    const bool redirect_any_;
    // Read-only: what the start learnt of the file. Written by the start
    // thread before any read can run, then only read.
    uint64_t ro_size_ = 0;
    bool ro_known_ = false;
    bool ro_redirected_ = false;
    std::string ro_etag_, ro_modified_;
    mutable std::atomic<bool> ro_changed_{false};  // the file changed: every read fails

    const belmunta_http *http_;
    std::string url_, user_, password_, extra_;
    DisplayUrl shown_{url_.c_str()};  // changes only with url_, at the start
    // Lock order: lock_change_mu_ (one renewal of the lock at a time, held
    // across its requests) before lock_mu_ (the fields, never held across a
    // request).
    std::mutex lock_change_mu_;
    mutable std::mutex lock_mu_;
    std::string lock_token_;  // "<opaquelocktoken:...>", empty when no lock is held
    std::string lock_if_;     // "If: (<token>)"
    std::chrono::milliseconds lock_taken_{};  // boot_now() at the last LOCK
    std::string stopped_why_;                 // why writing stopped (replaced_)
    // Complete length announced in every PUT's Content-Range: the file's
    // size as the start learnt or made it; 0 before (the PUT's own end).
    std::atomic<uint64_t> complete_length_{0};
    std::atomic<bool> fence_needed_{false};  // a write went unanswered: renew the lock before the next
    std::atomic<bool> replaced_{false};      // the server does not keep the file: no more writes
    std::atomic<bool> size_checked_{false};  // the first write-back's size check is done
    std::atomic<bool> size_check_taken_{false};  // ... or a write on the slow lane will do it
    mutable std::mutex notice_mu_;           // a leaf
    mutable std::string notice_;             // see last_notice()
    bool created_ = false;                   // the start made the file (start thread only)
    // The slow lane (a leaf lock: never held across a request).
    std::mutex slow_mu_;
    std::condition_variable slow_wake_;
    std::deque<op_ptr> slow_q_;
    bool slow_stop_ = false;
    std::thread slow_thread_;
    // Last: it goes first, while the fields its requests use are still there.
    std::unique_ptr<belmunta::http_engine> engine_;
};

}  // namespace

std::unique_ptr<backend_t> make_http_backend(const backend_settings_t &s) { return std::make_unique<HttpBackend>(s); }
