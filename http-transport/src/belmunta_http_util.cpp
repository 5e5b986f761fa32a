// Byte buffer, response collector and the header and range helpers.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "belmunta-http-util.h"
#include "belmunta-http.h"

// Records that cross the interface keep their layout on the 64-bit target.
static_assert(sizeof(void *) != 8 || sizeof(belmunta_http) == 32);
static_assert(sizeof(void *) != 8 || sizeof(belmunta_http_request) == 144);

namespace {

constexpr size_t kFirstCap = 64;
constexpr size_t kMaxDoublable = SIZE_MAX / 2 + 1;  // 2^63 on the 64-bit target

// Folds only A to Z, so matching does not depend on the process locale as tolower would.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// strtoll that also reports "no digits" and out-of-range numbers.
bool read_ll(const char *p, char **end, long long *out) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's result.
    errno = 0;
    long long v = std::strtoll(p, end, 10);
    if (*end == p || errno == ERANGE) return false;
    *out = v;
    return true;
}

}  // namespace

extern "C" {

// Appends n bytes and keeps a zero after them that `n` does not count, so the content can also be
// read as a C string. Adding 0 bytes is valid, even with a null `d`, and still allocates and
// terminates an empty buffer. On failure the old content, length and capacity stay as they were.
// Growth may move the block, so pointers into b->p do not survive an append.
int belmunta_buf_add(belmunta_buf *b, const void *d, size_t n) {
    if (!b || (n > 0 && !d)) return -1;
    // Written as a subtraction so that the check itself cannot wrap; after it, b->n + n + 1 fits
    // in size_t.
    if (b->n >= SIZE_MAX - 1 || n > SIZE_MAX - 1 - b->n) return -1;
    const size_t need = b->n + n + 1;
    if (need > b->cap) {
        size_t cap;
        if (b->cap == 0) {
            cap = kFirstCap;
        } else {
            if (b->cap >= kMaxDoublable) return -1;
            cap = b->cap * 2;
        }
        // Doubling goes on until the piece fits: 100 bytes into an empty buffer need 101, so the
        // capacity goes 64, 128.
        while (cap < need) {
            if (cap >= kMaxDoublable) return -1;
            cap *= 2;
        }
        // The result goes to a local first, because a failed realloc leaves the old block
        // allocated and b->p must still own it.
        void *p = std::realloc(b->p, cap);
        if (!p) return -1;
        b->p = static_cast<unsigned char *>(p);
        b->cap = cap;
    }
    if (n > 0) std::memcpy(b->p + b->n, d, n);
    b->n += n;
    b->p[b->n] = 0;
    return 0;
}

int belmunta_buf_addc(belmunta_buf *b, unsigned char c) { return belmunta_buf_add(b, &c, 1); }

int belmunta_buf_adds(belmunta_buf *b, const char *s) {
    if (!s) return -1;
    return belmunta_buf_add(b, s, std::strlen(s));
}

// Resetting the fields makes a second call harmless and lets the buffer be filled again from
// empty.
void belmunta_buf_free(belmunta_buf *b) {
    if (!b) return;
    std::free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

// Copies exactly n bytes and does not stop at a zero, so `s` must have n readable bytes. The
// caller owns the copy and releases it with free.
char *belmunta_strndup(const char *s, size_t n) {
    if (!s || n == SIZE_MAX) return nullptr;
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (!p) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char *belmunta_strdup(const char *s) { return s ? belmunta_strndup(s, std::strlen(s)) : nullptr; }

// A `max` of 0 means that the body has no limit. Buffers already held are overwritten, not freed,
// so a used collector has to go through belmunta_collect_free first.
void belmunta_collect_init(belmunta_collect *c, size_t max) {
    if (!c) return;
    *c = belmunta_collect{};
    c->max = max;
}

// Stores each header as name, zero, value, zero, the layout belmunta_hdrs_get walks; "ETag" with
// "x" takes 7 bytes. The ":status" entry goes to `code` instead and is not stored. A null value is
// kept as an empty one, so that every name still has its pair.
int belmunta_collect_header(void *user, const char *name, const char *value) {
    auto *c = static_cast<belmunta_collect *>(user);
    if (!c || !name) return 1;
    if (std::strcmp(name, ":status") == 0) {
        c->code = value ? std::strtol(value, nullptr, 10) : 0;
        return 0;
    }
    if (!value) value = "";
    if (belmunta_buf_add(&c->hdrs, name, std::strlen(name) + 1) != 0) return 1;
    if (belmunta_buf_add(&c->hdrs, value, std::strlen(value) + 1) != 0) return 1;
    return 0;
}

// Returns nonzero when the body would pass `max` or memory runs out. With max 10, 8 bytes held and
// a piece of 5, the first 2 are kept, `truncated` is set and the result is 1; a piece of exactly 2
// is accepted.
int belmunta_collect_body(void *user, const void *data, size_t n) {
    auto *c = static_cast<belmunta_collect *>(user);
    if (!c) return 1;
    // Only bytes beyond `max` exceed it: an empty piece on a full body does not.
    if (c->max != 0 && (c->body.n > c->max || n > c->max - c->body.n)) {
        const size_t room = c->body.n >= c->max ? 0 : c->max - c->body.n;
        if (room > 0) belmunta_buf_add(&c->body, data, room);
        c->truncated = 1;
        return 1;
    }
    if (n == 0) return 0;
    return belmunta_buf_add(&c->body, data, n) != 0 ? 1 : 0;
}

void belmunta_collect_free(belmunta_collect *c) {
    if (!c) return;
    belmunta_buf_free(&c->body);
    belmunta_buf_free(&c->hdrs);
}

// Returns the value of the first entry whose name matches without regard to ASCII case. The
// pointer leads into the buffer, so it is good only until the next append or free.
const char *belmunta_hdrs_get(const belmunta_buf *hdrs, const char *name) {
    if (!hdrs || !name || !hdrs->p || hdrs->n == 0) return nullptr;
    const unsigned char *p = hdrs->p;
    const size_t n = hdrs->n;  // p[n] is the terminating zero
    const size_t want = std::strlen(name);
    size_t pos = 0;
    while (pos < n) {
        // The search length includes the zero at p[n], which lies outside the counted bytes, so an
        // unfinished last entry still ends the search inside the buffer.
        const void *nz = std::memchr(p + pos, 0, n + 1 - pos);
        if (!nz) return nullptr;
        const size_t name_len = static_cast<const unsigned char *>(nz) - (p + pos);
        const size_t vpos = pos + name_len + 1;
        if (vpos >= n) return nullptr;  // entry without its value: a failed append
        const void *vz = std::memchr(p + vpos, 0, n + 1 - vpos);
        if (!vz) return nullptr;
        if (name_len == want) {
            size_t i = 0;
            while (i < want && lower(p[pos + i]) == lower(static_cast<unsigned char>(name[i]))) i++;
            if (i == want) return reinterpret_cast<const char *>(p + vpos);
        }
        pos = static_cast<const unsigned char *>(vz) - p + 1;
    }
    return nullptr;
}

int belmunta_content_range(const char *v, long long *a, long long *b, long long *total) {
    if (!a || !b || !total) return -1;
    *a = *b = *total = -1;
    if (!v || std::strncmp(v, "bytes", 5) != 0) return -1;
    const char *p = v + 5;
    while (*p == ' ') p++;
    if (*p == '*') {
        p++;
    } else if (*p) {
        char *e = nullptr;
        long long first;
        // strtoll takes a sign, so a negative first position has to be refused by its value.
        if (!read_ll(p, &e, &first) || *e != '-' || first < 0) return -1;
        *a = first;
        p = e + 1;
        if (*p == '*') {
            p++;
        } else {
            long long last;
            if (!read_ll(p, &e, &last) || last < 0 || (*e != '/' && *e != '\0')) return -1;
            *b = last;
            if (last < first) return -1;
            p = e;
        }
    }
    if (!*p) return 0;
    if (*p != '/') return -1;
    p++;
    if (*p == '*') return 0;
    char *e = nullptr;
    long long t;
    if (!read_ll(p, &e, &t) || t < 0 || *e != '\0') return -1;
    if (*a >= 0 && *b >= 0 && *a > t) return -1;
    // A complete length must lie beyond the last position it covers.
    if (*b >= 0 && t <= *b) return -1;
    *total = t;
    return 0;
}

// Fetches bytes start to end, both inclusive, into `c`; equal values ask for one byte. The body in
// `c` must be empty at the call, because the trimming for a 200 answer counts `start` from the
// beginning of that body.
int belmunta_http_range(const belmunta_http *h, const char *url, long long start, long long end,
                        belmunta_collect *c, long *status, char **out_err) {
    if (!h || !h->request || !url || !c || !status || start < 0 || end < start) {
        if (out_err) *out_err = belmunta_strdup("bad range args");
        return -1;
    }
    char line[128];
    std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld", start, end);
    const char *lines[1] = {line};
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    rq.url = url;
    rq.headers = lines;
    rq.header_count = 1;
    rq.on_header = belmunta_collect_header;
    rq.on_body = belmunta_collect_body;
    rq.user = c;
    const int rc = h->request(h->ctx, &rq, status, out_err);
    if (rc == 0 && *status == 200 && start > 0) {
        // The server ignored the range and sent the whole resource: keep only
        // what lies at and after `start`, or nothing when it is that short.
        const size_t skip = static_cast<size_t>(start);
        // With start 100 and a body of 250 bytes, the last 150 move to the front; memmove is
        // needed because the two areas can overlap.
        if (c->body.n > skip) {
            std::memmove(c->body.p, c->body.p + skip, c->body.n - skip);
            c->body.n -= skip;
        } else {
            c->body.n = 0;
        }
        // Shortening the body has moved its end, so the zero that belmunta_buf_add keeps there is
        // written again; p is null if no byte ever arrived.
        if (c->body.p) c->body.p[c->body.n] = 0;
    }
    return rc;
}

}  // extern "C"
