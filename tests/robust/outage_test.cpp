// A slow or absent server: every command is answered within its retry
// window, a write that a buffering proxy delivers late never undoes a newer
// one, and the remote file's lock is kept (taken again when the server lost
// it, given up to nobody silently, broken when our own dead process left it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "robust_fixture.h"

namespace rb {
namespace {

using ts::Fault;
using ts::FaultParams;

constexpr auto kWindow = std::chrono::milliseconds(3000);

class Outage : public DavDisk {
protected:
    void SetUp() override {
        DavDisk::SetUp();
        backend_set_retry_window(kWindow);
    }

    std::string dav_url(const std::string &file) const {
        return "http://127.0.0.1:" + std::to_string(apache_->port()) + "/" + file;
    }

    // A WebDAV request straight to Apache (not through the proxy).
    ts::RunResult curl(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return ts::run(argv, 30000);
    }

    std::string lockdiscovery() const {
        return curl({"-X", "PROPFIND", "-H", "Depth: 0", "-H", "Content-Type: application/xml", "--data",
                     "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop>"
                     "</D:propfind>",
                     dav_url(name)})
            .out;
    }

    // The token of the file's one lock ("opaquelocktoken:..."), or "".
    std::string lock_token() const {
        const std::string body = lockdiscovery();
        const size_t t = body.find("opaquelocktoken:");
        if (t == std::string::npos) return "";
        return body.substr(t, body.find('<', t) - t);
    }

    bool unlock(const std::string &token) const {
        const auto r = curl({"-X", "UNLOCK", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                             "Lock-Token: <" + token + ">", dav_url(name)});
        return r.out == "204" || r.out == "200";
    }

    // LOCKs the file for someone else; the HTTP status.
    std::string lock_as(const std::string &owner) const {
        return curl({"-X", "LOCK", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Timeout: Second-600", "-H",
                     "Content-Type: application/xml", "--data",
                     "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                     "<D:locktype><D:write/></D:locktype><D:owner>" +
                         owner + "</D:owner></D:lockinfo>",
                     dav_url(name)})
            .out;
    }

