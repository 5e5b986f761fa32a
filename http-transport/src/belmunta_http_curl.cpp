// The libcurl transport: synchronous requests on a per-thread easy handle
// (kept between requests, so its connection cache keeps the server's
// connection alive and what the server asked for in authentication stays), with the response headers held back until the body
// starts (or the transfer ends) so that only the final response's headers
// reach the caller.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "belmunta-http-util.h"
#include "belmunta-http.h"

namespace {

std::mutex g_cl;
int g_inited = 0;

// One idle easy handle per thread. A handle's connection cache is what keeps
// connections alive between requests; libcurl 7.88 cannot share a connection
// cache between threads safely, so each thread keeps its own handle.
//
// The handle is not reset between requests to the same origin with the same
// credentials: it keeps what the server asked for (the scheme it picked,
// Digest's nonce and count), so a request after the first goes out once,
// with its credentials, instead of first without them to meet a 401. Every
// option a request sets is set on every request (set_options), so no option
// of an earlier request stays in force. For another origin or other
// credentials the handle is reset first: nothing learnt for one server or
// user is ever sent to another.
class HandleCache {
public:
    HandleCache() = default;
    HandleCache(const HandleCache &) = delete;
    HandleCache &operator=(const HandleCache &) = delete;
    ~HandleCache() {
        if (idle_) curl_easy_cleanup(idle_);
    }
    // The idle handle, or a new one while it is in use (a request made from
    // inside a callback of another).
    CURL *take(std::size_t identity) {
        CURL *c = idle_;
        idle_ = nullptr;
        if (!c) return curl_easy_init();
        if (identity != identity_) curl_easy_reset(c);
        return c;
    }
    void give(CURL *c, std::size_t identity) {
        if (idle_) {
            curl_easy_cleanup(c);
        } else {
            idle_ = c;
            identity_ = identity;
        }
    }

private:
    CURL *idle_ = nullptr;
    std::size_t identity_ = 0;
};

thread_local HandleCache t_handles;

// Hands the handle back to the thread's cache when the request ends.
class Lease {
public:
    Lease(CURL *c, std::size_t identity) : c_(c), identity_(identity) {}
    ~Lease() {
        if (c_) t_handles.give(c_, identity_);
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    CURL *get() const { return c_; }

private:
    CURL *c_;
    std::size_t identity_;
};

// Who a request speaks to and as whom: the URL up to its path, the CA file
// it trusts, the user name and the password (hashed, so no copy of it is
// kept). 0 is never returned,
// so a fresh cache never matches.
std::size_t identity_of(const belmunta_http_request *rq, const char *ca_file) {
    std::string_view url(rq->url);
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
    std::string key(url.substr(0, path));
    key += '\0';
    key += ca_file;
    key += '\0';
    if (rq->username) {
        key += rq->username;
        key += '\0';
        key += std::to_string(std::hash<std::string_view>{}(rq->password ? rq->password : ""));
    }
    const std::size_t h = std::hash<std::string>{}(key);
    return h != 0 ? h : 1;
}

constexpr long kDefaultConnectMs = 15000;
constexpr long kDefaultStallSeconds = 61;

struct xfer {
    const belmunta_http_request *rq;
    belmunta_buf hdr;
    long status;
    int delivered;
    int stopped;
    int no_body;
    int cancelled;
};

// The caller's stop question, when its record is new enough to have one.
int (*stop_fn(const belmunta_http_request *rq))(void *) {
    return rq->struct_size >= sizeof(belmunta_http_request) ? rq->should_stop : nullptr;
}

// libcurl calls this at least once a second, also while the peer is silent.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *x = static_cast<xfer *>(ud);
    if (stop_fn(x->rq)(x->rq->stop_user) == 0) return 0;
    x->cancelled = 1;
    return 1;
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// `name` is lower case; true for "name:" in any letter case.
bool line_is(const char *line, const char *name) {
    size_t i = 0;
    for (; name[i]; i++) {
        if (line[i] == '\0' || lower(static_cast<unsigned char>(line[i])) != static_cast<unsigned char>(name[i]))
            return false;
    }
    return line[i] == ':';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t on_hdr(char *d, size_t sz, size_t nm, void *ud) {
    auto *x = static_cast<xfer *>(ud);
    const size_t len = sz * nm;
    if (len > 4 && std::memcmp(d, "HTTP/", 5) == 0) {
        // A new response (after a 100 Continue, say): drop what came before.
        x->hdr.n = 0;
        if (x->hdr.p) x->hdr.p[0] = 0;
        long status = 0;
        const char *sp = static_cast<const char *>(std::memchr(d, ' ', len));
        if (sp) {
            const char *end = d + len;
            for (const char *p = sp + 1; p < end && *p >= '0' && *p <= '9' && status < 100000; p++)
                status = status * 10 + (*p - '0');
        }
        x->status = status;
        return len;
    }
    const char *colon = static_cast<const char *>(std::memchr(d, ':', len));
    if (!colon) return len;
    const char *v = colon + 1;
    const char *end = d + len;
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    while (end > v && blank(end[-1])) end--;
    const size_t name_len = colon - d;
    const size_t value_len = end - v;
    // A NUL byte would shift the name/value pairs: such a line is not kept.
    if (std::memchr(d, 0, name_len) || std::memchr(v, 0, value_len)) return len;
    if (belmunta_buf_add(&x->hdr, d, name_len) != 0 || belmunta_buf_addc(&x->hdr, 0) != 0 ||
        belmunta_buf_add(&x->hdr, v, value_len) != 0 || belmunta_buf_addc(&x->hdr, 0) != 0)
        return 0;
    return len;
}

int flush_headers(xfer *x) {
    const belmunta_http_request *rq = x->rq;
    char status[16];
    std::snprintf(status, sizeof status, "%ld", x->status);
    if (rq->on_header(rq->user, ":status", status) != 0) {
        x->stopped = 1;
        return 1;
    }
    const char *p = reinterpret_cast<const char *>(x->hdr.p);
    size_t pos = 0;
    while (p && pos < x->hdr.n) {
        const char *name = p + pos;
        const char *value = name + std::strlen(name) + 1;
        if (rq->on_header(rq->user, name, value) != 0) {
            x->stopped = 1;
            return 1;
        }
        pos = static_cast<size_t>(value - p) + std::strlen(value) + 1;
    }
    return 0;
}

size_t on_data(char *d, size_t sz, size_t nm, void *ud) {
    auto *x = static_cast<xfer *>(ud);
    const size_t len = sz * nm;
    const belmunta_http_request *rq = x->rq;
    if (x->delivered && x->stopped) return 0;
    if (!x->delivered) {
        x->delivered = 1;
        if (rq->on_header && flush_headers(x) != 0) return 0;
    }
    if (!rq->on_body) return len;
    if (rq->on_body(rq->user, d, len) != 0) {
        x->stopped = 1;
        return 0;
    }
    return len;
}

int fail(char **out_err, const char *msg) {
    *out_err = belmunta_strdup(msg);
    return -1;
}

bool add_line(curl_slist **list, const char *line) {
    curl_slist *grown = curl_slist_append(*list, line);
    if (!grown) return false;
    *list = grown;
    return true;
}

// The request's own lines (less those libcurl must own), then ours.
bool build_headers(const belmunta_http_request *rq, curl_slist **list) {
    for (size_t i = 0; rq->headers && i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        if (!line || line_is(line, "host") || line_is(line, "content-length") || line_is(line, "accept-encoding"))
            continue;
        if (rq->username && line_is(line, "authorization")) continue;
        if (!add_line(list, line)) return false;
    }
    return add_line(list, "Expect:") && add_line(list, "Accept-Encoding: identity");
}

// Sets every option any request uses, on every request: the handle is not
// reset between requests (see HandleCache), so an option left out here would
// keep the value of an earlier request. The CA file is the one exception (it
// has no "unset" value that keeps libcurl's default): a request with another
// CA file has another identity, so its handle is reset first.
void set_options(CURL *c, const belmunta_http_request *rq, curl_slist *list, xfer *x, char *errbuf,
                 const belmunta_http_curl_config *cfg) {
    curl_easy_setopt(c, CURLOPT_URL, rq->url);
    // Never relaxed: a private CA is trusted by naming its bundle.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (cfg && cfg->ca_file && *cfg->ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, cfg->ca_file);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (stop_fn(rq) != nullptr) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, x);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    }
    // A request without a time limit still learns of a peer that is gone.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, rq->connect_timeout_ms > 0 ? rq->connect_timeout_ms
                                                                              : kDefaultConnectMs);
    // A low-speed limit of 0 switches the stall detection off.
    const bool stall_limit = !(rq->flags & BELMUNTA_HTTP_NO_STALL_LIMIT);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, stall_limit ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     stall_limit ? (rq->stall_ms > 0 ? rq->stall_ms / 1000 + 1 : kDefaultStallSeconds) : 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, rq->timeout_ms > 0 ? rq->timeout_ms : 0L);
    if (rq->username) {
        curl_easy_setopt(c, CURLOPT_USERNAME, rq->username);
        curl_easy_setopt(c, CURLOPT_PASSWORD, rq->password ? rq->password : "");
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    } else {
        curl_easy_setopt(c, CURLOPT_USERNAME, static_cast<char *>(nullptr));
        curl_easy_setopt(c, CURLOPT_PASSWORD, static_cast<char *>(nullptr));
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    // Back to a plain GET without a body first (setting POSTFIELDS selects
    // POST, HTTPGET undoes it), then the request's own method and body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<void *>(nullptr));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (std::strcmp(rq->method, "HEAD") == 0)
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (std::strcmp(rq->method, "GET") != 0)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq->method);
    if (rq->body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq->body_len));
    }
}

