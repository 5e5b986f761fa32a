/* MD5 message digest (RFC 1321): incremental and one-shot. Plain C. */
#ifndef BELMUNTA_MD5_H
#define BELMUNTA_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct belmunta_md5_ctx {
    uint32_t a, b, c, d;
    uint64_t len;
    unsigned char buf[64];
    size_t buflen;
} belmunta_md5_ctx;

void belmunta_md5_init(belmunta_md5_ctx *x);
void belmunta_md5_update(belmunta_md5_ctx *x, const void *p, size_t n);
/* Writes the 16-byte digest; initialise the context again before reuse. */
void belmunta_md5_final(belmunta_md5_ctx *x, unsigned char out[16]);
void belmunta_md5(const void *p, size_t n, unsigned char out[16]);

#ifdef __cplusplus
}
#endif

#endif
