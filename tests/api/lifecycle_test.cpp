// Target start and stop, the flush thread and the host's queries, in mock
// mode, against the fake transport (for what a server cannot be made to do)
// and against a real Apache mod_dav.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "belmunta-http-util.h"
#include "belmunta-http.h"
#include "fake_http.h"
#include "fault_proxy.h"
#include "iscsi/target.h"
#include "nuvelka.h"
#include "nuvelka_internal.h"
#include "pdu_initiator.h"
#include "process.h"
#include "servers.h"
#include "storage/storage.h"

namespace {

using namespace std::chrono_literals;

// Copies the library's text into a string of its own, so a message saved in a variable can still
// be compared after further calls.
std::string last_error() { return nuvelka_last_error(); }

// The running target's cache, reached as its iSCSI commands reach it: 0, or
// -12 with the failure's message in the last error.
int cache_write(uint64_t off, const uint8_t *buf, uint32_t len) {
    const status_t rc = bc_write(served_cache(), off, buf, len);
    if (!rc) set_err(rc.message.c_str(), nullptr);
    return rc ? 0 : NUVELKA_E_IO;
}
int cache_read(uint64_t off, uint8_t *buf, uint32_t len) {
    const status_t rc = bc_read(served_cache(), off, buf, len);
    if (!rc) set_err(rc.message.c_str(), nullptr);
    return rc ? 0 : NUVELKA_E_IO;
}

// The result is higher than the number of open files: the entries "." and ".." are counted, and so
// is the descriptor that opendir holds during the loop. Only the difference between two calls
// means something. A failure to open the directory gives 0.
int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Gives -1 when stat fails, so a missing file can be told from an empty one, which gives 0.
long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Member of the statistics JSON, as text.
std::string stat_field(const std::string &json, const std::string &key) {
    // The quotes and the colon in the search keep a key from matching inside a longer one. For
    // {"port":3261,"capacity":0} and key port, p is 1, moves on by 4 + 3 to 8, and the text up to
    // the comma is 3261. The value ends at the first comma or brace, so this suits numbers, not
    // strings that hold either. An absent key gives "?", which fails a comparison instead of
    // throwing.
    auto p = json.find("\"" + key + "\":");
    if (p == std::string::npos) return "?";
    p += key.size() + 3;
    return json.substr(p, json.find_first_of(",}", p) - p);
}

// Runs cond about every 20 ms on the steady clock, so a change of the wall clock cannot stretch or
// cut the wait.
bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return cond();
}

// 64 MiB, the smallest size a start accepts, equal to 32 of the 2097152-byte chunks used below.
constexpr long long k64M = 67108864;

// nuvelka_start on `port` (reserved by this process), or on another reserved
// port when something outside the tests took it.
int start_on(const char *path, long long size, int &port) {
    // The port goes in and out by reference, so after a start the caller's variable can be
    // compared with the port shown in the statistics.
    return ts::start_on_free_port([&](int p) { return nuvelka_start(path, size, p); }, NUVELKA_E_NET, &port);
}

// Gives each test its own directory, image path and port, while the library under test keeps one
// state for the whole process. That is why both SetUp and TearDown disconnect.
class MockTarget : public ::testing::Test {
protected:
    ts::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    std::string img = dir.file("disk.img");
    int port = ts::free_port();

    void SetUp() override {
        // A connect is refused while a target runs, as StateErrors shows, so each test begins by
        // dropping whatever connection an earlier one left.
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override { nuvelka_disconnect(); }
};

// Walks through the states in order: not started, running, stopped again. Each refused call must
// give both its code and its text, and each call that works must leave the last error empty.
TEST_F(MockTarget, StateErrors) {
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target not running");
    EXPECT_EQ(nuvelka_flush(), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target not running");
    EXPECT_EQ(nuvelka_disk_state(), NUVELKA_E_STATE);
    // The three escaped bytes are a dash in UTF-8. The space after them matters: a hex escape
    // takes in every hex digit that follows, so a "c" directly behind it would become part of the
    // number.
    EXPECT_EQ(last_error(), "target not running \xE2\x80\x94 call nuvelka_start first");

    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0) << last_error();
    EXPECT_EQ(last_error(), "");
    // The file and the port are those of the running target, yet the refusal names the state and
    // not the network.
    EXPECT_EQ(start_on(img.c_str(), k64M, port), NUVELKA_E_STATE);
    EXPECT_EQ(last_error(), "target already running");
    EXPECT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), NUVELKA_E_STATE);
    EXPECT_EQ(nuvelka_stop(), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_STATE);

    // An empty and a null path are refused alike. The cast gives both list elements the type const
    // char *, without which the loop variable's type could not be deduced.
    for (const char *path : {"", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(start_on(path, k64M, port), NUVELKA_E_ARG);
        EXPECT_EQ(last_error(), "invalid remote_path or size (minimum 64MB required)");
    }
    // Only 0 has a special meaning as a size; a negative one is refused like any size that is too
    // small.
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
        EXPECT_EQ(served_cache()->num_blocks, c.capacity / 512);
        EXPECT_EQ(file_size(path), c.size);  // the mock file is made the requested size
        ASSERT_EQ(nuvelka_stop(), 0);
    }
}

