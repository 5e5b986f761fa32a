/* The plain-HTTP baseline: loops of ranged GETs or partial PUTs of one chunk
 * each, over one reused libcurl easy handle per stream; with -j N, N streams
 * take the chunks in turn (each the next one not yet taken). */
#include <getopt.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdatomic.h>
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
            "usage: curl_seqio -u URL -m get|put -s BYTES [-b BYTES] [-p PASSES] [-w WARM] [-c] [-P SEED] [-j STREAMS]\n"
            "  -b  bytes per request (default 2M)   -s  file size; PUTs cover it whole\n"
            "  -c  checksum what is read            -P  seed of the written pattern (default 1)\n"
            "  -j  parallel streams (default 1)\n");
    exit(2);
}

struct job {
    const char *url;
    int put, check;
    unsigned long long size, chunk;
    const uint8_t *data;
    atomic_ullong next; /* index of the next chunk to take */
    atomic_int failed;
    int serial;
    uint64_t *sums;     /* per chunk, combined in order afterwards; serial: sums[0] */
};

static void *stream(void *arg) {
    struct job *j = arg;
    struct sink sink = {NULL, j->chunk, 0};
    if (!j->put && !(sink.buf = malloc(j->chunk))) {
        atomic_store(&j->failed, 1);
        return NULL;
    }
    CURL *h = curl_easy_init();
    if (!h) {
        atomic_store(&j->failed, 1);
        free(sink.buf);
        return NULL;
    }
    char err[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, j->url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    struct source src = {NULL, 0, 0};
    if (j->put) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &src);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    }
    for (;;) {
        unsigned long long k = atomic_fetch_add(&j->next, 1), off = k * j->chunk;
        if (off >= j->size || atomic_load(&j->failed)) break;
        unsigned long long len = j->size - off < j->chunk ? j->size - off : j->chunk;
        char range[96];
        struct curl_slist *hdrs = NULL;
        if (j->put) {
            snprintf(range, sizeof range, "Content-Range: bytes %llu-%llu/%llu", off, off + len - 1, j->size);
            hdrs = curl_slist_append(hdrs, range);
            hdrs = curl_slist_append(hdrs, "Expect:");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, (curl_off_t)len);
            src.buf = j->data + off;
            src.len = len;
            src.pos = 0;
        } else {
            snprintf(range, sizeof range, "%llu-%llu", off, off + len - 1);
            curl_easy_setopt(h, CURLOPT_RANGE, range);
            sink.len = 0;
        }
        CURLcode cc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(hdrs);
        int good = cc == CURLE_OK && (j->put ? status == 200 || status == 201 || status == 204
                                             : status == 206 && sink.len == len);
        if (!good) {
            fprintf(stderr, "curl_seqio: %s at byte %llu failed: %s (HTTP %ld)\n", j->put ? "PUT" : "GET", off,
                    cc == CURLE_OK ? "bad answer" : err, status);
            atomic_store(&j->failed, 1);
            break;
        }
        if (j->check && !j->put) {
            if (j->serial) {  /* one running sum, as the target's reader makes */
                bench_sum(&j->sums[0], sink.buf, sink.len);
            } else {
                uint64_t sum = 0xcbf29ce484222325ULL;
                bench_sum(&sum, sink.buf, sink.len);
                j->sums[k] = sum;
            }
        }
    }
    curl_easy_cleanup(h);
    free(sink.buf);
    return NULL;
}

int main(int argc, char **argv) {
    const char *url = NULL;
    int put = -1, passes = 1, warm = 0, check = 0, streams = 1;
    unsigned long long size = 0, chunk = 2 * 1024 * 1024;
    uint64_t seed = 1;
    int c;
    while ((c = getopt(argc, argv, "u:m:s:b:p:w:cP:j:")) != -1) {
        switch (c) {
        case 'u': url = optarg; break;
        case 'm': put = !strcmp(optarg, "put") ? 1 : !strcmp(optarg, "get") ? 0 : -1; break;
        case 's': size = bench_size(optarg); break;
        case 'b': chunk = bench_size(optarg); break;
        case 'p': passes = atoi(optarg); break;
        case 'w': warm = atoi(optarg); break;
        case 'c': check = 1; break;
        case 'P': seed = strtoull(optarg, NULL, 0); break;
        case 'j': streams = atoi(optarg); break;
        default: usage();
        }
    }
    if (!url || put < 0 || size == 0 || chunk == 0 || chunk % 8 || passes < 0 || warm < 0 || streams < 1 ||
        streams > 64)
        usage();

    unsigned long long nchunks = (size + chunk - 1) / chunk;
    uint8_t *data = NULL;
    uint64_t *sums = calloc(nchunks, sizeof *sums);
    if (put) {
        data = malloc(size);
        if (data) bench_pattern(data, size, 0, seed);
    }
    if ((put && !data) || !sums) {
        fprintf(stderr, "curl_seqio: out of memory\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    int rc = 0;
    for (int i = 0; i < warm + passes && rc == 0; ++i) {
        struct job j = {url, put, check, size, chunk, data, 0, 0, streams == 1, sums};
        sums[0] = 0xcbf29ce484222325ULL;
        pthread_t t[64];
        double t0 = bench_now();
        int started = 0;
        for (int s = 0; s < streams; ++s)
            if (pthread_create(&t[s], NULL, stream, &j) == 0) ++started;
        for (int s = 0; s < started; ++s) pthread_join(t[s], NULL);
        double spent = bench_now() - t0;
        if (started == 0 || atomic_load(&j.failed)) {
            rc = 1;
            break;
        }
        /* Parallel streams: the per-chunk sums folded in chunk order (not the
         * serial running sum, so compare only with other parallel runs). */
        uint64_t sum = streams == 1 ? sums[0] : 0xcbf29ce484222325ULL;
        if (check && !put && streams > 1) {
            sum = 0;
            for (unsigned long long k = 0; k < nchunks; ++k) sum = sum * 0x100000001b3ULL ^ sums[k];
        }
        printf("%s=%d bytes=%llu seconds=%.6f mibps=%.1f sum=%016" PRIx64 "\n", i < warm ? "warm" : "pass",
               i < warm ? i + 1 : i - warm + 1, size, spent, (double)size / 1048576.0 / spent, sum);
        fflush(stdout);
    }
    curl_global_cleanup();
    free(data);
    free(sums);
    return rc;
}
