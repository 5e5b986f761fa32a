// Running nuvelka-serve from a test: its argv and a background start that
// waits for the banner (on a new free port when another process took one).
#pragma once

#include <gtest/gtest.h>

#include <string>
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

}  // namespace e2e
