// Shared set-up for the iSCSI layer tests: a 64 MiB mock disk behind a
// cache of the test's own, a target over it, and the target's connection
// code driven either over one end of a socketpair (conn_loop on a thread) or
// through the target's server on a loopback listening socket with a free
// port.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "nuvelka_internal.h"
#include "pdu_initiator.h"
#include "process.h"
#include "storage/storage.h"

namespace tf {

inline constexpr uint64_t kDiskBytes = 64ull * 1024 * 1024;

// A backend on `s` for a cache of the test's.
inline std::unique_ptr<backend_t> open_backend(const backend_settings_t &s) {
    std::unique_ptr<backend_t> b;
    const status_t rc = backend_open(s, &b);
    EXPECT_TRUE(rc.ok()) << rc.message;
    return b;
}

// Starts `bc` again on `capacity` bytes, nothing cached; on `backend` in
// place of the one it had, when given.
inline void restart_cache(blockcache_t *bc, uint64_t capacity, std::unique_ptr<backend_t> backend = nullptr) {
    if (!backend) {
        (void)bc_discard(bc);
        backend = std::move(bc->backend);
    }
    bc_init(bc, capacity, std::move(backend));
}

// Starts `target` on 127.0.0.1 and a free port (in *port); the status of
// the last try.
inline status_t start_target(target_t &target, int *port) {
    status_t st;
    ts::start_on_free_port(
        [&](int p) {
            st = target.start(p);
            return st ? 0 : 1;
        },
        1, port);
    return st;
}

// Receives exactly n raw bytes within timeout_ms; shorter on EOF or timeout.
inline std::vector<uint8_t> recv_raw(int fd, std::size_t n, int timeout_ms = 5000) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pf{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pf, 1, int(left.count())) <= 0) break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// True when the peer closes within timeout_ms without sending a single byte.
inline bool closed_without_reply(int fd, int timeout_ms = 5000) {
    uint8_t b;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

class TargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mock_ = g_mock_mode;
        disk_ = std::tmpfile();
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(ftruncate(fileno(disk_), off_t(kDiskBytes)), 0);
        g_mock_mode = 1;
        // The mock backend on the same file, reopened through its descriptor.
        backend_settings_t mock;
        mock.mock_path = "/proc/self/fd/" + std::to_string(fileno(disk_));
        bc_init(cache_.get(), kDiskBytes, open_backend(mock));
        ASSERT_TRUE(cache_->backend != nullptr);
        new_target();
    }

    void TearDown() override {
        end_loop();
        stop_server();
        target.reset();
        if (cache_->backend) {
            (void)bc_destroy(cache_.get());
            (void)cache_->backend->release();
        }
        std::fclose(disk_);
        g_mock_mode = saved_mock_;
    }

    // A new target over the test's cache in place of the one there is (CHAP
    // off, the default access policy, no reservations).
    void new_target() {
        target_config_t cfg;
        cfg.bc = cache_.get();
        target = std::make_unique<target_t>(cfg);
    }

    // CHAP on the target with these credentials (or off); 0, or -1 when
    // they are refused.
    int set_chap(const char *user, const char *secret) {
        chap_config_t cfg;
        if (!chap_config_parse(user, secret, &cfg)) return -1;
        target->set_chap(cfg);
        return 0;
    }

    // conn_loop on one end of a socketpair; `ini` holds the other end. The
    // loop's SendTargets answer names loop_port.
    void start_loop(int loop_port = 3261) {
        end_loop();
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        ini.adopt(sp[1]);
        loop_done_ = std::promise<void>();
        loop_ended_ = loop_done_.get_future();
        loop_ = std::thread([this, s = sp[0], loop_port] {
            conn_loop(*target, s, loop_port);
            loop_done_.set_value();
        });
    }

    // Closes `ini`; a loop still waiting for input ends at end of stream.
    void end_loop() {
        ini.close();
        if (loop_.joinable()) loop_.join();
    }

    // True when conn_loop has returned within timeout_ms.
    bool loop_ended(int timeout_ms = 5000) {
        return loop_ended_.valid() &&
               loop_ended_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    }

    // The server on 127.0.0.1 and a free port.
    void start_server() {
        const status_t st = start_target(*target, &port);
        ASSERT_TRUE(st) << st.message;
        server_running_ = true;
    }

    // Ends every connection and joins every thread of the server.
    void stop_server() {
        if (!server_running_) return;
        target->stop();
        server_running_ = false;
    }

    std::unique_ptr<target_t> target;
    ts::PduInitiator ini;
    int port = 0;
    // The mock file behind the disk's backend.
    int disk_fd() const { return fileno(disk_); }
    // The cache the target serves.
    blockcache_t *cache() const { return cache_.get(); }

private:
    FILE *disk_ = nullptr;
    int saved_mock_ = 0;
    std::unique_ptr<blockcache_t> cache_ = std::make_unique<blockcache_t>();
    bool server_running_ = false;
    std::thread loop_;
    std::promise<void> loop_done_;
    std::future<void> loop_ended_;
};

}  // namespace tf
