// Host threads query and flush while an initiator reads and writes: the
// calls must be free of data races (the ThreadSanitizer build runs this) and
// the data must come out as written.

#include <atomic>
#include <chrono>
#include <functional>
#include <random>

#include "robust_fixture.h"

namespace rb {
namespace {

class Concurrent : public DavDisk {};

TEST_F(Concurrent, HostCallsWhileAnInitiatorReadsAndWrites) {
    // A flush here must not fail for want of time: the fixture's short
    // retry window is for the tests of faults, and with the ThreadSanitizer
    // on two cores one flush among 300000 took longer than it.
    backend_set_retry_window(std::chrono::milliseconds(30000));
    const std::string url = apache_->base_url();
    ASSERT_EQ(nuvelka_connect(url.c_str(), nullptr, nullptr, nullptr), 0) << last_error();
    ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();

    // Each host thread calls one function in a loop and keeps the first
    // wrong answer it saw. A host may call from any thread, so two of them
    // share nuvelka_stats.
    struct Caller {
        Caller(const char *n, std::function<std::string()> f) : name(n), call(std::move(f)) {}
        const char *name;
        std::function<std::string()> call;  // "" when the answer is right
        std::string first_wrong;
        long calls = 0;
        long wrong = 0;
    };
    std::vector<Caller> callers = {
        {"nuvelka_stats", [] {
             const std::string s = nuvelka_stats();
             const bool ok = stat_field(s, "running") == "1" && stat_field(s, "capacity") == std::to_string(kDiskBytes);
             return ok ? std::string() : s;
         }},
        {"nuvelka_stats (second thread)", nullptr},
        {"nuvelka_flush", [] {
             const int rc = nuvelka_flush();
             return rc == 0 ? std::string() : std::to_string(rc) + " " + last_error();
         }},
        {"nuvelka_disk_state", [] {
             const int st = nuvelka_disk_state();
             return st >= NUVELKA_DISK_BLANK && st <= NUVELKA_DISK_UNKNOWN ? std::string() : std::to_string(st);
         }},
        {"nuvelka_last_error", [] { return nuvelka_last_error() != nullptr ? std::string() : "null"; }},
    };
    callers[1].call = callers[0].call;
    std::atomic<bool> done{false};
    std::vector<std::thread> host;
    for (Caller &c : callers)
        host.emplace_back([&done, &c] {
            while (!done) {
                std::string wrong = c.call();
                ++c.calls;
                if (!wrong.empty() && c.wrong++ == 0) c.first_wrong = wrong;
            }
        });

    // The initiator works on eight chunks, with pieces across their bounds.
    std::vector<uint8_t> model(kDiskBytes, 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::mt19937 rng(2026);
    const uint32_t span = 8 * kBlocksPerChunk;
    for (int op = 0; op < 300 && !HasFailure(); ++op) {
        const uint32_t blocks = 1 + rng() % 128;
        const uint64_t lba = rng() % (span - blocks);
        if (rng() % 2) {
            EXPECT_TRUE(is_good(write(ini, lba, pattern(blocks * 512u, rng()), model), ini));
        } else {
            const Result r = ini.read_blocks(lba, blocks);
            ASSERT_TRUE(is_good(r, ini));
            EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), model.begin() + long(lba * 512))) << "lba " << lba;
        }
    }
    done = true;
    for (std::thread &t : host) t.join();
    for (const Caller &c : callers) {
        EXPECT_GT(c.calls, 0) << c.name;
        EXPECT_EQ(c.wrong, 0) << c.name << " answered wrongly " << c.wrong << " of " << c.calls
                              << " times, first: " << c.first_wrong;
    }

    ASSERT_TRUE(is_good(sync_cache(ini), ini));
    const Result all = ini.read_blocks(0, span);
    ASSERT_TRUE(is_good(all, ini));
    EXPECT_TRUE(std::equal(all.data.begin(), all.data.end(), model.begin()));
    EXPECT_TRUE(ini.logout());
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(model));
}

}  // namespace
}  // namespace rb
