// Read-only disks: served from a plain HTTP folder (nginx without dav
// methods) or a WebDAV server without a single write, lock or delete; the
// LUN write-protected; a file that changes on the server fails its reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "nuvelka.h"
#include "pdu_initiator.h"
#include "process.h"
#include "serve_util.h"
#include "servers.h"

namespace {

constexpr long long kFileBytes = 96 * e2e::kMiB;
const std::string kReadOnly = R"({"read_only":true})";

// Bytes that differ from block to block, so a misplaced chunk shows.
std::string pattern(long long n, uint32_t seed) {
    std::string s(static_cast<std::size_t>(n), '\0');
    uint32_t x = seed;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        for (std::size_t k = 0; k < 4 && i + k < s.size(); ++k) s[i + k] = static_cast<char>(x >> (8 * k));
    }
    return s;
}

// Every request line of the access log whose method writes, locks or deletes.
std::vector<std::string> writing_requests(const std::string &log) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        for (const char *m : {"\"PUT ", "\"LOCK ", "\"UNLOCK ", "\"DELETE ", "\"MKCOL ", "\"MOVE ", "\"COPY ",
                              "\"PROPPATCH ", "PUT /", "LOCK /", "DELETE /"})
            if (line.find(m) != std::string::npos) {
                out.push_back(line);
                break;
            }
        at = end + 1;
    }
    return out;
}

struct Sense {
    uint8_t status = 0xff, key = 0xff, asc = 0xff, ascq = 0xff;
};

Sense sense_of(const ts::PduInitiator::ScsiResult &r) {
    Sense s;
    s.status = r.status;
    if (r.sense.size() >= 14) {
        s.key = r.sense[2] & 0x0f;
        s.asc = r.sense[12];
        s.ascq = r.sense[13];
    }
    return s;
}

// The checks every read-only LUN must pass: WP in MODE SENSE (6) and (10),
// DATA PROTECT / WRITE PROTECTED for WRITE(10) and WRITE SAME(16), GOOD for
// SYNCHRONIZE CACHE and READ.
// The whole LUN, read out with qemu-img, is `content`.
void expect_lun_holds(const e2e::Target &target, const std::string &content) {
    ts::TempDir dir;
    const std::string out = dir.file("copy.img");
    ts::RunResult r =
        ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", target.url(), out}, e2e::kBulkTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(out), content));
}

void expect_write_protected(int port) {
    ts::PduInitiator ini;
    ASSERT_TRUE(ini.connect(port)) << ini.last_error;
    ASSERT_TRUE(ini.login_normal(e2e::kIqn)) << ini.last_error;

    const uint8_t ms6[6] = {0x1a, 0x08, 0x3f, 0, 0xff, 0};
    auto r = ini.scsi(ms6, sizeof ms6, 0xff, true, false);
    ASSERT_TRUE(r.ok && r.status == 0 && r.data.size() >= 4) << ini.last_error;
    EXPECT_EQ(r.data[2] & 0x80, 0x80) << "MODE SENSE(6) shows no WP bit";
    const uint8_t ms10[10] = {0x5a, 0x08, 0x3f, 0, 0, 0, 0, 0x01, 0x00, 0};
    r = ini.scsi(ms10, sizeof ms10, 256, true, false);
    ASSERT_TRUE(r.ok && r.status == 0 && r.data.size() >= 8) << ini.last_error;
    EXPECT_EQ(r.data[3] & 0x80, 0x80) << "MODE SENSE(10) shows no WP bit";

    r = ini.write_blocks(8, std::vector<uint8_t>(512, 0x5a));
    ASSERT_TRUE(r.ok) << ini.last_error;
    Sense s = sense_of(r);
    EXPECT_EQ(s.status, 0x02);
    EXPECT_EQ(s.key, 0x07) << "WRITE(10) needs DATA PROTECT";
    EXPECT_EQ(s.asc, 0x27) << "WRITE(10) needs WRITE PROTECTED";
    EXPECT_EQ(s.ascq, 0x00);

    uint8_t ws16[16] = {0x93, 0};
    ts::put64(ws16 + 2, 16);
    ts::put32(ws16 + 10, 8);
    r = ini.scsi(ws16, sizeof ws16, 512, false, true, std::vector<uint8_t>(512, 0));
    ASSERT_TRUE(r.ok) << ini.last_error;
    s = sense_of(r);
    EXPECT_EQ(s.key, 0x07) << "WRITE SAME(16) needs DATA PROTECT";
    EXPECT_EQ(s.asc, 0x27);

    const uint8_t sync10[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r = ini.scsi(sync10, sizeof sync10, 0, false, false);
    ASSERT_TRUE(r.ok) << ini.last_error;
    EXPECT_EQ(r.status, 0) << "SYNCHRONIZE CACHE of a read-only disk is GOOD";

    r = ini.read_blocks(0, 8);
    ASSERT_TRUE(r.ok) << ini.last_error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ini.logout());
}

