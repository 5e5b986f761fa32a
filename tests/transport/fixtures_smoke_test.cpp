// The DAV server fixtures come up and serve PUT and ranged GET, and the fault
// proxy's hold faults act on them, checked with the curl command-line tool so
// that nothing of the library is involved.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "fault_proxy.h"
#include "process.h"
#include "servers.h"

namespace {

// One server setup to test. The server is made through a function, so it starts inside the running
// test and not when the parameters are registered.
struct Case {
    const char *name;
    std::function<std::unique_ptr<ts::DavServer>()> make;
    std::vector<std::string> auth;  // extra curl options
    // Kept as text because it is compared directly with the status curl prints.
    const char *partial_put;        // status of an in-place partial PUT
};

// GoogleTest finds this by its name and prints the short name in failures instead of the raw bytes
// of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FixturesSmoke : public ::testing::TestWithParam<Case> {};

TEST_P(FixturesSmoke, PutThenRangedGet) {
    if (ts::which("curl").empty()) GTEST_SKIP() << "curl not installed";
    std::unique_ptr<ts::DavServer> srv = GetParam().make();
    ASSERT_TRUE(srv->ok()) << srv->error();

    ts::TempDir tmp;
    const std::string body = "0123456789abcdefghij";
    ASSERT_TRUE(ts::write_file(tmp.file("up.bin"), body));
    const std::string url = srv->base_url() + "/disk.img";

    // The body is thrown away and -w prints the status, so stdout holds only the code. -T sends
    // the file as a PUT.
    std::vector<std::string> put = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", tmp.file("up.bin")};
    put.insert(put.end(), GetParam().auth.begin(), GetParam().auth.end());
    put.push_back(url);
    ts::RunResult r = ts::run(put, 30000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Either success code is accepted, since the check that counts is the file content below.
    EXPECT_TRUE(r.out == "201" || r.out == "204") << r.out << "\n" << srv->log();
    EXPECT_EQ(ts::read_file(srv->local_path("disk.img")), body);

    // The headers go to a file, which leaves only the body on stdout. The range includes both
    // ends, so 5-9 is the five bytes "56789".
    std::vector<std::string> get = {"curl", "-sS", "-D", tmp.file("hdr"), "-r", "5-9"};
    get.insert(get.end(), GetParam().auth.begin(), GetParam().auth.end());
    get.push_back(url);
    r = ts::run(get, 30000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "56789");
    EXPECT_NE(ts::read_file(tmp.file("hdr")).find(" 206"), std::string::npos);
}

// A file the test placed itself must be writable in place by the server.
TEST_P(FixturesSmoke, PartialPutOnPlacedFile) {
    if (ts::which("curl").empty()) GTEST_SKIP() << "curl not installed";
    std::unique_ptr<ts::DavServer> srv = GetParam().make();
    ASSERT_TRUE(srv->ok()) << srv->error();
    ASSERT_TRUE(srv->write_local("disk.img", std::string(16, 'a')));

    // --data-binary alone would make a POST, so -X changes the method. The two bytes of "XY" match
    // the range 4-5 of 16.
    std::vector<std::string> put = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                    "--data-binary", "XY", "-H", "Content-Range: bytes 4-5/16"};
    put.insert(put.end(), GetParam().auth.begin(), GetParam().auth.end());
    put.push_back(srv->base_url() + "/disk.img");
    ts::RunResult r = ts::run(put, 30000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().partial_put) << srv->log();
    // After a 204 the file must be four 'a', "XY" and ten 'a', still 16 bytes. After any other
    // status it must be unchanged, which shows that a refused partial PUT did not replace the
    // whole file.
    const bool written = r.out == "204";
    EXPECT_EQ(ts::read_file(srv->local_path("disk.img")), written ? "aaaaXYaaaaaaaaaa" : std::string(16, 'a'));
}

// Changes only the scheme; user and password stay at the DavOptions defaults, which the
// alice:s3cret arguments below must match.
ts::DavOptions auth_opts(ts::DavAuth a) {
    ts::DavOptions o;
    o.auth = a;
    return o;
}

// The last argument turns the case name into the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, FixturesSmoke,
    ::testing::Values(
        Case{"Apache", [] { return std::make_unique<ts::ApacheDav>(); }, {}, "204"},
        Case{"ApacheBasic", [] { return std::make_unique<ts::ApacheDav>(auth_opts(ts::DavAuth::Basic)); },
             {"--basic", "-u", "alice:s3cret"}, "204"},
        Case{"ApacheDigest", [] { return std::make_unique<ts::ApacheDav>(auth_opts(ts::DavAuth::Digest)); },
             {"--digest", "-u", "alice:s3cret"}, "204"},
        Case{"Lighttpd", [] { return std::make_unique<ts::LighttpdDav>(); }, {}, "204"},
        Case{"Nginx", [] { return std::make_unique<ts::NginxDav>(); }, {}, "501"}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Without credentials a protected server must refuse, or the auth cases
// above prove nothing.
TEST(FixturesSmokeAuth, ApacheRefusesWithoutCredentials) {
    if (ts::which("curl").empty()) GTEST_SKIP() << "curl not installed";
    for (ts::DavAuth a : {ts::DavAuth::Basic, ts::DavAuth::Digest}) {
        ts::ApacheDav srv(auth_opts(a));
        ASSERT_TRUE(srv.ok()) << srv.error();
        // The path does not exist, so a 401 instead of a 404 also shows that credentials are
        // checked before the file is looked up.
        ts::RunResult r = ts::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", srv.base_url() + "/x"});
        EXPECT_EQ(r.out, "401");
    }
}

using Clock = std::chrono::steady_clock;

// The hold faults of the fault proxy, against Apache with curl: a held PUT
// reaches the server only hold_ms after it arrived, whether its client still
// waits for the answer or was dropped long before.

// Without "Expect: 100-continue" (as the library sends its PUTs): the proxy
// answers no interim 100, so curl would wait a second before the body.
ts::RunResult curl_put(const std::string &file, const std::string &url) {
    return ts::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-T", file, url}, 30000);
}

struct HoldCase {
    const char *name;
    ts::Fault fault;
    ts::FaultParams params;
    int curl_exit;          // 52: empty reply, 56: reset
    const char *http_code;  // as curl's %{http_code} shows it
};

TEST(FixturesSmokeFaultProxy, HeldPutReachesServerAfterHold) {
    if (ts::which("curl").empty()) GTEST_SKIP() << "curl not installed";
    const HoldCase cases[] = {
        {"hold then forward", ts::Fault::HoldThenForward, {.hold_ms = 1500}, 0, "204"},
        {"drop, then forward", ts::Fault::HoldDropForward, {.hold_ms = 3000, .drop_ms = 200}, 52, "000"},
        {"reset, then forward", ts::Fault::HoldDropForward,
         {.hold_ms = 3000, .drop_ms = 200, .drop_reset = true}, 56, "000"},
    };
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ts::TempDir tmp;
    ASSERT_TRUE(ts::write_file(tmp.file("new.bin"), "new contents"));
    const std::string target = srv.local_path("disk.img");

    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(srv.write_local("disk.img", "old contents"));
        ts::FaultProxy proxy(srv.port());
        ASSERT_TRUE(proxy.ok());
        proxy.set_fault("PUT", c.fault, 1, c.params);
        const auto hold = std::chrono::milliseconds(c.params.hold_ms);
        const auto start = Clock::now();
        // The request arrives after `start`, so before start + hold the server
        // cannot have it; a check that runs later (a loaded machine) proves nothing.
        const auto expect_not_yet = [&] {
            const std::string contents = ts::read_file(target);
            const uint64_t delivered = proxy.delivered_late();
            if (Clock::now() >= start + hold) return;
            EXPECT_EQ(contents, "old contents");
            EXPECT_EQ(delivered, 0u);
        };
        ts::RunResult r;
        uint64_t delivered_when_returned = 0;
        {
            std::jthread client([&] {
                r = curl_put(tmp.file("new.bin"), proxy.base_url() + "/disk.img");
                delivered_when_returned = proxy.delivered_late();
            });
            EXPECT_TRUE(proxy.wait_seen("PUT", 1, 30000));
            expect_not_yet();
        }
        const auto returned = Clock::now() - start;
        EXPECT_EQ(r.exit_code, c.curl_exit) << r.err;
        EXPECT_EQ(r.out, c.http_code);
        if (c.fault == ts::Fault::HoldThenForward) {
            EXPECT_GE(returned, hold);  // the answer comes after the hold
        } else {
            // The drop comes 2.8 s before the delivery: slack enough for curl
            // to return in between on a loaded machine.
            EXPECT_GE(returned, std::chrono::milliseconds(c.params.drop_ms));
            EXPECT_EQ(delivered_when_returned, 0u);
            expect_not_yet();
        }

        EXPECT_TRUE(proxy.wait_delivered_late(1, 30000));
        EXPECT_GE(Clock::now() - start, hold);
        EXPECT_EQ(ts::read_file(target), "new contents") << srv.log();
        EXPECT_EQ(proxy.delivered_late(), 1u);
    }
}

// Holding "every PUT for a while": requests held before the rule is cleared
// are still delivered, a later one goes straight through, and a hold not yet
// due when the proxy goes away is dropped without delaying its destructor.
TEST(FixturesSmokeFaultProxy, HoldsOutliveTheirRule) {
    if (ts::which("curl").empty()) GTEST_SKIP() << "curl not installed";
    ts::ApacheDav srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ts::TempDir tmp;
    ASSERT_TRUE(ts::write_file(tmp.file("new.bin"), "new contents"));
    auto proxy = std::make_unique<ts::FaultProxy>(srv.port());
    ASSERT_TRUE(proxy->ok());
    const auto put = [&](const char *name) { return curl_put(tmp.file("new.bin"), proxy->base_url() + "/" + name); };

    proxy->set_fault("PUT", ts::Fault::HoldDropForward, -1, {.hold_ms = 1500});
    for (const char *name : {"a", "b"}) EXPECT_EQ(put(name).exit_code, 52) << name;
    proxy->clear_faults();
    ts::RunResult r = put("c");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "201");
    EXPECT_TRUE(proxy->wait_delivered_late(2, 30000));
    for (const char *name : {"a", "b", "c"}) EXPECT_EQ(ts::read_file(srv.local_path(name)), "new contents") << name;
    EXPECT_EQ(proxy->seen("PUT"), 3u);
    EXPECT_EQ(proxy->faulted("PUT"), 2u);

    proxy->set_fault("PUT", ts::Fault::HoldDropForward, -1, {.hold_ms = 60000});
    EXPECT_EQ(put("d").exit_code, 52);
    const auto t0 = Clock::now();
    proxy.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(srv.local_path("d")));
}

TEST(FixturesSmokeProcess, RunCollectsOutputAndTimesOut) {
    // cat ends only when its stdin is closed, so this also checks that run closes the pipe after
    // writing the input.
    ts::RunResult r = ts::run({"sh", "-c", "cat; echo oops >&2; exit 3"}, 10000, "hello");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "oops\n");

    // The 30-second sleep is far beyond the 200 ms limit, so only the kill can end it this early.
    r = ts::run({"sleep", "30"}, 200);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);

    r = ts::run({"no-such-program-nuvelka"});
    EXPECT_EQ(r.exit_code, -1);
}

}  // namespace
