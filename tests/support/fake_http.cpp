// In-memory transport for tests: routes keyed by exact (method, URL), answered
// through the request's own callbacks. One fake per process, one lock.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <strings.h>

#include "fake_http.h"

#include "belmunta-http-util.h"
#include "belmunta-http.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using text = std::unique_ptr<char, FreeDeleter>;
using bytes = std::unique_ptr<unsigned char, FreeDeleter>;

enum : int { ROUTE_CANNED = 0, ROUTE_FILE = 1, ROUTE_FAIL = 2, ROUTE_DRIP = 3 };

constexpr int kMaxRoutes = 256;
constexpr size_t kPiece = 65536;
constexpr size_t kDripPiece = 64;
constexpr size_t kMaxName = 127;
constexpr size_t kMaxValue = 511;
constexpr char kDefaultFail[] = "fake: transport failure";
constexpr size_t kMaxMethod = 32;
constexpr char kTcharExtra[] = "!#$%&'*+-.^_`|~";

struct route {
    text method;
    text url;
    int kind = ROUTE_CANNED;
    long code = 0;
    text headers;
    bytes body;
    size_t body_len = 0;
    int range_support = 0;
    int drop_after = 0;
    text err;
    unsigned long calls = 0;
};

std::mutex g_l;
std::unique_ptr<route[]> g_routes;
int g_n = 0;
int g_cap = 0;
unsigned long g_total = 0;
unsigned long g_writes = 0;
// Read without the lock by belmunta_fake_last_request.
std::atomic<char *> g_last_req{nullptr};

int fake_request(void *ctx, const belmunta_http_request *rq, long *http_code, char **out_err);
void fake_free(void *ctx, void *p);

const belmunta_http g_fake_http = {sizeof(belmunta_http), 1, nullptr, fake_request, fake_free};

bytes copy_bytes(const void *d, size_t n) {
    if (n == 0 || !d) return nullptr;
    bytes p(static_cast<unsigned char *>(std::malloc(n)));
    if (p) std::memcpy(p.get(), d, n);
    return p;
}

route *find(const char *method, const char *url) {
    if (!method || !url) return nullptr;
    for (int i = 0; i < g_n; i++) {
        route &r = g_routes[i];
        if (std::strcmp(r.url.get(), url) == 0 && std::strcmp(r.method.get(), method) == 0) return &r;
    }
    return nullptr;
}

// Caller holds g_l.
route *upsert(const char *method, const char *url) {
    if (route *r = find(method, url)) {
        r->headers.reset();
        r->body.reset();
        r->err.reset();
        r->body_len = 0;
        return r;
    }
    if (g_n >= kMaxRoutes) return nullptr;
    if (g_n == g_cap) {
        const int cap = g_cap == 0 ? 16 : g_n * 2;
        std::unique_ptr<route[]> grown(new (std::nothrow) route[cap]);
        if (!grown) return nullptr;
        for (int i = 0; i < g_n; i++) grown[i] = std::move(g_routes[i]);
        g_routes = std::move(grown);
        g_cap = cap;
    }
    route fresh;
    fresh.method.reset(belmunta_strdup(method));
    fresh.url.reset(belmunta_strdup(url));
    if (!fresh.method || !fresh.url) return nullptr;
    g_routes[g_n] = std::move(fresh);
    return &g_routes[g_n++];
}

bool tchar_ok(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c != 0 && std::strchr(kTcharExtra, c) != nullptr;
}

bool is_write(const char *method) {
    static const char *const writes[] = {"PUT", "MKCOL", "DELETE", "MOVE", "COPY",
                                         "PROPPATCH", "LOCK", "UNLOCK", "POST"};
    for (const char *w : writes) {
        if (std::strcmp(method, w) == 0) return true;
    }
    return false;
}

