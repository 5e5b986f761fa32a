// Real initiators (libiscsi tools, qemu) against a target hosted in this
// process: on a mock file and on a file served by Apache mod_dav.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "nuvelka.h"
#include "process.h"
#include "servers.h"

namespace {

// One number of nuvelka_stats ("key":N).
unsigned long long stat_number(const char *key) {
    const std::string s = nuvelka_stats();
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = s.find(k);
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + k.size()));
}

using e2e::kMiB;

constexpr long long kDisk = 64 * kMiB;

TEST(Discovery, IscsiLsListsTargetAndPortalOfMockTarget) {
    E2E_REQUIRE_TOOLS("iscsi-ls");
    ts::TempDir dir;
    e2e::Target t;
    ASSERT_TRUE(t.start("mock", dir.file("disk.img"), kDisk));
    ts::RunResult r = ts::run({"iscsi-ls", e2e::portal_url(t.port())}, e2e::kToolTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    const std::string line = "Target:" + e2e::kIqn + " Portal:127.0.0.1:" + std::to_string(t.port()) + ",1";
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "want: " << line << "\n" << e2e::describe(r);
    // The discovery session ended cleanly: a second one is served too.
    r = ts::run({"iscsi-ls", e2e::portal_url(t.port())}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(t.stop(), 0) << nuvelka_last_error();
}

class ApacheDisk : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_TOOLS("apache2");
        ASSERT_TRUE(dav.ok()) << dav.error();
        ASSERT_TRUE(target.start(dav.base_url(), "disk.img", kDisk));
    }
    ts::ApacheDav dav;
    e2e::Target target;
};

