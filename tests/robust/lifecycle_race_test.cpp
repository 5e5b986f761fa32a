// Host threads racing the lifecycle calls: a disconnect that stops a running
// target must leave no target behind, whatever a concurrent start does.

#include <atomic>
#include <thread>
#include <vector>

#include "robust_fixture.h"

namespace rb {
namespace {

class LifecycleRace : public ::testing::Test {
protected:
    void SetUp() override { nuvelka_disconnect(); }
    void TearDown() override {
        if (stat("running") == "1") nuvelka_stop();
        nuvelka_disconnect();
    }

    ts::TempDir dir;
    std::string img = dir.file("disk.img");
};

// One thread disconnects a running target while another keeps calling
// start until the disconnect has returned. Each round must end disconnected
// with no target running, and every start must have failed: before the
// disconnect the target runs, after it nothing is connected.
TEST_F(LifecycleRace, StartCannotLandInsideADisconnect) {
    int port = 0;
    constexpr int kRounds = 1000;
    constexpr int kStarters = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0) << last_error();
        if (port == 0) {
            ASSERT_EQ(start_target(img, kDiskBytes, &port), 0) << last_error();
        } else {
            ASSERT_EQ(nuvelka_start(img.c_str(), kDiskBytes, port), 0) << last_error();
        }

        std::atomic<bool> disconnected{false};
        std::atomic<bool> go{false};
        std::atomic<int> started{0};
        std::atomic<long> attempts{0};
        std::vector<std::thread> starters;
        for (int k = 0; k < kStarters; ++k)
            starters.emplace_back([&] {
                while (!go) std::this_thread::yield();
                // Bounded: the disconnect ends, and each start returns.
                while (!disconnected) {
                    ++attempts;
                    if (nuvelka_start(img.c_str(), kDiskBytes, port) == 0) ++started;
                }
            });
        std::thread disconnector([&] {
            while (!go) std::this_thread::yield();
            EXPECT_EQ(nuvelka_disconnect(), 0);
            disconnected = true;
        });
        go = true;
        disconnector.join();
        for (std::thread &t : starters) t.join();

        EXPECT_EQ(started, 0) << "a start succeeded during or after the disconnect (" << attempts << " attempts)";
        EXPECT_EQ(stat("running"), "0");
        EXPECT_EQ(stat("connected"), "0");
        if (stat("running") == "1") nuvelka_stop();  // leave the next round a clean state
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace rb
