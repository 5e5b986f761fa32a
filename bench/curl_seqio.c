/* The plain-HTTP baseline: loops of ranged GETs or partial PUTs of one block
 * each, over one reused libcurl easy handle per stream; with -j N, N streams
 * take the blocks in turn (each the next one not yet taken). The blocks are
 * the whole file in order, or with -r -C one of BLOCK bytes per 2 MiB at a
 * random place, in a random order: the same offsets iscsi_qd -r -C takes.
 *
 * Every stream opens its connection (a HEAD) before the clock starts, the
 * way the target's connections are open before the initiator's first
 * command; the clock then runs from the first request to the last answer.
 * With -V the reads land in a buffer touched before the clock and are
 * compared with the pattern after it stops, as iscsi_seqio -V and
 * iscsi_qd -V do. */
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

static size_t on_discard(char *p, size_t sz, size_t n, void *ud) {
    (void)p;
    (void)ud;
    return sz * n;
}

static size_t on_read(char *p, size_t sz, size_t n, void *ud) {
    struct source *s = ud;
    size_t k = sz * n;
    if (k > s->len - s->pos) k = s->len - s->pos;
    memcpy(p, s->buf + s->pos, k);
    s->pos += k;
    return k;
}

/* A reused connection that the server closed meanwhile makes curl send the
 * request again on a new one, from the start of the body. */
static int on_seek(void *ud, curl_off_t off, int origin) {
    struct source *s = ud;
    if (origin != SEEK_SET || off < 0 || (size_t)off > s->len) return CURL_SEEKFUNC_CANTSEEK;
    s->pos = (size_t)off;
    return CURL_SEEKFUNC_OK;
}

static void usage(void) {
    fprintf(stderr,
            "usage: curl_seqio -u URL -m get|put -s BYTES [-b BYTES] [-p PASSES] [-w WARM] [-c] [-V] [-P SEED]\n"
            "                  [-j STREAMS] [-r -C] [-n COUNT]\n"
            "  -b  bytes per request (default 2M)   -s  file size; sequential PUTs cover it whole\n"
            "  -c  checksum what is read (timed)    -P  seed of the pattern (default 1)\n"
            "  -V  check reads against the pattern, after the clock stops\n"
            "  -j  parallel streams (default 1, at most 64)\n"
            "  -r -C  one request per 2 MiB at a random place, in a random order (iscsi_qd's offsets)\n"
            "  -n  at most COUNT requests\n");
    exit(2);
}

struct job {
    const char *url;
    int put, check;
    unsigned long long size, block, count;
    const unsigned long long *offs;
    const uint8_t *data;  /* PUT: the pattern of the whole file */
    uint8_t *region;      /* GET with -V: block k lands at k * block */
    atomic_ullong next;   /* index of the next request to take */
    atomic_int failed;
    int serial;
    uint64_t *sums;       /* per request, combined in order afterwards; serial: sums[0] */
    /* Start line: every stream connected before the clock starts. */
    pthread_mutex_t m;
    pthread_cond_t cv;
    int ready, go;
};

static void *stream(void *arg) {
    struct job *j = arg;
    struct sink sink = {NULL, j->block, 0};
    int ok = 1;
    if (!j->put && !j->region && !(sink.buf = malloc(j->block))) ok = 0;
    CURL *h = ok ? curl_easy_init() : NULL;
    char err[CURL_ERROR_SIZE] = "";
    if (h) {
        curl_easy_setopt(h, CURLOPT_URL, j->url);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_discard);
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK ||
            (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            fprintf(stderr, "curl_seqio: HEAD failed: %s (HTTP %ld)\n", err, status);
            ok = 0;
        }
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    } else {
        ok = 0;
    }
    if (!ok) atomic_store(&j->failed, 1);
    pthread_mutex_lock(&j->m);
    ++j->ready;
    pthread_cond_broadcast(&j->cv);
    while (!j->go) pthread_cond_wait(&j->cv, &j->m);
    pthread_mutex_unlock(&j->m);
    if (!ok) {
        if (h) curl_easy_cleanup(h);
        free(sink.buf);
        return NULL;
    }

    struct source src = {NULL, 0, 0};
    if (j->put) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &src);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &src);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    }
    for (;;) {
        unsigned long long k = atomic_fetch_add(&j->next, 1);
        if (k >= j->count || atomic_load(&j->failed)) break;
        unsigned long long off = j->offs ? j->offs[k] : k * j->block;
        unsigned long long len = j->size - off < j->block ? j->size - off : j->block;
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
            if (j->region) sink.buf = j->region + k * j->block;
            sink.len = 0;
        }
        /* A kept-alive connection that the server closed as the request went
         * out fails it; the request goes again on a new connection, as any
         * client would, and the time that costs counts. */
        CURLcode cc;
        for (int tries = 0;; ++tries) {
            src.pos = 0;
            sink.len = 0;
            cc = curl_easy_perform(h);
            if (tries == 2 || (cc != CURLE_SEND_ERROR && cc != CURLE_RECV_ERROR && cc != CURLE_GOT_NOTHING)) break;
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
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
            if (j->serial) { /* one running sum, as the target's reader makes */
                bench_sum(&j->sums[0], sink.buf, sink.len);
            } else {
                uint64_t sum = 0xcbf29ce484222325ULL;
                bench_sum(&sum, sink.buf, sink.len);
                j->sums[k] = sum;
            }
        }
    }
    curl_easy_cleanup(h);
    if (!j->region) free(sink.buf);
    return NULL;
}