TEST(ReadOnly, PlainNginxFolderServesTheFileWriteProtected) {
    E2E_REQUIRE_TOOLS("nginx", "qemu-img");
    ts::NginxDav nginx(ts::NginxMode::Plain);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string content = pattern(kFileBytes, 7);
    ASSERT_TRUE(nginx.write_local("disk.img", content));

    e2e::Target target;
    ASSERT_TRUE(target.start(nginx.base_url(), "disk.img", 0, kReadOnly));
    EXPECT_NE(std::string(nuvelka_stats()).find("\"capacity\":" + std::to_string(kFileBytes)), std::string::npos)
        << nuvelka_stats();

    ASSERT_NO_FATAL_FAILURE(expect_lun_holds(target, content));

    expect_write_protected(target.port());
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
    target.disconnect();

    const std::string log = nginx.access_log();
    EXPECT_NE(log.find("GET /disk.img"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(writing_requests(log), std::vector<std::string>{});
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(nginx.local_path("disk.img")), content)) << "the file changed";
}

TEST(ReadOnly, ApacheGetsNoPutNorLock) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-img");
    ts::ApacheDav apache;
    ASSERT_TRUE(apache.ok()) << apache.error();
    const std::string content = pattern(64 * e2e::kMiB, 11);
    ASSERT_TRUE(apache.write_local("disk.img", content));

    e2e::Target target;
    ASSERT_TRUE(target.start(apache.base_url(), "disk.img", 0, kReadOnly));
    ASSERT_NO_FATAL_FAILURE(expect_lun_holds(target, content));
    expect_write_protected(target.port());
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
    target.disconnect();

    const std::string log = apache.access_log();
    EXPECT_NE(log.find("PROPFIND /disk.img"), std::string::npos) << "the size comes from PROPFIND:\n"
                                                                 << log.substr(0, 2000);
    EXPECT_EQ(writing_requests(log), std::vector<std::string>{});
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(apache.local_path("disk.img")), content)) << "the file changed";
}

TEST(ReadOnly, SizesTheFileDoesNotHoldAreRefusedAndSmallerOnesServeItsStart) {
    E2E_REQUIRE_TOOLS("nginx");
    ts::NginxDav nginx(ts::NginxMode::Plain);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ASSERT_TRUE(nginx.write_local("disk.img", pattern(kFileBytes, 3)));
    {
        e2e::Target target;
        ::testing::AssertionResult started = target.start(nginx.base_url(), "disk.img", 128 * e2e::kMiB, kReadOnly);
        ASSERT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("never grown"), std::string::npos) << started.message();
    }
    {
        e2e::Target target;
        ::testing::AssertionResult started = target.start(nginx.base_url(), "missing.img", 0, kReadOnly);
        ASSERT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("never created"), std::string::npos) << started.message();
    }
    {
        e2e::Target target;
        ASSERT_TRUE(target.start(nginx.base_url(), "disk.img", 64 * e2e::kMiB, kReadOnly));
        EXPECT_NE(std::string(nuvelka_stats()).find("\"capacity\":" + std::to_string(64 * e2e::kMiB)),
                  std::string::npos)
            << nuvelka_stats();
    }
    EXPECT_EQ(writing_requests(nginx.access_log()), std::vector<std::string>{});
    EXPECT_EQ(ts::read_file(nginx.local_path("disk.img")).size(), static_cast<std::size_t>(kFileBytes));
}

