/* belmunta-http: the transport interface (records, flags, constructors). Plain C. */
#ifndef BELMUNTA_HTTP_H
#define BELMUNTA_HTTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request flags (bits of belmunta_http_request.flags). */
#define BELMUNTA_HTTP_NO_STALL_LIMIT 0x2u

/* One request, filled by the caller (zero it first), read by the transport
 * only during the request call. 144 bytes on LP64; a record of 128 bytes
 * (without should_stop and stop_user) is still taken. */
typedef struct belmunta_http_request {
    uint32_t struct_size;
    const char *method;
    const char *url;
    const char *const *headers;
    size_t header_count;
    const void *body;
    size_t body_len;
    const char *username;
    const char *password;
    long timeout_ms;
    long connect_timeout_ms;
    uint32_t flags;
    long stall_ms;
    int (*on_header)(void *user, const char *name, const char *value);
    int (*on_body)(void *user, const void *data, size_t n);
    void *user;
    /* Asked about once a second while the request runs, also while nothing
     * arrives (null: never); non-zero cancels the request, which then fails
     * with the error text "cancelled". */
    int (*should_stop)(void *stop_user);
    void *stop_user;
} belmunta_http_request;

/* The size of a request record from before should_stop. */
#define BELMUNTA_HTTP_REQUEST_MIN_SIZE 128u

/* A transport: a constant record of functions. 32 bytes on LP64. */
typedef struct belmunta_http {
    uint32_t struct_size;
    uint32_t abi;
    void *ctx;
    int (*request)(void *ctx, const belmunta_http_request *rq, long *http_code, char **out_err);
    void (*free_buf)(void *ctx, void *p);
} belmunta_http;

/* Constructors. */
const belmunta_http *belmunta_http_curl(void);

/* Settings of a libcurl transport made by belmunta_http_curl_configured. */
typedef struct belmunta_http_curl_config {
    uint32_t struct_size;
    /* CA bundle (PEM) that HTTPS peers are verified against instead of
     * libcurl's default store; null or empty: the default. Verification of
     * the peer and its name is always on. */
    const char *ca_file;
    /* Called on the requesting thread when a request ends: its status (0 when
     * none), the transport's error text or null, and the time it took. */
    void (*on_done)(void *user, const belmunta_http_request *rq, long http_code, const char *err,
                    long long elapsed_us);
    void *on_done_user;
} belmunta_http_curl_config;

/* Writes a libcurl transport that uses *cfg into *out and returns out (null
 * for a bad argument). *cfg and what it points to must stay valid while the
 * record is used. */
const belmunta_http *belmunta_http_curl_configured(belmunta_http *out, const belmunta_http_curl_config *cfg);

#ifdef __cplusplus
}
#endif

#endif