int main(int argc, char **argv) {
    const char *url = NULL;
    int put = -1, passes = 1, warm = 0, check = 0, verify = 0, streams = 1, random = 0, per_chunk = 0;
    unsigned long long size = 0, block = 2 * 1024 * 1024, limit = 0;
    uint64_t seed = 1;
    int c;
    while ((c = getopt(argc, argv, "u:m:s:b:p:w:cVP:j:rCn:")) != -1) {
        switch (c) {
        case 'u': url = optarg; break;
        case 'm': put = !strcmp(optarg, "put") ? 1 : !strcmp(optarg, "get") ? 0 : -1; break;
        case 's': size = bench_size(optarg); break;
        case 'b': block = bench_size(optarg); break;
        case 'p': passes = atoi(optarg); break;
        case 'w': warm = atoi(optarg); break;
        case 'c': check = 1; break;
        case 'V': verify = 1; break;
        case 'P': seed = strtoull(optarg, NULL, 0); break;
        case 'j': streams = atoi(optarg); break;
        case 'r': random = 1; break;
        case 'C': per_chunk = 1; break;
        case 'n': limit = strtoull(optarg, NULL, 0); break;
        default: usage();
        }
    }
    if (!url || put < 0 || size == 0 || block == 0 || block % 8 || passes < 0 || warm < 0 || streams < 1 ||
        streams > 64 || random != per_chunk || (verify && (put || size % block)))
        usage();

    /* Sequential: every block of the file; the last one may be short. */
    unsigned long long count = (size + block - 1) / block;
    unsigned long long *offs = NULL;
    if (random) {
        offs = bench_offsets(0, size, block, 1, 1, &count);
        if (!offs) usage();
    }
    if (limit > 0 && limit < count) count = limit;

    uint8_t *data = NULL, *region = NULL;
    uint64_t *sums = calloc(count, sizeof *sums);
    if (put) {
        data = malloc(size);
        if (data) bench_pattern(data, size, 0, seed);
    } else if (verify) {
        region = malloc(count * block);
    }
    if ((put && !data) || (verify && !region) || !sums) {
        fprintf(stderr, "curl_seqio: out of memory\n");
        return 1;
    }
    unsigned long long *seq_offs = NULL;
    if (verify && !offs) {
        unsigned long long n;
        seq_offs = bench_offsets(0, size, block, 0, 0, &n);
        if (!seq_offs) return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    int rc = 0;
    for (int i = 0; i < warm + passes && rc == 0; ++i) {
        struct job j = {.url = url, .put = put, .check = check, .size = size, .block = block, .count = count,
                        .offs = offs, .data = data, .region = region, .serial = streams == 1, .sums = sums};
        atomic_init(&j.next, 0);
        atomic_init(&j.failed, 0);
        pthread_mutex_init(&j.m, NULL);
        pthread_cond_init(&j.cv, NULL);
        sums[0] = 0xcbf29ce484222325ULL;
        /* Every page touched before the clock, and no pass finds the last one's bytes. */
        if (region) memset(region, 0, count * block);
        pthread_t t[64];
        int started = 0;
        for (int s = 0; s < streams; ++s)
            if (pthread_create(&t[s], NULL, stream, &j) == 0) ++started;
        pthread_mutex_lock(&j.m);
        while (j.ready < started) pthread_cond_wait(&j.cv, &j.m);
        double t0 = bench_now();
        j.go = 1;
        pthread_cond_broadcast(&j.cv);
        pthread_mutex_unlock(&j.m);
        for (int s = 0; s < started; ++s) pthread_join(t[s], NULL);
        double spent = bench_now() - t0;
        pthread_cond_destroy(&j.cv);
        pthread_mutex_destroy(&j.m);
        if (started == 0 || atomic_load(&j.failed)) {
            rc = 1;
            break;
        }
        /* Parallel streams: the per-request sums folded in order (not the
         * serial running sum, so compare only with other parallel runs). */
        uint64_t sum = streams == 1 ? sums[0] : 0xcbf29ce484222325ULL;
        if (check && !put && streams > 1) {
            sum = 0;
            for (unsigned long long k = 0; k < count; ++k) sum = sum * 0x100000001b3ULL ^ sums[k];
        }
        int bad = region ? bench_verify(region, offs ? offs : seq_offs, count, block, seed) : 0;
        if (bad != 0) rc = 1;
        unsigned long long bytes = offs || count * block < size ? count * block : size;
        printf("%s=%d bytes=%llu seconds=%.6f mibps=%.1f iops=%.1f sum=%016" PRIx64 " bad=%d\n",
               i < warm ? "warm" : "pass", i < warm ? i + 1 : i - warm + 1, bytes, spent,
               (double)bytes / 1048576.0 / spent, (double)count / spent, sum, bad);
        fflush(stdout);
    }
    curl_global_cleanup();
    free(data);
    free(region);
    free(sums);
    free(offs);
    free(seq_offs);
    return rc;
}