int json_escape(const char *s, size_t n, belmunta_buf *b) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int rc;
        if (c == '"' || c == '\\') {
            const char esc[2] = {'\\', static_cast<char>(c)};
            rc = belmunta_buf_add(b, esc, 2);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            rc = belmunta_buf_adds(b, esc);
        } else {
            rc = belmunta_buf_addc(b, c);
        }
        if (rc != 0) return -1;
    }
    return 0;
}

int escaped(belmunta_buf *b, const char *s) { return s ? json_escape(s, std::strlen(s), b) : 0; }

// Caller holds g_l. On allocation failure the record reads as absent.
void record(const belmunta_http_request *rq) {
    belmunta_buf b{};
    bool ok = belmunta_buf_adds(&b, "{\"method\":\"") == 0 && escaped(&b, rq->method) == 0 &&
              belmunta_buf_adds(&b, "\",\"url\":\"") == 0 && escaped(&b, rq->url) == 0 &&
              belmunta_buf_adds(&b, "\",\"headers\":[") == 0;
    for (size_t i = 0; ok && rq->headers && i < rq->header_count; i++) {
        ok = (i == 0 || belmunta_buf_addc(&b, ',') == 0) && belmunta_buf_addc(&b, '"') == 0 &&
             escaped(&b, rq->headers[i]) == 0 && belmunta_buf_addc(&b, '"') == 0;
    }
    if (ok) {
        char tail[96];
        std::snprintf(tail, sizeof tail, "],\"body_len\":%lu,\"credentials\":%s}",
                      static_cast<unsigned long>(rq->body_len), rq->username ? "true" : "false");
        ok = belmunta_buf_adds(&b, tail) == 0;
    }
    if (!ok) belmunta_buf_free(&b);
    std::free(g_last_req.exchange(reinterpret_cast<char *>(b.p)));
}

// Value of the first request header line `name:` (ASCII case ignored),
// past the spaces after the colon.
const char *req_header(const belmunta_http_request *rq, const char *name) {
    if (!rq->headers) return nullptr;
    const size_t len = std::strlen(name);
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        if (!line || strncasecmp(line, name, len) != 0 || line[len] != ':') continue;
        const char *v = line + len + 1;
        while (*v == ' ') v++;
        return v;
    }
    return nullptr;
}

void fake_sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Hands an answer to the callbacks. Returns non-zero when a callback stopped it.
int deliver(const belmunta_http_request *rq, long code, const char *headers, const unsigned char *body,
            size_t n) {
    if (rq->on_header) {
        char status[16];
        std::snprintf(status, sizeof status, "%ld", code);
        if (rq->on_header(rq->user, ":status", status) != 0) return 1;
        for (const char *line = headers; line && *line;) {
            const char *eol = std::strchr(line, '\n');
            const size_t len = eol ? static_cast<size_t>(eol - line) : std::strlen(line);
            const char *next = eol ? eol + 1 : line + len;
            const char *colon = static_cast<const char *>(std::memchr(line, ':', len));
            if (colon) {
                const size_t name_len = colon - line;
                const char *v = colon + 1;
                const char *end = line + len;
                while (v < end && *v == ' ') v++;
                if (end > v && end[-1] == '\r') end--;
                const size_t value_len = end - v;
                if (name_len <= kMaxName && value_len <= kMaxValue) {
                    char name[kMaxName + 1];
                    char value[kMaxValue + 1];
                    std::memcpy(name, line, name_len);
                    name[name_len] = '\0';
                    std::memcpy(value, v, value_len);
                    value[value_len] = '\0';
                    if (rq->on_header(rq->user, name, value) != 0) return 1;
                }
            }
            line = next;
        }
    }
    if (n > 0 && rq->on_body) {
        for (size_t off = 0; off < n;) {
            const size_t piece = n - off < kPiece ? n - off : kPiece;
            if (rq->on_body(rq->user, body + off, piece) != 0) return 1;
            off += piece;
        }
    }
    return 0;
}

