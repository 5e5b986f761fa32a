// nuvelka-serve as a user runs it: argument errors, --help and --version,
// sizes, a mock-mode run with a clean stop on Ctrl-C, systemd readiness and
// --verbose, HTTP mode with the password from the environment, and the exit
// codes of a failed start and a failed write-back.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"
#include "nuvelka.h"
#include "process.h"
#include "fault_proxy.h"
#include "servers.h"

namespace {

using e2e::kMiB;

using e2e::kServe;
using e2e::serve_argv;
using e2e::start_serve;

bool dir_is_empty(const std::string &dir) { return std::filesystem::is_empty(dir); }

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kServe.empty()) << "nuvelka-serve was not built";
        E2E_REQUIRE_TOOLS("env");
    }
};

struct BadArgs {
    std::vector<std::string> args;
    std::string message;  // part of what stderr must say
};

TEST_F(Serve, BadArgumentsExitTwoWithAMessageAndTouchNothing) {
    const std::string long_url = "http://127.0.0.1/" + std::string(800, 'a');
    const std::vector<BadArgs> cases = {
        {{"--size", "10M"}, "below the minimum of 64M"},
        {{"--size", "67108863"}, "below the minimum of 64M"},
        {{"--size", "63M"}, "below the minimum of 64M"},
        {{"--size", "lots"}, "invalid size 'lots'"},
        {{"--size", "1Q"}, "invalid size '1Q'"},
        {{"--size", "-1G"}, "invalid size '-1G'"},
        {{"--size", "99999999999999999999"}, "invalid size"},
        {{"--size="}, "invalid size ''"},
        {{"--size", "1.5"}, "invalid size '1.5'"},  // no fractions of a byte
        {{"--size", "1.5B"}, "invalid size '1.5B'"},
        {{"--size", "1e3"}, "invalid size '1e3'"},
        {{"--size", "16E"}, "invalid size '16E'"},
        {{"--size", "."}, "invalid size '.'"},
        {{"-v", "--quiet"}, "exclude each other"},
        {{"-vx"}, "unknown option '-x'"},
        {{"--url", "ftp://127.0.0.1/dav"}, "need http:// or https://"},
        {{"--url", "mock"}, "need http:// or https://"},
        {{"--url", "HTTP://127.0.0.1/dav"}, "need http:// or https://"},
        {{"--url", long_url}, "url too long"},
        {{"--port", "0"}, "invalid port '0'"},
        {{"--port", "65536"}, "invalid port '65536'"},
        {{"--port", "http"}, "invalid port 'http'"},
        {{"--url"}, "option --url needs a value"},
        {{"--size", "--port", "3300"}, "option --size needs a value"},
        {{"--path", ""}, "--path needs a non-empty value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--verbose=yes"}, "unknown option '--verbose'"},
        {{"-x"}, "unknown option '-x'"},
        {{"disk.img"}, "unexpected argument 'disk.img'"},
        {{"--retry-window", "86401"}, "invalid retry window '86401' (whole seconds, 0 to 86400, or 'forever')"},
        {{"--retry-window", "-1"}, "invalid retry window '-1'"},
        {{"--retry-window", "2.5"}, "invalid retry window '2.5'"},
        {{"--retry-window", "never"}, "invalid retry window 'never'"},
        {{"--retry-window", "Forever"}, "invalid retry window 'Forever'"},
        {{"--retry-window", "99999999999999999999"}, "invalid retry window"},
        {{"--retry-window="}, "invalid retry window ''"},
        {{"--retry-window"}, "option --retry-window needs a value"},
        {{"--password", "hunter2"}, "NUVELKA_PASSWORD"},
        {{"--password=hunter2"}, "NUVELKA_PASSWORD"},
        {{"--pidfile="}, "--pidfile needs a file"},
        {{"--pidfile"}, "option --pidfile needs a value"},
        {{"--options-file", "/nonexistent/vm.options"}, "cannot read the options file '/nonexistent/vm.options'"},
        {{"--options-file="}, "--options-file needs a file"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE("nuvelka-serve" + shown);
        ts::TempDir cwd;
        ts::RunResult r = ts::run(serve_argv(cwd.path(), c.args), 30000);
        EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << e2e::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "a password was echoed";
        EXPECT_TRUE(dir_is_empty(cwd.path())) << "no disk file may be made for bad arguments";
    }
}

