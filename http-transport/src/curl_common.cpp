// The libcurl transport's shared parts: options, answer collection and the
// authentication each server is known to ask for.
#include "curl_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace belmunta_curl {

namespace {
std::once_flag g_init;

// identity -> what its server offered in a 401 (CURLAUTH_* bits), or
// kNoneAsked: it answered without asking for credentials.
constexpr long kNoneAsked = -1;
std::mutex g_auth_mu;
std::unordered_map<std::size_t, long> g_auth_offered;
}  // namespace

void global_init() {
    std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

int fail(char **out_err, const char *msg) {
    *out_err = belmunta_strdup(msg);
    return -1;
}

auth_plan plan_auth(std::size_t identity, const belmunta_http_request *rq, bool handle_authed) {
    auth_plan p{static_cast<long>(CURLAUTH_BASIC), false};
    if (rq->username == nullptr) return p;
    long offered = 0;
    {
        std::lock_guard lk(g_auth_mu);
        if (const auto it = g_auth_offered.find(identity); it != g_auth_offered.end()) offered = it->second;
    }
    // Basic alone: sent with the first request, nothing to learn first.
    if (offered == static_cast<long>(CURLAUTH_BASIC)) return p;
    p.httpauth = static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST);
    // A server that let requests in without asking will not refuse this
    // body either; one that asked for more than Basic is asked first.
    p.expect_continue = rq->body != nullptr && rq->body_len > 0 && !handle_authed && offered != kNoneAsked;
    return p;
}

void learn_auth(const xfer &x, std::size_t identity, long status, bool *handle_authed) {
    if (x.rq->username == nullptr) return;
    const bool let_in = status != 0 && status != 401 && status != 407;
    if (x.offered != 0 || let_in) {
        std::lock_guard lk(g_auth_mu);
        long &known = g_auth_offered[identity];
        // Only what matters for the plan: Basic alone, something else, or
        // (an answer without a challenge) nothing asked so far.
        if (x.offered != 0)
            known = x.offered == static_cast<long>(CURLAUTH_BASIC) ? static_cast<long>(CURLAUTH_BASIC)
                                                                  : static_cast<long>(CURLAUTH_DIGEST);
        else if (known == 0)
            known = kNoneAsked;
    }
    *handle_authed = let_in;
}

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

namespace {

constexpr long kDefaultConnectMs = 15000;
constexpr long kDefaultStallSeconds = 61;
// libcurl's receive buffer (16 KiB by default): one loop drives many 2 MiB
// answers at once, and each read of the socket and call of the body
// handler is a turn of that loop. Pages a small answer does not reach are
// never touched.
constexpr long kReceiveBuffer = 128 * 1024;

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
    // What a 401 offers, for the next requests to the same server.
    if (x->status == 401 && name_len == 16 && strncasecmp(d, "WWW-Authenticate", 16) == 0) {
        if (value_len >= 5 && strncasecmp(v, "Basic", 5) == 0) x->offered |= static_cast<long>(CURLAUTH_BASIC);
        else if (value_len >= 6 && strncasecmp(v, "Digest", 6) == 0) x->offered |= static_cast<long>(CURLAUTH_DIGEST);
        else x->offered |= static_cast<long>(CURLAUTH_ANY & ~(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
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

bool add_line(curl_slist **list, const char *line) {
    curl_slist *grown = curl_slist_append(*list, line);
    if (!grown) return false;
    *list = grown;
    return true;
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


}  // namespace

bool build_headers(const belmunta_http_request *rq, curl_slist **list, bool expect_continue) {
    for (size_t i = 0; rq->headers && i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        if (!line || line_is(line, "host") || line_is(line, "content-length") || line_is(line, "accept-encoding"))
            continue;
        if (rq->username && line_is(line, "authorization")) continue;
        if (!add_line(list, line)) return false;
    }
    return add_line(list, expect_continue ? "Expect: 100-continue" : "Expect:") &&
           add_line(list, "Accept-Encoding: identity");
}

void set_options(CURL *c, const belmunta_http_request *rq, curl_slist *list, xfer *x, char *errbuf,
                 const belmunta_http_curl_config *cfg, const auth_plan &auth) {
    curl_easy_setopt(c, CURLOPT_URL, rq->url);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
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
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, auth.httpauth);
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


int transfer_result(CURL *c, CURLcode rc, xfer *x, const char *errbuf, const belmunta_http_curl_config *cfg,
                    long *http_code, char **out_err) {
    const belmunta_http_request *rq = x->rq;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x->stopped)) {
        long code = 0;
        if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
        if (x->status == 0) x->status = code;
        if (!x->delivered) {
            x->delivered = 1;
            if (rq->on_header) flush_headers(x);
        }
        *http_code = x->status;
        return 0;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && x->cancelled) return fail(out_err, "cancelled");
    transfer_failed(out_err, rc, errbuf, cfg);
    return -1;
}

void detach(CURL *c) {
    // A connection closed later (at thread exit) may still report an error.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
}

}  // namespace belmunta_curl
