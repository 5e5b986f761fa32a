/* belmunta-io: whole-body GET and POST over any transport. Plain C. */
#ifndef BELMUNTA_IO_H
#define BELMUNTA_IO_H

#include "belmunta-http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct belmunta_io {
    void *ctx;
    int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                     char **out_body, long *http_code, char **out_err);
    void (*free_buf)(void *ctx, void *p);
} belmunta_io;

const belmunta_io *belmunta_io_over_http(const belmunta_http *http, void *user);

#ifdef __cplusplus
}
#endif

#endif
