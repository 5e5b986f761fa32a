// Shared set-up for the storage tests: a backend opened on the recording
// fake transport, the fake reset (the start's scratch file answered as by a
// server that writes partial PUTs in place), the last error emptied, and
// storage's events published to it as the API does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <strings.h>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "belmunta-http-util.h"

#include "belmunta-http.h"
#include "error.h"
#include "events.h"
#include "fake_http.h"
#include "nuvelka.h"
#include "storage/backend_impl.h"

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

// The fake grants the start's lock on kUrl with this token; every PUT after
// that names it.
inline constexpr const char *kIfLine = "If: (<opaquelocktoken:t1>)";
inline void route_lock() {
    ASSERT_EQ(0, belmunta_fake_set("LOCK", kUrl, 200, "Lock-Token: <opaquelocktoken:t1>\n", nullptr, 0));
}

// The scratch file the start's probe writes beside kUrl, and what it writes:
// 8192 bytes whole, then 1024 of them at 4096 with a partial PUT.
inline constexpr const char *kScratchUrl = "http://fake.test/dav/.disk.img.probe";
inline constexpr std::size_t kScratchSize = 8192, kScratchAt = 4096, kScratchPart = 1024;
inline std::vector<uint8_t> scratch_whole() {
    std::vector<uint8_t> v(kScratchSize);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 7 + 13) & 0xff);
    return v;
}
inline std::vector<uint8_t> scratch_part() {
    std::vector<uint8_t> v(kScratchPart);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(0xa5 ^ (i & 0xff));
    return v;
}
// The scratch file as a server that writes partial PUTs in place keeps it.
inline std::vector<uint8_t> scratch_in_place() {
    std::vector<uint8_t> v = scratch_whole();
    const std::vector<uint8_t> part = scratch_part();
    std::copy(part.begin(), part.end(), v.begin() + kScratchAt);
    return v;
}

inline std::string last_request() {
    const char *r = belmunta_fake_last_request();
    return r ? r : "";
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
    bool should_stop = false;   // a cancel callback was given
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
    // Answers to the scratch file's two PUTs (see route_scratch), which the
    // fake cannot tell apart: the whole one, and the one with a
    // Content-Range. 0: the fake's route stays as it is.
    static inline long scratch_put = 0, scratch_partial_put = 0;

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
        s.should_stop = rq->should_stop != nullptr;
        s.collector = rq->on_header == belmunta_collect_header;
        if (s.collector) s.max = static_cast<belmunta_collect *>(rq->user)->max;
        if (s.method == "PUT" && s.url == kScratchUrl) {
            const bool partial = std::any_of(s.headers.begin(), s.headers.end(), [](const std::string &h) {
                return strncasecmp(h.c_str(), "Content-Range:", 14) == 0;
            });
            if (const long code = partial ? scratch_partial_put : scratch_put; code != 0)
                belmunta_fake_set("PUT", kScratchUrl, code, "", nullptr, 0);
        }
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
        scratch_put = scratch_partial_put = 0;
    }
};

// How the fake answers the start's probe on the scratch file: by default as
// a server that writes a partial PUT in place.
struct ScratchAnswers {
    long put = 201;          // the whole file
    long partial_put = 204;  // the PUT with Content-Range
    long get = 200;
    std::vector<uint8_t> body = scratch_in_place();
    long del = 204;
};
inline void route_scratch(const ScratchAnswers &a = {}) {
    Recorder::scratch_put = a.put;
    Recorder::scratch_partial_put = a.partial_put;
    ASSERT_EQ(0, belmunta_fake_set("PUT", kScratchUrl, a.put, "", nullptr, 0));
    ASSERT_EQ(0, belmunta_fake_set("GET", kScratchUrl, a.get, "", a.body.data(), a.body.size()));
    ASSERT_EQ(0, belmunta_fake_set("DELETE", kScratchUrl, a.del, "", nullptr, 0));
}

