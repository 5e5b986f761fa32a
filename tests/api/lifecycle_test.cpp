// Target start and stop, the flush thread and the host's queries, in mock
// mode, against the fake transport (for what a server cannot be made to do)
// and against a real Apache mod_dav.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "belmunta-http.h"
#include "nuvelka.h"
#include "nuvelka_internal.h"
#include "pdu_initiator.h"
#include "process.h"
#include "servers.h"
#include "storage/storage.h"

namespace {

using namespace std::chrono_literals;

std::string last_error() { return nuvelka_last_error(); }

int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Member of the statistics JSON, as text.
std::string stat_field(const std::string &json, const std::string &key) {
    auto p = json.find("\"" + key + "\":");
    if (p == std::string::npos) return "?";
    p += key.size() + 3;
    return json.substr(p, json.find_first_of(",}", p) - p);
}

bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

constexpr long long k64M = 67108864;

// nuvelka_start on `port` (reserved by this process), or on another reserved
// port when something outside the tests took it.
int start_on(const char *path, long long size, int &port) {
    return ts::start_on_free_port([&](int p) { return nuvelka_start(path, size, p); }, NUVELKA_E_NET, &port);
}

class MockTarget : public ::testing::Test {
protected:
    ts::TempDir dir;
    std::string img = dir.file("disk.img");
    int port = ts::free_port();

