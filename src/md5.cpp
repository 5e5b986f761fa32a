// MD5 as RFC 1321 gives it; words are read and written least significant
// byte first whatever the host's byte order.
#include "md5.h"

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr unsigned R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rol(uint32_t x, unsigned c) { return (x << c) | (x >> (32 - c)); }

void md5_block(belmunta_md5_ctx *x, const unsigned char *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        m[i] = static_cast<uint32_t>(p[i * 4]) | static_cast<uint32_t>(p[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(p[i * 4 + 2]) << 16 | static_cast<uint32_t>(p[i * 4 + 3]) << 24;
    }
    uint32_t a = x->a, b = x->b, c = x->c, d = x->d;
    for (unsigned i = 0; i < 64; i++) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + K[i] + m[g], R[i]);
        a = t;
    }
    x->a += a;
    x->b += b;
    x->c += c;
    x->d += d;
}

}  // namespace

extern "C" {

void belmunta_md5_init(belmunta_md5_ctx *x) {
    x->a = 0x67452301;
    x->b = 0xefcdab89;
    x->c = 0x98badcfe;
    x->d = 0x10325476;
    x->len = 0;
    x->buflen = 0;
}

void belmunta_md5_update(belmunta_md5_ctx *x, const void *p, size_t n) {
    const auto *in = static_cast<const unsigned char *>(p);
    x->len += n;
    while (n > 0) {
        const size_t take = n < 64 - x->buflen ? n : 64 - x->buflen;
        std::memcpy(x->buf + x->buflen, in, take);
        x->buflen += take;
        in += take;
        n -= take;
        if (x->buflen == 64) {
            md5_block(x, x->buf);
            x->buflen = 0;
        }
    }
}

void belmunta_md5_final(belmunta_md5_ctx *x, unsigned char out[16]) {
    const uint64_t bits = x->len * 8;
    const unsigned char mark = 0x80;
    belmunta_md5_update(x, &mark, 1);
    const unsigned char zeros[64] = {};
    belmunta_md5_update(x, zeros, (56 + 64 - x->buflen) % 64);
    for (int i = 0; i < 8; i++) x->buf[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_block(x, x->buf);
    const uint32_t words[4] = {x->a, x->b, x->c, x->d};
    for (int w = 0; w < 4; w++) {
        for (int i = 0; i < 4; i++) out[w * 4 + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    }
    x->buflen = 0;
}

void belmunta_md5(const void *p, size_t n, unsigned char out[16]) {
    belmunta_md5_ctx x;
    belmunta_md5_init(&x);
    belmunta_md5_update(&x, p, n);
    belmunta_md5_final(&x, out);
}

}  // extern "C"
