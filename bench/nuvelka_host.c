/* Minimal host for the benchmarks: loads the shared object, serves one disk
 * and stops on SIGTERM or SIGINT. Used when tools/nuvelka-serve is absent.
 *   nuvelka_host URL|mock REMOTE_PATH SIZE_BYTES PORT
 * The password, if any, comes from NUVELKA_PASSWORD. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "nuvelka.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: nuvelka_host URL|mock REMOTE_PATH SIZE_BYTES PORT\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    /* Blocked before any library thread exists, so only sigwait sees them. */
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    const char *pass = getenv("NUVELKA_PASSWORD");
    if (nuvelka_connect(argv[1], pass && *pass ? "bench" : NULL, pass, NULL) != 0) {
        fprintf(stderr, "nuvelka_host: connect: %s\n", nuvelka_last_error());
        return 1;
    }
    if (nuvelka_start(argv[2], atoll(argv[3]), atoi(argv[4])) != 0) {
        fprintf(stderr, "nuvelka_host: start: %s\n", nuvelka_last_error());
        nuvelka_disconnect();
        return 1;
    }
    printf("ready on 127.0.0.1:%s\n", argv[4]);
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    int rc = nuvelka_stop();
    if (rc != 0) fprintf(stderr, "nuvelka_host: stop: %s\n", nuvelka_last_error());
    printf("stopped: %s\n", nuvelka_stats());
    nuvelka_disconnect();
    return rc == 0 ? 0 : 1;
}