    void SetUp() override {
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override { nuvelka_disconnect(); }
};

TEST_F(MockTarget, StateErrors) {
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target not running");
    EXPECT_EQ(nuvelka_flush(), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target not running");
    EXPECT_EQ(nuvelka_disk_state(), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target not running \xE2\x80\x94 call nuvelka_start first");

    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0) << last_error();
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(start_on(img.c_str(), k64M, port), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target already running");
    EXPECT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), NUVELKA_E_STATE);
    EXPECT_EQ(nuvelka_stop(), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_STATE);

    for (const char *path : {"", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(start_on(path, k64M, port), NUVELKA_E_ARG);
        EXPECT_EQ(last_error(), "invalid remote_path or size (minimum 64MB required)");
    }
    EXPECT_EQ(start_on(img.c_str(), -1, port), NUVELKA_E_ARG);
}

TEST_F(MockTarget, SizeRules) {
    struct Case {
        long long size;
        int rc;
        unsigned long long capacity;
    };
    const Case cases[] = {
        {k64M - 1, NUVELKA_E_ARG, 0},
        {k64M, 0, 67108864ULL},
        {k64M + 1048576, 0, 67108864ULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir.file("size-" + std::to_string(c.size) + ".img");
        ASSERT_EQ(start_on(path.c_str(), c.size, port), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(stat_field(nuvelka_stats(), "capacity"), std::to_string(c.capacity));
        EXPECT_EQ(g_bc.num_blocks, c.capacity / 512);
        EXPECT_EQ(file_size(path), c.size);  // the mock file is made the requested size
        ASSERT_EQ(nuvelka_stop(), 0);
    }
}

TEST_F(MockTarget, ExistingFileOfExactSizeKeepsItsContent) {
    std::string data(k64M, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096 + 1);
    ASSERT_TRUE(ts::write_file(img, data));
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    ASSERT_EQ(nuvelka_stop(), 0);
    EXPECT_TRUE(ts::read_file(img) == data);
}

TEST_F(MockTarget, PortInUseThenAnotherPort) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    int busy_port = ntohs(a.sin_port);

    int fds = open_fd_count();
    EXPECT_EQ(nuvelka_start(img.c_str(), k64M, busy_port), NUVELKA_E_NET);
    EXPECT_EQ(last_error(), "bind failed on port " + std::to_string(busy_port));
    EXPECT_EQ(open_fd_count(), fds);  // the mock file was closed again
    EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    close(busy);

    EXPECT_EQ(start_on(img.c_str(), k64M, port), 0) << last_error();
    EXPECT_EQ(stat_field(nuvelka_stats(), "port"), std::to_string(port));
    EXPECT_EQ(nuvelka_stop(), 0);
}

TEST_F(MockTarget, DefaultPortIs3261) {
    if (!ts::reserve_port(3261)) GTEST_SKIP() << "port 3261 is in use on this machine";
    for (int p : {0, -5}) {
        ASSERT_EQ(nuvelka_start(img.c_str(), k64M, p), 0) << last_error();
        EXPECT_EQ(stat_field(nuvelka_stats(), "port"), "3261");
        EXPECT_TRUE(ts::wait_port(3261, 2000));
        ASSERT_EQ(nuvelka_stop(), 0);
    }
}

TEST_F(MockTarget, FlushThreadWritesDirtyChunkBack) {
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    const std::string pattern = "written through the cache";
    ASSERT_EQ(bc_write(&g_bc, 3 * 2097152 + 100, reinterpret_cast<const uint8_t *>(pattern.data()),
                       static_cast<uint32_t>(pattern.size())),
              0);
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "1");
    EXPECT_TRUE(poll_until([] { return stat_field(nuvelka_stats(), "dirty_chunks") == "0"; }, 30s));
    std::string disk = ts::read_file(img);
    EXPECT_EQ(disk.substr(3 * 2097152 + 100, pattern.size()), pattern);
    EXPECT_EQ(nuvelka_stop(), 0);
}

TEST_F(MockTarget, StopEndsLoggedInConnection) {
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(ini.connect(port));
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    EXPECT_EQ(nuvelka_stop(), 0);
    EXPECT_TRUE(ini.wait_closed(5000));
}

TEST_F(MockTarget, ManyStartStopCyclesLeaveDescriptorsAsTheyWere) {
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    ASSERT_EQ(nuvelka_stop(), 0);
    int fds = open_fd_count();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(start_on(img.c_str(), k64M, port), 0) << i << ": " << last_error();
        ASSERT_EQ(nuvelka_stop(), 0) << i;
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(MockTarget, StatsAcrossARun) {
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    uint8_t buf[1024];
    ASSERT_EQ(bc_read(&g_bc, 2097152 - 512, buf, sizeof buf), 0);  // two misses
    ASSERT_EQ(bc_read(&g_bc, 2097152 - 512, buf, sizeof buf), 0);  // two hits
    std::string s = nuvelka_stats();
    EXPECT_EQ(stat_field(s, "running"), "1");
    EXPECT_EQ(stat_field(s, "connected"), "1");
    EXPECT_EQ(stat_field(s, "cache_misses"), "2");
    EXPECT_EQ(stat_field(s, "cache_hits"), "2");
    EXPECT_EQ(stat_field(s, "http_bytes_r"), "4194304");
    ASSERT_EQ(nuvelka_stop(), 0);
    s = nuvelka_stats();
    EXPECT_EQ(stat_field(s, "running"), "0");
    EXPECT_EQ(stat_field(s, "capacity"), "0");
    EXPECT_EQ(stat_field(s, "dirty_chunks"), "0");
    EXPECT_EQ(stat_field(s, "cache_hits"), "2");  // the counters of the run that ended
    EXPECT_EQ(stat_field(s, "http_bytes_r"), "4194304");
    EXPECT_EQ(stat_field(s, "last_mount_formatted"), "-1");
}

TEST_F(MockTarget, DiskState) {
    std::string mbr(512, '\0');
    mbr[446 + 4] = static_cast<char>(0x83);
    mbr[446 + 8] = 0x00;
    mbr[446 + 9] = 0x08;  // LBA 2048, little-endian
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    struct Case {
        const char *name;
        std::string first_sector;
        int state;
    };
    const Case cases[] = {
        {"blank", std::string(512, '\0'), NUVELKA_DISK_BLANK},
        {"mbr", mbr, NUVELKA_DISK_FORMATTED},
        {"unknown", std::string(512, 'x'), NUVELKA_DISK_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string disk(k64M, '\0');
        disk.replace(0, 512, c.first_sector);
        ASSERT_TRUE(ts::write_file(img, disk));
        ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
        EXPECT_EQ(nuvelka_disk_state(), c.state);
        ASSERT_EQ(nuvelka_stop(), 0);
    }
}

// A fresh process: nothing has run yet.
TEST(StatsBeforeAnyStart, InAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string s = nuvelka_stats();
            std::exit(s == "{\"running\":0,\"connected\":0,\"port\":3261,\"capacity\":0,\"cache_hits\":0,"
                           "\"cache_misses\":0,\"http_bytes_r\":0,\"http_bytes_w\":0,\"dirty_chunks\":0,"
                           "\"svc_state_mode\":0,\"last_mount_formatted\":-1,\"last_unmount_stage\":0}"
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The fake transport stands in for a server whose PUTs fail.
class FakeServerTarget : public ::testing::Test {
protected:
    const std::string base = "http://fake.invalid/dav";
    const std::string url = base + "/disks/a.img";
    int port = ts::free_port();

    void SetUp() override {
        nuvelka_disconnect();
        belmunta_fake_reset();
        std::string body = "<D:multistatus><D:getcontentlength>67108864</D:getcontentlength></D:multistatus>";
        ASSERT_EQ(belmunta_fake_set("PROPFIND", url.c_str(), 207, nullptr, body.data(), body.size()), 0);
        ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 204, nullptr, nullptr, 0), 0);
        ASSERT_EQ(nuvelka_connect((base + "/").c_str(), "u", "p", nullptr), 0);
        g_http = belmunta_http_fake();
    }
    void TearDown() override {
        nuvelka_disconnect();
        belmunta_fake_reset();
    }
};

TEST_F(FakeServerTarget, RemotePathJoinsWithOneSlash) {
    for (const char *path : {"/disks/a.img", "disks/a.img", "///disks/a.img"}) {
        ASSERT_EQ(start_on(path, k64M, port), 0) << last_error();
        EXPECT_EQ(std::string(g_remote_path), url);
        ASSERT_EQ(nuvelka_stop(), 0);
    }
    EXPECT_EQ(belmunta_fake_calls("PUT", url.c_str()), 0u);  // large enough: not extended
}

TEST_F(FakeServerTarget, FlushWithoutDirtyChunksMakesNoRequest) {
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    unsigned long before = belmunta_fake_calls(nullptr, nullptr);
    EXPECT_EQ(nuvelka_flush(), 0);
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), before);
    ASSERT_EQ(nuvelka_stop(), 0);
}

TEST_F(FakeServerTarget, FailedWriteBackIsReportedByFlushAndStop) {
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 500, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> chunk(2097152, 0x5a);
    ASSERT_EQ(bc_write(&g_bc, 0, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    const std::string msg = "PUT " + url + " returned HTTP 500";
    EXPECT_EQ(nuvelka_flush(), NUVELKA_E_IO);
    EXPECT_EQ(last_error(), msg);
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "1");
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_IO);  // data was lost: the host must learn it
    EXPECT_EQ(last_error(), msg);
    EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    // The target is stopped all the same and can start again.
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 204, nullptr, nullptr, 0), 0);
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    EXPECT_EQ(nuvelka_stop(), 0);
}

TEST(ApacheTarget, SizeAndExtension) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, nullptr), 0);
    int port = ts::free_port();
    EXPECT_EQ(start_on("disk.img", k64M - 1, port), NUVELKA_E_ARG);
    ASSERT_EQ(start_on("disk.img", k64M + 1048576, port), 0) << last_error();
    EXPECT_EQ(stat_field(nuvelka_stats(), "capacity"), "67108864");
    EXPECT_EQ(file_size(dav.local_path("disk.img")), k64M + 1048576);
    const char msg[] = "through apache";
    ASSERT_EQ(bc_write(&g_bc, 5000, reinterpret_cast<const uint8_t *>(msg), sizeof msg), 0);
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_EQ(ts::read_file(dav.local_path("disk.img")).substr(5000, sizeof msg),
              std::string(msg, sizeof msg));
    // A second start finds the file large enough and leaves it alone.
    ASSERT_EQ(start_on("/disk.img", k64M, port), 0) << last_error();
    ASSERT_EQ(nuvelka_stop(), 0);
    EXPECT_EQ(file_size(dav.local_path("disk.img")), k64M + 1048576);
    nuvelka_disconnect();
}

}  // namespace
