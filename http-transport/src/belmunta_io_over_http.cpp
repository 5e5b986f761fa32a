// Whole-body GET and POST over any transport record.
#include <cstdlib>
#include <cstring>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "belmunta-io.h"

namespace {

// Adapts a transport record to the belmunta_io interface, whose calls fetch or post a whole body
// at once. GET and POST both run through io_do, which recovers the transport from the context,
// builds the request and gathers the answer in a growing buffer that is handed to the caller. The
// interface record and its context are static and shared by the process, so installing another
// transport also redirects pointers given out earlier.
constexpr char kNoTransport[] = "io_over_http: no transport installed";
constexpr char kFormType[] = "application/x-www-form-urlencoded";

struct strsink {
    belmunta_buf b;
};

// Turns the buffer's -1 into the 1 that the collector callbacks also use to report failure.
int str_body(void *u, const void *d, size_t n) {
    return belmunta_buf_add(&static_cast<strsink *>(u)->b, d, n) == 0 ? 0 : 1;
}

// Returns 0 with a zero-terminated body that the caller must release through io_free_buf. No
// length is passed on, so a zero byte inside the answer looks like its end. A null `body` sends
// neither a body nor a Content-Type.
int io_do(const char *method, const char *url, const char *body, const char *ctype, const belmunta_http *h,
          char **out_body, long *http_code, char **out_err) {
    if (!out_body || !http_code || !out_err) return -1;
    if (!h) {
        *out_err = belmunta_strdup(kNoTransport);
        return -1;
    }
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = method;
    rq.url = url;
    strsink sink{};
    char line[256];
    const char *lines[1] = {line};
    if (body) {
        // "Content-Type: " takes 14 of the 256 bytes, so a type of more than 241 characters is
        // refused here.
        if (belmunta_header_line("Content-Type", ctype ? ctype : kFormType, line, sizeof line) != 0) {
            *out_err = belmunta_strdup("bad content type");
            return -1;
        }
        rq.headers = lines;
        rq.header_count = 1;
        rq.body = body;
        rq.body_len = std::strlen(body);
    }
    *out_body = nullptr;
    rq.on_body = str_body;
    rq.user = &sink;
    const int rc = h->request(h->ctx, &rq, http_code, out_err);
    if (rc != 0) {
        belmunta_buf_free(&sink.b);
        return rc;
    }
    // An empty answer has allocated nothing yet; this added zero makes the result an empty string
    // instead of a null pointer.
    if (belmunta_buf_addc(&sink.b, 0) != 0) {
        belmunta_buf_free(&sink.b);
        *out_err = belmunta_strdup("oom");
        return -1;
    }
    *out_body = reinterpret_cast<char *>(sink.b.p);
    return 0;
}

int io_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
    return io_do("GET", url, nullptr, nullptr, belmunta_http_from_ctx(ctx), out_body, http_code, out_err);
}

int io_post(void *ctx, const char *url, const char *body, const char *content_type, char **out_body,
            long *http_code, char **out_err) {
    // A null body becomes an empty one, so that io_do still sends the Content-Type header.
    return io_do("POST", url, body ? body : "", content_type, belmunta_http_from_ctx(ctx), out_body, http_code,
                 out_err);
}

void io_free_buf(void *, void *p) { std::free(p); }

const belmunta_io g_over_io_template = {nullptr, io_get, io_post, io_free_buf};

}  // namespace

extern "C" const belmunta_io *belmunta_io_over_http(const belmunta_http *http, void *user) {
    static belmunta_io io;
    static belmunta_io_http_ctx ctx;
    static int done = 0;
    if (!http) return nullptr;
    if (!done) {
        done = 1;
        ctx.magic = BELMUNTA_IO_HTTP_MAGIC;
        ctx.struct_size = sizeof ctx;
        io = g_over_io_template;
        // The template cannot hold this address, so the context is linked after the copy.
        io.ctx = &ctx;
    }
    // Set on every call, not just the first. Only the pointer is kept, so the transport record
    // must outlive its use through `io`.
    ctx.http = http;
    ctx.user = user;
    return &io;
}
