// Shared set-up for the storage tests: saves and restores every setting the
// backend reads, resets the fake transport and the last error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <strings.h>
#include <functional>
#include <string>
#include <vector>

#include "belmunta-http-util.h"

#include "belmunta-http.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace st {

inline constexpr const char *kUrl = "http://fake.test/dav/disk.img";

inline std::string last_err() {
    char buf[kErrSize];
    get_err(buf, sizeof buf);
    return buf;
}

inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

inline bool all_zero(const uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The Range line of a read of chunk k, and the Content-Range line of its write-back.
inline std::string range_of(uint64_t k) {
    return "Range: bytes=" + std::to_string(k * kChunkSize) + "-" + std::to_string((k + 1) * kChunkSize - 1);
}
inline std::string content_range_of(uint64_t k, uint64_t total) {
    return "Content-Range: bytes " + std::to_string(k * kChunkSize) + "-" + std::to_string((k + 1) * kChunkSize - 1) +
           "/" + std::to_string(total);
}

inline std::string last_request() {
    const char *r = belmunta_fake_last_request();
    return r ? r : "";
}

inline void set_text(char *dst, std::size_t n, const std::string &s) {
    std::snprintf(dst, n, "%s", s.c_str());
}

// What the backend handed to the transport, one entry per request.
struct Seen {
    uint32_t struct_size = 0;
    std::string method, url;
    std::vector<std::string> headers;
    const void *body = nullptr;
    std::size_t body_len = 0;
    std::vector<uint8_t> body_copy;
    const char *username = nullptr;  // pointers as passed (they point at the settings)
    const char *password = nullptr;
    long timeout_ms = 0, connect_timeout_ms = 0, stall_ms = 0;
    uint32_t flags = 0;
    bool collector = false;     // status and headers go to a collector
    std::size_t max = 0;        // the collector's body limit
    std::size_t offered = 0;    // body bytes the transport handed over
    bool stopped = false;       // the backend's body callback ended the transfer
};

// A transport that records every request and forwards it to the fake.
// `before` runs ahead of each request, e.g. to change the fake's answers.
struct Recorder {
    static inline std::vector<Seen> seen;
    static inline std::function<void(const Seen &)> before;
    static inline bool fail_silently = false;  // fail with no error text
    // A disk larger than the fake's file: with `period` set, a GET of the
    // bytes at offset o reads the file's bytes at o % period (a range never
    // straddles a period), and its answer names the range asked for in a file
    // of `virtual_size` bytes.
    static inline uint64_t period = 0, virtual_size = 0;

    // Sits between the transport and the backend's callbacks and counts the body.
    struct Tap {
        const belmunta_http_request *rq;
        Seen *s;
        uint64_t shift = 0;  // added to the positions of a wrapped answer
    };
    static int tap_header(void *u, const char *name, const char *value) {
        const auto *t = static_cast<Tap *>(u);
        std::string wrapped;
        unsigned long long a = 0, b = 0;
        if (period != 0 && strcasecmp(name, "Content-Range") == 0 &&
            std::sscanf(value, "bytes %llu-%llu/", &a, &b) == 2) {
            wrapped = "bytes " + std::to_string(a + t->shift) + "-" + std::to_string(b + t->shift) + "/" +
                      std::to_string(virtual_size);
            value = wrapped.c_str();
        }
        return t->rq->on_header ? t->rq->on_header(t->rq->user, name, value) : 0;
    }
    static int tap_body(void *u, const void *data, std::size_t n) {
        auto *t = static_cast<Tap *>(u);
        t->s->offered += n;
        const int r = t->rq->on_body ? t->rq->on_body(t->rq->user, data, n) : 0;
        if (r != 0) t->s->stopped = true;
        return r;
    }

    static int request(void *, const belmunta_http_request *rq, long *code, char **err) {
        Seen s;
        s.struct_size = rq->struct_size;
        s.method = rq->method;
        s.url = rq->url;
        for (std::size_t i = 0; i < rq->header_count; ++i) s.headers.emplace_back(rq->headers[i]);
        s.body = rq->body;
        s.body_len = rq->body_len;
        if (rq->body) {
            const auto *b = static_cast<const uint8_t *>(rq->body);
            s.body_copy.assign(b, b + rq->body_len);
        }
        s.username = rq->username;
        s.password = rq->password;
        s.timeout_ms = rq->timeout_ms;
        s.connect_timeout_ms = rq->connect_timeout_ms;
        s.stall_ms = rq->stall_ms;
        s.flags = rq->flags;
        s.collector = rq->on_header == belmunta_collect_header;
        if (s.collector) s.max = static_cast<belmunta_collect *>(rq->user)->max;
        if (before) before(s);
        int r;
        if (fail_silently) {
            *code = 0;
            *err = nullptr;
            r = -1;
        } else {
            Tap tap{rq, &s};
            belmunta_http_request tapped = *rq;
            std::vector<std::string> lines(s.headers);
            std::vector<const char *> ptrs;
            unsigned long long a = 0, b = 0;
            if (period != 0 && !lines.empty() && std::sscanf(lines.back().c_str(), "Range: bytes=%llu-%llu", &a, &b) == 2) {
                tap.shift = a - a % period;
                lines.back() = "Range: bytes=" + std::to_string(a - tap.shift) + "-" + std::to_string(b - tap.shift);
                for (const std::string &l : lines) ptrs.push_back(l.c_str());
                tapped.headers = ptrs.data();
            }
            tapped.on_header = tap_header;
            tapped.on_body = tap_body;
            tapped.user = &tap;
            r = belmunta_http_fake()->request(nullptr, &tapped, code, err);
        }
        seen.push_back(std::move(s));
        return r;
    }
    static void free_buf(void *, void *p) { belmunta_http_fake()->free_buf(nullptr, p); }
    static const belmunta_http *http() {
        static const belmunta_http rec = {sizeof(belmunta_http), 1, nullptr, request, free_buf};
        return &rec;
    }
    static void reset() {
        seen.clear();
        before = nullptr;
        fail_silently = false;
        period = virtual_size = 0;
    }
};

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_http_ = g_http;
        saved_mock_ = g_mock_mode;
        saved_fp_ = g_mock_fp;
        saved_size_ = g_backend_size;
        std::memcpy(saved_path_, g_remote_path, sizeof saved_path_);
        std::memcpy(saved_user_, g_username, sizeof saved_user_);
        std::memcpy(saved_pass_, g_password, sizeof saved_pass_);
        std::memcpy(saved_extra_, g_extra_headers, sizeof saved_extra_);

        belmunta_fake_reset();
        Recorder::reset();
        g_http = Recorder::http();
        g_mock_mode = 0;
        g_mock_fp = nullptr;
        g_backend_size = 0;
        set_text(g_remote_path, sizeof g_remote_path, kUrl);
        g_username[0] = g_password[0] = g_extra_headers[0] = '\0';
        // One attempt per request unless a test asks for retries.
        backend_set_retry_window(std::chrono::milliseconds(0));
        clear_err();
    }

    void TearDown() override {
        if (g_mock_fp && g_mock_fp != saved_fp_) std::fclose(g_mock_fp);
        belmunta_fake_reset();
        Recorder::reset();
        g_http = saved_http_;
        g_mock_mode = saved_mock_;
        g_mock_fp = saved_fp_;
        g_backend_size = saved_size_;
        std::memcpy(g_remote_path, saved_path_, sizeof saved_path_);
        std::memcpy(g_username, saved_user_, sizeof saved_user_);
        std::memcpy(g_password, saved_pass_, sizeof saved_pass_);
        std::memcpy(g_extra_headers, saved_extra_, sizeof saved_extra_);
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
        clear_err();
    }

    // Mock mode on an already opened file (closed by TearDown).
    void use_mock(FILE *fp) {
        g_http = nullptr;
        g_mock_mode = 1;
        g_mock_fp = fp;
    }

private:
    const belmunta_http *saved_http_ = nullptr;
    int saved_mock_ = 0;
    FILE *saved_fp_ = nullptr;
    uint64_t saved_size_ = 0;
    char saved_path_[sizeof g_remote_path];
    char saved_user_[sizeof g_username];
    char saved_pass_[sizeof g_password];
    char saved_extra_[sizeof g_extra_headers];
};

}  // namespace st