TEST_F(Serve, HelpDocumentsEveryOption) {
    ts::TempDir cwd;
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--help"}), 30000);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *want : {"--url URL", "--user NAME", "--password-file FILE", "--path REMOTE_PATH", "--size SIZE",
                             "--port PORT", "--headers TEXT", "--cacert FILE", "CURL_CA_BUNDLE",
                             "--retry-window SECONDS", "--stop-timeout SECONDS", "/sys/block/sdX/device/timeout",
                             "--verbose",
                             "--quiet", "--version", "--help", "NUVELKA_PASSWORD", "1.5G", "512M", "nuvelka-disk.img",
                             "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", "NOTIFY_SOCKET", "Exit status",
                             "--pidfile FILE", "--options-file FILE", "SIGQUIT (Ctrl-\\)", "SIGUSR1", "SIGUSR2",
                             "SIGALRM", "'stats: {...}'"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << e2e::describe(r);
    EXPECT_TRUE(dir_is_empty(cwd.path()));

    for (const char *flag : {"--version", "-V"}) {
        r = ts::run(serve_argv(cwd.path(), {flag}), 30000);
        EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
        EXPECT_EQ(r.out, "nuvelka-serve " NUVELKA_VERSION_STRING " (libbelmunta-nuvelka " NUVELKA_VERSION_STRING
                         ")\ntarget name " NUVELKA_TARGET_NAME "\n");
    }
    EXPECT_TRUE(dir_is_empty(cwd.path()));
}