void drip(const belmunta_http_request *rq, long code, const char *headers, const unsigned char *body,
          size_t n, int drop_after) {
    deliver(rq, code, headers, nullptr, 0);  // a header stop does not end the pieces
    int count = 0;
    for (size_t off = 0; off < n;) {
        const size_t piece = n - off < kDripPiece ? n - off : kDripPiece;
        if (rq->on_body && rq->on_body(rq->user, body + off, piece) != 0) return;
        off += piece;
        if (drop_after > 0 && ++count >= drop_after) return;
        fake_sleep_ms(10);
    }
}

struct Answer {
    long code = 404;
    text headers;
    bytes body;
    size_t n = 0;
};

// Works out a file route's answer; caller holds g_l.
void file_answer(const route &r, const belmunta_http_request *rq, Answer &ans) {
    const unsigned long size = static_cast<unsigned long>(r.body_len);
    const long long sz = static_cast<long long>(r.body_len);
    char h[160];
    const char *range = req_header(rq, "Range");
    long long first = 0;
    long long last = sz - 1;
    if (range && r.range_support != 0 && std::strncmp(range, "bytes=", 6) == 0) {
        char *e = nullptr;
        first = std::strtoll(range + 6, &e, 10);
        if (*e == '-' && e[1] != '\0') last = std::strtoll(e + 1, nullptr, 10);
        bool refuse = first >= sz || (r.range_support == 2 && last >= sz);
        if (last > sz - 1) last = sz - 1;
        // Never select a byte outside the file: a negative start or an
        // inverted range is refused like one past the end.
        if (refuse || first < 0 || last < first) {
            ans.code = 416;
            std::snprintf(h, sizeof h, "Content-Range: bytes */%lu\n", size);
            ans.headers.reset(belmunta_strdup(h));
            return;
        }
        ans.code = 206;
        std::snprintf(h, sizeof h, "Content-Range: bytes %lld-%lld/%lu\nContent-Length: %lld\n", first, last, size,
                      last - first + 1);
    } else {
        ans.code = 200;
        std::snprintf(h, sizeof h, "Content-Length: %lu\nAccept-Ranges: bytes\n", size);
    }
    ans.headers.reset(belmunta_strdup(h));
    if (std::strcmp(rq->method, "HEAD") == 0 || sz == 0) return;
    ans.n = static_cast<size_t>(last - first + 1);
    ans.body = copy_bytes(r.body.get() + first, ans.n);
    if (!ans.body) ans.n = 0;
}

int fake_request(void *, const belmunta_http_request *rq, long *http_code, char **out_err) {
    if (http_code) *http_code = 0;
    if (out_err) *out_err = nullptr;
    auto fail = [out_err](const char *msg) {
        if (out_err) *out_err = belmunta_strdup(msg);
        return -1;
    };
    if (!rq || rq->struct_size < BELMUNTA_HTTP_REQUEST_MIN_SIZE || !rq->method || !rq->url)
        return fail("fake: bad request");
    if (!belmunta_fake_method_ok(rq->method)) return fail("fake: bad method");

    Answer ans;
    int kind = ROUTE_CANNED;
    int drop_after = 0;
    {
        std::lock_guard<std::mutex> lock(g_l);
        g_total++;
        if (is_write(rq->method)) g_writes++;
        record(rq);
        route *r = find(rq->method, rq->url);
        if (!r && std::strcmp(rq->method, "HEAD") == 0) r = find("GET", rq->url);
        if (r) {
            r->calls++;
            kind = r->kind;
            if (kind == ROUTE_FAIL) return fail(r->err ? r->err.get() : kDefaultFail);
            if (kind == ROUTE_FILE) {
                file_answer(*r, rq, ans);
            } else {
                ans.code = r->code;
                ans.headers.reset(belmunta_strdup(r->headers ? r->headers.get() : ""));
                ans.body = copy_bytes(r->body.get(), r->body_len);
                ans.n = ans.body ? r->body_len : 0;
                drop_after = r->drop_after;
            }
        }
    }
    if (kind == ROUTE_DRIP)
        drip(rq, ans.code, ans.headers.get(), ans.body.get(), ans.n, drop_after);
    else
        deliver(rq, ans.code, ans.headers.get(), ans.body.get(), ans.n);
    if (http_code) *http_code = ans.code;
    return 0;
}

