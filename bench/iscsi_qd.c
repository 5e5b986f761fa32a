/* Reads or writes at a queue depth over one iSCSI LUN with libiscsi's
 * asynchronous calls, at random or sequential offsets, with a data check;
 * or NOP-Out round trips while one read waits on a stalled server.
 *
 *   -m read|write  COUNT commands of BYTES each in the region [OFF, OFF+SIZE),
 *                  DEPTH in flight; -r picks distinct random offsets. Writes
 *                  carry the pattern of their offset (seed -P), -V checks reads
 *                  against it. -S ends the (timed) pass with SYNCHRONIZE CACHE.
 *                  -C: one command per 2 MiB of the region (a different chunk
 *                  each), at a random place inside it.
 *                  -T: begin the first pass at this wall-clock time (seconds
 *                  since the epoch), for several clients that start together.
 *   -m nop         one READ(10) of BYTES at OFF is sent, then a NOP-Out every
 *                  100 ms for -t seconds; prints the longest NOP-In delay. */
#include <getopt.h>
#include <inttypes.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include "common.h"

enum { kBlock = 512 };

struct opts {
    const char *url;
    int mode; /* 0 read, 1 write, 2 nop */
    unsigned long long size, block, offset;
    int depth, count, random, verify, sync, passes, warm, per_chunk;
    double seconds, start_at;
    uint64_t seed;
};

struct slot {
    int busy;
    unsigned long long off;
    uint8_t *buf;
    struct scsi_task *task;
};

struct run {
    struct opts *o;
    struct iscsi_context *is;
    int lun;
    struct slot *slots;
    /* The whole region, when it fits: writes send from it (pattern made
     * before the clock starts) and reads land in it (checked after the pass),
     * so the client's own work stays out of the timed pass, as in the other
     * clients. */
    uint8_t *region;
    int inflight, failed, bad;
    double sync_seconds;  // of the last pass: the part of it SYNCHRONIZE CACHE took
};

static void usage(void) {
    fprintf(stderr,
            "usage: iscsi_qd -u iscsi://HOST:PORT/IQN/LUN -m read|write|nop -s BYTES [-b BYTES] [-q DEPTH]\n"
            "                [-n COUNT] [-o BYTES] [-r] [-C] [-V] [-S] [-P SEED] [-p PASSES] [-w WARM] [-t SECONDS]\n"
            "                [-T EPOCH_SECONDS]\n");
    exit(2);
}

static struct run *g_run;

static void finish(struct iscsi_context *is, int status, void *data, void *ud) {
    struct slot *s = ud;
    struct run *r = g_run;
    struct scsi_task *t = data;
    (void)is;
    if (status != SCSI_STATUS_GOOD) {
        fprintf(stderr, "iscsi_qd: command at byte %llu failed: %s\n", s->off, iscsi_get_error(r->is));
        r->failed = 1;
    } else if (r->o->mode == 0 && r->o->verify && !r->region) {
        uint8_t *want = malloc(r->o->block);
        if (want) {
            bench_pattern(want, r->o->block, s->off, r->o->seed);
            if (memcmp(want, s->buf, r->o->block) != 0) ++r->bad;
            free(want);
        }
    }
    if (t) scsi_free_scsi_task(t);
    s->busy = 0;
    --r->inflight;
}

static int service(struct run *r, double deadline) {
    struct pollfd p = {iscsi_get_fd(r->is), (short)iscsi_which_events(r->is), 0};
    int n = poll(&p, 1, 100);
    if (n < 0 || bench_now() > deadline || iscsi_service(r->is, n > 0 ? p.revents : 0) < 0) {
        fprintf(stderr, "iscsi_qd: the connection failed or stalled: %s\n", iscsi_get_error(r->is));
        return -1;
    }
    return 0;
}

static int submit(struct run *r, struct slot *s, unsigned long long off) {
    struct opts *o = r->o;
    uint32_t lba = (uint32_t)(off / kBlock), len = (uint32_t)o->block;
    s->off = off;
    s->busy = 1;
    struct scsi_task *t;
    uint8_t *buf = r->region ? r->region + (off - o->offset) : s->buf;
    if (o->mode == 1) {
        if (!r->region) bench_pattern(buf, len, off, o->seed);
        t = iscsi_write10_task(r->is, r->lun, lba, buf, len, kBlock, 0, 0, 0, 0, 0, finish, s);
    } else {
        t = iscsi_read10_task(r->is, r->lun, lba, len, kBlock, 0, 0, 0, 0, 0, finish, s);
        if (t) scsi_task_add_data_in_buffer(t, (int)len, buf);
    }
    if (!t) {
        s->busy = 0;
        fprintf(stderr, "iscsi_qd: cannot queue a command: %s\n", iscsi_get_error(r->is));
        return -1;
    }
    ++r->inflight;
    return 0;
}