// A port that is taken: exit 1 with the library's bind message, the
// system's reason and the --port hint, before the disk file is made (the
// port is bound first).
TEST_F(Serve, PortInUseExitsOneWithTheReasonAndMakesNoFile) {
    int busy_port = 0;
    const int busy = ts::listen_loopback(1, &busy_port);
    ASSERT_GE(busy, 0);
    const std::string port = std::to_string(busy_port);

    ts::TempDir cwd;
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--port", port, "--size", "64M"}), 60000);
    close(busy);
    EXPECT_EQ(r.exit_code, 1) << e2e::describe(r);
    EXPECT_NE(r.err.find("cannot start the target: bind failed on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << e2e::describe(r);
    EXPECT_NE(r.err.find("nuvelka-serve: choose another port with --port PORT\n"), std::string::npos)
        << e2e::describe(r);
    EXPECT_TRUE(dir_is_empty(cwd.path())) << "the mock file was made although the port was busy";
}

// "-t unsafe": qemu sends no SYNCHRONIZE CACHE, so what it wrote is still
// dirty in the target when the test stops it.
std::string qemu_io(int port, const std::string &cmd) {
    ts::RunResult r =
        ts::run({"qemu-io", "-t", "unsafe", "-f", "raw", "-c", cmd, e2e::lun_url(port)}, e2e::kBulkTimeoutMs);
    return r.exit_code == 0 && r.out.find("Pattern verification failed") == std::string::npos ? ""
                                                                                               : e2e::describe(r);
}

// 1 MiB of 0x5a that crosses the boundary between the second and third chunk.
constexpr long long kOff = 4 * kMiB - 4096;
constexpr long long kLen = kMiB;

// The file holds zeros, then the pattern at [kOff, kOff + kLen), then zeros
// again (as far as the next 64 KiB).
::testing::AssertionResult holds_pattern(const std::string &path, char byte) {
    const size_t end = size_t(kOff + kLen + 65536);
    std::string data(end, '\1');
    std::ifstream f(path, std::ios::binary);
    f.read(data.data(), std::streamsize(end));
    if (f.gcount() != std::streamsize(end)) return ::testing::AssertionFailure() << "short file " << path;
    for (size_t i = 0; i < end; ++i) {
        const char want = i >= size_t(kOff) && i < size_t(kOff + kLen) ? byte : '\0';
        if (data[i] != want) return ::testing::AssertionFailure() << "byte " << i << " of " << path << " differs";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Serve, MockDefaultServesAndCtrlCWritesEverythingBack) {
    E2E_REQUIRE_TOOLS("qemu-io", "iscsi-ls");
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {}));
    // The first status line follows the banner from the main loop: wait for it.
    e2e::poll_until([&] { return ts::read_file(log).find("status: ") != std::string::npos; }, 30000);
    const std::string text = ts::read_file(log);
    const std::string portal = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> banner = {
        "Target:  " + e2e::kIqn,
        "Disk:    1024 MiB (2097152 blocks of 512 bytes)",
        "iscsiadm -m discovery -t sendtargets -p " + portal,
        "iscsiadm -m node -T " + e2e::kIqn + " -p " + portal + " --login",
        e2e::lun_url(port),
        "iscsi-ls -s iscsi://" + portal,
        "status: cache hits 0, misses 0",
    };
    for (const std::string &want : banner)
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // The printed discovery command works as printed (without -s).
    ts::RunResult r = ts::run({"iscsi-ls", e2e::portal_url(port)}, e2e::kToolTimeoutMs);
    EXPECT_NE(r.out.find("Target:" + e2e::kIqn), std::string::npos) << e2e::describe(r);

    const std::string range = std::to_string(kOff) + " " + std::to_string(kLen);
    EXPECT_EQ(qemu_io(port, "write -P 0x5a " + range), "");
    EXPECT_EQ(qemu_io(port, "read -P 0x5a " + range), "");

    ASSERT_EQ(kill(serve.pid(), SIGINT), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    const std::string after = ts::read_file(log);
    EXPECT_NE(after.find("dirty chunk(s)"), std::string::npos) << after;
    EXPECT_NE(after.find("stopped, all data written back"), std::string::npos) << after;

    const std::string disk = cwd.file("nuvelka-disk.img");
    struct stat st {};
    ASSERT_EQ(stat(disk.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1LL << 30);
    EXPECT_TRUE(holds_pattern(disk, 0x5a));
}

// Sizes as qemu-img writes them; the disk is rounded down to 2 MiB.
TEST_F(Serve, SizeTakesWhatQemuImgTakes) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.5G", "1536 MiB"}, {"512m", "512 MiB"}, {"67108864", "64 MiB"}, {"0.0625G", "64 MiB"}, {"65M", "64 MiB"},
    };
    for (const auto &[size, shown] : cases) {
        SCOPED_TRACE(size);
        ts::TempDir cwd, logs;
        const std::string log = logs.file("serve.log");
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--size", size}));
        EXPECT_NE(ts::read_file(log).find("Disk:    " + shown + " ("), std::string::npos) << ts::read_file(log);
        ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    }
}

// --retry-window goes to nuvelka_connect as "retry_window": a library that
// did not take the key, or the value, would fail the connect (exit 2). The
// same key given again in a JSON --headers is refused as given twice, which
// shows that it is in the options the program builds.
TEST_F(Serve, RetryWindowIsPassedToTheLibrary) {
    for (const char *value : {"forever", "5"}) {
        SCOPED_TRACE(value);
        ts::TempDir cwd, logs;
        const std::string log = logs.file("serve.log");
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--retry-window", value, "--size", "64M"}));
        ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
        EXPECT_NE(ts::read_file(log).find("stopped, all data written back"), std::string::npos) << ts::read_file(log);

        // nuvelka_connect sends no request: nothing needs to listen here.
        const std::string url = "http://127.0.0.1:" + std::to_string(ts::free_port()) + "/dav";
        ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--url", url, "--retry-window", value, "--headers",
                                                          R"({"retry_window":5})"}),
                                  30000);
        EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
        EXPECT_NE(r.err.find("invalid options JSON: key given twice"), std::string::npos) << e2e::describe(r);
    }
}

