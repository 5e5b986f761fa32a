// A burst of silent TCP connections (never logging in) neither keeps a
// well-behaved initiator out nor leaves descriptors or threads behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "robust_fixture.h"

namespace rb {
namespace {

int open_tasks() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A non-blocking connect to 127.0.0.1:port; the descriptor, or -1.
int connect_silent(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}

class ConnectionBurst : public MockDisk {};

TEST_F(ConnectionBurst, FiveHundredSilentConnectionsLeaveRoomForASession) {
    // Warm up once so lazily created state (thread pools, the first
    // session) is in the baseline.
    {
        ts::PduInitiator warm;
        ASSERT_TRUE(login(warm, port)) << warm.last_error;
        ASSERT_TRUE(warm.logout()) << warm.last_error;
    }
    ASSERT_TRUE(poll_until([] { return stat("running") == "1"; }, 5s));
    const int fds = open_fds();
    const int tasks = open_tasks();

    std::vector<int> silent;
    for (int k = 0; k < 500; ++k) {
        const int s = connect_silent(port);
        ASSERT_GE(s, 0) << "connection " << k << ": " << strerror(errno);
        silent.push_back(s);
    }

    // The target works through the 500 connections queued ahead of this one
    // first, which takes a while under a sanitizer on a loaded machine: a
    // session kept out fails the login by the initiator's own reply timeout
    // (10 s), not by a stopwatch here.
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    const std::vector<uint8_t> data = pattern(1 << 20, 500);
    EXPECT_TRUE(is_good(ini.write_blocks(2048, data), ini));
    Result r = ini.read_blocks(2048, uint32_t(data.size() / 512));
    EXPECT_TRUE(is_good(r, ini));
    EXPECT_TRUE(r.data == data);
    EXPECT_TRUE(ini.logout()) << ini.last_error;
    ini.close();

    for (int s : silent) close(s);
    // The target closes its ends as it sees each peer go; bounded waits.
    EXPECT_TRUE(poll_until([&] { return open_fds() <= fds; }, 20s))
        << "open descriptors grew from " << fds << " to " << open_fds();
    EXPECT_TRUE(poll_until([&] { return open_tasks() <= tasks; }, 20s))
        << "threads grew from " << tasks << " to " << open_tasks();
    EXPECT_EQ(stat("running"), "1");
}

}  // namespace
}  // namespace rb
