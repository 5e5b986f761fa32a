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

/* The offsets of COUNT commands of BLOCK bytes in [base, base+size): one per
 * BLOCK (sequential), or with per_chunk one per 2 MiB at a random
 * block-aligned place inside it, so that every command meets another chunk;
 * with shuffle in a random order. The generator is fixed, so that every
 * client (iSCSI or HTTP) that asks for the same layout gets the same offsets.
 * Returns a malloc'ed array of *n offsets (all that fit), or NULL. */
static inline unsigned long long *bench_offsets(unsigned long long base, unsigned long long size,
                                                unsigned long long block, int per_chunk, int shuffle,
                                                unsigned long long *n) {
    const unsigned long long span = per_chunk ? 2097152 : block;
    *n = block && block <= span ? size / span : 0;
    if (*n == 0) return NULL;
    unsigned long long *all = malloc(*n * sizeof *all);
    if (!all) return NULL;
    uint64_t rng = 0x853c49e6748fea9bULL;
#define BENCH_RND() (rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17, rng)
    for (unsigned long long i = 0; i < *n; ++i)
        all[i] = base + i * span + (per_chunk ? BENCH_RND() % (span / block) * block : 0);
    if (shuffle)
        for (unsigned long long i = *n - 1; i > 0; --i) {
            unsigned long long j = BENCH_RND() % (i + 1), t = all[i];
            all[i] = all[j];
            all[j] = t;
        }
#undef BENCH_RND
    return all;
}

/* Counts the blocks of buf (len bytes read at offs[k] for block k, each
 * block bytes long) that differ from the pattern of their offset. */
static inline int bench_verify(const uint8_t *buf, const unsigned long long *offs, unsigned long long count,
                               unsigned long long block, uint64_t seed) {
    uint8_t *want = malloc(block);
    int bad = 0;
    if (!want) return -1;
    for (unsigned long long k = 0; k < count; ++k) {
        bench_pattern(want, block, offs[k], seed);
        if (memcmp(want, buf + k * block, block) != 0) ++bad;
    }
    free(want);
    return bad;
}

/* Sleeps until the wall-clock time t (seconds since the epoch), so that
 * several clients started apart begin their timed work together. */
static inline void bench_start_at(double t) {
    for (;;) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        double d = t - ((double)ts.tv_sec + (double)ts.tv_nsec / 1e9);
        if (d <= 0) return;
        struct timespec w = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
        nanosleep(&w, NULL);
    }
}

#endif
