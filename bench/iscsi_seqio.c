/* Sequential reads or writes at queue depth 1 over one iSCSI LUN with
 * libiscsi's synchronous calls: the same initiator for every target. A pass
 * is timed by the wall clock from its first command to its last answer
 * (SYNCHRONIZE CACHE included with -S), and whatever the client does in
 * between (the checksum of -c) counts. With -V the reads land in a buffer
 * of the whole region, touched before the clock starts, and are compared
 * with the pattern after it stops, as curl_seqio -V does. */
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
    int write;
    unsigned long long size, block, offset;
    int passes, warm, check, sync, verify;
    uint64_t seed;
};

static void usage(void) {
    fprintf(stderr,
            "usage: iscsi_seqio -u iscsi://HOST:PORT/IQN/LUN -m read|write -s BYTES [-b BYTES]\n"
            "                   [-o BYTES] [-p PASSES] [-w WARM_PASSES] [-c] [-S] [-P SEED] [-V]\n"
            "  -b  bytes per command (default 256K)   -o  start offset (default 0)\n"
            "  -p  timed passes (default 1)            -w  untimed passes first (default 0)\n"
            "  -c  checksum what is read               -S  SYNCHRONIZE CACHE(10) after writes (timed)\n"
            "  -P  seed of the written pattern (default 1)\n"
            "  -V  check reads against the pattern of seed -P, after the clock stops\n");
    exit(2);
}

static int task_ok(struct iscsi_context *is, struct scsi_task *t, const char *what, unsigned long long off) {
    if (t && t->status == SCSI_STATUS_GOOD) return 1;
    fprintf(stderr, "iscsi_seqio: %s at byte %llu failed: %s\n", what, off,
            t ? iscsi_get_error(is) : "no task");
    return 0;
}

struct wait_t {
    int done, status;
    struct scsi_task *task;
};

static void on_done(struct iscsi_context *is, int status, void *data, void *ud) {
    (void)is;
    struct wait_t *w = ud;
    w->done = 1;
    w->status = status;
    w->task = data;
}

/* READ(10) of len bytes straight into buf (libiscsi's own per-command buffer
 * would make the client's allocations, not the target, the measured cost).
 * Waits at most 30 s. Returns the finished task or NULL. */
static struct scsi_task *read_into(struct iscsi_context *is, int lun, uint32_t lba, uint32_t len, uint8_t *buf) {
    struct wait_t w = {0, 0, NULL};
    struct scsi_task *t = iscsi_read10_task(is, lun, lba, len, kBlock, 0, 0, 0, 0, 0, on_done, &w);
    if (!t) return NULL;
    scsi_task_add_data_in_buffer(t, (int)len, buf);
    double deadline = bench_now() + 30;
    while (!w.done) {
        struct pollfd p = {iscsi_get_fd(is), (short)iscsi_which_events(is), 0};
        int n = poll(&p, 1, 1000);
        if (n < 0 || bench_now() > deadline || iscsi_service(is, n > 0 ? p.revents : 0) < 0) {
            fprintf(stderr, "iscsi_seqio: READ(10) did not complete: %s\n", iscsi_get_error(is));
            return NULL; /* the context is torn down next; the task goes with it */
        }
    }
    return t;
}

/* One pass over the region; returns its wall-clock seconds, or -1. Reads
 * land in rbuf (one command's worth) or, with -V, at their place in region. */
static double run_pass(struct iscsi_context *is, int lun, const struct opts *o, const uint8_t *pattern,
                       uint8_t *rbuf, uint8_t *region, uint64_t *sum) {
    *sum = 0xcbf29ce484222325ULL;
    double t0 = bench_now();
    for (unsigned long long done = 0; done < o->size; done += o->block) {
        unsigned long long off = o->offset + done;
        uint32_t len = (uint32_t)(o->size - done < o->block ? o->size - done : o->block);
        uint32_t lba = (uint32_t)(off / kBlock);
        uint8_t *dst = region ? region + done : rbuf;
        struct scsi_task *t = o->write
            ? iscsi_write10_sync(is, lun, lba, (unsigned char *)pattern + done, len, kBlock, 0, 0, 0, 0, 0)
            : read_into(is, lun, lba, len, dst);
        if (!task_ok(is, t, o->write ? "WRITE(10)" : "READ(10)", off)) {
            if (t) scsi_free_scsi_task(t);
            return -1;
        }
        if (!o->write) {
            if (t->residual_status == SCSI_RESIDUAL_UNDERFLOW && t->residual > 0) {
                fprintf(stderr, "iscsi_seqio: READ(10) at byte %llu returned %zu bytes too few\n", off,
                        t->residual);
                scsi_free_scsi_task(t);
                return -1;
            }
            if (o->check) bench_sum(sum, dst, len);
        }
        scsi_free_scsi_task(t);
    }
    if (o->write && o->sync) {
        struct scsi_task *t = iscsi_synchronizecache10_sync(is, lun, 0, 0, 0, 0);
        int ok = task_ok(is, t, "SYNCHRONIZE CACHE(10)", 0);
        if (t) scsi_free_scsi_task(t);
        if (!ok) return -1;
    }
    return bench_now() - t0;
}

