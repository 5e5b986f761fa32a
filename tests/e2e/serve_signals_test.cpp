// nuvelka-serve and what a user or a service manager does to it: the
// signals (clean stops, the counters on SIGUSR1, signals it ignores), what
// the start and the stop say while they wait, --pidfile, --options-file and
// the messages of a bad argument or a failed write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "fault_proxy.h"
#include "process.h"
#include "serve_util.h"
#include "servers.h"

namespace {

using e2e::kMiB;
using e2e::kServe;
using e2e::serve_argv;
using e2e::start_serve;

// 1 MiB that crosses the boundary between the second and third chunk.
constexpr long long kOff = 4 * kMiB - 4096;
constexpr long long kLen = kMiB;

// Written with "-t unsafe": qemu sends no SYNCHRONIZE CACHE, so the data is
// still dirty in the target when the test signals it. "" or what failed.
std::string qemu_io(int port, const std::string &cmd) {
    ts::RunResult r =
        ts::run({"qemu-io", "-t", "unsafe", "-f", "raw", "-c", cmd, e2e::lun_url(port)}, e2e::kBulkTimeoutMs);
    return r.exit_code == 0 && r.out.find("Pattern verification failed") == std::string::npos ? ""
                                                                                               : e2e::describe(r);
}

std::string pattern_cmd(const char *op, long long off, long long len) {
    return std::string(op) + " -P 0x5a " + std::to_string(off) + " " + std::to_string(len);
}

// The file holds 0x5a at [off, off + len).
::testing::AssertionResult holds_pattern(const std::string &path, long long off, long long len) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(off);
    std::string data(size_t(len), '\0');
    f.read(data.data(), std::streamsize(len));
    if (f.gcount() != std::streamsize(len)) return ::testing::AssertionFailure() << "short file " << path;
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] != 0x5a) return ::testing::AssertionFailure() << "byte " << off + static_cast<long long>(i) << " differs";
    return ::testing::AssertionSuccess();
}

bool log_shows(const std::string &log, const std::string &text, int timeout_ms = 120000) {
    return e2e::poll_until([&] { return ts::read_file(log).find(text) != std::string::npos; }, timeout_ms);
}

class ServeSignals : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kServe.empty()) << "nuvelka-serve was not built";
        E2E_REQUIRE_TOOLS("env");
    }
};

// Ctrl-\ (SIGQUIT), SIGPWR and SIGXCPU stop like Ctrl-C: what the initiator
// wrote is on the server afterwards. Before that, the signals that would
// end a process at once are ignored, and SIGUSR1 prints the counters; the
// disk is still served after them.
TEST_F(ServeSignals, QuitPowerAndCpuLimitStopCleanlyAndOtherSignalsAreHarmless) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-io");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    for (const int sig : {SIGQUIT, SIGPWR, SIGXCPU}) {
        SCOPED_TRACE(strsignal(sig));
        ts::TempDir cwd, logs;
        const std::string log = logs.file("serve.log");
        const std::string file = "sig" + std::to_string(sig) + ".img";
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log,
                                {"--url", dav.base_url(), "--path", file, "--size", "64M"}));
        ASSERT_EQ(qemu_io(port, pattern_cmd("write", kOff, kLen)), "");

        for (const int ignored : {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGRTMIN + 2})
            ASSERT_EQ(kill(serve.pid(), ignored), 0);
        ASSERT_EQ(kill(serve.pid(), SIGUSR1), 0);
        ASSERT_TRUE(log_shows(log, "\nstats: {\"running\":1,")) << ts::read_file(log);
        EXPECT_TRUE(serve.running());
        const std::string text = ts::read_file(log);
        const size_t stats = text.find("\nstats: {");
        const std::string line = text.substr(stats + 1, text.find('\n', stats + 1) - stats - 1);
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_NE(line.find("\"dirty_chunks\":"), std::string::npos) << line;
        EXPECT_EQ(qemu_io(port, pattern_cmd("read", kOff, kLen)), "") << "the disk is still served";

        ASSERT_EQ(kill(serve.pid(), sig), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
        const std::string after = ts::read_file(log);
        EXPECT_NE(after.find(std::string(strsignal(sig)) + ", stopping; writing back "), std::string::npos) << after;
        EXPECT_NE(after.find("stopped, all data written back"), std::string::npos) << after;
        EXPECT_TRUE(holds_pattern(dav.local_path(file), kOff, kLen));
    }
}

