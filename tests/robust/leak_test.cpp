// Leak checks: many connect/login/logout cycles against one target, and many
// start/stop cycles with traffic against Apache mod_dav, leave the process's
// open file descriptors and resident memory where they were.

#include <malloc.h>

#include "robust_fixture.h"

namespace rb {
namespace {

// glibc gives a thread that meets a busy heap a new arena (up to 8 per core),
// which keeps its freed memory: each cycle's new connection and worker
// threads would raise the resident memory by whole arenas, more so on a busy
// machine, without any leak. One arena, set before any thread exists, leaves
// only what the program really keeps.
[[maybe_unused]] const int kOneArena = mallopt(M_ARENA_MAX, 1);

// Resident memory may move by a page or an allocator arena; it must not
// grow with the number of cycles.
constexpr long kRssSlackKib = 4096;
constexpr int kWarmUp = 20;

class LeakCheck {
public:
    // glibc raises its mmap threshold each time a mapped block is freed, so
    // after the first stop the 2 MiB chunk buffers come from the arenas of
    // whichever threads allocate them and stay resident there: growth in
    // steps of buffers that no cycle leaked. A fixed threshold keeps every
    // buffer mapped and unmapped. Called before the warm-up.
    static void pin_mmap_threshold() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

    void baseline() {
        fds_ = open_fds();
        rss_ = rss_kib();
    }
    // Descriptors are closed by other threads shortly after a cycle ends,
    // hence the bounded wait.
    void expect_no_growth() const {
        EXPECT_TRUE(poll_until([&] { return open_fds() <= fds_; }, 5s))
            << "open descriptors grew from " << fds_ << " to " << open_fds();
        if (kMeasureRss) {
            EXPECT_LE(rss_kib(), rss_ + kRssSlackKib) << "resident memory grew from " << rss_ << " KiB";
        }
    }

private:
    int fds_ = 0;
    long rss_ = 0;
};

class LoginCycles : public MockDisk {};

TEST_F(LoginCycles, ThousandConnectLoginLogoutCyclesLeakNothing) {
    auto cycle = [&] {
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        ASSERT_TRUE(ini.logout()) << ini.last_error;
    };
    LeakCheck::pin_mmap_threshold();
    for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
    LeakCheck leak;
    leak.baseline();
    for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
    leak.expect_no_growth();
    EXPECT_EQ(stat("running"), "1");
}

class StartStopCycles : public DavDisk {};

// Each cycle probes the file, loads a chunk for a partial write and writes
// it back at the stop; the last write of every chunk must be on the server.
TEST_F(StartStopCycles, TwoHundredStartStopCyclesWithTrafficLeakNothing) {
    const std::string url = apache_->base_url();
    ASSERT_EQ(nuvelka_connect(url.c_str(), nullptr, nullptr, nullptr), 0) << last_error();
    std::vector<uint8_t> model(kDiskBytes, 0);
    auto cycle = [&](int i) {
        ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        const uint64_t lba = uint64_t(i % 32) * kBlocksPerChunk + 3;
        EXPECT_TRUE(is_good(write(ini, lba, pattern(8192, unsigned(i)), model), ini));
        ASSERT_TRUE(ini.logout()) << ini.last_error;
        ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    };
    LeakCheck::pin_mmap_threshold();
    for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    LeakCheck leak;
    leak.baseline();
    for (int i = kWarmUp; i < kWarmUp + 200; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i)) << "cycle " << i;
    leak.expect_no_growth();
    EXPECT_TRUE(server_matches(model));
}

}  // namespace
}  // namespace rb
