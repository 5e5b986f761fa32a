// Running nuvelka-serve from a test: its argv and a background start that
// waits for the banner (on a new free port when another process took one).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "process.h"

namespace e2e {

inline const std::string kServe = NUVELKA_SERVE_BIN;

// Runs nuvelka-serve with `cwd` as its working directory (env -C execs it in
// place, so the PID is nuvelka-serve's own).
inline std::vector<std::string> serve_argv(const std::string &cwd, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"env", "-C", cwd, kServe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Starts nuvelka-serve in the background on a free port and waits for its banner.
inline ::testing::AssertionResult start_serve(ts::Child &child, int &port, const std::string &cwd,
                                              const std::string &log, const std::vector<std::string> &args,
                                              const std::vector<std::string> &env = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = ts::free_port();
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--port", std::to_string(port)});
        if (!child.start(serve_argv(cwd, a), log, env)) return ::testing::AssertionFailure() << "cannot start";
        const std::string portal = "Portal:  127.0.0.1:" + std::to_string(port) + ",1";
        poll_until([&] { return !child.running() || ts::read_file(log).find(portal) != std::string::npos; }, 60000);
        if (ts::read_file(log).find(portal) != std::string::npos && child.running())
            return ::testing::AssertionSuccess();
        const std::string text = ts::read_file(log);
        child.stop();
        if (text.find("bind failed") == std::string::npos)
            return ::testing::AssertionFailure() << "nuvelka-serve did not come up:\n" << text;
    }
    return ::testing::AssertionFailure() << "no free port";
}

// A $NOTIFY_SOCKET for nuvelka-serve that a thread reads all the time, as
// systemd does: the kernel queues only a few datagrams for a reader that
// lags.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, path.c_str(), path.size());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { read_all(); });
    }
    ~NotifySocket() {
        quit_.store(true);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }
    // Every message so far, in order.
    std::vector<std::string> messages() const {
        std::lock_guard lk(mu_);
        return messages_;
    }

private:
    void read_all() {
        while (!quit_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[2048];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::lock_guard lk(mu_);
            messages_.emplace_back(buf, size_t(n));
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

}  // namespace e2e