// --pidfile holds the process id while the program runs (a service manager
// or a script signals it by that), and is gone after a clean stop. One it
// cannot write is a bad argument.
TEST_F(ServeSignals, PidfileIsWrittenAtTheStartAndRemovedAtACleanStop) {
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    const std::string pidfile = logs.file("serve.pid");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--size", "64M", "--pidfile", pidfile}));
    ASSERT_EQ(ts::read_file(pidfile), std::to_string(serve.pid()) + "\n");
    const pid_t pid = std::stoi(ts::read_file(pidfile));
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(log_shows(log, "stats: {\"running\":1,")) << ts::read_file(log);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    EXPECT_FALSE(std::filesystem::exists(pidfile)) << "the pid file was left behind";

    ts::TempDir empty;
    ts::RunResult r = ts::run(serve_argv(empty.path(), {"--size", "64M", "--pidfile", logs.file("no/such/dir/x.pid")}),
                              30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("nuvelka-serve: cannot write the pid file '" + logs.file("no/such/dir/x.pid") +
                         "': No such file or directory"),
              std::string::npos)
        << e2e::describe(r);
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << "nothing is made for a bad argument";
}

// A server that answers 500 to everything: the start says at once that it
// retries and for how long, under systemd in STATUS= too; a stop signal
// meanwhile is acknowledged and taken once the start has given up.
TEST_F(ServeSignals, StartSaysThatItRetriesAndKeepsAStopSignalUntilItEnds) {
    E2E_REQUIRE_TOOLS("apache2");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::FaultProxy proxy(dav.port());
    ASSERT_TRUE(proxy.ok());
    proxy.set_fault("", ts::Fault::Status500);
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    e2e::NotifySocket notify(logs.file("notify"));
    ASSERT_TRUE(notify.ok());
    ts::Child serve;
    ASSERT_TRUE(serve.start(serve_argv(cwd.path(), {"--url", proxy.base_url(), "--path", "w.img", "--size", "64M",
                                                    "--retry-window", "10", "--port", std::to_string(ts::free_port())}),
                            log, {notify.env()}));
    ASSERT_TRUE(log_shows(log, "nuvelka-serve: server not answering, retrying for 10 s (PROPFIND " +
                                   proxy.base_url() + "/w.img returned HTTP 500)"))
        << ts::read_file(log);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 1) << ts::read_file(log);
    const std::string text = ts::read_file(log);
    EXPECT_NE(text.find("nuvelka-serve: Terminated: stopping once the start has ended\n"), std::string::npos) << text;
    EXPECT_NE(text.find("nuvelka-serve: cannot start the target: "), std::string::npos) << text;
    // The reader may still be taking the last datagrams.
    EXPECT_TRUE(e2e::poll_until(
        [&] {
            for (const std::string &m : notify.messages())
                if (m.rfind("STATUS=starting: server not answering, retrying for 10 s (", 0) == 0) return true;
            return false;
        },
        10000))
        << "no STATUS= while the start retried";
}

// A slow server (every PUT held for seconds) at the stop: the log says how
// far the write-back has come, STATUS= follows it and ends with a final
// one, and everything reaches the server.
TEST_F(ServeSignals, StopShowsItsProgressOnASlowServer) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-io");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::FaultProxy proxy(dav.port());
    ASSERT_TRUE(proxy.ok());
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    e2e::NotifySocket notify(logs.file("notify"));
    ASSERT_TRUE(notify.ok());
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log,
                            {"--url", proxy.base_url(), "--path", "slow.img", "--size", "64M"}, {notify.env()}));
    ts::FaultParams slow;
    slow.hold_ms = 8000;
    proxy.set_fault("PUT", ts::Fault::HoldThenForward, -1, slow);
    ASSERT_EQ(qemu_io(port, pattern_cmd("write", kOff, kLen)), "");
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_TRUE(log_shows(log, " left to write back after 5 s (written ")) << ts::read_file(log);
    EXPECT_EQ(e2e::wait_exit(serve, 180000), 0) << ts::read_file(log);
    const std::string text = ts::read_file(log);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(nuvelka-serve: stopping: \d+ chunk\(s\) \(\d+ MiB\) left to )"
                                                   R"(write back after 5 s \(written \d+/\d+ chunks, \d+\.\d MiB/s)")))
        << text;
    EXPECT_NE(text.find("stopped, all data written back"), std::string::npos) << text;
    EXPECT_TRUE(holds_pattern(dav.local_path("slow.img"), kOff, kLen));

    e2e::poll_until(
        [&] {
            const std::vector<std::string> m = notify.messages();
            return !m.empty() && m.back().rfind("STATUS=stopped", 0) == 0;
        },
        10000);
    std::vector<std::string> messages = notify.messages();
    bool progress = false;
    for (const std::string &m : messages) progress |= m.rfind("STATUS=stopping: written ", 0) == 0;
    EXPECT_TRUE(progress) << "no STATUS= with the progress";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "STATUS=stopped: all data written back");
}