// Stands for the backend a test opened: the test's own calls and every
// cache the test starts go to it, and a test may put another backend in its
// place (reopen, use_mock, backend_close) while a cache keeps its chunks.
// Each call holds the backend it started with until it returns.
class SwitchBackend final : public backend_t {
public:
    struct Slot {
        std::mutex lock;
        std::shared_ptr<backend_t> current;
        // Starts in progress: the backend they hold is not let go on their
        // thread (the engine's own, for a chained write-back), which could
        // not join itself; install() waits for them instead.
        int starting = 0;
        std::condition_variable started;
    };
    explicit SwitchBackend(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    status_t probe_size(uint64_t *size, int *exists) override {
        *size = 0;
        *exists = 0;
        const auto b = current();
        return b ? b->probe_size(size, exists) : none();
    }
    status_t ensure_size(uint64_t size_bytes) override {
        const auto b = current();
        return b ? b->ensure_size(size_bytes) : none();
    }
    status_t keepalive() override {
        const auto b = current();
        return b ? b->keepalive() : status_t{};
    }
    status_t release() override {
        const auto b = current();
        return b ? b->release() : status_t{};
    }
    void cancel(bool on) override {
        backend_t::cancel(on);
        if (const auto b = current()) b->cancel(on);
    }
    void give_up_waits(bool on) override {
        backend_t::give_up_waits(on);
        if (const auto b = current()) b->give_up_waits(on);
    }
    std::string last_notice() const override {
        const auto b = current();
        return b ? b->last_notice() : std::string();
    }
    bool async() const override {
        const auto b = current();
        return b && b->async();
    }

protected:
    // A request goes to the backend in place when it starts; one that goes
    // meanwhile answers what it has in flight (cancelled). One put in place
    // of an asynchronous one while a cache runs answers on a thread of its
    // own, as an asynchronous backend would.
    void do_start_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline, io_done done) override {
        starting([&](const std::shared_ptr<backend_t> &b) {
            if (!b) return done(none());
            if (!b->async())
                return std::thread([b, offset, buf, len, deadline, done = std::move(done)] {
                    done(b->read(offset, buf, len, deadline));
                }).detach();
            b->start_read(offset, buf, len, deadline, std::move(done));
        });
    }
    void do_start_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline,
                        io_done done) override {
        starting([&](const std::shared_ptr<backend_t> &b) {
            if (!b) return done(none());
            if (!b->async())
                return std::thread([b, offset, buf, len, deadline, done = std::move(done)] {
                    done(b->write(offset, buf, len, deadline));
                }).detach();
            b->start_write(offset, buf, len, deadline, std::move(done));
        });
    }
    status_t do_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline) override {
        const auto b = current();
        return b ? b->read(offset, buf, len, deadline) : none();
    }
    status_t do_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline) override {
        const auto b = current();
        return b ? b->write(offset, buf, len, deadline) : none();
    }

private:
    std::shared_ptr<backend_t> current() const {
        std::lock_guard lk(slot_->lock);
        return slot_->current;
    }
    // Runs `start` on the backend in place, counted in Slot::starting; the
    // reference is dropped before the count, so the last one is install()'s.
    template <class Start>
    void starting(Start start) const {
        std::shared_ptr<backend_t> b;
        {
            std::lock_guard lk(slot_->lock);
            b = slot_->current;
            ++slot_->starting;
        }
        start(b);
        b.reset();
        std::lock_guard lk(slot_->lock);
        if (--slot_->starting == 0) slot_->started.notify_all();
    }
    static status_t none() { return status_fail(errc::io, "no HTTP transport installed"); }

    std::shared_ptr<Slot> slot_;
};

// What the library's API does with what storage says: events go to the last
// error (a notice until it is cleared), and a failure's message too.
inline void publish_event(event_kind kind, const char *text) {
    if (kind == event_kind::cleared) {
        clear_err_if(text);
    } else {
        set_err(text, nullptr);
    }
}
inline int said(const status_t &rc) {
    if (!rc && !rc.message.empty()) set_err(rc.message.c_str(), nullptr);
    switch (rc.code) {
    case errc::ok: return 0;
    case errc::invalid: return NUVELKA_E_ARG;
    default: return NUVELKA_E_IO;
    }
}