// Size 0: an existing file's own size, rounded down to 2 MiB; a missing
// file is not created, a file below 64 MiB is refused and left as it was.
TEST_F(MockTarget, SizeZeroTakesTheFilesOwnSize) {
    // The first row holds 67108864 + 3145728 + 7 = 70254599 bytes. Rounded down to 2 MiB that
    // serves 69206016, which is 64 MiB plus one more chunk, and the odd end of the file stays
    // unserved.
    const struct {
        const char *name;
        long long bytes;  // -1: no file
        int rc;
        const char *message;  // part of the last error
    } cases[] = {
        {"own", k64M + 3 * 1048576 + 7, 0, ""},
        {"missing", -1, NUVELKA_E_ARG, "does not exist: give the size of a new disk"},
        {"small", 6, NUVELKA_E_ARG, "holds less than the 64 MiB of the smallest disk: give a size to grow it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".img");
        if (c.bytes >= 0) {
            ASSERT_TRUE(ts::write_file(path, std::string(size_t(c.bytes), 'x')));
        }
        ASSERT_EQ(start_on(path.c_str(), 0, port), c.rc) << last_error();
        // The successful row has an empty message, which find locates at position 0 in any text,
        // so the check has force only for the refused rows.
        EXPECT_NE(last_error().find(c.message), std::string::npos) << last_error();
        if (c.bytes < 0) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "the missing file was created";
        }
        if (c.rc != 0) {
            if (c.bytes >= 0) {
                EXPECT_EQ(file_size(path), c.bytes);
            }
            continue;
        }
        EXPECT_EQ(stat_field(nuvelka_stats(), "capacity"), std::to_string(k64M + 2 * 1048576));
        ASSERT_EQ(nuvelka_stop(), 0);
        EXPECT_EQ(file_size(path), c.bytes);  // never shortened
    }
}

TEST_F(MockTarget, ExistingFileOfExactSizeKeepsItsContent) {
    std::string data(k64M, '\0');
    // Marks the start of every 4096-byte page with its number plus one, cut to a byte: page 0 gets
    // 1, page 254 gets 255, page 255 gets 0. Neighbouring pages differ, so lost or shifted data
    // would show.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096 + 1);
    ASSERT_TRUE(ts::write_file(img, data));
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    ASSERT_EQ(nuvelka_stop(), 0);
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of 64 MiB.
    EXPECT_TRUE(ts::read_file(img) == data);
}

// The message the library gives for a port another socket holds.
std::string port_in_use_message(int port) {
    return "bind failed on 127.0.0.1:" + std::to_string(port) +
           ": Address already in use (another program uses the port: choose another with the \"iscsi_port\" "
           "argument of nuvelka_start)";
}

// The port is bound first: a busy one neither creates nor extends the mock
// file, and leaves no descriptor behind.
TEST_F(MockTarget, PortInUseTouchesNoFileThenAnotherPort) {
    int busy_port = 0;
    const int busy = ts::listen_loopback(1, &busy_port);
    ASSERT_GE(busy, 0);
    const std::string small = img + ".small";
    const std::string content(1048576, 'k');
    ASSERT_TRUE(ts::write_file(small, content));

    const int fds = open_fd_count();
    for (const std::string &path : {img, small}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(nuvelka_start(path.c_str(), k64M, busy_port), NUVELKA_E_NET);
        EXPECT_EQ(last_error(), port_in_use_message(busy_port));
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    }
    EXPECT_EQ(file_size(img), -1) << "created although the port was busy";
    EXPECT_TRUE(ts::read_file(small) == content) << "extended although the port was busy";
    close(busy);

    EXPECT_EQ(start_on(img.c_str(), k64M, port), 0) << last_error();
    EXPECT_EQ(stat_field(nuvelka_stats(), "port"), std::to_string(port));
    EXPECT_EQ(nuvelka_stop(), 0);
}

