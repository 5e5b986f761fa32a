// What the libcurl transport's synchronous requests (belmunta_http_curl.cpp)
// and its event loop (belmunta_http_engine.cpp) share: how a request record
// becomes an easy handle's options, how its answer is collected, and what
// the process has learnt of each server's authentication.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "belmunta-http-util.h"
#include "belmunta-http.h"

namespace belmunta_curl {

// libcurl's global state, set up once before the first handle.
void global_init();

// Who a request speaks to and as whom: the URL up to its path, the CA file
// it trusts, the user name and the password (hashed, so no copy of it is
// kept). Never 0, so a fresh handle never matches.
std::size_t identity_of(const belmunta_http_request *rq, const char *ca_file);

// One transfer's collected answer: the final response's headers are held
// back until its body starts (or the transfer ends), so that only they
// reach the caller.
struct xfer {
    const belmunta_http_request *rq;
    belmunta_buf hdr;
    long status;
    int delivered;
    int stopped;
    int no_body;
    int cancelled;
    long offered;  // CURLAUTH_* bits the 401s on the way offered
};

// Credentials cost no body twice. The scheme a server asked for is kept
// for the process: a server known to take Basic gets it with the first
// request; otherwise a handle that has not yet been let in sends a body
// only after "100 Continue", so a 401 comes back before the body goes out.
struct auth_plan {
    long httpauth;         // CURLOPT_HTTPAUTH
    bool expect_continue;  // hold the body for 100 Continue
};
auth_plan plan_auth(std::size_t identity, const belmunta_http_request *rq, bool handle_authed);
// After a transfer: what a 401 on the way offered, and whether the handle
// has now been let in (its Digest state is good for the next request).
void learn_auth(const xfer &x, std::size_t identity, long status, bool *handle_authed);

// The request's own lines (less those libcurl must own), then ours.
bool build_headers(const belmunta_http_request *rq, curl_slist **list, bool expect_continue);
// Sets every option any request uses, on every request: a handle is not
// reset between requests to one identity, so an option left out here would
// keep the value of an earlier request. The CA file is the one exception (it
// has no "unset" value that keeps libcurl's default): a request with another
// CA file has another identity, so its handle is reset first.
void set_options(CURL *c, const belmunta_http_request *rq, curl_slist *list, xfer *x, char *errbuf,
                 const belmunta_http_curl_config *cfg, const auth_plan &auth);
// The request's result once libcurl is done with it: 0 with the status in
// *http_code, or -1 with the error text in *out_err ("cancelled" for one
// its caller stopped).
int transfer_result(CURL *c, CURLcode rc, xfer *x, const char *errbuf, const belmunta_http_curl_config *cfg,
                    long *http_code, char **out_err);
// Unhooks what pointed at one request's memory from a handle kept idle.
void detach(CURL *c);

int fail(char **out_err, const char *msg);

// A record of this transport (plain or configured): its ctx is then null
// or a belmunta_http_curl_config.
bool is_curl_transport(const belmunta_http *h);

}  // namespace belmunta_curl