// As a service: readiness and status on $NOTIFY_SOCKET, --verbose lines for
// each login and logout, and off a terminal the counters once, not every
// few seconds.
TEST_F(Serve, NotifiesSystemdAndLogsLoginsWhenVerbose) {
    E2E_REQUIRE_TOOLS("iscsi-inq");
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    const std::string sock_path = logs.file("notify");
    int ns = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ns, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(sock_path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, sock_path.c_str(), sock_path.size());
    ASSERT_EQ(bind(ns, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    auto next_message = [ns](int timeout_ms) {
        pollfd p{ns, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return std::string();
        char buf[1024];
        ssize_t n = recv(ns, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };

    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"-v", "--size", "64M"}, {"NOTIFY_SOCKET=" + sock_path}));
    // The port may have been retried: the last READY=1 is this run's.
    std::string ready;
    for (std::string m; !(m = next_message(ready.empty() ? 30000 : 200)).empty();)
        if (m.rfind("READY=1", 0) == 0) ready = m;
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving " + e2e::kIqn + " on 127.0.0.1:" + std::to_string(port), 0), 0u)
        << ready;

    ts::RunResult r = ts::run({"iscsi-inq", e2e::lun_url(port)}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_TRUE(e2e::poll_until([&] { return ts::read_file(log).find("nuvelka: logout: ") != std::string::npos; },
                                30000))
        << ts::read_file(log);
    EXPECT_NE(ts::read_file(log).find("nuvelka: login: "), std::string::npos) << ts::read_file(log);
    EXPECT_NE(ts::read_file(log).find(", normal session"), std::string::npos) << ts::read_file(log);
    // Each event line of -v begins with the local time to the millisecond.
    {
        const std::string text = ts::read_file(log);
        const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} nuvelka: .*)");
        size_t events = 0;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find("nuvelka: ") == std::string::npos) continue;
            ++events;
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        }
        EXPECT_GE(events, 2u) << text;
    }

    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    std::string stopping;
    for (std::string m; !(m = next_message(2000)).empty();)
        if (m.rfind("STOPPING=1", 0) == 0) stopping = m;
    EXPECT_EQ(stopping, "STOPPING=1\nSTATUS=stopping: writing back 0 dirty chunk(s)");
    close(ns);
    const std::string text = ts::read_file(log);
    size_t lines = 0;
    for (size_t p = text.find("status: "); p != std::string::npos; p = text.find("status: ", p + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST_F(Serve, HttpModeTakesThePasswordFromTheEnvironment) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-io");
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav dav(opt);
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    ts::Child serve;
    int port = 0;
    const std::vector<std::string> args = {"--url",  dav.base_url() + "/", "--user", opt.user, "--path",
                                           "/served.img", "--size", "64M", "--verbose"};
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, args, {"NUVELKA_PASSWORD=" + opt.password}));
    EXPECT_NE(ts::read_file(log).find("Disk:    64 MiB (131072 blocks of 512 bytes)"), std::string::npos)
        << ts::read_file(log);
    EXPECT_EQ(qemu_io(port, "write -P 0x5a " + std::to_string(kOff) + " " + std::to_string(kLen)), "");

    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    const std::string text = ts::read_file(log);
    EXPECT_EQ(text.find(opt.password), std::string::npos) << "the password was printed";
    // --verbose: each request with its range, status and time. The start
    // reads the last byte back once; the write goes back as its runs of
    // written blocks, one per chunk, with no GET of its own.
    const std::string url = dav.base_url() + "/served.img";
    for (const std::string &want : {"nuvelka: PROPFIND " + url + " -> 404 in ",
                                    "nuvelka: PUT " + url + " bytes 4190208-",
                                    "nuvelka: PUT " + url + " bytes 4194304-"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    const std::string probe = "nuvelka: GET " + url + " bytes=67108863-67108863 -> 206";
    const std::size_t first_get = text.find("nuvelka: GET " + url);
    EXPECT_EQ(first_get, text.find(probe)) << text;
    EXPECT_EQ(text.find("nuvelka: GET " + url, first_get + 1), std::string::npos) << text;
    // What a partial PUT does is learnt on a scratch file, before the disk's own PUT.
    EXPECT_LT(text.find("nuvelka: DELETE " + dav.base_url() + "/.served.img.probe -> 204"),
              text.find("nuvelka: PUT " + url))
        << text;
    struct stat st {};
    ASSERT_EQ(stat(dav.local_path("served.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * kMiB);
    EXPECT_TRUE(holds_pattern(dav.local_path("served.img"), 0x5a));
    EXPECT_TRUE(dir_is_empty(cwd.path())) << "HTTP mode keeps no local file";
}

// Without --user, an Authorization line given with --headers is sent as is.
TEST_F(Serve, HeadersReachTheServer) {
    E2E_REQUIRE_TOOLS("apache2");
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav dav(opt);
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    const std::string token = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret
    ASSERT_EQ(opt.user + ":" + opt.password, "alice:s3cret");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log,
                            {"--url", dav.base_url(), "--path", "h.img", "--size", "64M", "--headers",
                             "X-Other: 1\r\nAuthorization: " + token}));
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    struct stat st {};
    EXPECT_EQ(stat(dav.local_path("h.img").c_str(), &st), 0) << "the start made the remote file";
}

TEST_F(Serve, WrongPasswordFailsTheStartWithExitOne) {
    E2E_REQUIRE_TOOLS("apache2");
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav dav(opt);
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir cwd;
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--url", dav.base_url(), "--user", opt.user, "--path",
                                                      "served.img", "--size", "64M", "--port",
                                                      std::to_string(ts::free_port())}),
                              60000, "", {"NUVELKA_PASSWORD=not-" + opt.password});
    EXPECT_EQ(r.exit_code, 1) << e2e::describe(r);
    EXPECT_NE(r.err.find("returned HTTP 401"), std::string::npos) << e2e::describe(r);
    EXPECT_EQ(r.out.find("not-" + opt.password), std::string::npos);
    EXPECT_EQ(r.err.find("not-" + opt.password), std::string::npos);
}

