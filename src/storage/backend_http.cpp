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

#include <unistd.h>

#include <strings.h>

#include "error.h"
#include "storage/backend_impl.h"

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kMaxPause = std::chrono::milliseconds(2000);

static_assert(sizeof(belmunta_http_request) == 128, "request record layout");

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

class HttpBackend final : public Backend {
public:
    explicit HttpBackend(const backend_settings_t &s)
        : lock_timeout_(std::max(s.lock_timeout, std::chrono::seconds(1))),
          timeout_line_("Timeout: Second-" + std::to_string(lock_timeout_.count())),
          break_lock_(s.break_lock),
          http_(s.http),
          url_(s.url),
          user_(s.username),
          password_(s.password),
          extra_(s.extra_headers) {}
    ~HttpBackend() override {
        // The URL may carry user:password@.
        wipe(url_);
        wipe(user_);
        wipe(password_);
        wipe(extra_);
    }
    HttpBackend(const HttpBackend &) = delete;
    HttpBackend &operator=(const HttpBackend &) = delete;

    int read(uint64_t offset, uint8_t *buf, uint32_t len) override {
        if (len == 0) return 0;
        return get_range(offset, buf, len, 0);
    }

    int write(uint64_t offset, const uint8_t *buf, uint32_t len) override {
        if (len == 0) return 0;
        long status = 0;
        if (int rc = put_range(offset, buf, len, &status)) return rc;
        return judge_put(status);
    }

    // Only a 404 means the file is absent. Any other answer the start cannot
    // understand fails it: taking a file whose size is unknown for a missing
    // one would write into it.
    int probe_size(uint64_t *size, int *exists) override {
        *size = 0;
        *exists = 0;
        CollectGuard g(kPropfindAnswerMax);
        if (int rc = send_request("PROPFIND", "Depth: 0", nullptr, 0, &g.c, belmunta_collect_body)) return rc;

        const long status = g.c.code;
        if (status == 404) return 0;
        if (status != 200 && status != 207) {
            set_errf("PROPFIND %.300s returned HTTP %ld", DisplayUrl(url_.c_str()).text, status);
            return NUVELKA_E_IO;
        }
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p != nullptr ? g.c.body.n : 0);
        uint64_t v = 0;
        if (g.c.truncated || !content_length_of(body, &v)) {
            set_errf("PROPFIND %.300s: the answer gives no readable size for the file (getcontentlength); nothing was "
                     "written",
                     DisplayUrl(url_.c_str()).text);
            return NUVELKA_E_IO;
        }
        if (v == 0) {
            set_errf("PROPFIND %.300s: the server gives the file's size as 0; nothing was written",
                     DisplayUrl(url_.c_str()).text);
            return NUVELKA_E_IO;
        }
        *size = v;
        *exists = 1;
        return 0;
    }

    // Makes the file at least size_bytes long and proves, before the target
    // listens, that the server can do what the disk needs: a ranged GET of the
    // file's last byte and a partial PUT of that same byte in place. The byte
    // written is the byte read, so an existing file never changes; for a new or
    // short file the extension PUT is the write proof.
    int ensure_size(uint64_t size_bytes) override {
        uint64_t size = 0;
        int exists = 0;
        if (int rc = probe_size(&size, &exists)) return rc;
        if (size_bytes == 0) return 0;

        if (exists && size >= size_bytes) {
            if (int rc = take_lock()) return rc;
            uint8_t last = 0;
            if (int rc = get_range(size - 1, &last, 1, size)) return rc;
            long status = 0;
            if (int rc = put_range(size - 1, &last, 1, &status)) return rc;
            return judge_put(status);
        }

        complete_length_.store(size_bytes, std::memory_order_relaxed);
        static const uint8_t kZero = 0;
        long status = 0;
        if (int rc = put_range(size_bytes - 1, &kZero, 1, &status)) return rc;
        if (!exists && status == 404) {
            // Some servers (lighttpd) take a partial PUT only on a file that exists.
            if (int rc = create_empty_file()) return rc;
            if (int rc = put_range(size_bytes - 1, &kZero, 1, &status)) return rc;
        }
        if (int rc = judge_put(status, !exists)) return rc;
        if (int rc = take_lock()) return rc;
        uint8_t last = 0;
        return get_range(size_bytes - 1, &last, 1, size_bytes);
    }

    // Refreshes the lock once a third of its timeout has passed.
    void keepalive() override {
        std::string token;
        {
            std::lock_guard lk(lock_mu_);
            if (lock_if_.empty() || std::chrono::steady_clock::now() - lock_taken_ < lock_timeout_ / 3) return;
            token = lock_if_;
        }
        CollectGuard g(kPutAnswerMax);
        const int rc = send_request("LOCK", timeout_line_.c_str(), nullptr, 0, &g.c, belmunta_collect_body,
                                    token.c_str());
        if (rc == 0 && (g.c.code == 200 || g.c.code == 201)) {
            std::lock_guard lk(lock_mu_);
            lock_taken_ = std::chrono::steady_clock::now();
        } else if (rc == 0) {
            set_errf("LOCK %.300s (refresh) returned HTTP %ld: the file may be unlocked", DisplayUrl(url_.c_str()).text,
                     g.c.code);
        }
    }

    // Gives the lock back (at the stop, after the last write-back).
    void release() override {
        std::string token;
        {
            std::lock_guard lk(lock_mu_);
            token = std::exchange(lock_token_, std::string());
            lock_if_.clear();
        }
        if (token.empty()) return;
        const std::string line = "Lock-Token: " + token;
        CollectGuard g(kPutAnswerMax);
        // A failure here matters less than one reported before it (a lost
        // write-back): it only says so when nothing else was said.
        char before[kErrSize];
        get_err(before, sizeof before);
        const int rc = send_request("UNLOCK", line.c_str(), nullptr, 0, &g.c, belmunta_collect_body);
        if (before[0] != '\0') {
            set_err(before, nullptr);
            return;
        }
        if (rc == 0 && g.c.code != 204 && g.c.code != 200)
            set_errf("UNLOCK %.300s returned HTTP %ld: the lock stays until it times out", DisplayUrl(url_.c_str()).text,
                     g.c.code);
    }