int main(int argc, char **argv) {
    struct opts o = {NULL, -1, 0, 256 * 1024, 0, 1, 0, 0, 0, 0, 1};
    int c;
    while ((c = getopt(argc, argv, "u:m:s:b:o:p:w:cSP:V")) != -1) {
        switch (c) {
        case 'u': o.url = optarg; break;
        case 'm': o.write = !strcmp(optarg, "write") ? 1 : !strcmp(optarg, "read") ? 0 : -1; break;
        case 's': o.size = bench_size(optarg); break;
        case 'b': o.block = bench_size(optarg); break;
        case 'o': o.offset = bench_size(optarg); break;
        case 'p': o.passes = atoi(optarg); break;
        case 'w': o.warm = atoi(optarg); break;
        case 'c': o.check = 1; break;
        case 'S': o.sync = 1; break;
        case 'P': o.seed = strtoull(optarg, NULL, 0); break;
        case 'V': o.verify = 1; break;
        default: usage();
        }
    }
    if (!o.url || o.write < 0 || o.size == 0 || o.block == 0 || o.block % kBlock || o.size % kBlock ||
        o.offset % kBlock || o.passes < 0 || o.warm < 0 || (o.offset + o.size) / kBlock > UINT32_MAX ||
        (o.verify && (o.write || o.size % o.block)))
        usage();

    uint8_t *pattern = NULL, *rbuf = NULL, *region = NULL;
    if (o.write)
        pattern = malloc(o.size);
    else if (o.verify)
        region = malloc(o.size);
    else
        rbuf = malloc(o.block);
    if (o.write ? !pattern : !(rbuf || region)) {
        fprintf(stderr, "iscsi_seqio: out of memory\n");
        return 1;
    }
    if (o.write) bench_pattern(pattern, o.size, o.offset, o.seed);

    struct iscsi_context *is = iscsi_create_context("iqn.2026-10.com.belmunta:bench-client");
    if (!is) return 1;
    struct iscsi_url *u = iscsi_parse_full_url(is, o.url);
    if (!u) {
        fprintf(stderr, "iscsi_seqio: bad URL %s: %s\n", o.url, iscsi_get_error(is));
        return 1;
    }
    iscsi_set_targetname(is, u->target);
    iscsi_set_session_type(is, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(is, ISCSI_HEADER_DIGEST_NONE);
    /* A dropped connection is a failed run, not something to retry quietly. */
    iscsi_set_noautoreconnect(is, 1);
    if (iscsi_full_connect_sync(is, u->portal, u->lun) != 0) {
        fprintf(stderr, "iscsi_seqio: login to %s failed: %s\n", o.url, iscsi_get_error(is));
        return 1;
    }
    int lun = u->lun, rc = 0;
    for (int i = 0; i < o.warm + o.passes; ++i) {
        uint64_t sum;
        /* Every page touched before the clock, and no pass finds the last one's bytes. */
        if (region) memset(region, 0, o.size);
        double s = run_pass(is, lun, &o, pattern, rbuf, region, &sum);
        if (s < 0) {
            rc = 1;
            break;
        }
        int bad = 0;
        if (region) {
            unsigned long long n;
            unsigned long long *offs = bench_offsets(o.offset, o.size, o.block, 0, 0, &n);
            bad = offs ? bench_verify(region, offs, n, o.block, o.seed) : -1;
            free(offs);
            if (bad != 0) rc = 1;
        }
        printf("%s=%d bytes=%llu seconds=%.6f mibps=%.1f sum=%016" PRIx64 " bad=%d\n", i < o.warm ? "warm" : "pass",
               i < o.warm ? i + 1 : i - o.warm + 1, o.size, s, (double)o.size / 1048576.0 / s, sum, bad);
        fflush(stdout);
    }
    iscsi_logout_sync(is);
    iscsi_destroy_url(u);
    iscsi_destroy_context(is);
    free(pattern);
    free(rbuf);
    free(region);
    return rc;
}
