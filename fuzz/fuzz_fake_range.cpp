// The fake transport's Range handling on file routes. Byte 0 picks the file
// (0, 1, 100 or 5000 bytes), its range_support (0, 1, 2 or 3) and GET or
// HEAD; the rest is the Range header's value. Whatever the value, the answer
// must be the whole file, a contiguous part of it that its headers describe,
// or a 416 with no body: never a byte from outside the stored file.
#include <string>

#include "fuzz_common.h"
#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "fake_http.h"

namespace {

constexpr std::size_t kSizes[] = {0, 1, 100, 5000};
uint8_t g_file[5000];

std::string route_url(std::size_t size_idx, int range_support) {
    return "http://fuzz.invalid/f" + std::to_string(kSizes[size_idx]) + "-" + std::to_string(range_support);
}

long long header_ll(const belmunta_collect &c, const char *name) {
    const char *v = belmunta_hdrs_get(&c.hdrs, name);
    FUZZ_CHECK(v != nullptr);
    char *end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    FUZZ_CHECK(end != v && *end == '\0');
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Pseudo-random bytes: a body taken from any other offset than the one
    // its Content-Range names does not compare equal.
    uint32_t x = 2463534242u;
    for (uint8_t &b : g_file) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    for (std::size_t s = 0; s < 4; ++s)
        for (int rs = 0; rs < 4; ++rs)
            if (belmunta_fake_file(route_url(s, rs).c_str(), g_file, kSizes[s], rs) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t size_idx = data[0] & 3;
    const int rs = (data[0] >> 2) & 3;
    const bool head = (data[0] & 0x10) != 0;
    const std::size_t fsize = kSizes[size_idx];
    const std::string url = route_url(size_idx, rs);
    auto value = fz::c_string(data + 1, size - 1);
    const std::string line = std::string("Range: ") + value.get();
    const char *lines[1] = {line.c_str()};

    belmunta_collect c;
    belmunta_collect_init(&c, 0);
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = head ? "HEAD" : "GET";
    rq.url = url.c_str();
    rq.headers = lines;
    rq.header_count = 1;
    rq.on_header = belmunta_collect_header;
    rq.on_body = belmunta_collect_body;
    rq.user = &c;
    const belmunta_http *h = belmunta_http_fake();
    long status = 0;
    char *err = nullptr;
    FUZZ_CHECK(h->request(h->ctx, &rq, &status, &err) == 0);
    FUZZ_CHECK(err == nullptr);
    FUZZ_CHECK(c.code == status);

    const std::size_t got = c.body.n;
    if (rs == 0) FUZZ_CHECK(status == 200);
    switch (status) {
    case 200:
        FUZZ_CHECK(static_cast<std::size_t>(header_ll(c, "Content-Length")) == fsize);
        FUZZ_CHECK(got == (head ? 0 : fsize));
        if (got) FUZZ_CHECK(std::memcmp(c.body.p, g_file, got) == 0);
        break;
    case 206: {
        long long a = 0, b = 0, total = 0;
        const char *cr = belmunta_hdrs_get(&c.hdrs, "Content-Range");
        FUZZ_CHECK(cr != nullptr);
        FUZZ_CHECK(belmunta_content_range(cr, &a, &b, &total) == 0);
        FUZZ_CHECK(a >= 0 && a <= b && total == static_cast<long long>(fsize) && b < total);
        FUZZ_CHECK(header_ll(c, "Content-Length") == b - a + 1);
        FUZZ_CHECK(got == (head ? 0 : static_cast<std::size_t>(b - a + 1)));
        if (got) FUZZ_CHECK(std::memcmp(c.body.p, g_file + a, got) == 0);
        break;
    }
    case 416: {
        FUZZ_CHECK(got == 0);
        const char *cr = belmunta_hdrs_get(&c.hdrs, "Content-Range");
        FUZZ_CHECK(cr != nullptr && cr == "bytes */" + std::to_string(fsize));
        break;
    }
    default:
        FUZZ_CHECK(!"unexpected status");
    }

    // Where the value is a plain first-last range inside the file, the
    // answer is exactly that range (clamped at the end unless strict).
    const char *v = value.get();
    if (rs != 0 && std::strncmp(v, "bytes=", 6) == 0 && v[6] >= '0' && v[6] <= '9') {
        char *e = nullptr;
        errno = 0;
        const long long first = std::strtoll(v + 6, &e, 10);
        long long last = static_cast<long long>(fsize) - 1;
        const bool digits_after = *e == '-' && e[1] >= '0' && e[1] <= '9';
        if (digits_after) last = std::strtoll(e + 1, nullptr, 10);
        const bool plain = errno == 0 && (*e == '\0' || digits_after || (*e == '-' && e[1] == '\0'));
        const long long size_ll = static_cast<long long>(fsize);
        if (plain && first < size_ll && std::min(last, size_ll - 1) >= first && !(rs == 2 && last >= size_ll)) {
            FUZZ_CHECK(status == 206);
            long long a = 0, b = 0, total = 0;
            belmunta_content_range(belmunta_hdrs_get(&c.hdrs, "Content-Range"), &a, &b, &total);
            FUZZ_CHECK(a == first && b == std::min(last, size_ll - 1));
        }
    }
    belmunta_collect_free(&c);
    return 0;
}