// Zero and negative ports both select the default. The start is called directly because the port
// number itself is under test; when the port cannot be reserved the test is skipped, not failed.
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
    ASSERT_EQ(cache_write(3 * 2097152 + 100, reinterpret_cast<const uint8_t *>(pattern.data()),
                       static_cast<uint32_t>(pattern.size())),
              0);
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "1");
    EXPECT_TRUE(poll_until([] { return stat_field(nuvelka_stats(), "dirty_chunks") == "0"; }, 30s));
    std::string disk = ts::read_file(img);
    EXPECT_EQ(disk.substr(3 * 2097152 + 100, pattern.size()), pattern);
    EXPECT_EQ(nuvelka_stop(), 0);
}

// The stop has to succeed with a session still logged in, and the client must then see its
// connection closed within five seconds.
TEST_F(MockTarget, StopEndsLoggedInConnection) {
    ASSERT_EQ(start_on(img.c_str(), k64M, port), 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(ini.connect(port));
    ASSERT_TRUE(ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    EXPECT_EQ(nuvelka_stop(), 0);
    EXPECT_TRUE(ini.wait_closed(5000));
}

TEST_F(MockTarget, ManyStartStopCyclesLeaveDescriptorsAsTheyWere) {
    // One cycle runs before the count, so descriptors that are opened once and kept do not look
    // like a leak. After that, a single descriptor lost per cycle would show up as 200.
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
    ASSERT_EQ(cache_read(2097152 - 512, buf, sizeof buf), 0);  // two misses
    ASSERT_EQ(cache_read(2097152 - 512, buf, sizeof buf), 0);  // two hits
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
    // A minimal partition table: the first entry starts at byte 446, with its type at offset 4 and
    // its first sector at offset 8. Bytes 00 08 00 00 read as 0x0800 = 2048, and 55 AA at 510 is
    // the signature.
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
        // The image is exactly 64 MiB and replace swaps 512 bytes for 512, so the cases differ
        // only in their first sector.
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
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // counters changed by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only through its exit code: 0 when the whole JSON text matches,
    // including the order of its members, and 1 otherwise.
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
    const std::string scratch = base + "/disks/.a.img.probe";
    int port = ts::free_port();

    // The start's probe beside the disk: 8192 bytes written whole, 1024 of
    // them at 4096 in part; a server that writes in place reads back both.
    void route_scratch() {
        std::string kept(8192, '\0');
        for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<char>((i * 7 + 13) & 0xff);
        for (std::size_t i = 0; i < 1024; ++i) kept[4096 + i] = static_cast<char>(0xa5 ^ (i & 0xff));
        ASSERT_EQ(belmunta_fake_set("PUT", scratch.c_str(), 201, nullptr, nullptr, 0), 0);
        ASSERT_EQ(belmunta_fake_set("GET", scratch.c_str(), 200, nullptr, kept.data(), kept.size()), 0);
        ASSERT_EQ(belmunta_fake_set("DELETE", scratch.c_str(), 204, nullptr, nullptr, 0), 0);
    }

    void SetUp() override {
        nuvelka_disconnect();
        belmunta_fake_reset();
        route_scratch();
        std::string body = "<D:multistatus><D:getcontentlength>67108864</D:getcontentlength></D:multistatus>";
        ASSERT_EQ(belmunta_fake_set("PROPFIND", url.c_str(), 207, nullptr, body.data(), body.size()), 0);
        ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 204, nullptr, nullptr, 0), 0);
        ASSERT_EQ(belmunta_fake_set("LOCK", url.c_str(), 200, "Lock-Token: <opaquelocktoken:a>\n", nullptr, 0), 0);
        ASSERT_EQ(belmunta_fake_set("UNLOCK", url.c_str(), 204, nullptr, nullptr, 0), 0);
        // The start reads the file's last byte to prove that ranges work.
        const unsigned char last = 0;
        ASSERT_EQ(belmunta_fake_set("GET", url.c_str(), 206, "Content-Range: bytes 67108863-67108863/67108864\n",
                                    &last, 1),
                  0);
        ASSERT_EQ(nuvelka_connect((base + "/").c_str(), "u", "p", nullptr), 0);
        g_http = belmunta_http_fake();
        backend_set_retry_window(std::chrono::milliseconds(0));  // a failure is final at once
    }
    void TearDown() override {
        nuvelka_disconnect();
        belmunta_fake_reset();
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
    }
};

