// Helpers for the end-to-end tests: a target hosted in this process through
// the public API, initiator URLs, whole-file and whole-tree comparisons.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include "process.h"

namespace e2e {

inline const std::string kIqn = NUVELKA_TARGET_IQN;
constexpr long long kMiB = 1LL << 20;
// qemu-img moving 64 MiB through the target can be slow under sanitizers.
constexpr int kBulkTimeoutMs = 300000;
constexpr int kToolTimeoutMs = 60000;

// iscsi://127.0.0.1:PORT and the URL of LUN 0.
std::string portal_url(int port);
std::string lun_url(int port);

// The library is process-wide: one Target at a time. The destructor stops
// the target (if running) and disconnects.
class Target {
public:
    Target() = default;
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    ~Target();
    // nuvelka_connect(url, options) unless connected, then nuvelka_start on
    // a reserved port (another one when the bind fails). `options` is the
    // JSON argument of nuvelka_connect (none when empty).
    ::testing::AssertionResult start(const std::string &url, const std::string &path, long long size,
                                     const std::string &options = "");
    // Stops (if running) and disconnects, so the next start connects anew.
    void disconnect();
    int stop();  // nuvelka_stop's result
    int port() const { return port_; }
    std::string url() const { return lun_url(port_); }

private:
    bool connected_ = false;
    int port_ = 0;
};

// Ok, or where a and b first differ.
::testing::AssertionResult same_bytes(const std::string &a, const std::string &b);
::testing::AssertionResult same_files(const std::string &path_a, const std::string &path_b);

// Relative path -> content of every regular file, "<dir>" for directories,
// "<other>" for anything else; top-level names in `ignore` are left out.
std::map<std::string, std::string> read_tree(const std::string &root,
                                             std::initializer_list<std::string> ignore = {});
::testing::AssertionResult same_trees(const std::map<std::string, std::string> &want,
                                      const std::map<std::string, std::string> &got);

// Waits for a child to exit on its own (after a signal the test sent) and
// reaps it; its exit code, or -1 when it was killed by a signal or did not
// exit within timeout_ms (then the Child still owns it and ends it).
int wait_exit(ts::Child &child, int timeout_ms);

// Polls `cond` every 20 ms until it holds or timeout_ms passes.
template <class F>
bool poll_until(F cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Output of a tool run, for assertion messages.
std::string describe(const ts::RunResult &r);

}  // namespace e2e

#define E2E_REQUIRE_TOOLS(...)                                                        \
    do {                                                                              \
        for (const char *tool_ : {__VA_ARGS__})                                       \
            if (ts::which(tool_).empty()) GTEST_SKIP() << tool_ << " is not installed"; \
    } while (0)