// Options from a file, one a line: a value is taken as it stands, blanks
// and quotes included, and the file's faults are bad arguments (exit 2).
TEST_F(ServeSignals, OptionsFileTakesEachValueAsItStands) {
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    const std::string name = "my \"quoted\" disk.img";
    const std::string options = logs.file("vm.options");
    ASSERT_TRUE(ts::write_file(options, "--size 64M\n--quiet\n"));
    // Options after the file's count as well: -v and its --quiet exclude each other.
    ts::RunResult quiet = ts::run(serve_argv(cwd.path(), {"--options-file", options, "-v"}), 30000);
    EXPECT_EQ(quiet.exit_code, 2) << e2e::describe(quiet);
    EXPECT_NE(quiet.err.find("--verbose and --quiet exclude each other"), std::string::npos) << e2e::describe(quiet);

    const std::string without_quiet = logs.file("plain.options");
    ASSERT_TRUE(ts::write_file(without_quiet, "# the disk\n\n--size 64M\n  --path   " + name + "  \r\n"));
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--options-file", without_quiet}));
    EXPECT_NE(ts::read_file(log).find("serving the mock disk " + name + " (no server)"), std::string::npos)
        << ts::read_file(log);
    EXPECT_NE(ts::read_file(log).find("Disk:    64 MiB"), std::string::npos) << ts::read_file(log);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    EXPECT_TRUE(std::filesystem::exists(cwd.file(name)));

    const struct {
        std::string text, message;
    } bad[] = {
        {"size 64M\n", ":1: not an option ('--name value' or '--flag'): 'size 64M'"},
        {"--size 64M\n--options-file " + options + "\n", "--options-file is given twice"},
        {"--password hunter2\n", "NUVELKA_PASSWORD"},
        {"--size 10M\n", "below the minimum of 64M"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        ts::TempDir empty;
        ASSERT_TRUE(ts::write_file(options, c.text));
        ts::RunResult r = ts::run(serve_argv(empty.path(), {"--options-file", options}), 30000);
        EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << e2e::describe(r);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "a password was echoed";
        EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    }
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--options-file", logs.file("missing.options")}), 30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("cannot read the options file '" + logs.file("missing.options") + "'"), std::string::npos)
        << e2e::describe(r);
    // A service still set up the old way (its options in NUVELKA_ARGS) is told where they go now.
    r = ts::run(serve_argv(cwd.path(), {"--options-file", logs.file("missing.options")}), 30000, "",
                {"NUVELKA_ARGS=--size 64M"});
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("NUVELKA_ARGS is no longer read: put its options into that file"), std::string::npos)
        << e2e::describe(r);
}

// Bad arguments that only show when a file is opened exit 2 like the others;
// --help and --version fail when their output cannot be written.
TEST_F(ServeSignals, UnreadableFilesExitTwoAndAFailedWriteOfTheHelpFails) {
    ts::TempDir cwd;
    const std::string url = "http://127.0.0.1:" + std::to_string(ts::free_port()) + "/dav";
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--url", url, "--user", "alice", "--password-file",
                                                      cwd.file("missing"), "--size", "64M"}),
                              30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("cannot read the password file " + cwd.file("missing") + ": No such file or directory"),
              std::string::npos)
        << e2e::describe(r);
    r = ts::run(serve_argv(cwd.path(), {"--url", url, "--cacert", cwd.file("missing.pem"), "--size", "64M"}), 30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("nuvelka-serve: cannot read the CA file " + cwd.file("missing.pem")), std::string::npos)
        << e2e::describe(r);

    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char *flag : {"--help", "--version"}) {
        SCOPED_TRACE(flag);
        r = ts::run({"sh", "-c", "exec \"$0\" \"$1\" > /dev/full", kServe, flag}, 30000);
        EXPECT_NE(r.exit_code, 0) << e2e::describe(r);
        EXPECT_NE(r.err.find("nuvelka-serve: cannot write to standard output: No space left on device"),
                  std::string::npos)
            << e2e::describe(r);
    }
}

}  // namespace