TEST_F(FakeServerTarget, RemotePathJoinsWithOneSlash) {
    for (const char *path : {"/disks/a.img", "disks/a.img", "///disks/a.img"}) {
        ASSERT_EQ(start_on(path, k64M, port), 0) << last_error();
        EXPECT_EQ(std::string(g_remote_path), url);
        ASSERT_EQ(nuvelka_stop(), 0);
    }
    // Large enough: never extended, only its last byte written back in place once per start.
    EXPECT_EQ(belmunta_fake_calls("PUT", url.c_str()), 3u);
    // The scratch file lies beside it: written whole and in part, read and deleted once per start.
    EXPECT_EQ(belmunta_fake_calls("PUT", scratch.c_str()), 6u);
    EXPECT_EQ(belmunta_fake_calls("GET", scratch.c_str()), 3u);
    EXPECT_EQ(belmunta_fake_calls("DELETE", scratch.c_str()), 3u);
}

TEST_F(FakeServerTarget, FlushWithoutDirtyChunksMakesNoRequest) {
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    // Counted after the start, which makes requests of its own.
    unsigned long before = belmunta_fake_calls(nullptr, nullptr);
    EXPECT_EQ(nuvelka_flush(), 0);
    EXPECT_EQ(belmunta_fake_calls(nullptr, nullptr), before);
    ASSERT_EQ(nuvelka_stop(), 0);
}

TEST_F(FakeServerTarget, FailedWriteBackIsReportedByFlushAndStop) {
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 500, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> chunk(2097152, 0x5a);
    ASSERT_EQ(cache_write(0, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    const std::string msg = "PUT " + url + " returned HTTP 500: the server cannot write the file (permissions, "
                                           "a read-only share, or its disk)";
    EXPECT_EQ(nuvelka_flush(), NUVELKA_E_IO);
    EXPECT_EQ(last_error(), msg);
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "1");
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_IO);  // the host must learn it
    EXPECT_EQ(last_error(), "1 chunks are not on the server (" + msg +
                                "); call nuvelka_stop again to retry, or nuvelka_disconnect to discard them");
    EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "1");
    // Stopped, with the chunk kept: a start would lose it.
    EXPECT_EQ(nuvelka_start("disks/a.img", k64M, port), NUVELKA_E_STATE);
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 204, nullptr, nullptr, 0), 0);
    const unsigned long puts = belmunta_fake_calls("PUT", url.c_str());
    EXPECT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_GT(belmunta_fake_calls("PUT", url.c_str()), puts);
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "0");
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0) << last_error();
    EXPECT_EQ(nuvelka_stop(), 0);
}

