// The disk's identity as an initiator reads it (iscsi-inq, VPD page 0x80):
// the same remote file gives the same serial number after a restart, and
// another file another one. Windows and multipath tell disks apart by it.
#include <gtest/gtest.h>

#include <string>

#include "nuvelka.h"
#include "process.h"

namespace {

// Serial number of the mock disk at path, served for one query.
std::string serial_of(const std::string &path) {
    EXPECT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0) << nuvelka_last_error();
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = ts::free_port();
        started = nuvelka_start(path.c_str(), 64ll << 20, port) == 0;
    }
    EXPECT_TRUE(started) << nuvelka_last_error();
    if (!started) return {};
    const std::string url = "iscsi://127.0.0.1:" + std::to_string(port) + "/" NUVELKA_TARGET_IQN "/0";
    ts::RunResult r = ts::run({"iscsi-inq", "-e", "1", "-c", "128", url}, 30000);
    EXPECT_EQ(nuvelka_stop(), 0) << nuvelka_last_error();
    nuvelka_disconnect();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string key = "Unit Serial Number:[";
    const auto at = r.out.find(key);
    if (at == std::string::npos) return {};
    return r.out.substr(at + key.size(), 16);
}

TEST(DiskIdentity, FollowsTheRemoteFile) {
    if (ts::which("iscsi-inq").empty()) GTEST_SKIP() << "iscsi-inq (libiscsi-bin) is not installed";
    ts::TempDir dir;
    const std::string a = serial_of(dir.file("a.img"));
    const std::string b = serial_of(dir.file("b.img"));
    ASSERT_EQ(a.size(), 16u);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(serial_of(dir.file("a.img")), a) << "the same file after a restart";
    // The same file named through another path is the same disk.
    EXPECT_EQ(serial_of(dir.path() + "/./a.img"), a);
}

}  // namespace
