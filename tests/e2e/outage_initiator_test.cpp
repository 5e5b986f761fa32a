// A real initiator through a long stall of the server: with "retry_window": 0
// (forever) qemu-io's write + flush waits for a server that holds every PUT
// longer than the default window and than two of the target's pings, and
// ends without an error, with the data on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_util.h"
#include "fault_proxy.h"
#include "nuvelka.h"
#include "process.h"
#include "servers.h"

namespace {

using e2e::kMiB;

TEST(OutageInitiator, ForeverRidesOutAStallLongerThanTheWindow) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-io");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::FaultProxy proxy(dav.port());
    ASSERT_TRUE(proxy.ok());
    e2e::Target target;
    ASSERT_TRUE(target.start(proxy.base_url(), "stall.img", 64 * kMiB, "{\"retry_window\": 0}"));

    proxy.set_fault("PUT", ts::Fault::HoldThenForward, -1, {.hold_ms = 35000});
    const auto t0 = std::chrono::steady_clock::now();
    const ts::RunResult r = ts::run({"qemu-io", "-t", "none", "-f", "raw", "-c", "write -P 0x3c 5M 64k", "-c",
                                     "flush", target.url()},
                                    e2e::kBulkTimeoutMs);
    const auto took = std::chrono::steady_clock::now() - t0;
    proxy.clear_faults();
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(r.err.find("error"), std::string::npos) << e2e::describe(r);
    EXPECT_GE(took, std::chrono::seconds(30)) << "the flush did not wait for the held PUT";
    const std::string file = ts::read_file(dav.local_path("stall.img"));
    ASSERT_EQ(file.size(), size_t(64 * kMiB));
    EXPECT_EQ(file.substr(5 * kMiB, 65536), std::string(65536, '\x3c'));
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
}

}  // namespace