/* One pass: COUNT commands at the offsets in offs. Seconds, or -1. */
static double pass(struct run *r, const unsigned long long *offs) {
    struct opts *o = r->o;
    double t0 = bench_now(), deadline = t0 + 300;
    int next = 0;
    while ((next < o->count || r->inflight > 0) && !r->failed) {
        for (int i = 0; i < o->depth && next < o->count; ++i)
            if (!r->slots[i].busy && submit(r, &r->slots[i], offs[next++]) != 0) return -1;
        if (service(r, deadline) != 0) return -1;
    }
    if (r->failed) return -1;
    r->sync_seconds = 0;
    if (o->mode == 1 && o->sync) {
        const double t1 = bench_now();
        struct scsi_task *t = iscsi_synchronizecache10_sync(r->is, r->lun, 0, 0, 0, 0);
        int ok = t && t->status == SCSI_STATUS_GOOD;
        if (t) scsi_free_scsi_task(t);
        if (!ok) {
            fprintf(stderr, "iscsi_qd: SYNCHRONIZE CACHE failed: %s\n", iscsi_get_error(r->is));
            return -1;
        }
        r->sync_seconds = bench_now() - t1;
    }
    double spent = bench_now() - t0;
    if (o->mode == 0 && o->verify && r->region) {
        uint8_t *want = malloc(o->block);
        if (!want) return -1;
        for (int i = 0; i < o->count; ++i) {
            bench_pattern(want, o->block, offs[i], o->seed);
            if (memcmp(want, r->region + (offs[i] - o->offset), o->block) != 0) ++r->bad;
        }
        free(want);
    }
    return spent;
}

struct nop_wait {
    int done;
    double sent, took;
};

static void on_nop(struct iscsi_context *is, int status, void *data, void *ud) {
    (void)is;
    (void)status;
    (void)data;
    struct nop_wait *w = ud;
    w->took = bench_now() - w->sent;
    w->done = 1;
}

static int nop_mode(struct run *r) {
    struct opts *o = r->o;
    if (submit(r, &r->slots[0], o->offset) != 0) return 1;
    double end = bench_now() + o->seconds, worst = 0, sum = 0;
    int n = 0, read_done_at = -1;
    while (bench_now() < end && !r->failed) {
        struct nop_wait w = {0, bench_now(), 0};
        if (iscsi_nop_out_async(r->is, on_nop, NULL, 0, &w) != 0) {
            fprintf(stderr, "iscsi_qd: NOP-Out failed: %s\n", iscsi_get_error(r->is));
            return 1;
        }
        double next = w.sent + 0.1;
        while (!w.done || bench_now() < next) {
            if (service(r, end + 60) != 0) return 1;
            if (r->inflight == 0 && read_done_at < 0) read_done_at = n;
        }
        if (w.took > worst) worst = w.took;
        sum += w.took;
        ++n;
    }
    printf("nop count=%d max_ms=%.1f mean_ms=%.1f read_done=%s\n", n, worst * 1000, n ? sum / n * 1000 : 0,
           r->inflight == 0 ? "yes" : "no");
    return r->failed;
}

