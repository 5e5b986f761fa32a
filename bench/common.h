/* Helpers shared by the benchmark clients: a clock, a byte pattern that any
 * client can regenerate for any offset, and a checksum that proves two
 * clients read the same bytes. */
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline double bench_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static inline uint64_t bench_mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

/* Fills buf (len a multiple of 8) with the pattern of the disk bytes that
 * start at byte offset off (a multiple of 8). */
static inline void bench_pattern(uint8_t *buf, size_t len, uint64_t off, uint64_t seed) {
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t w = bench_mix(seed ^ ((off + i) >> 3));
        memcpy(buf + i, &w, 8);
    }
}

/* Order-dependent 64-bit checksum, continued across calls through *h. */
static inline void bench_sum(uint64_t *h, const uint8_t *buf, size_t len) {
    uint64_t x = *h;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, buf + i, 8);
        x = (x ^ w) * 0x100000001b3ULL;
    }
    for (; i < len; ++i) x = (x ^ buf[i]) * 0x100000001b3ULL;
    *h = x;
}

static inline unsigned long long bench_size(const char *s) {
    char *end = NULL;
    unsigned long long v = strtoull(s, &end, 10);
    switch (end && *end ? *end : 0) {
    case 'K': case 'k': v <<= 10; break;
    case 'M': case 'm': v <<= 20; break;
    case 'G': case 'g': v <<= 30; break;
    default: break;
    }
    return v;
}

#endif