// Opens the backend on `cfg` (the fake transport behind the recorder, kUrl)
// and closes it again; tests change `cfg` and reopen(). The backend_* and
// bc_* calls below answer as the API would: 0 or the public code, and the
// failure's message in the last error.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        events_set_sink(publish_event);
        belmunta_fake_reset();
        route_lock();
        Recorder::reset();
        route_scratch();
        cfg = backend_settings_t{};
        cfg.http = Recorder::http();
        cfg.url = kUrl;
        reopen();
        // One attempt per request unless a test asks for retries.
        backend_set_retry_window(std::chrono::milliseconds(0));
        clear_err();
    }

    void TearDown() override {
        backend_close();
        belmunta_fake_reset();
        Recorder::reset();
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
        clear_err();
    }

    // A new backend on the settings as they are now.
    void reopen() {
        std::unique_ptr<backend_t> b;
        const status_t rc = backend_open(cfg, &b);
        ASSERT_TRUE(rc.ok()) << rc.message;
        install(std::move(b));
    }

    // The mock backend on a file the test opened; closed with the backend.
    void use_mock(FILE *fp) { install(make_mock_backend(fp, true, "mock file")); }

    // Puts `b` in place of the backend before (null: none), which goes once
    // the calls still running in it have returned.
    void install(std::unique_ptr<backend_t> b) {
        std::shared_ptr<backend_t> old;
        {
            std::unique_lock lk(slot_->lock);
            old = std::exchange(slot_->current, std::shared_ptr<backend_t>(std::move(b)));
            slot_->started.wait(lk, [this] { return slot_->starting == 0; });
        }
    }

    // Gives the backend's lock back, as a stop does, and closes it. Its
    // failure is only said when nothing else was.
    void backend_close() {
        const status_t rc = direct_.release();
        if (!rc && !rc.message.empty() && last_err().empty()) set_err(rc.message.c_str(), nullptr);
        install(nullptr);
    }

    int backend_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow) {
        return said(direct_.read(offset, buf, len, deadline));
    }
    int backend_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow) {
        return said(direct_.write(offset, buf, len, deadline));
    }
    int backend_probe_size(uint64_t *size, int *exists) { return said(direct_.probe_size(size, exists)); }
    int backend_ensure_size(uint64_t size_bytes) { return said(direct_.ensure_size(size_bytes)); }
    void backend_keepalive() { (void)said(direct_.keepalive()); }
    backend_t &backend() { return direct_; }

    // The cache starts on the test's backend.
    void bc_init(blockcache_t *bc, uint64_t capacity) {
        ::bc_init(bc, capacity, std::make_unique<SwitchBackend>(slot_));
    }
    static int bc_read(blockcache_t *bc, uint64_t off, uint8_t *buf, uint32_t len, io_deadline deadline = kFromNow) {
        return said(::bc_read(bc, off, buf, len, deadline));
    }
    static int bc_write(blockcache_t *bc, uint64_t off, const uint8_t *buf, uint32_t len,
                        io_deadline deadline = kFromNow) {
        return said(::bc_write(bc, off, buf, len, deadline));
    }
    static int bc_flush(blockcache_t *bc, io_deadline deadline = kFromNow) { return said(::bc_flush(bc, deadline)); }
    static int bc_destroy(blockcache_t *bc) { return said(::bc_destroy(bc)); }
    static int bc_disk_state(blockcache_t *bc) {
        status_t why;
        const int state = ::bc_disk_state(bc, &why);
        (void)said(why);
        return state;
    }

    backend_settings_t cfg;

private:
    std::shared_ptr<SwitchBackend::Slot> slot_ = std::make_shared<SwitchBackend::Slot>();
    SwitchBackend direct_{slot_};
};

}  // namespace st