int main(int argc, char **argv) {
    struct opts o = {.mode = -1, .block = 4096, .depth = 1, .passes = 1, .seconds = 10, .seed = 1};
    int c;
    while ((c = getopt(argc, argv, "u:m:s:b:q:n:o:rCVSP:p:w:t:T:")) != -1) {
        switch (c) {
        case 'u': o.url = optarg; break;
        case 'm': o.mode = !strcmp(optarg, "read") ? 0 : !strcmp(optarg, "write") ? 1 : !strcmp(optarg, "nop") ? 2 : -1; break;
        case 's': o.size = bench_size(optarg); break;
        case 'b': o.block = bench_size(optarg); break;
        case 'q': o.depth = atoi(optarg); break;
        case 'n': o.count = atoi(optarg); break;
        case 'o': o.offset = bench_size(optarg); break;
        case 'r': o.random = 1; break;
        case 'C': o.per_chunk = 1; break;
        case 'V': o.verify = 1; break;
        case 'S': o.sync = 1; break;
        case 'P': o.seed = strtoull(optarg, NULL, 0); break;
        case 'p': o.passes = atoi(optarg); break;
        case 'w': o.warm = atoi(optarg); break;
        case 't': o.seconds = atof(optarg); break;
        case 'T': o.start_at = atof(optarg); break;
        default: usage();
        }
    }
    /* -C: one command per 2 MiB of the region, at a random block-aligned
     * place inside it, so that every command meets a different chunk. */
    const unsigned long long span = o.per_chunk ? 2097152 : o.block;
    unsigned long long slots_n = o.block && o.block <= span ? o.size / span : 0;
    if (!o.url || o.mode < 0 || o.block == 0 || o.block % kBlock || o.offset % kBlock || o.depth < 1 ||
        o.depth > 256 || (o.mode != 2 && (slots_n == 0 || o.count < 0)) ||
        (o.offset + o.size) / kBlock > UINT32_MAX)
        usage();
    if (o.mode != 2 && (o.count == 0 || (unsigned long long)o.count > slots_n)) o.count = (int)slots_n;

    static struct run r;
    r = (struct run){&o, NULL, 0, calloc((size_t)o.depth, sizeof(struct slot)), NULL, 0, 0, 0, 0};
    g_run = &r;
    if (!r.slots) return 1;
    if (o.mode != 2 && o.size <= (4ULL << 30) && (r.region = malloc(o.size)) != NULL) {
        if (o.mode == 1) bench_pattern(r.region, o.size, o.offset, o.seed);
    }
    for (int i = 0; i < o.depth; ++i)
        if (!(r.slots[i].buf = malloc(o.block))) return 1;

    r.is = iscsi_create_context("iqn.2026-10.com.belmunta:bench-qd");
    if (!r.is) return 1;
    struct iscsi_url *u = iscsi_parse_full_url(r.is, o.url);
    if (!u) {
        fprintf(stderr, "iscsi_qd: bad URL %s: %s\n", o.url, iscsi_get_error(r.is));
        return 1;
    }
    iscsi_set_targetname(r.is, u->target);
    iscsi_set_session_type(r.is, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(r.is, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_noautoreconnect(r.is, 1);
    if (iscsi_full_connect_sync(r.is, u->portal, u->lun) != 0) {
        fprintf(stderr, "iscsi_qd: login to %s failed: %s\n", o.url, iscsi_get_error(r.is));
        return 1;
    }
    r.lun = u->lun;
    int rc = 0;
    if (o.mode == 2) {
        rc = nop_mode(&r);
    } else {
        /* Distinct offsets: sequential, or the first COUNT of a shuffle (the
         * same ones curl_seqio takes for the same layout). */
        unsigned long long n_all;
        unsigned long long *all = bench_offsets(o.offset, o.size, o.block, o.per_chunk, o.random, &n_all);
        if (!all || n_all != slots_n) return 1;
        if (o.start_at > 0) bench_start_at(o.start_at);
        for (int i = 0; i < o.warm + o.passes && rc == 0; ++i) {
            /* Every page touched before the clock, and no pass finds the
             * last one's bytes. Here, not right after the malloc: the
             * compiler makes a malloc and a memset to zero one calloc, which
             * touches no page of a fresh mapping, and the first pass then
             * took every page fault of the region inside its clock. */
            if (o.mode == 0 && r.region) memset(r.region, 0, o.size);
            double s = pass(&r, all);
            if (s < 0) {
                rc = 1;
                break;
            }
            unsigned long long bytes = (unsigned long long)o.count * o.block;
            printf("%s=%d bytes=%llu seconds=%.6f mibps=%.1f iops=%.1f bad=%d sync_seconds=%.6f\n",
                   i < o.warm ? "warm" : "pass", i < o.warm ? i + 1 : i - o.warm + 1, bytes, s,
                   (double)bytes / 1048576.0 / s, o.count / s, r.bad, r.sync_seconds);
            fflush(stdout);
        }
        free(all);
        if (r.bad) rc = 1;
    }
    iscsi_logout_sync(r.is);
    iscsi_destroy_url(u);
    iscsi_destroy_context(r.is);
    for (int i = 0; i < o.depth; ++i) free(r.slots[i].buf);
    free(r.slots);
    free(r.region);
    return rc;
}