TEST_F(ApacheDisk, LibiscsiToolsReportTheUnit) {
    E2E_REQUIRE_TOOLS("iscsi-inq", "iscsi-readcapacity16");
    ts::RunResult r = ts::run({"iscsi-inq", target.url()}, e2e::kToolTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *want : {"Peripheral Device Type:DIRECT_ACCESS", "Removable:0", "Vendor:BELMUNTA",
                             "Product:NUVELKA", "Revision:1.0"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << e2e::describe(r);

    r = ts::run({"iscsi-readcapacity16", target.url()}, e2e::kToolTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *want : {"RETURNED LOGICAL BLOCK ADDRESS:131071\n", "LOGICAL BLOCK LENGTH IN BYTES:512\n",
                             "Total size:67108864\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << e2e::describe(r);
}

// iscsi-ls -s logs in to the disk while its discovery session is still open,
// so the target must not leave that second login waiting behind the first.
TEST_F(ApacheDisk, IscsiLsShowsTheLun) {
    E2E_REQUIRE_TOOLS("iscsi-ls");
    ts::RunResult r = ts::run({"iscsi-ls", "-s", e2e::portal_url(target.port())}, 30000);
    ASSERT_EQ(r.exit_code, 0) << "a timeout here means the login of the second session was never served\n"
                              << e2e::describe(r);
    EXPECT_NE(r.out.find("Target:" + e2e::kIqn + " Portal:127.0.0.1:" + std::to_string(target.port()) + ",1"),
              std::string::npos)
        << e2e::describe(r);
    EXPECT_NE(r.out.find("Lun:0    Type:DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);
}

// A random image goes in through qemu, comes back identical, is on the
// server after the stop, and a fresh start reads it from the server again.
TEST_F(ApacheDisk, QemuImgRoundTripReachesTheServer) {
    E2E_REQUIRE_TOOLS("qemu-img");
    ts::TempDir dir;
    const auto random = ts::random_bytes(size_t(kDisk), 20261001);
    const std::string image(random.begin(), random.end());
    const std::string src = dir.file("src.img");
    ASSERT_TRUE(ts::write_file(src, image));

    // "-t unsafe": no SYNCHRONIZE CACHE at the end, so what the flush thread
    // has not written back yet is left to the stop.
    ts::RunResult r = ts::run(
        {"qemu-img", "convert", "-n", "-t", "unsafe", "-f", "raw", "-O", "raw", src, target.url()},
        e2e::kBulkTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    r = ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", target.url(), dir.file("back.img")},
                e2e::kBulkTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_TRUE(e2e::same_bytes(image, ts::read_file(dir.file("back.img"))));

    ASSERT_EQ(target.stop(), 0) << nuvelka_last_error();
    EXPECT_TRUE(e2e::same_bytes(image, ts::read_file(dav.local_path("disk.img")))) << "file on the server";

    ASSERT_TRUE(target.start(dav.base_url(), "disk.img", kDisk));
    r = ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", target.url(), dir.file("cold.img")},
                e2e::kBulkTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_TRUE(e2e::same_bytes(image, ts::read_file(dir.file("cold.img")))) << "read back from the server";
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
}

class MockDisk : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_TOOLS("qemu-io", "qemu-img");
        ASSERT_TRUE(target.start("mock", dir.file("disk.img"), kDisk));
    }
    // qemu-io on the disk with the given commands; its result.
    ts::RunResult qemu_io(const std::vector<std::string> &cmds) {
        std::vector<std::string> argv = {"qemu-io", "-f", "raw"};
        for (const std::string &c : cmds) {
            argv.push_back("-c");
            argv.push_back(c);
        }
        argv.push_back(target.url());
        return ts::run(argv, e2e::kToolTimeoutMs);
    }
    // qemu-io reports a failed pattern check on stdout and still exits 0.
    static bool verified(const ts::RunResult &r) {
        return r.exit_code == 0 && r.out.find("Pattern verification failed") == std::string::npos &&
               r.out.find("failed") == std::string::npos;
    }
    ts::TempDir dir;
    e2e::Target target;
};

// Two writes in flight at once: the second command arrives while the first
// still waits for its data.
TEST_F(MockDisk, OverlappingAioWritesCompleteAndReadBack) {
    ts::RunResult r = qemu_io({"aio_write -P 0xab 0 1M", "aio_write -P 0xcd 1M 1M", "aio_flush"});
    ASSERT_TRUE(verified(r)) << e2e::describe(r);
    r = qemu_io({"read -P 0xab 0 1M", "read -P 0xcd 1M 1M"});
    EXPECT_TRUE(verified(r)) << e2e::describe(r);
}

// Queue depth 16, large and small requests, then every byte checked.
TEST_F(MockDisk, QemuImgBenchAtDepth16WritesAndReadsBack) {
    const struct {
        const char *size;
        const char *count;
        const char *pattern;
        const char *verify;
    } cases[] = {{"1M", "64", "0x5a", "read -P 0x5a 0 64M"}, {"4K", "4096", "0x3c", "read -P 0x3c 0 16M"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        ts::RunResult r = ts::run({"qemu-img", "bench", "-w", "-d", "16", "-s", k.size, "-c", k.count,
                                   std::string("--pattern=") + k.pattern, "-f", "raw", target.url()},
                                  e2e::kBulkTimeoutMs);
        ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
        r = ts::run({"qemu-img", "bench", "-d", "16", "-s", k.size, "-c", k.count, "-f", "raw", target.url()},
                    e2e::kBulkTimeoutMs);
        ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
        r = qemu_io({k.verify});
        EXPECT_TRUE(verified(r)) << e2e::describe(r);
    }
}

// Two initiators write disjoint halves at the same time; both land.
TEST_F(MockDisk, TwoInitiatorsWriteAtOnce) {
    ts::RunResult a, b;
    std::thread ta([&] { a = qemu_io({"write -P 0x11 0 16M"}); });
    std::thread tb([&] { b = qemu_io({"write -P 0x22 16M 16M"}); });
    ta.join();
    tb.join();
    ASSERT_TRUE(verified(a)) << e2e::describe(a);
    ASSERT_TRUE(verified(b)) << e2e::describe(b);
    ts::RunResult r = qemu_io({"read -P 0x11 0 16M", "read -P 0x22 16M 16M"});
    EXPECT_TRUE(verified(r)) << e2e::describe(r);
}

// qemu-io killed (SIGKILL) while its large write is going in, and at once a
// new qemu-io on the disk: served, its data reads back. (qemu picks a new
// ISID per process; the same-ISID return is a session test on the server.)
TEST_F(MockDisk, KilledQemuIoMidWriteAndAnImmediateReconnect) {
    const unsigned long long before = stat_number("http_bytes_w");
    ts::Child writer;
    ASSERT_TRUE(writer.start({ts::which("qemu-io"), "-f", "raw", "-c", "write -P 0x77 0 48M", target.url()}));
    // The write is under way once the cache holds written chunks, or has
    // written some back: qemu-io writes through (FUA), so a chunk may be
    // dirty only for a moment. Looked at often, so that the moment is seen.
    bool writing = false;
    for (int i = 0; i < 15000 && !writing; ++i) {
        writing = stat_number("dirty_chunks") > 0 || stat_number("http_bytes_w") > before;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.stop(SIGKILL, 5000);
    ASSERT_TRUE(writing) << nuvelka_stats();
    ts::RunResult r = qemu_io({"write -P 0x99 32M 1M", "read -P 0x99 32M 1M"});
    EXPECT_TRUE(verified(r)) << e2e::describe(r);
}

// Discovery and a second disk session are answered while a qemu-io session
// stays logged in.
TEST_F(MockDisk, IscsiLsWhileADiskSessionIsOpen) {
    E2E_REQUIRE_TOOLS("iscsi-ls");
    ts::Child held;
    // "sleep" keeps the session open (qemu-io runs its commands in order).
    ASSERT_TRUE(held.start({ts::which("qemu-io"), "-f", "raw", "-c", "write -P 0x44 0 4K", "-c", "sleep 4000",
                            target.url()}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ts::RunResult r = ts::run({"iscsi-ls", "-s", e2e::portal_url(target.port())}, 10000);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("Lun:0    Type:DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);
    EXPECT_TRUE(held.running());
    held.stop();
}

}  // namespace