TEST(ReadOnly, ARedirectIsFollowedOnceWithinTheHostAndElsewhereOnlyWhenAllowed) {
    E2E_REQUIRE_TOOLS("nginx");
    ts::NginxDav nginx(ts::NginxMode::Plain);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string content = pattern(kFileBytes, 5);
    ASSERT_TRUE(nginx.write_local("disk.img", content));
    {
        e2e::Target target;
        ASSERT_TRUE(target.start(nginx.base_url(), "redirect/disk.img", 0, kReadOnly));
        ts::PduInitiator ini;
        ASSERT_TRUE(ini.connect(target.port()) && ini.login_normal(e2e::kIqn)) << ini.last_error;
        auto r = ini.read_blocks(81920, 8);  // 40 MiB in
        ASSERT_TRUE(r.ok && r.status == 0) << ini.last_error;
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), content.substr(40 * e2e::kMiB, 4096));
        EXPECT_TRUE(ini.logout());
    }
    // Every read after the start goes to the final URL.
    const std::string log = nginx.access_log();
    std::size_t redirected = 0;
    for (std::size_t at = 0; (at = log.find("GET /redirect/disk.img", at)) != std::string::npos; ++at) ++redirected;
    EXPECT_LE(redirected, 2u) << log.substr(0, 4000);
    {
        e2e::Target target;
        ::testing::AssertionResult started = target.start(nginx.base_url(), "away/disk.img", 0, kReadOnly);
        ASSERT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("another scheme or host"), std::string::npos)
            << started.message();
    }
    {
        e2e::Target target;
        ASSERT_TRUE(target.start(nginx.base_url(), "away/disk.img", 0,
                                 R"({"read_only":true,"follow_redirects":"any"})"));
        ts::PduInitiator ini;
        ASSERT_TRUE(ini.connect(target.port()) && ini.login_normal(e2e::kIqn)) << ini.last_error;
        auto r = ini.read_blocks(0, 8);
        ASSERT_TRUE(r.ok && r.status == 0) << ini.last_error;
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), content.substr(0, 4096));
        EXPECT_TRUE(ini.logout());
    }
}

TEST(ReadOnly, AFileChangedOnTheServerFailsItsReads) {
    E2E_REQUIRE_TOOLS("nginx");
    ts::NginxDav nginx(ts::NginxMode::Plain);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ASSERT_TRUE(nginx.write_local("disk.img", pattern(kFileBytes, 1)));
    e2e::Target target;
    ASSERT_TRUE(target.start(nginx.base_url(), "disk.img", 0, kReadOnly));
    ts::PduInitiator ini;
    ASSERT_TRUE(ini.connect(target.port()) && ini.login_normal(e2e::kIqn)) << ini.last_error;
    auto r = ini.read_blocks(0, 8);
    ASSERT_TRUE(r.ok && r.status == 0) << ini.last_error;

    // Another version of the file, of another size (so its ETag differs too).
    ASSERT_TRUE(nginx.write_local("disk.img", pattern(kFileBytes + 2 * e2e::kMiB, 2)));
    r = ini.read_blocks(163840, 8);  // 80 MiB in: not cached
    ASSERT_TRUE(r.ok) << ini.last_error;
    EXPECT_EQ(r.status, 0x02) << "a read of the changed file must fail";
    EXPECT_NE(std::string(nuvelka_last_error()).find("changed on the server"), std::string::npos)
        << nuvelka_last_error();
    // And so does every later one that needs the server.
    r = ini.read_blocks(122880, 8);  // 60 MiB in
    ASSERT_TRUE(r.ok) << ini.last_error;
    EXPECT_EQ(r.status, 0x02);
    EXPECT_TRUE(ini.logout());
}

TEST(ReadOnly, AMockFileIsServedWriteProtectedAndLeftAsItWas) {
    ts::TempDir dir;
    const std::string path = dir.file("disk.img");
    const std::string content = pattern(64 * e2e::kMiB, 9);
    ASSERT_TRUE(ts::write_file(path, content));
    e2e::Target target;
    ASSERT_TRUE(target.start("mock", path, 0, kReadOnly));
    expect_write_protected(target.port());
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
    target.disconnect();
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(path), content));
}

TEST(ReadOnly, ServeRefusesAnotherSizeUnlessForcedToServeTheStart) {
    ts::TempDir dir;
    const std::string path = dir.file("disk.img");
    const std::string content = pattern(kFileBytes, 4);
    ASSERT_TRUE(ts::write_file(path, content));
    for (const char *size : {"128M", "64M"}) {
        ts::RunResult r = ts::run(e2e::serve_argv(dir.path(), {"--path", path, "--read-only", "--size", size, "--port",
                                                               std::to_string(ts::free_port())}),
                                  e2e::kToolTimeoutMs);
        EXPECT_EQ(r.exit_code, 2) << size << ": " << e2e::describe(r);
        EXPECT_NE(r.err.find(std::string(size) == "128M" ? "never grown" : "--force serves only"), std::string::npos)
            << r.err;
    }
    ts::Child serve;
    int port = 0;
    const std::string log = dir.file("serve.log");
    ASSERT_TRUE(e2e::start_serve(serve, port, dir.path(), log, {"--path", path, "--read-only", "--size", "64M", "--force"}));
    EXPECT_NE(ts::read_file(log).find("Disk:    64 MiB"), std::string::npos) << ts::read_file(log);
    serve.stop();
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(path), content));
}

}  // namespace