// A flush that retries a failing server holds the state lock; the stats
// asked meanwhile, never before since the start, show the running target
// (its port and capacity), not what they last saw.
TEST_F(FakeServerTarget, StatsWhileAFlushHoldsTheStateLockShowTheRunningTarget) {
    backend_set_retry_window(std::chrono::milliseconds(3000));
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0);
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 503, nullptr, nullptr, 0), 0);
    std::vector<uint8_t> chunk(2097152, 0x5a);
    ASSERT_EQ(cache_write(0, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    const unsigned long puts = belmunta_fake_calls("PUT", url.c_str());
    std::thread flush([] { EXPECT_EQ(nuvelka_flush(), NUVELKA_E_IO); });
    EXPECT_TRUE(poll_until([&] { return belmunta_fake_calls("PUT", url.c_str()) > puts + 1; }, 10s));
    const std::string s = nuvelka_stats();
    EXPECT_EQ(stat_field(s, "running"), "1") << s;
    EXPECT_EQ(stat_field(s, "connected"), "1") << s;
    EXPECT_EQ(stat_field(s, "port"), std::to_string(port)) << s;
    EXPECT_EQ(stat_field(s, "capacity"), std::to_string(k64M)) << s;
    flush.join();
    ASSERT_EQ(belmunta_fake_set("PUT", url.c_str(), 204, nullptr, nullptr, 0), 0);
    EXPECT_EQ(nuvelka_stop(), 0) << last_error();
}

// A server without locks: the start goes on, with a warning in the last
// error, and the PUTs name no lock.
TEST_F(FakeServerTarget, ServerWithoutLocksGetsAWarning) {
    for (long code : {405L, 501L}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(belmunta_fake_set("LOCK", url.c_str(), code, nullptr, nullptr, 0), 0);
        ASSERT_EQ(nuvelka_start("disks/a.img", k64M, port), 0) << last_error();
        EXPECT_EQ(last_error(), "warning: LOCK " + url + " returned HTTP " + std::to_string(code) +
                                    ": the server does not lock files, so another host on the same file could "
                                    "overwrite this one's data");
        // The first write-back is followed by a check of the size; the
        // second is the last request.
        std::vector<uint8_t> chunk(2097152, 0x5a);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(cache_write(0, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
            ASSERT_EQ(nuvelka_flush(), 0) << last_error();
        }
        const std::string put = belmunta_fake_last_request();
        EXPECT_NE(put.find("\"method\":\"PUT\""), std::string::npos) << put;
        EXPECT_EQ(put.find("\"If:"), std::string::npos) << put;
        ASSERT_EQ(nuvelka_stop(), 0);
    }
}

// Every failure after the bind closes the port again: nothing listens on it
// and the next start binds it anew.
TEST_F(FakeServerTarget, AFailedStartClosesItsPort) {
    struct Case {
        long propfind;
        std::string body;
        long long size;
        int rc;
    };
    const std::string ok_body = "<D:multistatus><D:getcontentlength>67108864</D:getcontentlength></D:multistatus>";
    const std::vector<Case> cases = {
        {403, "", k64M, NUVELKA_E_IO},  // the probe is refused
        {404, "", 0, NUVELKA_E_ARG},    // size 0 on a missing file
        {207, "<D:multistatus><D:getcontentlength>1048576</D:getcontentlength></D:multistatus>", 0,
         NUVELKA_E_ARG},  // size 0 on a file below 64 MiB
    };
    const int fds = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.propfind);
        ASSERT_EQ(belmunta_fake_set("PROPFIND", url.c_str(), c.propfind, nullptr, c.body.data(), c.body.size()), 0);
        EXPECT_EQ(start_on("disks/a.img", c.size, port), c.rc) << last_error();
        EXPECT_FALSE(ts::wait_port(port, 0)) << "the failed start left its port bound";
        EXPECT_EQ(open_fd_count(), fds);
    }
    ASSERT_EQ(belmunta_fake_set("PROPFIND", url.c_str(), 207, nullptr, ok_body.data(), ok_body.size()), 0);
    ASSERT_EQ(start_on("disks/a.img", k64M, port), 0) << last_error();
    EXPECT_EQ(nuvelka_stop(), 0);
}

// The bound socket is not served until the accept thread starts: an
// initiator that connects meanwhile waits in the backlog and logs in once it
// runs. A socket that no start serves can be closed and bound again.
TEST(ServerBind, ConnectionsWaitInTheBacklogUntilTheStart) {
    const int port = ts::free_port();
    target_config_t cfg;
    cfg.bc = nullptr;  // a discovery session needs no disk
    target_t target(cfg);
    status_t st = target.bind(port);
    ASSERT_TRUE(st) << st.message;
    EXPECT_FALSE(target.running());  // not running yet
    ts::PduInitiator early;
    ASSERT_TRUE(early.connect(port));
    st = target.start(0);  // serves the bound socket, not a new one
    ASSERT_TRUE(st) << st.message;
    EXPECT_TRUE(target.running());
    EXPECT_TRUE(early.login_discovery()) << early.last_error;
    early.close();
    target.stop();
    EXPECT_FALSE(target.running());
    EXPECT_FALSE(ts::wait_port(port, 0));

    st = target.bind(port);
    ASSERT_TRUE(st) << st.message;
    EXPECT_TRUE(ts::wait_port(port, 0));
    target.unbind();
    EXPECT_FALSE(ts::wait_port(port, 0));
    st = target.bind(port);  // bound anew
    ASSERT_TRUE(st) << st.message;
    target.unbind();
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
    ASSERT_EQ(cache_write(5000, reinterpret_cast<const uint8_t *>(msg), sizeof msg), 0);
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_EQ(ts::read_file(dav.local_path("disk.img")).substr(5000, sizeof msg),
              std::string(msg, sizeof msg));
    // A second start finds the file large enough and leaves it alone.
    ASSERT_EQ(start_on("/disk.img", k64M, port), 0) << last_error();
    ASSERT_EQ(nuvelka_stop(), 0);
    EXPECT_EQ(file_size(dav.local_path("disk.img")), k64M + 1048576);
    nuvelka_disconnect();
}