private:
    // An exclusive write lock on the file for as long as the target runs, so
    // that a second host on the same file is refused at its start instead of
    // overwriting what this one wrote. A server without locks gets a warning.
    int take_lock(bool may_break = true) {
        const std::string owner = lock_owner();
        const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                                 "<D:locktype><D:write/></D:locktype><D:owner>" +
                                 owner + "</D:owner></D:lockinfo>";
        CollectGuard g(kPutAnswerMax);
        if (int rc = send_request("LOCK", timeout_line_.c_str(), body.data(), body.size(), &g.c, belmunta_collect_body,
                                  "Depth: 0", "Content-Type: application/xml; charset=utf-8"))
            return rc;
        const DisplayUrl url(url_.c_str());
        const long status = g.c.code;
        if (status == 405 || status == 501) {
            set_errf("warning: LOCK %.300s returned HTTP %ld: the server does not lock files, so another host on the "
                     "same file could overwrite this one's data",
                     url.text, status);
            return 0;
        }
        if (status == 423) {
            const std::string holder = lock_holder();
            if (may_break && break_lock_) return break_and_take(holder);
            set_errf("LOCK %.300s: the file is locked by another host (owner: %.200s)", url.text, holder.c_str());
            return NUVELKA_E_IO;
        }
        const char *token = belmunta_hdrs_get(&g.c.hdrs, "Lock-Token");
        if ((status != 200 && status != 201) || token == nullptr || *token != '<') {
            set_errf("LOCK %.300s returned HTTP %ld", url.text, status);
            return NUVELKA_E_IO;
        }
        std::lock_guard lk(lock_mu_);
        lock_token_ = token;
        lock_if_ = "If: (" + lock_token_ + ")";
        lock_taken_ = std::chrono::steady_clock::now();
        return 0;
    }

    // Takes over a lock someone else holds: UNLOCK with the holder's token
    // (from the file's lock discovery), then one more LOCK of our own.
    int break_and_take(const std::string &holder) {
        const DisplayUrl url(url_.c_str());
        const std::string token = holder_token();
        if (token.empty()) {
            set_errf("LOCK %.300s: the file is locked by another host (owner: %.200s) and its lock token cannot be "
                     "read, so the lock cannot be broken",
                     url.text, holder.c_str());
            return NUVELKA_E_IO;
        }
        const std::string line = "Lock-Token: <" + token + ">";
        CollectGuard g(kPutAnswerMax);
        if (int rc = send_request("UNLOCK", line.c_str(), nullptr, 0, &g.c, belmunta_collect_body)) return rc;
        if (g.c.code != 200 && g.c.code != 204) {
            set_errf("UNLOCK %.300s of the lock held by %.200s returned HTTP %ld: the lock cannot be broken",
                     url.text, holder.c_str(), g.c.code);
            return NUVELKA_E_IO;
        }
        if (int rc = take_lock(false); rc != 0) return rc;
        set_errf("warning: broke the lock on %.300s held by %.200s", url.text, holder.c_str());
        return 0;
    }

    // The token of the lock the file's lock discovery reports, without its
    // angle brackets ("opaquelocktoken:..."), or "" when there is none.
    std::string holder_token() const {
        CollectGuard g(kPropfindAnswerMax);
        static const char kBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>";
        if (send_request("PROPFIND", "Depth: 0", kBody, sizeof kBody - 1, &g.c, belmunta_collect_body,
                         "Content-Type: application/xml; charset=utf-8") != 0 ||
            g.c.code != 207)
            return "";
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p ? g.c.body.n : 0);
        // <D:locktoken><D:href>TOKEN</D:href></D:locktoken>, any prefix.
        const std::size_t lt = body.find("locktoken>");
        if (lt == std::string_view::npos) return "";
        const std::size_t href = body.find("href>", lt);
        if (href == std::string_view::npos) return "";
        const std::size_t from = href + 5;
        const std::size_t to = body.find('<', from);
        if (to == std::string_view::npos) return "";
        std::string_view tok = body.substr(from, to - from);
        while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.front()))) tok.remove_prefix(1);
        while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.back()))) tok.remove_suffix(1);
        // A token is a URI: nothing that could end the header line or the
        // angle brackets around it.
        for (char ch : tok)
            if (static_cast<unsigned char>(ch) <= 0x20 || ch == '<' || ch == '>' || ch == 0x7f) return "";
        return std::string(tok);
    }

    // The If line naming the lock, for every PUT while it is held ("" when
    // no lock is held). A copy: a PUT on another thread may run while the
    // lock is given back.
    std::string if_locked() const {
        std::lock_guard lk(lock_mu_);
        return lock_if_;
    }
    static const char *cond(const std::string &line) { return line.empty() ? nullptr : line.c_str(); }

    // Who holds the lock, from the file's lock discovery: the owner text.
    std::string lock_holder() const {
        CollectGuard g(kPropfindAnswerMax);
        static const char kBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>";
        if (send_request("PROPFIND", "Depth: 0", kBody, sizeof kBody - 1, &g.c, belmunta_collect_body,
                         "Content-Type: application/xml; charset=utf-8") != 0)
            return "unknown";
        const std::string_view body(reinterpret_cast<const char *>(g.c.body.p), g.c.body.p ? g.c.body.n : 0);
        // The owner element's opening tag (any prefix, maybe with a
        // namespace attribute), up to its closing tag; inner tags dropped.
        std::size_t from = 0, open_end = std::string_view::npos;
        for (std::size_t at; (at = body.find("owner", from)) != std::string_view::npos; from = at + 1) {
            const std::size_t lt = body.rfind('<', at);
            if (lt == std::string_view::npos || body[lt + 1] == '/' ||
                body.substr(lt + 1, at - lt - 1).find_first_of(" >") != std::string_view::npos)
                continue;
            const char after = at + 5 < body.size() ? body[at + 5] : '\0';
            if (after != '>' && after != ' ') continue;
            open_end = body.find('>', at);
            break;
        }
        if (open_end == std::string_view::npos) return "unknown";
        const std::size_t close = body.find("owner>", open_end);
        const std::size_t end = close == std::string_view::npos ? std::string_view::npos : body.rfind('<', close);
        std::string text;
        bool in_tag = false;
        for (char ch : body.substr(open_end + 1, end == std::string_view::npos ? 200 : end - open_end - 1)) {
            if (ch == '<') in_tag = true;
            else if (ch == '>') in_tag = false;
            else if (!in_tag && static_cast<unsigned char>(ch) >= 0x20) text += ch;
        }
        return text.empty() ? "unknown" : text;
    }

    // "nuvelka on HOST, process PID", escaped for XML.
    static std::string lock_owner() {
        char host[256] = "unknown host";
        if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown host");
        host[sizeof host - 1] = '\0';
        std::string text = std::string("nuvelka on ") + host + ", process " + std::to_string(getpid());
        std::string out;
        for (char ch : text) {
            if (ch == '&') out += "&amp;";
            else if (ch == '<') out += "&lt;";
            else if (ch == '>') out += "&gt;";
            else out += ch;
        }
        return out;
    }

    // One request whose status and headers go to `c` and whose body goes to
    // `on_body` (called with `c` as its user pointer), tried again on transient
    // failures (see transient(), and any transport failure: reset, timeout,
    // refused connection) within the retry window. Every request the backend
    // makes can be repeated: a PUT writes the same bytes to the same place.
    int send_request(const char *method, const char *op_header, const void *body, std::size_t body_len,
                     belmunta_collect *c, int (*on_body)(void *, const void *, std::size_t),
                     const char *op2 = nullptr, const char *op3 = nullptr) const {
        const belmunta_http *http = http_;
        if (http == nullptr) {
            set_err("no HTTP transport installed", nullptr);
            return NUVELKA_E_IO;
        }
        hdrset_t hs;
        char extra_store[1024];
        std::size_t used = 0;
        hdr_reset(&hs);
        hdr_add_extra(&hs, extra_.c_str(), extra_store, sizeof extra_store, &used);
        // The operation's own lines always find a place after the extra ones.
        hs.n = std::min(hs.n, kMaxLines - 1 - (op2 != nullptr) - (op3 != nullptr));
        hdr_add(&hs, op_header);
        if (op2 != nullptr) hdr_add(&hs, op2);
        if (op3 != nullptr) hdr_add(&hs, op3);

        belmunta_http_request rq;
        std::memset(&rq, 0, sizeof rq);
        rq.struct_size = sizeof rq;
        rq.method = method;
        rq.url = url_.c_str();
        rq.headers = hs.lines;
        rq.header_count = hs.n;
        rq.body = body;
        rq.body_len = body_len;
        rq.username = user_.empty() ? nullptr : user_.c_str();
        rq.password = password_.empty() ? nullptr : password_.c_str();
        rq.timeout_ms = kTimeoutMs;
        rq.connect_timeout_ms = kConnectTimeoutMs;
        rq.flags = 0;
        rq.stall_ms = 0;
        rq.on_header = belmunta_collect_header;
        rq.on_body = on_body;
        rq.user = c;

        // Transient failures are tried again with a growing pause until the
        // window is used up; what the last attempt got is then the answer.
        const auto window = std::chrono::milliseconds(backend_retry_window().count());
        const auto deadline = std::chrono::steady_clock::now() + window;
        auto pause = kFirstPause;
        char notice[kErrSize] = "";
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) restart(c, on_body);
            long status = 0;
            char *err = nullptr;
            const int rc = http->request(http->ctx, &rq, &status, &err);
            if (rc == 0 && !transient(status)) {
                if (notice[0] != '\0') clear_err_if(notice);
                c->code = status;
                return 0;
            }
            auto wait = pause;
            if (rc == 0) wait = std::max(wait, retry_after(c));
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || wait >= deadline - now) {
                if (rc == 0) {
                    c->code = status;
                    return 0;
                }
                set_err("transport failure: %s", err != nullptr ? err : "unknown");
                if (err != nullptr) http->free_buf(http->ctx, err);
                return NUVELKA_E_IO;
            }
            // Shown while it lasts, so that a host waiting on a write-back
            // can tell the server is not answering.
            // A request that then succeeds takes its notice away again.
            const double secs = std::chrono::duration<double>(wait).count();
            if (rc == 0)
                std::snprintf(notice, sizeof notice, "%s %.300s returned HTTP %ld, retrying in %.1f s", method,
                              DisplayUrl(url_.c_str()).text, status, secs);
            else
                std::snprintf(notice, sizeof notice, "%s %.300s failed (%.150s), retrying in %.1f s", method,
                              DisplayUrl(url_.c_str()).text, err != nullptr ? err : "transport failure", secs);
            set_err(notice, nullptr);
            if (err != nullptr) http->free_buf(http->ctx, err);
            std::this_thread::sleep_for(wait);
            pause = std::min(pause * 2, kMaxPause);
        }
    }

    // One request whose answer only matters by its status (writes).
    int put_range(uint64_t offset, const uint8_t *buf, uint32_t len, long *status) {
        const uint64_t announced = complete_length_.load(std::memory_order_relaxed);
        const uint64_t total = announced != 0 ? announced : offset + len;
        char op[128];
        std::snprintf(op, sizeof op, "Content-Range: bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + len - 1), static_cast<unsigned long long>(total));
        CollectGuard g(kPutAnswerMax);
        if (int rc = send_request("PUT", op, buf, len, &g.c, belmunta_collect_body, cond(if_locked()))) return rc;
        *status = g.c.code;
        return 0;
    }

    // Only 200, 201 and 204 mean the bytes are stored; a 207 Multi-Status
    // reports a failure somewhere inside. `creating`: the PUT that makes a
    // missing file, where 409 means a missing folder.
    int judge_put(long status, bool creating = false) const {
        switch (status) {
        case 200: case 201: case 204:
            return 0;
        case 409:
            if (creating) {
                set_errf("PUT %.300s returned HTTP 409: the parent folder does not exist on the server",
                         DisplayUrl(url_.c_str()).text);
                return NUVELKA_E_IO;
            }
            [[fallthrough]];
        case 400: case 405: case 412: case 501:
            set_errf("server does not support partial PUT: PUT %.300s returned HTTP %ld (Content-Range not honoured)",
                     DisplayUrl(url_.c_str()).text, status);
            return NUVELKA_E_IO;
        default:
            set_errf("PUT %.300s returned HTTP %ld", DisplayUrl(url_.c_str()).text, status);
            return NUVELKA_E_IO;
        }
    }

    // Creates a missing file for servers that refuse a partial PUT on it; never
    // truncates a file that appeared meanwhile. Its status is not judged: the
    // partial PUT that follows decides.
    int create_empty_file() {
        static const uint8_t kNothing = 0;
        CollectGuard g(kPutAnswerMax);
        return send_request("PUT", "If-None-Match: *", &kNothing, 0, &g.c, belmunta_collect_body,
                            cond(if_locked()));
    }

    // Judges a ranged GET's answer for the `len` bytes at `offset`: 206 with
    // exactly that range, no content coding, and the whole body. With `size`
    // not 0 the file must be exactly that long. Anything else is a failed read:
    // serving zeros or coded bytes in place of the server's data would later
    // write them back over it.
    int judge_range(const BodySink &sink, uint64_t offset, uint32_t len, uint64_t size) const {
        const DisplayUrl url(url_.c_str());
        const long status = sink.c.code;
        const uint64_t end = offset + len - 1;
        if (status == 416) {
            set_errf("GET %.300s returned HTTP 416: bytes %llu-%llu lie past the end of the file on the server", url.text,
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(end));
            return NUVELKA_E_IO;
        }
        if (status == 200) {
            set_errf("server does not support Range: GET %s returned 200 (need 206) \xE2\x80\x94 refusing to read the whole "
                     "file",
                     url.text);
            return NUVELKA_E_IO;
        }
        if (status != 206) {
            set_errf("GET %.300s returned HTTP %ld (need 206 partial content)", url.text, status);
            return NUVELKA_E_IO;
        }
        const char *coding = belmunta_hdrs_get(&sink.c.hdrs, "Content-Encoding");
        if (coding != nullptr && *coding != '\0' && strcasecmp(coding, "identity") != 0) {
            set_errf("GET %.300s: the server sent Content-Encoding '%.100s' (only identity is accepted)", url.text, coding);
            return NUVELKA_E_IO;
        }
        const char *cr = belmunta_hdrs_get(&sink.c.hdrs, "Content-Range");
        long long first = -1, last = -1, total = -1;
        if (cr == nullptr || belmunta_content_range(cr, &first, &last, &total) != 0 || first < 0 ||
            static_cast<uint64_t>(first) != offset || (size != 0 && static_cast<uint64_t>(total) != size)) {
            set_errf("GET %.300s: bad Content-Range '%.100s' for offset %llu", url.text, cr != nullptr ? cr : "(missing)",
                     static_cast<unsigned long long>(offset));
            return NUVELKA_E_IO;
        }
        if (total >= 0 && static_cast<uint64_t>(total) <= end) {
            set_errf("GET %.300s: the file on the server has only %lld bytes, it ends inside bytes %llu-%llu of the disk",
                     url.text, total, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(end));
            return NUVELKA_E_IO;
        }
        if (last < 0 || static_cast<uint64_t>(last) != end) {
            set_errf("GET %.300s: bad Content-Range '%.100s' for offset %llu", url.text, cr,
                     static_cast<unsigned long long>(offset));
            return NUVELKA_E_IO;
        }
        if (sink.got < len) {
            set_errf("GET %.300s: short body %lu of %u bytes at offset %llu", url.text,
                     static_cast<unsigned long>(sink.got), len, static_cast<unsigned long long>(offset));
            return NUVELKA_E_IO;
        }
        return 0;  // bytes beyond `len` were not kept
    }

    // A ranged GET of `len` bytes at `offset` straight into `buf`.
    int get_range(uint64_t offset, uint8_t *buf, uint32_t len, uint64_t size) const {
        char op[96];
        std::snprintf(op, sizeof op, "Range: bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + len - 1));
        // The body limit stays just above the range asked for, whatever its length.
        BodySink sink(buf, len, std::size_t{len} + (kChunkReadMax - kChunkSize));
        if (int rc = send_request("GET", op, nullptr, 0, &sink.c, sink_body)) return rc;
        return judge_range(sink, offset, len, size);
    }

    const std::chrono::seconds lock_timeout_;
    const std::string timeout_line_;  // "Timeout: Second-N"
    const bool break_lock_;

    const belmunta_http *http_;
    std::string url_, user_, password_, extra_;
    mutable std::mutex lock_mu_;  // guards the lock fields
    std::string lock_token_;  // "<opaquelocktoken:...>", empty when no lock is held
    std::string lock_if_;     // "If: (<token>)"
    std::chrono::steady_clock::time_point lock_taken_{};
    // Complete length announced in every PUT's Content-Range; 0 means "the
    // end of the PUT's own range". Set when the start extends the file.
    std::atomic<uint64_t> complete_length_{0};
};

}  // namespace

std::shared_ptr<Backend> make_http_backend(const backend_settings_t &s) { return std::make_shared<HttpBackend>(s); }
