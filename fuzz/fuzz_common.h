// Small helpers shared by the fuzz targets.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// An invariant of the code under test failed: report it and abort, so that
// libFuzzer keeps the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fz {

// The input as a zero-terminated text in a buffer of exactly n + 1 bytes, so
// that AddressSanitizer sees any read past the terminator.
inline std::unique_ptr<char[]> c_string(const uint8_t *data, std::size_t n) {
    std::unique_ptr<char[]> s(new char[n + 1]);
    if (n) std::memcpy(s.get(), data, n);
    s[n] = '\0';
    return s;
}

// Reads and drops whatever is waiting on fd without blocking; returns the
// byte count, or copies the first `keep` bytes into `head` when it is given.
inline std::size_t drain(int fd, uint8_t *head = nullptr, std::size_t keep = 0) {
    uint8_t buf[65536];
    std::size_t total = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return total;
        if (head && total < keep) {
            const std::size_t k = std::min(keep - total, static_cast<std::size_t>(r));
            std::memcpy(head + total, buf, k);
        }
        total += static_cast<std::size_t>(r);
    }
}

}  // namespace fz
