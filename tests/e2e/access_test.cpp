// Who reaches the disk, with real initiators: another local user is refused
// unless "allow_users" names it; with CHAP on, libiscsi and qemu log in only
// with the right secret; the options are checked at connect.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_util.h"
#include "nuvelka.h"
#include "process.h"

namespace {

using e2e::kMiB;

// Also the size qemu-img must print as "virtual size: 64 MiB" in the Chap test, so the two change
// together.
constexpr long long kDisk = 64 * kMiB;
constexpr const char *kUser = "alice";
// Its 21 characters clear the 12-character minimum that AccessOptions checks. User and secret are
// pasted unescaped into both URLs and JSON, so neither may hold characters such as '%', '@', '/'
// or a double quote.
constexpr const char *kSecret = "chap-secret-for-tests";

// iscsi://USER%SECRET@127.0.0.1:PORT/IQN/0, the form libiscsi and qemu take.
std::string chap_lun_url(int port, const std::string &user, const std::string &secret) {
    return "iscsi://" + user + "%" + secret + "@127.0.0.1:" + std::to_string(port) + "/" + e2e::kIqn + "/0";
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    // The "--" ends runuser's own options, so those of the wrapped tool reach the tool:
    // {"iscsi-inq", url} becomes runuser -u nobody -- iscsi-inq url.
    argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    return argv;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would run on.
#define REQUIRE_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run an initiator as another user"

TEST(LocalUsers, AnotherUserIsRefusedUntilAllowUsersNamesIt) {
    REQUIRE_ROOT();
    E2E_REQUIRE_TOOLS("iscsi-inq", "runuser");
    ts::TempDir dir;
    e2e::Target t;
    ASSERT_TRUE(t.start("mock", dir.file("disk.img"), kDisk));

    ts::RunResult r = ts::run(as_nobody({"iscsi-inq", t.url()}), e2e::kToolTimeoutMs);
    EXPECT_NE(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(r.out.find("DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);
    // The target runs in this process, so its reason for refusing the other process can be read
    // here. The text ties the test to systems where nobody has uid 65534, as does the numeric
    // entry in the loop below.
    EXPECT_NE(std::string(nuvelka_last_error()).find("uid 65534"), std::string::npos) << nuvelka_last_error();

    // The owner (root here) is served meanwhile.
    r = ts::run({"iscsi-inq", t.url()}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("Peripheral Device Type:DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);

    // The same user is admitted by name, by number and by the word that admits everyone.
    for (const char *allow : {"nobody", "65534", "any"}) {
        SCOPED_TRACE(allow);
        // Options are handed over only in nuvelka_connect, which Target::start skips while
        // connected. Without this disconnect the new allow_users value would not be applied.
        t.disconnect();
        ASSERT_TRUE(t.start("mock", dir.file("disk.img"), kDisk, std::string("{\"allow_users\":\"") + allow + "\"}"));
        // The URL is built again on each pass because a restart may land on another port.
        r = ts::run(as_nobody({"iscsi-inq", t.url()}), e2e::kToolTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
        EXPECT_NE(r.out.find("DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);
    }
    // A new connection without the option is back to the default.
    t.disconnect();
    ASSERT_TRUE(t.start("mock", dir.file("disk.img"), kDisk));
    r = ts::run(as_nobody({"iscsi-inq", t.url()}), e2e::kToolTimeoutMs);
    EXPECT_NE(r.exit_code, 0) << e2e::describe(r);
}

class Chap : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests below can rely on a
    // started target and a valid port.
    void SetUp() override {
        ASSERT_TRUE(t.start("mock", dir.file("disk.img"), kDisk,
                            std::string("{\"chap_user\":\"") + kUser + "\",\"chap_secret\":\"" + kSecret + "\"}"));
    }
    // Declared before the target so that it is destroyed after it: the target is stopped and
    // disconnected while the image's folder object still exists.
    ts::TempDir dir;
    e2e::Target t;
};

TEST_F(Chap, LibiscsiAndQemuLogInOnlyWithTheRightSecret) {
    E2E_REQUIRE_TOOLS("iscsi-inq", "qemu-img");
    struct Case {
        const char *what;
        std::string url;
        bool served;
    } cases[] = {
        {"right secret", chap_lun_url(t.port(), kUser, kSecret), true},
        {"wrong secret", chap_lun_url(t.port(), kUser, "not-the-secret-at-all"), false},
        {"wrong user", chap_lun_url(t.port(), "mallory", kSecret), false},
        {"no credentials", t.url(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ts::RunResult r = ts::run({"iscsi-inq", c.url}, e2e::kToolTimeoutMs);
        // Comparing the two booleans covers both directions: a refused login that should work and
        // an accepted one that should not.
        EXPECT_EQ(r.exit_code == 0, c.served) << e2e::describe(r);
        if (!c.served) {
            // A nonzero exit alone could also come from a dead target or a wrong port, so the
            // refusal must be named as one of authentication.
            EXPECT_NE((r.out + r.err).find("Authentication failure"), std::string::npos) << e2e::describe(r);
        }
        r = ts::run({"qemu-img", "info", c.url}, e2e::kToolTimeoutMs);
        EXPECT_EQ(r.exit_code == 0, c.served) << e2e::describe(r);
        if (c.served) {
            EXPECT_NE(r.out.find("virtual size: 64 MiB"), std::string::npos) << e2e::describe(r);
        }
    }
    // The secret never reaches the host's messages.
    EXPECT_EQ(std::string(nuvelka_last_error()).find(kSecret), std::string::npos) << nuvelka_last_error();

    // libiscsi also takes the secret from its environment, which keeps it out
    // of the process list.
    ts::RunResult r = ts::run({"iscsi-inq", "iscsi://" + std::string(kUser) + "@127.0.0.1:" +
                                                std::to_string(t.port()) + "/" + e2e::kIqn + "/0"},
                              e2e::kToolTimeoutMs, "", {std::string("LIBISCSI_CHAP_PASSWORD=") + kSecret});
    // The URL here names the user but carries no secret, so a successful login shows that the one
    // from the environment was used.
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
}

TEST_F(Chap, WritesGoThroughAnAuthenticatedSession) {
    E2E_REQUIRE_TOOLS("qemu-io");
    const std::string url = chap_lun_url(t.port(), kUser, kSecret);
    // Write and read are separate qemu-io processes, each with its own login, so the pattern read
    // back comes from the target and not from memory of the writing process.
    ts::RunResult r = ts::run({"qemu-io", "-f", "raw", "-c", "write -P 0x6c 1M 64k", url}, e2e::kToolTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    r = ts::run({"qemu-io", "-f", "raw", "-c", "read -P 0x6c 1M 64k", url}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    // The output is searched too, so a mismatch is caught without relying on the exit code alone.
    EXPECT_EQ(r.out.find("Pattern verification failed"), std::string::npos) << e2e::describe(r);
}

// Discovery shows only the target's name and portal: it takes CHAP when the
// initiator offers it, or None; the disk itself still needs the secret.
TEST_F(Chap, DiscoveryWorksWithAndWithoutCredentials) {
    E2E_REQUIRE_TOOLS("iscsi-ls");
    const std::string portal = "127.0.0.1:" + std::to_string(t.port());
    // In iSCSI a portal is listed as address:port,tag, where the tag is the portal group; the
    // expected line therefore ends in ",1" after the port.
    const std::string listed = "Target:" + e2e::kIqn + " Portal:" + portal + ",1";

    ts::RunResult r = ts::run({"iscsi-ls", "iscsi://" + portal}, e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find(listed), std::string::npos) << e2e::describe(r);

    // With -s iscsi-ls also logs in to the target to list its LUNs, so the credentials must work
    // for the disk session as well as for discovery.
    r = ts::run({"iscsi-ls", "-s", "iscsi://" + std::string(kUser) + "%" + kSecret + "@" + portal},
                e2e::kToolTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("Lun:0    Type:DIRECT_ACCESS"), std::string::npos) << e2e::describe(r);

    // Without -s there is only the discovery session, so the failure has to come from discovery
    // itself.
    r = ts::run({"iscsi-ls", "iscsi://" + std::string(kUser) + "%not-the-secret-at-all@" + portal},
                e2e::kToolTimeoutMs);
    EXPECT_NE(r.exit_code, 0) << "credentials that are offered are checked\n" << e2e::describe(r);
}

TEST(AccessOptions, BadValuesFailTheConnectWithMinusFive) {
    struct Case {
        const char *json;
        const char *message;
    } cases[] = {
        {R"({"allow_users":"no-such-user-here"})", "allow_users: no such user 'no-such-user-here'"},
        {R"({"allow_users":"nobody,,root"})", "allow_users: empty entry"},
        {R"({"chap_user":"alice"})", "chap_user needs chap_secret"},
        {R"({"chap_secret":"twelve-chars-secret"})", "chap_secret needs chap_user"},
        {R"({"chap_user":"alice","chap_secret":"short"})", "chap_secret is shorter than 12 characters"},
    };
    // Each bad value is tried with both kinds of URL, since the options must be checked the same
    // way whichever storage is used. The plain connect below must return 0 for the http URL too,
    // although a server is not normally found on port 1.
    for (const char *url : {"mock", "http://127.0.0.1:1"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(url) + " " + c.json);
            EXPECT_EQ(nuvelka_connect(url, nullptr, nullptr, c.json), NUVELKA_E_ARG);
            EXPECT_NE(std::string(nuvelka_last_error()).find(c.message), std::string::npos) << nuvelka_last_error();
            // Looks for the secret of the last case with its closing quote. The word alone would
            // also match the expected message, which contains "shorter than 12 characters".
            EXPECT_EQ(std::string(nuvelka_last_error()).find("short\""), std::string::npos);
            // Not connected: a good connect follows.
            ASSERT_EQ(nuvelka_connect(url, nullptr, nullptr, nullptr), 0) << nuvelka_last_error();
            // Leaves the library unconnected, so the next case again starts from that state.
            nuvelka_disconnect();
        }
    }
}

TEST(MockImage, IsCreatedReadableByItsOwnerOnly) {
    ts::TempDir dir;
    const std::string path = dir.file("new.img");
    // The umask belongs to the whole process. The result of start is kept in a variable, and
    // asserted only after the old mask is back, because a failing ASSERT_TRUE returns at once and
    // would leave the mask at 0 for later tests.
    const mode_t old_mask = umask(0);  // even with a permissive umask
    e2e::Target t;
    ::testing::AssertionResult started = t.start("mock", path, kDisk);
    umask(old_mask);
    ASSERT_TRUE(started);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
    // exactly 0600 with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