// The transport's error text for a failed transfer; an untrusted server
// certificate says how to trust it.
void transfer_failed(char **out_err, CURLcode rc, const char *errbuf, const belmunta_http_curl_config *cfg) {
    const char *what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc != CURLE_PEER_FAILED_VERIFICATION) {
        fail(out_err, what);
        return;
    }
    char msg[CURL_ERROR_SIZE + 1300];
    if (cfg && cfg->ca_file && *cfg->ca_file)
        std::snprintf(msg, sizeof msg, "%s (checked against the CA certificates in %.1023s only)", what, cfg->ca_file);
    else
        std::snprintf(msg, sizeof msg,
                      "%s (checked against the system's CA store; to trust a server whose certificate your own CA "
                      "signed, give that CA certificate as ca_file)",
                      what);
    fail(out_err, msg);
}

int curl_request(void *ctx, const belmunta_http_request *rq, long *http_code, char **out_err) {
    const auto *cfg = static_cast<const belmunta_http_curl_config *>(ctx);
    if (!http_code || !out_err) return -1;
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < BELMUNTA_HTTP_REQUEST_MIN_SIZE || !rq->method || !rq->url)
        return fail(out_err, "bad request");
    {
        std::lock_guard<std::mutex> lock(g_cl);
        if (!g_inited) {
            curl_global_init(CURL_GLOBAL_ALL);
            g_inited = 1;
        }
    }
    const std::size_t identity = identity_of(rq, cfg && cfg->ca_file ? cfg->ca_file : "");
    const Lease lease(t_handles.take(identity), identity);
    CURL *c = lease.get();
    if (!c) return fail(out_err, "curl_easy_init failed");

    xfer x{rq, {}, 0, 0, 0, 0, 0};
    curl_slist *list = nullptr;
    char errbuf[CURL_ERROR_SIZE];
    std::memset(errbuf, 0, sizeof errbuf);
    int result = -1;
    long long elapsed_us = 0;
    if (!build_headers(rq, &list)) {
        // Sending without a line the caller asked for (a Content-Range, say)
        // could change the request's meaning: refuse instead.
        fail(out_err, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    } else {
        set_options(c, rq, list, &x, errbuf, cfg);
        const auto t0 = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(c);
        elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                         .count();
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stopped)) {
            long code = 0;
            if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
            if (x.status == 0) x.status = code;
            if (!x.delivered) {
                x.delivered = 1;
                if (rq->on_header) flush_headers(&x);
            }
            *http_code = x.status;
            result = 0;
        } else if (rc == CURLE_ABORTED_BY_CALLBACK && x.cancelled) {
            fail(out_err, "cancelled");
        } else {
            transfer_failed(out_err, rc, errbuf, cfg);
        }
    }
    if (cfg && cfg->on_done) cfg->on_done(cfg->on_done_user, rq, *http_code, *out_err, elapsed_us);
    // The idle handle must not point at this call's stack or list: a
    // connection closed later (at thread exit) may still report an error.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    curl_slist_free_all(list);
    belmunta_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { std::free(p); }

const belmunta_http g_curl_http = {sizeof(belmunta_http), 1, nullptr, curl_request, curl_free_buf};

}  // namespace

extern "C" const belmunta_http *belmunta_http_curl(void) { return &g_curl_http; }

extern "C" const belmunta_http *belmunta_http_curl_configured(belmunta_http *out,
                                                              const belmunta_http_curl_config *cfg) {
    if (!out || !cfg || cfg->struct_size < sizeof(belmunta_http_curl_config)) return nullptr;
    *out = g_curl_http;
    out->ctx = const_cast<belmunta_http_curl_config *>(cfg);
    return out;
}
