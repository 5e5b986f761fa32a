/* belmunta-http-util: byte buffer, response collector, header and range helpers. Plain C. */
#ifndef BELMUNTA_HTTP_UTIL_H
#define BELMUNTA_HTTP_UTIL_H

#include <stddef.h>

#include "belmunta-http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Growable byte buffer; all zeros is a valid empty buffer. After every
 * successful append p[n] is 0. */
typedef struct belmunta_buf {
    unsigned char *p;
    size_t n;
    size_t cap;
} belmunta_buf;

/* Response collector: pass its address as `user` with belmunta_collect_header
 * and belmunta_collect_body as the callbacks. */
typedef struct belmunta_collect {
    belmunta_buf body;
    belmunta_buf hdrs;
    long code;
    size_t max;
    int truncated;
    int stopped;
} belmunta_collect;

int belmunta_buf_add(belmunta_buf *b, const void *d, size_t n);
int belmunta_buf_addc(belmunta_buf *b, unsigned char c);
int belmunta_buf_adds(belmunta_buf *b, const char *s);
void belmunta_buf_free(belmunta_buf *b);

char *belmunta_strndup(const char *s, size_t n);
char *belmunta_strdup(const char *s);

void belmunta_collect_init(belmunta_collect *c, size_t max);
int belmunta_collect_header(void *user, const char *name, const char *value);
int belmunta_collect_body(void *user, const void *data, size_t n);
void belmunta_collect_free(belmunta_collect *c);
const char *belmunta_hdrs_get(const belmunta_buf *hdrs, const char *name);

int belmunta_content_range(const char *v, long long *a, long long *b, long long *total);
int belmunta_http_range(const belmunta_http *h, const char *url, long long start, long long end,
                        belmunta_collect *c, long *status, char **out_err);

#ifdef __cplusplus
}
#endif

#endif
