// The last-error text and URLs for display.
#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Keeps one error text for the whole process and prepares URLs for showing in it. Setting,
// clearing and reading all take the same mutex, and readers receive a copy, so no pointer to the
// shared buffer leaves this code.
char g_err[kErrSize];
std::mutex g_err_lock;

// Copies at most cap - 1 characters and terminates them; a null `src` gives an empty string, and a
// cap of 0 writes nothing.
void copy_cut(char *dst, std::size_t cap, const char *src) {
    if (!cap) return;
    std::size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

void set_err(const char *fmt, const char *detail) {
    std::lock_guard lk(g_err_lock);
    if (!detail) {
        copy_cut(g_err, sizeof g_err, fmt);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Longer texts are cut at 511 characters on purpose.
    if (std::snprintf(g_err, sizeof g_err, fmt, detail) < 0) g_err[0] = '\0';
#pragma GCC diagnostic pop
}

void set_errf(const char *fmt, ...) {
    std::lock_guard lk(g_err_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

void clear_err() {
    std::lock_guard lk(g_err_lock);
    g_err[0] = '\0';
}

void clear_err_if(const char *text) {
    std::lock_guard lk(g_err_lock);
    // Compares 511 characters, as many as can be stored, so a longer `text` still matches its own
    // cut copy.
    if (std::strncmp(g_err, text, sizeof g_err - 1) == 0) g_err[0] = '\0';
}

void get_err(char *out, std::size_t n) {
    if (!n) return;
    std::lock_guard lk(g_err_lock);
    copy_cut(out, n, g_err);
}

void url_for_display(const char *url, char *out, std::size_t n) {
    if (!n) return;
    if (!url) {
        out[0] = '\0';
        return;
    }
    const char *sep = std::strstr(url, "://");
    if (!sep) {
        copy_cut(out, n, url);
        return;
    }
    const char *host = sep + 3;
    const char *end = host + std::strcspn(host, "/?#");
    const char *at = nullptr;
    for (const char *p = host; p < end; ++p)
        if (*p == '@') at = p;
    if (!at) {
        copy_cut(out, n, url);
        return;
    }
    std::size_t head = static_cast<std::size_t>(host - url);
    std::snprintf(out, n, "%.*s%s", static_cast<int>(head), url, at + 1);
}