// Serves a 64 MiB file through the fault proxy; the pattern is written with
// every PUT refused (403, not retried), so it stays dirty: two chunks.
class ServeOutage : public Serve {
protected:
    void SetUp() override {
        Serve::SetUp();
        E2E_REQUIRE_TOOLS("apache2", "qemu-io");
        dav = std::make_unique<ts::ApacheDav>();
        ASSERT_TRUE(dav->ok()) << dav->error();
        proxy = std::make_unique<ts::FaultProxy>(dav->port());
        ASSERT_TRUE(proxy->ok());
    }
    void serve_and_write(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"--url", proxy->base_url(), "--path", "out.img", "--size", "64M"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, args));
        proxy->set_fault("PUT", ts::Fault::Status403);
        // qemu's flush at exit already learns that the data is not on the server.
        ts::RunResult r = ts::run({"qemu-io", "-f", "raw", "-c",
                                   "write -P 0x5a " + std::to_string(kOff) + " " + std::to_string(kLen),
                                   e2e::lun_url(port)},
                                  e2e::kToolTimeoutMs);
        EXPECT_NE(r.err.find("SYNCHRONIZECACHE10 failed"), std::string::npos) << e2e::describe(r);
    }
    // Waits (bounded) until the log holds `text`.
    bool log_shows(const std::string &text) {
        return e2e::poll_until([&] { return ts::read_file(log).find(text) != std::string::npos; }, 120000);
    }

    std::unique_ptr<ts::ApacheDav> dav;
    std::unique_ptr<ts::FaultProxy> proxy;
    ts::TempDir cwd, logs;
    std::string log = logs.file("serve.log");
    ts::Child serve;
    int port = 0;
};