    void make_file() const {
        ASSERT_TRUE(apache_->write_local(name, std::string(static_cast<size_t>(kDiskBytes), '\0')));
    }
};

// Sends the command again, 250 ms apart, until GOOD (bounded).
template <class Send>
::testing::AssertionResult until_good(Send send, const ts::PduInitiator &ini, int tries = 120) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "never sent";
    for (int i = 0; i < tries; ++i) {
        last = is_good(send(), ini);
        if (last) return last;
        std::this_thread::sleep_for(250ms);
    }
    return last;
}

std::string host_name() {
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return h;
}

std::string boot_id() {
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    return id;
}

// A PID that ran and is gone.
pid_t dead_pid() {
    const pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// A PUT that the proxy carries out after the target gave up on it (its
// connection dropped without an answer), or that it holds on an open
// connection: the newer bytes written and synced after it stay on the server.
TEST_F(Outage, LateDeliveredPutNeverUndoesANewerWrite) {
    const struct {
        const char *what;
        Fault fault;
        FaultParams params;
    } cases[] = {
        {"dropped, delivered late", Fault::HoldDropForward, {.hold_ms = 8000, .drop_ms = 500}},
        {"held on an open connection", Fault::HoldThenForward, {.hold_ms = 8000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        std::vector<uint8_t> model(static_cast<size_t>(kDiskBytes), 0);
        const uint64_t lba = 4 * kBlocksPerChunk + 64;
        const uint64_t late_before = proxy->delivered_late();

        proxy->set_fault("PUT", c.fault, 1, c.params);
        ASSERT_TRUE(is_good(write(ini, lba, std::vector<uint8_t>(65536, 0x11), model), ini));
        (void)sync_cache(ini);  // held: answered at the window, either way
        ASSERT_TRUE(is_good(write(ini, lba, std::vector<uint8_t>(65536, 0x22), model), ini));
        EXPECT_TRUE(until_good([&] { return sync_cache(ini); }, ini));
        ASSERT_TRUE(poll_until([&] { return proxy->delivered_late() > late_before; }, 20s)) << "never delivered";
        EXPECT_TRUE(until_good([&] { return sync_cache(ini); }, ini));
        EXPECT_TRUE(server_matches(model));
        const Result back = ini.read_blocks(lba, 128);
        ASSERT_TRUE(is_good(back, ini));
        EXPECT_EQ(back.data, std::vector<uint8_t>(65536, 0x22));
        ASSERT_EQ(nuvelka_stop(), 0) << last_error();
        EXPECT_TRUE(server_matches(model)) << "after the stop";
        nuvelka_disconnect();
    }
}

// Every PUT of a few seconds is held and delivered late, while chunks are
// written and synced; nothing the server ends up with is older than the model.
TEST_F(Outage, AWindowOfLateDeliveriesLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(static_cast<size_t>(kDiskBytes), 0);
    proxy->set_fault("PUT", Fault::HoldDropForward, -1, {.hold_ms = 6000, .drop_ms = 700});
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::vector<uint64_t> written;
    for (unsigned round = 0; std::chrono::steady_clock::now() < until && round < 40; ++round) {
        const uint64_t lba = uint64_t(round % 6) * kBlocksPerChunk + (round * 97) % 2048;
        ASSERT_TRUE(is_good(write(ini, lba, pattern(32768, 100 + round), model), ini));
        written.push_back(lba);
        (void)sync_cache(ini);
    }
    proxy->clear_faults();
    const uint64_t held = proxy->faulted("PUT");
    EXPECT_GT(held, 0u);
    // Newer bytes over everything written meanwhile, synced before the late
    // copies of the older ones arrive.
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_TRUE(is_good(write(ini, written[i], pattern(32768, 500 + unsigned(i)), model), ini));
    EXPECT_TRUE(until_good([&] { return sync_cache(ini); }, ini));
    ASSERT_TRUE(poll_until([&] { return proxy->delivered_late() >= held; }, 30s));
    EXPECT_TRUE(until_good([&] { return sync_cache(ini); }, ini));
    EXPECT_TRUE(server_matches(model));
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(model)) << "after the stop";
}

// A server that refuses every write: SYNCHRONIZE CACHE with many dirty
// chunks is answered within its window (not once per chunk), and everything
// lands once the server takes writes again.
TEST_F(Outage, SyncIsAnsweredWithinTheWindowWhileWritesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(static_cast<size_t>(kDiskBytes), 0);
    proxy->set_fault("PUT", Fault::Status503);
    for (uint32_t c = 0; c < 24; ++c)
        ASSERT_TRUE(is_good(write(ini, uint64_t(c) * kBlocksPerChunk, pattern(65536, 200 + c), model), ini));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_check(sync_cache(ini), kHardwareError, kAscWriteError, ini));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kWindow + 10s) << "answered only after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    proxy->clear_faults();
    EXPECT_TRUE(until_good([&] { return sync_cache(ini); }, ini));
    EXPECT_TRUE(server_matches(model));
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// With no window, a write + SYNC waits for a server that holds the PUT far
// longer than the default window, and answers GOOD.
TEST_F(Outage, ForeverWaitsOutALongStall) {
    backend_set_retry_window(kRetryForever);
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(static_cast<size_t>(kDiskBytes), 0);
    proxy->set_fault("PUT", Fault::HoldThenForward, -1, {.hold_ms = 7000});
    ASSERT_TRUE(is_good(write(ini, 3 * kBlocksPerChunk, pattern(65536, 300), model), ini));
    const Result r = sync_cache(ini);
    EXPECT_TRUE(is_good(r, ini));
    proxy->clear_faults();
    EXPECT_TRUE(server_matches(model));
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// The lock removed from outside (as a server restarted without its lock
// database would forget it): the next write-back takes it again and lands.
// Another client's lock: the SYNC fails and says the lock was taken over,
// and the data stays for a later stop.
TEST_F(Outage, LostLockIsTakenAgainAndATakenOverOneStopsWriting) {
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(static_cast<size_t>(kDiskBytes), 0);

    std::string token = lock_token();
    ASSERT_FALSE(token.empty()) << lockdiscovery();
    ASSERT_TRUE(unlock(token));
    ASSERT_TRUE(is_good(write(ini, 2 * kBlocksPerChunk, pattern(65536, 400), model), ini));
    EXPECT_TRUE(is_good(sync_cache(ini), ini)) << last_error();
    EXPECT_TRUE(server_matches(model));
    EXPECT_NE(lockdiscovery().find("nuvelka on "), std::string::npos) << "the lock was not taken again";

    token = lock_token();
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(unlock(token));
    ASSERT_EQ(lock_as("someone else"), "200");
    ASSERT_TRUE(is_good(write(ini, 5 * kBlocksPerChunk, pattern(65536, 401), model), ini));
    EXPECT_TRUE(is_check(sync_cache(ini), kHardwareError, kAscWriteError, ini));
    const std::string err = last_error();
    EXPECT_NE(err.find("taken over by someone else"), std::string::npos) << err;
    EXPECT_EQ(err.find("partial PUT"), std::string::npos) << err;
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_IO);
    EXPECT_EQ(stat("dirty_chunks"), "1");
    EXPECT_EQ(nuvelka_disconnect(), NUVELKA_E_IO);  // discards, and says so
}

// A lock our own process left (this host, a process that is gone) is broken
// with a warning naming it; one of a live process or of another host still
// refuses the start and names --break-lock.
TEST_F(Outage, StaleOwnLockIsBrokenOthersAreRefused) {
    const std::string here = "nuvelka on " + host_name() + ", process ";
    const struct {
        std::string owner;
        bool broken;
    } cases[] = {
        {here + std::to_string(dead_pid()) + ", boot " + boot_id(), true},
        {here + std::to_string(dead_pid()), true},
        {here + "1, boot 00000000-not-this-boot", true},
        {here + std::to_string(getppid()) + ", boot " + boot_id(), false},
        {"nuvelka on another-host.example, process 4242, boot " + boot_id(), false},
        {"someone else", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.owner);
        ASSERT_NO_FATAL_FAILURE(make_file());
        ASSERT_EQ(lock_as(c.owner), "200");
        ASSERT_EQ(nuvelka_connect(proxy->base_url().c_str(), nullptr, nullptr, nullptr), 0);
        const int rc = start_target(name, kDiskBytes, &port);
        const std::string err = last_error();
        if (c.broken) {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_NE(err.find("broke the stale lock"), std::string::npos) << err;
            EXPECT_NE(err.find(c.owner), std::string::npos) << err;
            EXPECT_EQ(nuvelka_stop(), 0) << last_error();
        } else {
            EXPECT_EQ(rc, NUVELKA_E_IO);
            EXPECT_NE(err.find("--break-lock"), std::string::npos) << err;
            const std::string token = lock_token();
            ASSERT_FALSE(token.empty());
            EXPECT_TRUE(unlock(token));
        }
        nuvelka_disconnect();
    }
}

}  // namespace
}  // namespace rb
