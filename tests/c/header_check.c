/* Compiles the public headers as plain C99 and checks the record layouts. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "nuvelka.h"

#define CHECK_SIZE(t, n) typedef char check_size_##t[(sizeof(t) == (n)) ? 1 : -1]
#if defined(__LP64__)
CHECK_SIZE(belmunta_http, 32);
CHECK_SIZE(belmunta_http_request, 144);
CHECK_SIZE(belmunta_http_curl_config, 32);
typedef char check_off_user[(offsetof(belmunta_http_request, user) == 120) ? 1 : -1];
typedef char check_off_should_stop[(offsetof(belmunta_http_request, should_stop) == BELMUNTA_HTTP_REQUEST_MIN_SIZE) ? 1 : -1];
typedef char check_off_request[(offsetof(belmunta_http, request) == 16) ? 1 : -1];
#endif

int main(void) {
    /* The shared object answers through the plain C declarations. */
    /* The shared object and the header it was built with agree. */
    char want[32];
    snprintf(want, sizeof want, "%d.%d.%d", NUVELKA_VERSION_MAJOR, NUVELKA_VERSION_MINOR, NUVELKA_VERSION_PATCH);
    if (strcmp(nuvelka_version(), NUVELKA_VERSION_STRING) != 0 || strcmp(want, NUVELKA_VERSION_STRING) != 0) {
        fprintf(stderr, "version %s, header %s (%s)\n", nuvelka_version(), NUVELKA_VERSION_STRING, want);
        return 1;
    }
    if (nuvelka_mount('E') != NUVELKA_E_UNSUPPORTED) return 1;
    if (NUVELKA_E_IO != -12 || NUVELKA_DISK_UNKNOWN != 2) return 1;
    printf("headers ok\n");
    return 0;
}
