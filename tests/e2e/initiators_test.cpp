// Real initiators (libiscsi tools, qemu) against a target hosted in this
// process: on a mock file and on a file served by Apache mod_dav.
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"
#include "nuvelka.h"
#include "process.h"
#include "servers.h"

namespace {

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

}  // namespace
