/* The plain-HTTP baseline: a serial loop of ranged GETs or partial PUTs of
 * one chunk each over one reused libcurl easy handle. */
#include <getopt.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "common.h"

struct sink {
    uint8_t *buf;
    size_t cap, len;
};

struct source {
    const uint8_t *buf;
    size_t len, pos;
};

static size_t on_body(char *p, size_t sz, size_t n, void *ud) {
    struct sink *s = ud;
    size_t k = sz * n;
    if (k > s->cap - s->len) return 0;
    memcpy(s->buf + s->len, p, k);
    s->len += k;
    return k;
}

static size_t on_read(char *p, size_t sz, size_t n, void *ud) {
    struct source *s = ud;
    size_t k = sz * n;
    if (k > s->len - s->pos) k = s->len - s->pos;
    memcpy(p, s->buf + s->pos, k);
    s->pos += k;
    return k;
}

static void usage(void) {
    fprintf(stderr,
            "usage: curl_seqio -u URL -m get|put -s BYTES [-b BYTES] [-p PASSES] [-w WARM] [-c] [-P SEED]\n"
            "  -b  bytes per request (default 2M)   -s  file size; PUTs cover it whole\n"
            "  -c  checksum what is read            -P  seed of the written pattern (default 1)\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *url = NULL;
    int put = -1, passes = 1, warm = 0, check = 0;
    unsigned long long size = 0, chunk = 2 * 1024 * 1024;
    uint64_t seed = 1;
    int c;
    while ((c = getopt(argc, argv, "u:m:s:b:p:w:cP:")) != -1) {
        switch (c) {
        case 'u': url = optarg; break;
        case 'm': put = !strcmp(optarg, "put") ? 1 : !strcmp(optarg, "get") ? 0 : -1; break;
        case 's': size = bench_size(optarg); break;
        case 'b': chunk = bench_size(optarg); break;
        case 'p': passes = atoi(optarg); break;
        case 'w': warm = atoi(optarg); break;
        case 'c': check = 1; break;
        case 'P': seed = strtoull(optarg, NULL, 0); break;
        default: usage();
        }
    }
    if (!url || put < 0 || size == 0 || chunk == 0 || chunk % 8 || passes < 0 || warm < 0) usage();

    uint8_t *data = NULL;
    struct sink sink = {NULL, chunk, 0};
    if (put) {
        data = malloc(size);
        if (data) bench_pattern(data, size, 0, seed);
    } else {
        sink.buf = malloc(chunk);
    }
    if (put ? !data : !sink.buf) {
        fprintf(stderr, "curl_seqio: out of memory\n");
        return 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *h = curl_easy_init();
    if (!h) return 1;
    char err[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    struct source src = {NULL, 0, 0};
    if (put) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &src);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    }

    int rc = 0;
    for (int i = 0; i < warm + passes && rc == 0; ++i) {
        double spent = 0;
        uint64_t sum = 0xcbf29ce484222325ULL;
        for (unsigned long long off = 0; off < size; off += chunk) {
            unsigned long long len = size - off < chunk ? size - off : chunk;
            char range[96];
            struct curl_slist *hdrs = NULL;
            if (put) {
                snprintf(range, sizeof range, "Content-Range: bytes %llu-%llu/%llu", off, off + len - 1, size);
                hdrs = curl_slist_append(hdrs, range);
                hdrs = curl_slist_append(hdrs, "Expect:");
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, (curl_off_t)len);
                src.buf = data + off;
                src.len = len;
                src.pos = 0;
            } else {
                snprintf(range, sizeof range, "%llu-%llu", off, off + len - 1);
                curl_easy_setopt(h, CURLOPT_RANGE, range);
                sink.len = 0;
            }
            double t0 = bench_now();
            CURLcode cc = curl_easy_perform(h);
            spent += bench_now() - t0;
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            curl_slist_free_all(hdrs);
            int good = cc == CURLE_OK && (put ? status == 200 || status == 201 || status == 204
                                              : status == 206 && sink.len == len);
            if (!good) {
                fprintf(stderr, "curl_seqio: %s at byte %llu failed: %s (HTTP %ld)\n", put ? "PUT" : "GET", off,
                        cc == CURLE_OK ? "bad answer" : err, status);
                rc = 1;
                break;
            }
            if (check && !put) bench_sum(&sum, sink.buf, sink.len);
        }
        if (rc == 0)
            printf("%s=%d bytes=%llu seconds=%.6f mibps=%.1f sum=%016" PRIx64 "\n", i < warm ? "warm" : "pass",
                   i < warm ? i + 1 : i - warm + 1, size, spent, (double)size / 1048576.0 / spent, sum);
        fflush(stdout);
    }
    curl_easy_cleanup(h);
    curl_global_cleanup();
    free(data);
    free(sink.buf);
    return rc;
}