// SIGTERM while the server answers 503: the progress shows at once, the
// library's retries while they last and every few seconds what is left; a
// second SIGTERM without a terminal does not discard; once the server is
// back the stop ends cleanly with every written byte on the server.
TEST_F(ServeOutage, StopWaitsOutAnOutageAndWritesEverythingBack) {
    ASSERT_NO_FATAL_FAILURE(serve_and_write());
    proxy->set_fault("PUT", ts::Fault::Status503);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_TRUE(log_shows("stopping; writing back 2 dirty chunk(s)...")) << ts::read_file(log);
    EXPECT_TRUE(log_shows("/out.img returned HTTP 503, retrying in ")) << ts::read_file(log);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_TRUE(log_shows("they are discarded only when confirmed on a terminal")) << ts::read_file(log);
    EXPECT_TRUE(log_shows("stopping: 2 chunk(s) (4 MiB) left to write back after ")) << ts::read_file(log);
    EXPECT_TRUE(serve.running());
    proxy->clear_faults();
    EXPECT_EQ(e2e::wait_exit(serve, 180000), 0) << ts::read_file(log);
    const std::string text = ts::read_file(log);
    EXPECT_NE(text.find("stopped, all data written back"), std::string::npos) << text;
    EXPECT_TRUE(holds_pattern(dav->local_path("out.img"), 0x5a));
}

// A server that keeps refusing: --stop-timeout gives the chunks up, says how
// much was lost, exit 1.
TEST_F(ServeOutage, StopTimeoutDiscardsAndSaysWhatWasLost) {
    ASSERT_NO_FATAL_FAILURE(serve_and_write({"--stop-timeout", "2"}));
    ASSERT_EQ(kill(serve.pid(), SIGINT), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 180000), 1) << ts::read_file(log);
    const std::string text = ts::read_file(log);
    for (const char *want : {"writing back 2 dirty chunk(s)...", "2 chunks are not on the server (PUT ",
                             "returned HTTP 403", "the stop timeout of 2 s has passed",
                             "stop failed, data lost: disconnected: 2 chunks (4 MiB) that were not on the server "
                             "were discarded"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("all data written back"), std::string::npos) << text;
    // What the command line's user can do, not the library's advice to a host program.
    EXPECT_NE(text.find("nuvelka-serve: trying the write-back of 2 chunk(s) (4 MiB) again in 5 s; --stop-timeout "
                        "discards them 2 s after the stop began\n"),
              std::string::npos)
        << text;
    for (const char *api : {"nuvelka_stop", "nuvelka_disconnect", "error: warning"})
        EXPECT_EQ(text.find(api), std::string::npos) << api << "\n" << text;
    EXPECT_FALSE(holds_pattern(dav->local_path("out.img"), 0x5a));
}

