// The request engine: many requests in flight on one loop or spread over
// two, each answered once, against Apache; a cancel that ends requests the server never
// answers at once; the same records through a transport without the multi
// interface (the fake), on the engine's pool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "belmunta-http-engine.h"
#include "belmunta-http.h"
#include "fake_http.h"
#include "process.h"
#include "servers.h"
#include "transport_helpers.h"

namespace {

using namespace std::chrono_literals;

// Counts answers; waits for a number of them (bounded).
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<belmunta::http_answer> got;
    std::vector<bool> on_engine;

    belmunta::http_engine::done_fn take(belmunta::http_engine &e, std::size_t i) {
        return [this, &e, i](belmunta::http_answer &&a) {
            std::lock_guard lk(mu);
            if (got.size() <= i) {
                got.resize(i + 1);
                on_engine.resize(i + 1);
            }
            got[i] = std::move(a);
            on_engine[i] = e.on_engine_thread();
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::seconds limit = 60s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] {
            std::size_t k = 0;
            for (const auto &a : got) k += (a.rc == 0 || !a.err.empty()) ? 1 : 0;
            return k >= n;
        });
    }
};

TEST(Engine, ManyRangedGetsInFlightEachGetTheirBytes) {
    if (ts::which("apache2").empty()) GTEST_SKIP() << "apache2 not installed";
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    std::string file(1 << 20, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    ASSERT_TRUE(ts::write_file(srv.local_path("f.bin"), file));

    constexpr std::size_t kN = 48;
    for (unsigned loops : {1u, 2u}) {
        SCOPED_TRACE(loops);
        belmunta::http_engine e(belmunta_http_curl(), loops);
        EXPECT_EQ(loops, e.loops());
        std::vector<tt::Request> reqs(kN);
        std::vector<tt::Recorder> recs(kN);
        Answers ans;
        for (std::size_t i = 0; i < kN; ++i) {
            reqs[i].method = "GET";
            reqs[i].url = srv.base_url() + "/f.bin";
            reqs[i].lines = {"Range: bytes=" + std::to_string(i * 16384) + "-" + std::to_string(i * 16384 + 9999)};
            e.submit(reqs[i].record(recs[i]), ans.take(e, i));
        }
        ASSERT_TRUE(ans.wait_for(kN));
        EXPECT_EQ(0u, e.in_flight());
        for (std::size_t i = 0; i < kN; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(0, ans.got[i].rc) << ans.got[i].err;
            EXPECT_EQ(206, ans.got[i].status);
            EXPECT_TRUE(ans.on_engine[i]) << "answered on the engine's thread";
            EXPECT_EQ(file.substr(i * 16384, 10000), recs[i].body());
        }
    }
}

TEST(Engine, CancelEndsRequestsTheServerNeverAnswers) {
    // A listening socket that never reads: connections are taken by the
    // kernel and the requests go unanswered.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    for (int tries = 0; tries < 20 && port == 0; ++tries) {
        const int p = ts::free_port();
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) port = p;
    }
    ASSERT_NE(0, port);
    ASSERT_EQ(0, listen(fd, 16));

    for (const belmunta_http *h : {belmunta_http_curl(), belmunta_http_fake()}) {
        SCOPED_TRACE(h == belmunta_http_curl() ? "libcurl" : "fake");
        // Two loops for libcurl: the cancel reaches both; the fake has one.
        belmunta::http_engine e(h, 2);
        EXPECT_EQ(h == belmunta_http_curl() ? 2u : 1u, e.loops());
        constexpr std::size_t kN = 4;
        std::vector<tt::Request> reqs(kN);
        std::vector<tt::Recorder> recs(kN);
        Answers ans;
        for (std::size_t i = 0; i < kN; ++i) {
            reqs[i].method = "GET";
            reqs[i].url = "http://127.0.0.1:" + std::to_string(port) + "/silent";
            e.submit(reqs[i].record(recs[i]), ans.take(e, i));
        }
        if (h == belmunta_http_curl()) {
            // Nothing answers them: still in flight after a while.
            EXPECT_FALSE(ans.wait_for(1, 1s));
            EXPECT_EQ(kN, e.in_flight());
        }
        e.cancel_all();
        ASSERT_TRUE(ans.wait_for(kN, 30s)) << "a cancel ends every request";
        for (std::size_t i = 0; i < kN; ++i) {
            if (h != belmunta_http_curl() && ans.got[i].rc == 0) continue;  // the fake answers at once
            EXPECT_EQ(-1, ans.got[i].rc);
            EXPECT_EQ("cancelled", ans.got[i].err);
        }
        // The engine goes on: a timer and a posted task still run.
        std::mutex mu;
        std::condition_variable cv;
        int ran = 0;
        e.after(10ms, [&] {
            std::lock_guard lk(mu);
            ++ran;
            cv.notify_all();
        });
        e.post([&] {
            std::lock_guard lk(mu);
            ++ran;
            cv.notify_all();
        });
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ran == 2; }));
    }
    close(fd);
}

}  // namespace
