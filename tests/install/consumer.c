/* A host built against the installed library: it checks that the header and
 * the shared object agree, then serves a mock disk for a moment. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nuvelka.h>

static int free_port(void) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int port = -1, s = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

int main(int argc, char **argv) {
    int rc = NUVELKA_E_NET, attempt;
    if (argc != 2) {
        fprintf(stderr, "usage: consumer MOCK_FILE\n");
        return 2;
    }
    if (strcmp(nuvelka_version(), NUVELKA_VERSION_STRING) != 0) {
        fprintf(stderr, "library %s, header %s\n", nuvelka_version(), NUVELKA_VERSION_STRING);
        return 1;
    }
    if (nuvelka_connect("mock", NULL, NULL, NULL) != 0) {
        fprintf(stderr, "connect: %s\n", nuvelka_last_error());
        return 1;
    }
    /* Another process may take the free port first: try a new one. */
    for (attempt = 0; attempt < 5 && rc == NUVELKA_E_NET; ++attempt) rc = nuvelka_start(argv[1], 67108864, free_port());
    if (rc != 0) {
        fprintf(stderr, "start: %s\n", nuvelka_last_error());
        return 1;
    }
    if (nuvelka_disk_state() != NUVELKA_DISK_BLANK || nuvelka_stop() != 0) {
        fprintf(stderr, "serve: %s\n", nuvelka_last_error());
        return 1;
    }
    nuvelka_disconnect();
    printf("consumer ok: %s %s\n", nuvelka_version(), NUVELKA_TARGET_NAME);
    return 0;
}