void fake_free(void *, void *p) { std::free(p); }

}  // namespace

extern "C" {

const belmunta_http *belmunta_http_fake(void) { return &g_fake_http; }

int belmunta_fake_method_ok(const char *m) {
    if (!m || !*m) return 0;
    size_t len = 0;
    for (; m[len]; len++) {
        if (!tchar_ok(static_cast<unsigned char>(m[len]))) return 0;
    }
    return len <= kMaxMethod ? 1 : 0;
}

void belmunta_fake_reset(void) {
    std::lock_guard<std::mutex> lock(g_l);
    g_routes.reset();
    g_n = g_cap = 0;
    g_total = g_writes = 0;
    std::free(g_last_req.exchange(nullptr));
}

int belmunta_fake_set(const char *method, const char *url, long http_code, const char *headers, const void *body,
                      size_t body_len) {
    if (!method || !url || !belmunta_fake_method_ok(method)) return -1;
    std::lock_guard<std::mutex> lock(g_l);
    route *r = upsert(method, url);
    if (!r) return -1;
    r->kind = ROUTE_CANNED;
    r->code = http_code;
    r->headers.reset(belmunta_strdup(headers ? headers : ""));
    if (!r->headers) return -1;
    r->body = copy_bytes(body, body_len);
    r->body_len = r->body ? body_len : 0;
    return 0;
}

int belmunta_fake_file(const char *url, const void *data, size_t n, int range_support) {
    if (!url) return -1;
    std::lock_guard<std::mutex> lock(g_l);
    route *r = upsert("GET", url);
    if (!r) return -1;
    r->kind = ROUTE_FILE;
    r->range_support = range_support;
    r->body = copy_bytes(data, n);
    r->body_len = r->body ? n : 0;
    return (n > 0 && data && !r->body) ? -1 : 0;
}

int belmunta_fake_drip(const char *url, long http_code, const void *data, size_t n, int drop_after) {
    if (!url) return -1;
    std::lock_guard<std::mutex> lock(g_l);
    route *r = upsert("GET", url);
    if (!r) return -1;
    r->kind = ROUTE_DRIP;
    r->code = http_code;
    r->drop_after = drop_after;
    r->headers.reset(belmunta_strdup("Content-Type: application/octet-stream\n"));
    if (!r->headers) return -1;
    r->body = copy_bytes(data, n);
    r->body_len = r->body ? n : 0;
    return 0;
}

int belmunta_fake_fail(const char *method, const char *url, const char *transport_error) {
    if (!method || !url) return -1;
    std::lock_guard<std::mutex> lock(g_l);
    route *r = upsert(method, url);
    if (!r) return -1;
    r->kind = ROUTE_FAIL;
    r->err.reset(belmunta_strdup(transport_error ? transport_error : kDefaultFail));
    return r->err ? 0 : -1;
}

unsigned long belmunta_fake_calls(const char *method, const char *url) {
    std::lock_guard<std::mutex> lock(g_l);
    if (!method || !url) return g_total;
    const route *r = find(method, url);
    return r ? r->calls : 0;
}

unsigned long belmunta_fake_calls_method(const char *method) {
    std::lock_guard<std::mutex> lock(g_l);
    if (!method) return g_total;
    unsigned long sum = 0;
    for (int i = 0; i < g_n; i++) {
        if (std::strcmp(g_routes[i].method.get(), method) == 0) sum += g_routes[i].calls;
    }
    return sum;
}

unsigned long belmunta_fake_writes_sent(void) {
    std::lock_guard<std::mutex> lock(g_l);
    return g_writes;
}

const char *belmunta_fake_last_request(void) { return g_last_req.load(); }

}  // extern "C"