// A server that keeps failing with 500, which the library retries: the stop
// timeout still holds while one write-back is being retried. The program
// cancels it (nuvelka_disconnect from its main thread), says what it
// discarded and exits 1 soon after the timeout, not when the retries end.
TEST_F(ServeOutage, StopTimeoutCancelsAWriteBackBeingRetried) {
    constexpr int kTimeoutS = 3;
    constexpr int kSlackS = 10;  // a loaded machine, sanitizers
    ASSERT_NO_FATAL_FAILURE(serve_and_write({"--stop-timeout", std::to_string(kTimeoutS)}));
    proxy->set_fault("PUT", ts::Fault::Status500);
    const uint64_t puts_before = proxy->seen("PUT");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    const int code = e2e::wait_exit(serve, 180000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    const std::string text = ts::read_file(log);
    EXPECT_EQ(code, 1) << text;
    EXPECT_LE(took.count(), (kTimeoutS + kSlackS) * 1000) << text;
    RecordProperty("signal_to_exit_ms", std::to_string(took.count()));  // for the record, not checked
    EXPECT_GT(proxy->seen("PUT"), puts_before) << "the write-back was not being retried\n" << text;
    for (const std::string &want : {std::string("writing back 2 dirty chunk(s)..."), std::string("returned HTTP 500"),
                                   "the stop timeout of " + std::to_string(kTimeoutS) +
                                       " s has passed; discarding 2 chunk(s) (4 MiB) that are not on the server...",
                                   std::string("stop failed, data lost: disconnected: 2 chunks (4 MiB) that were not "
                                               "on the server were discarded")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("all data written back"), std::string::npos) << text;
    EXPECT_FALSE(holds_pattern(dav->local_path("out.img"), 0x5a));
}

// A full server disk while serving: the write-back is retried, and the
// failure is said once per round of retries, not once per retry.
TEST_F(ServeOutage, AFullServerDiskIsSaidOncePerRound) {
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log,
                            {"--url", proxy->base_url(), "--path", "out.img", "--size", "64M", "--retry-window", "6"}));
    proxy->set_fault("PUT", ts::Fault::Status507);
    ts::RunResult r = ts::run({"qemu-io", "-f", "raw", "-t", "writeback", "-c",
                               "write -P 0x5a " + std::to_string(kOff) + " " + std::to_string(kLen), e2e::lun_url(port)},
                              e2e::kToolTimeoutMs);
    EXPECT_NE(r.err.find("SYNCHRONIZECACHE10 failed"), std::string::npos) << e2e::describe(r);
    EXPECT_TRUE(log_shows("the server's disk is full")) << ts::read_file(log);
    ASSERT_GT(proxy->faulted("PUT"), 3u) << "the write-back was not retried";
    // Each line that says a retry comes after a line that said something else.
    std::istringstream lines(ts::read_file(log));
    std::string line, last;
    int retry_lines = 0;
    while (std::getline(lines, line)) {
        const std::string what = line.substr(0, line.find(", retrying in "));
        if (what.size() < line.size()) {
            ++retry_lines;
            EXPECT_NE(what, last) << "said again for the next retry\n" << ts::read_file(log);
        }
        last = what;
    }
    EXPECT_GT(retry_lines, 0) << ts::read_file(log);
    EXPECT_LT(retry_lines, int(proxy->faulted("PUT"))) << ts::read_file(log);
    proxy->clear_faults();
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 180000), 0) << ts::read_file(log);
    EXPECT_TRUE(holds_pattern(dav->local_path("out.img"), 0x5a));
}

// --user with no password from anywhere (no terminal here): a warning, and
// no empty password is tried; a server without authentication serves.
TEST_F(Serve, UserWithoutAnyPasswordWarnsAndSendsNoCredentials) {
    E2E_REQUIRE_TOOLS("apache2");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir cwd, logs;
    const std::string log = logs.file("serve.log");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log,
                            {"--url", dav.base_url(), "--user", "alice", "--path", "u.img", "--size", "64M"}));
    EXPECT_NE(ts::read_file(log).find("warning: --user alice given but no password (no NUVELKA_PASSWORD, no "
                                      "--password-file, no terminal)"),
              std::string::npos)
        << ts::read_file(log);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
}

// Without --size an existing file is served at its own size (rounded down
// to 2 MiB); --size grows it, is refused below it (exit 2) unless --force,
// and a file too small for a disk is refused, untouched.
TEST_F(Serve, SizeComesFromAnExistingFile) {
    E2E_REQUIRE_TOOLS("apache2");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    const std::vector<unsigned char> bytes = ts::random_bytes(size_t(80 * kMiB + 5), 23);
    const std::string image(bytes.begin(), bytes.end());
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool small;               // the file is 6 bytes
        int exit_code;            // 2: refused at the start
        long long disk_mib;       // served at this size
        const char *message;      // part of the output
    } cases[] = {
        {"own", {}, false, 0, 80, "Disk:    80 MiB"},
        {"grown", {"--size", "96M"}, false, 0, 96, "Disk:    96 MiB"},
        {"forced", {"--size", "64M", "--force"}, false, 0, 64, "Disk:    64 MiB"},
        {"refused", {"--size", "64M"}, false, 2, 0,
         "--size 64 MiB is smaller than the existing file (80 MiB); --force serves only its first 64 MiB"},
        {"tiny", {}, true, 2, 0, "holds less than the 64 MiB of the smallest disk: give a size to grow it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".img";
        const std::string before = c.small ? std::string("hello\n") : image;
        ASSERT_TRUE(dav.write_local(file, before));
        ts::TempDir cwd, logs;
        std::vector<std::string> args = {"--url", dav.base_url(), "--path", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.exit_code != 0) {
            args.insert(args.end(), {"--port", std::to_string(ts::free_port())});
            ts::RunResult r = ts::run(serve_argv(cwd.path(), args), 60000);
            EXPECT_EQ(r.exit_code, c.exit_code) << e2e::describe(r);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << e2e::describe(r);
            EXPECT_TRUE(ts::read_file(dav.local_path(file)) == before) << "the file was changed";
            continue;
        }
        const std::string log = logs.file("serve.log");
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, args));
        EXPECT_NE(ts::read_file(log).find(c.message), std::string::npos) << ts::read_file(log);
        ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
        const std::string after = ts::read_file(dav.local_path(file));
        EXPECT_EQ(after.size(), std::max(before.size(), size_t(c.disk_mib * kMiB)));
        EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the file's bytes were changed";
    }
}

