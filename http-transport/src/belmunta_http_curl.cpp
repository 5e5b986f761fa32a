// The libcurl transport's synchronous requests: each on its thread's easy
// handle, kept between requests so that its connection cache keeps the
// server's connection alive and what the server asked for in
// authentication stays. The event loop for requests in flight at once is
// belmunta_http_engine.cpp.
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
#include "curl_common.h"

namespace {

using namespace belmunta_curl;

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
    // *authed: the handle has been let in by this identity's server.
    CURL *take(std::size_t identity, bool *authed) {
        CURL *c = idle_;
        idle_ = nullptr;
        *authed = false;
        if (!c) return curl_easy_init();
        if (identity != identity_) {
            curl_easy_reset(c);
        } else {
            *authed = authed_;
        }
        return c;
    }
    void give(CURL *c, std::size_t identity, bool authed) {
        if (idle_) {
            curl_easy_cleanup(c);
        } else {
            idle_ = c;
            identity_ = identity;
            authed_ = authed;
        }
    }

private:
    CURL *idle_ = nullptr;
    std::size_t identity_ = 0;
    bool authed_ = false;
};

thread_local HandleCache t_handles;

// Hands the handle back to the thread's cache when the request ends.
class Lease {
public:
    explicit Lease(std::size_t identity) : c_(t_handles.take(identity, &authed)), identity_(identity) {}
    ~Lease() {
        if (c_) t_handles.give(c_, identity_, authed);
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    CURL *get() const { return c_; }
    bool authed = false;

private:
    CURL *c_;
    std::size_t identity_;
};

int curl_request(void *ctx, const belmunta_http_request *rq, long *http_code, char **out_err) {
    const auto *cfg = static_cast<const belmunta_http_curl_config *>(ctx);
    if (!http_code || !out_err) return -1;
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < BELMUNTA_HTTP_REQUEST_MIN_SIZE || !rq->method || !rq->url)
        return fail(out_err, "bad request");
    global_init();
    const std::size_t identity = identity_of(rq, cfg && cfg->ca_file ? cfg->ca_file : "");
    Lease lease(identity);
    CURL *c = lease.get();
    if (!c) return fail(out_err, "curl_easy_init failed");

    xfer x{rq, {}, 0, 0, 0, 0, 0, 0};
    curl_slist *list = nullptr;
    char errbuf[CURL_ERROR_SIZE];
    std::memset(errbuf, 0, sizeof errbuf);
    int result = -1;
    long long elapsed_us = 0;
    const auth_plan auth = plan_auth(identity, rq, lease.authed);
    if (!build_headers(rq, &list, auth.expect_continue)) {
        // Sending without a line the caller asked for (a Content-Range, say)
        // could change the request's meaning: refuse instead.
        fail(out_err, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    } else {
        set_options(c, rq, list, &x, errbuf, cfg, auth);
        const auto t0 = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(c);
        elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                         .count();
        result = transfer_result(c, rc, &x, errbuf, cfg, http_code, out_err);
        learn_auth(x, identity, *http_code, &lease.authed);
    }
    if (cfg && cfg->on_done) cfg->on_done(cfg->on_done_user, rq, *http_code, *out_err, elapsed_us);
    // The idle handle must not point at this call's stack or list.
    detach(c);
    curl_slist_free_all(list);
    belmunta_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { std::free(p); }

const belmunta_http g_curl_http = {sizeof(belmunta_http), 1, nullptr, curl_request, curl_free_buf};

}  // namespace

bool belmunta_curl::is_curl_transport(const belmunta_http *h) {
    return h != nullptr && h->request == curl_request;
}

extern "C" const belmunta_http *belmunta_http_curl(void) { return &g_curl_http; }

extern "C" const belmunta_http *belmunta_http_curl_configured(belmunta_http *out,
                                                              const belmunta_http_curl_config *cfg) {
    if (!out || !cfg || cfg->struct_size < sizeof(belmunta_http_curl_config)) return nullptr;
    *out = g_curl_http;
    out->ctx = const_cast<belmunta_http_curl_config *>(cfg);
    return out;
}