// Two starts in one connection: the first extends a new file, the second
// serves a larger existing one. The second start's PUTs must not announce
// the first file's size (Apache refuses a write past an announced end).
TEST(ApacheTarget, SecondStartDoesNotAnnounceTheFirstFilesSize) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    const long long k1G = 1LL << 30;
    ASSERT_TRUE(dav.write_local("b.img", "existing"));
    ASSERT_EQ(truncate(dav.local_path("b.img").c_str(), k1G), 0);
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, nullptr), 0);
    int port = 0;
    auto start = [&](const char *path, long long size) {
        return ts::start_on_free_port([&](int p) { return nuvelka_start(path, size, p); }, NUVELKA_E_NET, &port);
    };

    ASSERT_EQ(start("a.img", k64M), 0) << last_error();  // created at 64 MiB
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();

    ASSERT_EQ(start("b.img", k1G), 0) << last_error();
    std::vector<uint8_t> chunk(2097152, 0x6b);
    const uint64_t at = uint64_t(512) << 20;
    ASSERT_EQ(cache_write(at, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    EXPECT_EQ(nuvelka_flush(), 0) << last_error();
    EXPECT_EQ(stat_field(nuvelka_stats(), "dirty_chunks"), "0");
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    nuvelka_disconnect();

    EXPECT_EQ(file_size(dav.local_path("b.img")), k1G);
    std::ifstream f(dav.local_path("b.img"), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    std::vector<uint8_t> back(chunk.size());
    f.read(reinterpret_cast<char *>(back.data()), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == chunk) << "the write-back did not reach the file";
}

// One request to a real server with the curl transport, as another host
// would make it; the status, and the Lock-Token of the answer.
struct DavAnswer {
    long status = 0;
    std::string lock_token;
};
DavAnswer dav_request(const std::string &method, const std::string &url, std::vector<std::string> lines,
                      const std::string &body = "") {
    // These pointers refer to the strings in lines, which is a parameter held by value and left
    // unchanged, so they stay valid until the request has returned.
    std::vector<const char *> ptrs;
    for (const std::string &l : lines) ptrs.push_back(l.c_str());
    belmunta_collect c;
    belmunta_collect_init(&c, 1 << 20);
    belmunta_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = method.c_str();
    rq.url = url.c_str();
    rq.headers = ptrs.data();
    rq.header_count = ptrs.size();
    rq.body = body.empty() ? nullptr : body.data();
    rq.body_len = body.size();
    rq.on_header = belmunta_collect_header;
    rq.on_body = belmunta_collect_body;
    rq.user = &c;
    const belmunta_http *h = belmunta_http_curl();
    DavAnswer a;
    char *err = nullptr;
    // The error text came from the transport and goes back through its own free_buf. It is not
    // passed on; callers judge by the status.
    if (h->request(h->ctx, &rq, &a.status, &err) != 0) h->free_buf(h->ctx, err);
    // The token is copied into the answer before belmunta_collect_free releases the headers.
    // Without that header it stays empty.
    if (const char *t = belmunta_hdrs_get(&c.hdrs, "Lock-Token")) a.lock_token = t;
    belmunta_collect_free(&c);
    return a;
}

// Asks for an exclusive write lock for 60 seconds. A free file gives 200 and a token, a file
// already locked gives 423. The owner goes into the XML as it is, so it must not contain markup
// characters.
DavAnswer foreign_lock(const std::string &url, const std::string &owner) {
    return dav_request("LOCK", url, {"Timeout: Second-60", "Content-Type: application/xml"},
                       "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                       "<D:locktype><D:write/></D:locktype><D:owner>" +
                           owner + "</D:owner></D:lockinfo>");
}

// Two hosts on one file: the target holds an exclusive write lock while it
// runs, a start on a file someone else locked fails naming the holder, and
// the lock is given back at the stop.
TEST(ApacheTarget, TheRemoteFileIsLockedWhileTheTargetRuns) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    const std::vector<unsigned char> bytes = ts::random_bytes(size_t(k64M), 3);
    const std::string image(bytes.begin(), bytes.end());
    ASSERT_TRUE(dav.write_local("shared.img", image));
    const std::string url = dav.base_url() + "/shared.img";
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, nullptr), 0);
    int port = 0;
    auto start = [&] {
        return ts::start_on_free_port([&](int p) { return nuvelka_start("shared.img", k64M, p); }, NUVELKA_E_NET,
                                      &port);
    };

    // Someone else holds the file.
    const DavAnswer other = foreign_lock(url, "host-b, process 4242");
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(start(), NUVELKA_E_IO);
    const std::string msg = last_error();
    EXPECT_NE(msg.find("locked"), std::string::npos) << msg;
    EXPECT_NE(msg.find("host-b, process 4242"), std::string::npos) << msg;
    EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    EXPECT_TRUE(ts::read_file(dav.local_path("shared.img")) == image) << "nothing was written";
    EXPECT_EQ(dav_request("UNLOCK", url, {"Lock-Token: " + other.lock_token}).status, 204);

    // Now this host holds it: another host can neither lock nor write, while
    // this one's write-backs go through.
    ASSERT_EQ(start(), 0) << last_error();
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(foreign_lock(url, "host-b").status, 423);
    EXPECT_EQ(dav_request("PUT", url, {"Content-Range: bytes 0-3/67108864"}, "evil").status, 423);
    std::vector<uint8_t> chunk(2097152, 0x3c);
    ASSERT_EQ(cache_write(0, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    EXPECT_EQ(nuvelka_flush(), 0) << last_error();
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_EQ(ts::read_file(dav.local_path("shared.img")).substr(0, chunk.size()), std::string(chunk.size(), '\x3c'));

    // Given back at the stop.
    const DavAnswer after = foreign_lock(url, "host-b");
    EXPECT_EQ(after.status, 200);
    dav_request("UNLOCK", url, {"Lock-Token: " + after.lock_token});
    nuvelka_disconnect();
}

// A lock that a crashed host left behind is taken over only when asked:
// without "break_lock" the start fails naming the holder; with it the start
// unlocks the old lock, takes its own, and says whose lock it broke.
TEST(ApacheTarget, BreakLockTakesOverALockLeftBehind) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ASSERT_TRUE(dav.write_local("left.img", std::string(size_t(k64M), '\0')));
    const std::string url = dav.base_url() + "/left.img";
    // Taken once and kept through both refused starts below, so neither of them may remove it.
    const DavAnswer crashed = foreign_lock(url, "host-c, process 99");
    ASSERT_EQ(crashed.status, 200);
    int port = 0;
    auto start = [&] {
        return ts::start_on_free_port([&](int p) { return nuvelka_start("left.img", k64M, p); }, NUVELKA_E_NET,
                                      &port);
    };
    // The option is given to the connect, not to the start, so each value needs a new connection.
    // No options and an explicit false must behave alike.
    for (const char *options : {static_cast<const char *>(nullptr), "{\"break_lock\":false}"}) {
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, options), 0) << last_error();
        EXPECT_EQ(start(), NUVELKA_E_IO);
        EXPECT_NE(last_error().find("host-c, process 99"), std::string::npos) << last_error();
    }
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, "{\"break_lock\":true}"), 0);
    ASSERT_EQ(start(), 0) << last_error();
    const std::string msg = last_error();
    EXPECT_NE(msg.find("broke the lock"), std::string::npos) << msg;
    EXPECT_NE(msg.find("host-c, process 99"), std::string::npos) << msg;
    // The lock is this host's now: the old token no longer writes, and
    // nobody else can lock the file.
    EXPECT_EQ(foreign_lock(url, "host-d").status, 423);
    // The old token already carries its angle brackets, which gives the form If: (<token>). Any
    // status outside 2xx will do, since it only matters that the write is refused: 423 / 100 is 4,
    // while 204 / 100 would be 2.
    EXPECT_NE(dav_request("PUT", url, {"Content-Range: bytes 0-3/67108864", "If: (" + crashed.lock_token + ")"}, "evil")
                  .status / 100,
              2);
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    // The image still holds only zeros, so neither the takeover nor the refused PUT changed its
    // content.
    EXPECT_EQ(ts::read_file(dav.local_path("left.img")), std::string(size_t(k64M), '\0'));
    nuvelka_disconnect();
}

