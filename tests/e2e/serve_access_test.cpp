// nuvelka-serve's access settings: CHAP with the secret from the
// environment (never printed), --allow-users, the warning for a password in
// --url, headers from a file or the environment, and the mock image's mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "serve_util.h"
#include "servers.h"

namespace {

using e2e::kServe;
constexpr const char *kSecret = "serve-chap-secret-42";

// nuvelka-serve in `cwd` with a 64 MiB disk, up once its banner shows the portal.
::testing::AssertionResult start_serve(ts::Child &child, int &port, const std::string &cwd, const std::string &log,
                                       std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), {"--size", "64M"});
    return e2e::start_serve(child, port, cwd, log, args, env);
}

class ServeAccess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(kServe.empty()) << "nuvelka-serve was not built"; }
    ts::TempDir cwd, logs;
    std::string log = logs.file("serve.log");
};

TEST_F(ServeAccess, ChapSecretFromTheEnvironmentIsRequiredAndNeverShown) {
    E2E_REQUIRE_TOOLS("env", "iscsi-inq");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--chap-user", "alice"},
                            {std::string("NUVELKA_CHAP_SECRET=") + kSecret}));
    const std::string banner = ts::read_file(log);
    for (const char *want : {"node.session.auth.authmethod -v CHAP", "node.session.auth.username -v 'alice'",
                             "LIBISCSI_CHAP_PASSWORD='SECRET' qemu-img info iscsi://alice@127.0.0.1:"})
        EXPECT_NE(banner.find(want), std::string::npos) << want << "\n" << banner;
    EXPECT_EQ(banner.find(kSecret), std::string::npos) << banner;

    const std::string tail = "@127.0.0.1:" + std::to_string(port) + "/" + e2e::kIqn + "/0";
    ts::RunResult r = ts::run({"iscsi-inq", "iscsi://alice%" + std::string(kSecret) + tail}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    r = ts::run({"iscsi-inq", e2e::lun_url(port)}, e2e::kToolTimeoutMs);
    EXPECT_NE(r.exit_code, 0) << e2e::describe(r);

    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 60000), 0) << ts::read_file(log);
    EXPECT_EQ(ts::read_file(log).find(kSecret), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat((cwd.path() + "/nuvelka-disk.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mock image is its owner's alone";
}

TEST_F(ServeAccess, ChapUserWithoutASecretExitsTwo) {
    E2E_REQUIRE_TOOLS("env");
    ts::RunResult r = ts::run({"env", "-C", cwd.path(), "-u", "NUVELKA_CHAP_SECRET", kServe, "--chap-user", "alice"},
                              30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("NUVELKA_CHAP_SECRET"), std::string::npos) << e2e::describe(r);
    r = ts::run({"env", "-C", cwd.path(), kServe, "--chap-user", "alice"}, 30000, "",
                {"NUVELKA_CHAP_SECRET=short"});
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("chap_secret is shorter than 12 characters"), std::string::npos) << e2e::describe(r);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "nothing was created";
}

TEST_F(ServeAccess, AllowUsersLetsAnotherUserIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run an initiator as another user";
    E2E_REQUIRE_TOOLS("env", "iscsi-inq", "runuser");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, {"--allow-users", "nobody"}));
    EXPECT_NE(ts::read_file(log).find("Access:  uid 0 (this user) and root, and nobody"), std::string::npos)
        << ts::read_file(log);
    ts::RunResult r = ts::run({"runuser", "-u", "nobody", "--", "iscsi-inq", e2e::lun_url(port)}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
    EXPECT_EQ(e2e::wait_exit(serve, 60000), 0) << ts::read_file(log);

    r = ts::run({"env", "-C", cwd.path(), kServe, "--allow-users", "no-such-user-here"}, 30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("no such user 'no-such-user-here'"), std::string::npos) << e2e::describe(r);
}

TEST_F(ServeAccess, PasswordInTheUrlIsWarnedAbout) {
    E2E_REQUIRE_TOOLS("env");
    const int closed = ts::free_port();  // nothing listens: the start fails after the warning
    ts::RunResult r = ts::run({"env", "-C", cwd.path(), kServe, "--url",
                               "http://bob:hunter2xyz@127.0.0.1:" + std::to_string(closed), "--size", "64M"},
                              60000);
    EXPECT_NE(r.err.find("the password in --url is visible to every local user in the process list"),
              std::string::npos)
        << e2e::describe(r);
    EXPECT_NE(r.err.find("NUVELKA_PASSWORD"), std::string::npos) << e2e::describe(r);
    EXPECT_EQ((r.out + r.err).find("hunter2xyz"), std::string::npos) << e2e::describe(r);

    r = ts::run({"env", "-C", cwd.path(), kServe, "--url", "http://bob@127.0.0.1:" + std::to_string(closed),
                 "--size", "64M"},
                60000, "", {"NUVELKA_PASSWORD=x"});
    EXPECT_EQ(r.err.find("visible"), std::string::npos) << e2e::describe(r);
}

// An Authorization header is a secret too: it can come from a file or the
// environment instead of the command line.
TEST_F(ServeAccess, HeadersFromAFileOrTheEnvironmentReachTheServer) {
    E2E_REQUIRE_TOOLS("env", "apache2");
    ts::DavOptions opt;
    opt.auth = ts::DavAuth::Basic;
    ts::ApacheDav dav(opt);
    ASSERT_TRUE(dav.ok()) << dav.error();
    const std::string header = "Authorization: Basic YWxpY2U6czNjcmV0";  // alice:s3cret
    ASSERT_EQ(opt.user + ":" + opt.password, "alice:s3cret");
    const std::string file = logs.file("headers.txt");
    ASSERT_TRUE(ts::write_file(file, header + "\n"));

    struct Case {
        const char *what;
        std::vector<std::string> args, env;
    } cases[] = {
        {"@FILE", {"--headers", "@" + file}, {}},
        {"NUVELKA_HEADERS", {}, {"NUVELKA_HEADERS=" + header}},
        {"JSON from the environment", {}, {"NUVELKA_HEADERS={\"headers\":\"" + header + "\"}"}},
        // With access settings the headers are wrapped in, or merged into, the JSON argument.
        {"lines and --allow-users", {"--headers", "@" + file, "--allow-users", "nobody"}, {}},
        {"JSON and --chap-user",
         {"--chap-user", "alice"},
         {"NUVELKA_HEADERS= { \"headers\":\"" + header + "\"}", std::string("NUVELKA_CHAP_SECRET=") + kSecret}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--url", dav.base_url(), "--path", "h.img"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(start_serve(serve, port, cwd.path(), log, args, c.env));
        ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
    }
    ts::RunResult r = ts::run({"env", "-C", cwd.path(), kServe, "--url", dav.base_url(), "--path", "h.img",
                               "--size", "64M", "--headers", "@" + logs.file("missing.txt")},
                              30000);
    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("cannot read the headers file"), std::string::npos) << e2e::describe(r);
}

}  // namespace