// nginx reads ranges but refuses every partial PUT. With an image that is
// already on the server at full size no extension is needed, and still the
// start proves the write path before it listens: exit 1, the status named,
// the image untouched.
TEST_F(Serve, ServerWithoutPartialPutIsRefusedAtStartEvenForAFullSizeFile) {
    E2E_REQUIRE_TOOLS("nginx");
    ts::NginxDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    const std::vector<unsigned char> bytes = ts::random_bytes(size_t(64 * kMiB), 17);
    const std::string image(bytes.begin(), bytes.end());
    ASSERT_TRUE(dav.write_local("ro.img", image));
    ts::TempDir cwd;
    ts::RunResult r = ts::run(serve_argv(cwd.path(), {"--url", dav.base_url(), "--path", "ro.img", "--size", "64M",
                                                      "--port", std::to_string(ts::free_port())}),
                              60000);
    EXPECT_EQ(r.exit_code, 1) << e2e::describe(r);
    EXPECT_NE(r.err.find("server does not support partial PUT"), std::string::npos) << e2e::describe(r);
    EXPECT_NE(r.err.find("returned HTTP 501"), std::string::npos) << e2e::describe(r);
    EXPECT_EQ(r.out.find("Portal:"), std::string::npos) << "the target never listened\n" << e2e::describe(r);
    EXPECT_TRUE(e2e::same_bytes(image, ts::read_file(dav.local_path("ro.img"))));
}

}  // namespace

namespace {

// After kill -9 the file keeps the dead process's lock. A restart on the same
// host breaks it with a warning naming the old holder and serves at once,
// with every byte the first run had synced still there.
TEST_F(Serve, RestartAfterKillBreaksTheDeadProcesssLock) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-io");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir cwd, logs;
    const std::vector<std::string> args = {"--url", dav.base_url(), "--path", "crash.img", "--size", "64M"};
    int port = 0;
    {
        ts::Child first;
        ASSERT_TRUE(start_serve(first, port, cwd.path(), logs.file("first.log"), args));
        // Written and flushed (SYNCHRONIZE CACHE): on the server.
        const ts::RunResult w = ts::run({"qemu-io", "-t", "none", "-f", "raw", "-c", "write -P 0x6b 1M 64k", "-c",
                                         "flush", e2e::lun_url(port)},
                                        e2e::kBulkTimeoutMs);
        EXPECT_EQ(w.exit_code, 0) << e2e::describe(w);
        const pid_t pid = first.pid();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        first.stop();
        const std::string owner = "process " + std::to_string(pid);
        ts::Child second;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(start_serve(second, port, cwd.path(), logs.file("second.log"), args))
            << ts::read_file(logs.file("second.log"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        const std::string text = ts::read_file(logs.file("second.log"));
        EXPECT_NE(text.find("\nnuvelka-serve: warning: broke the stale lock"), std::string::npos) << text;
        EXPECT_EQ(text.find("error: warning"), std::string::npos) << "one prefix a line\n" << text;
        EXPECT_NE(text.find(owner), std::string::npos) << text;
        EXPECT_EQ(qemu_io(port, "read -P 0x6b 1M 64k"), "");
        ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(second, 120000), 0) << ts::read_file(logs.file("second.log"));
    }
}

}  // namespace