// Blanks and reserved characters in the remote path name the file itself:
// each path segment is percent-encoded, the slashes stay.
TEST(ApacheTarget, ReservedCharactersInThePath) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    // A folder the server's user may write into.
    ASSERT_EQ(mkdir(dav.local_path("my disks").c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, so the folder needs a chmod to be writable
    // for everyone.
    ASSERT_EQ(chmod(dav.local_path("my disks").c_str(), 0777), 0);
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(dav.base_url().c_str(), nullptr, nullptr, nullptr), 0);
    // The name contains a literal %20 besides real blanks. A blank becomes %20 but the literal
    // text becomes %2520, so both missing and doubled encoding would give a different URL.
    const std::string name = "my disks/a #1?;=%20+&.img";
    int port = 0;
    const std::string path = "/" + name;
    ASSERT_EQ(ts::start_on_free_port([&](int p) { return nuvelka_start(path.c_str(), k64M, p); }, NUVELKA_E_NET,
                                     &port),
              0)
        << last_error();
    EXPECT_EQ(std::string(g_remote_path), dav.base_url() + "/my%20disks/a%20%231%3F%3B%3D%2520%2B%26.img");
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    // Looked up under the plain name: the server has decoded the URL back to the very characters
    // that were asked for.
    EXPECT_EQ(file_size(dav.local_path(name)), k64M);
    nuvelka_disconnect();
}

