#define _GNU_SOURCE  /* memmem */
/* A delay line: a user-space TCP proxy on 127.0.0.1 that holds every byte
 * DELAY ms in each direction (so the round trip gains 2 x DELAY), for
 * benchmarks against a far server on a kernel without netem. Per connection
 * and direction one thread reads ahead into a queue, stamping each piece with
 * the time it is due, and one thread writes the pieces out when they are due;
 * the queue is bounded so a slow reader at the far end still applies
 * back-pressure.
 *
 * SIGUSR1 arms a stall: the next piece sent towards the server (with -M,
 * the next one that contains TEXT, say a Range header's start) marks its
 * connection, whose answers are then held back STALL seconds more (a server
 * that stalls one request).
 *
 * usage: delay_line -t TARGET_PORT -d DELAY_MS [-l LISTEN_PORT] [-S STALL_S] [-M TEXT]
 * prints "port=N" once it listens. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PIECE_MAX (256 * 1024)
#define QUEUE_MAX (96u * 1024 * 1024) /* bytes held per direction */

static int g_target_port;
static double g_delay_s;
static double g_stall_s = 40;
static const char *g_stall_match = NULL;
static atomic_int g_stall_armed;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleep_until(double t) {
    double d = t - now_s();
    if (d <= 0) return;
    struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct piece {
    struct piece *next;
    double due;
    size_t len; /* 0: the end of the stream */
    uint8_t data[];
};

struct conn;

struct dir {
    int from, to;
    int towards_server;
    struct conn *c;
    pthread_mutex_t m;
    pthread_cond_t cv;
    struct piece *head, *tail;
    size_t held;
    int writer_gone;
};

struct conn {
    struct dir up, down; /* up: client to server */
    _Atomic double stall_until;
    atomic_int refs;
};

static void conn_put(struct conn *c) {
    if (atomic_fetch_sub(&c->refs, 1) != 1) return;
    close(c->up.from);
    close(c->up.to);
    free(c);
}

static void push(struct dir *d, struct piece *p) {
    pthread_mutex_lock(&d->m);
    while (d->held > QUEUE_MAX && !d->writer_gone) pthread_cond_wait(&d->cv, &d->m);
    p->next = NULL;
    if (d->tail) d->tail->next = p;
    else d->head = p;
    d->tail = p;
    d->held += p->len;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->m);
}

static void *reader(void *arg) {
    struct dir *d = arg;
    for (;;) {
        struct piece *p = malloc(sizeof *p + PIECE_MAX);
        if (!p) break;
        ssize_t n = recv(d->from, p->data, PIECE_MAX, 0);
        if (n <= 0) {
            p->len = 0;
            p->due = now_s() + g_delay_s;
            push(d, p);
            break;
        }
        p->len = (size_t)n;
        p->due = now_s() + g_delay_s;
        if (d->towards_server && atomic_load(&g_stall_armed) &&
            (g_stall_match == NULL || memmem(p->data, p->len, g_stall_match, strlen(g_stall_match)) != NULL) &&
            atomic_exchange(&g_stall_armed, 0))
            d->c->stall_until = now_s() + g_stall_s;
        push(d, p);
    }
    conn_put(d->c);
    return NULL;
}

static void *writer(void *arg) {
    struct dir *d = arg;
    int ok = 1;
    for (;;) {
        pthread_mutex_lock(&d->m);
        while (!d->head) pthread_cond_wait(&d->cv, &d->m);
        struct piece *p = d->head;
        d->head = p->next;
        if (!d->head) d->tail = NULL;
        d->held -= p->len;
        pthread_cond_broadcast(&d->cv);
        pthread_mutex_unlock(&d->m);
        double due = p->due;
        if (!d->towards_server && d->c->stall_until > due) due = d->c->stall_until;
        sleep_until(due);
        size_t len = p->len, off = 0;
        while (ok && off < len) {
            ssize_t n = send(d->to, p->data + off, len - off, MSG_NOSIGNAL);
            if (n <= 0) ok = 0;
            else off += (size_t)n;
        }
        free(p);
        if (len == 0 || !ok) {
            shutdown(d->to, SHUT_WR);
            if (!ok) shutdown(d->from, SHUT_RD);
            if (len == 0) break;
        }
    }
    pthread_mutex_lock(&d->m);
    d->writer_gone = 1;
    while (d->head) {
        struct piece *p = d->head;
        d->head = p->next;
        free(p);
    }
    d->tail = NULL;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->m);
    conn_put(d->c);
    return NULL;
}

static void start_dir(struct conn *c, struct dir *d, int from, int to, int towards_server) {
    d->from = from;
    d->to = to;
    d->towards_server = towards_server;
    d->c = c;
    pthread_mutex_init(&d->m, NULL);
    pthread_cond_init(&d->cv, NULL);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    atomic_fetch_add(&c->refs, 2);
    if (pthread_create(&t, &a, reader, d) != 0) conn_put(c);
    if (pthread_create(&t, &a, writer, d) != 0) conn_put(c);
    pthread_attr_destroy(&a);
}

static void nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void on_usr1(int sig) {
    (void)sig;
    atomic_store(&g_stall_armed, 1);
}

int main(int argc, char **argv) {
    int listen_port = 0, c;
    double delay_ms = -1;
    while ((c = getopt(argc, argv, "t:d:l:S:M:")) != -1) {
        switch (c) {
        case 't': g_target_port = atoi(optarg); break;
        case 'd': delay_ms = atof(optarg); break;
        case 'l': listen_port = atoi(optarg); break;
        case 'S': g_stall_s = atof(optarg); break;
        case 'M': g_stall_match = optarg; break;
        default: fprintf(stderr, "usage: delay_line -t TARGET_PORT -d DELAY_MS [-l PORT] [-S STALL_S] [-M TEXT]\n"); return 2;
        }
    }
    if (g_target_port <= 0 || delay_ms < 0) {
        fprintf(stderr, "usage: delay_line -t TARGET_PORT -d DELAY_MS [-l PORT] [-S STALL_S]\n");
        return 2;
    }
    g_delay_s = delay_ms / 1000.0;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, NULL);

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)listen_port);
    if (ls < 0 || bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 64) != 0) {
        perror("delay_line: listen");
        return 1;
    }
    socklen_t al = sizeof a;
    getsockname(ls, (struct sockaddr *)&a, &al);
    printf("port=%d\n", ntohs(a.sin_port));
    fflush(stdout);

    for (;;) {
        int cs = accept(ls, NULL, NULL);
        if (cs < 0) {
            if (errno == EINTR) continue;
            perror("delay_line: accept");
            return 1;
        }
        int ss = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in t = {0};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons((uint16_t)g_target_port);
        if (ss < 0 || connect(ss, (struct sockaddr *)&t, sizeof t) != 0) {
            if (ss >= 0) close(ss);
            close(cs);
            continue;
        }
        nodelay(cs);
        nodelay(ss);
        struct conn *k = calloc(1, sizeof *k);
        if (!k) {
            close(cs);
            close(ss);
            continue;
        }
        atomic_init(&k->refs, 1);
        start_dir(k, &k->up, cs, ss, 1);
        start_dir(k, &k->down, ss, cs, 0);
        conn_put(k);
    }
}
