/* An in-memory transport for tests: routes keyed by exact (method, URL),
 * answered through the request's own callbacks. One fake per process. */
#ifndef NUVELKA_TEST_FAKE_HTTP_H
#define NUVELKA_TEST_FAKE_HTTP_H

#include <stddef.h>

#include "belmunta-http.h"

#ifdef __cplusplus
extern "C" {
#endif

const belmunta_http *belmunta_http_fake(void);

/* 1 when m is a method the fake takes (an HTTP token of 1 to 32 characters),
 * else 0. */
int belmunta_fake_method_ok(const char *m);

/* Configuration and inspection. */
void belmunta_fake_reset(void);
int belmunta_fake_set(const char *method, const char *url, long http_code, const char *headers,
                      const void *body, size_t body_len);
int belmunta_fake_file(const char *url, const void *data, size_t n, int range_support);
int belmunta_fake_drip(const char *url, long http_code, const void *data, size_t n, int drop_after);
int belmunta_fake_fail(const char *method, const char *url, const char *transport_error);
unsigned long belmunta_fake_calls(const char *method, const char *url);
unsigned long belmunta_fake_calls_method(const char *method);
unsigned long belmunta_fake_writes_sent(void);
const char *belmunta_fake_last_request(void);

#ifdef __cplusplus
}
#endif

#endif