// A port another socket holds: the start fails with the system's reason
// before a single request reaches the server, so nothing there is created,
// extended or locked, with a size or with the file's own (0).
TEST(ApacheTarget, PortInUseFailsBeforeAnyRequest) {
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::FaultProxy proxy(dav.port());  // counts what reaches the server
    ASSERT_TRUE(proxy.ok());
    std::string image(size_t(k64M), '\0');
    for (size_t i = 0; i < image.size(); i += 1048576) image[i] = static_cast<char>('a' + i / 1048576 % 26);
    ASSERT_TRUE(dav.write_local("existing.img", image));
    nuvelka_disconnect();
    ASSERT_EQ(nuvelka_connect(proxy.base_url().c_str(), nullptr, nullptr, nullptr), 0);
    int busy_port = 0;
    const int busy = ts::listen_loopback(1, &busy_port);
    ASSERT_GE(busy, 0);

    struct Case {
        const char *path;
        long long size;
    };
    for (const Case &c : {Case{"missing.img", k64M}, Case{"missing.img", 0}, Case{"existing.img", k64M + 4194304},
                          Case{"existing.img", 0}}) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        EXPECT_EQ(nuvelka_start(c.path, c.size, busy_port), NUVELKA_E_NET);
        EXPECT_NE(last_error().find("bind failed on 127.0.0.1:" + std::to_string(busy_port) +
                                    ": Address already in use"),
                  std::string::npos)
            << last_error();
        EXPECT_EQ(stat_field(nuvelka_stats(), "running"), "0");
    }
    close(busy);
    EXPECT_EQ(proxy.seen(), 0u) << "requests reached the server";
    EXPECT_EQ(file_size(dav.local_path("missing.img")), -1);
    EXPECT_EQ(file_size(dav.local_path("existing.img")), k64M);
    EXPECT_TRUE(ts::read_file(dav.local_path("existing.img")) == image);
    // Not locked either: another host may lock the file.
    const DavAnswer other = foreign_lock(dav.base_url() + "/existing.img", "host-b");
    EXPECT_EQ(other.status, 200);
    dav_request("UNLOCK", dav.base_url() + "/existing.img", {"Lock-Token: " + other.lock_token});
    nuvelka_disconnect();
}

}  // namespace
