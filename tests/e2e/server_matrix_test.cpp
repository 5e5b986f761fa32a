// The disk on every kind of WebDAV server it may meet, each with an existing
// image and with a missing path. A start either serves the disk with every
// byte right (what the initiator wrote reaches the file, and nothing else in
// it changes) or refuses and leaves the file exactly as it was: an existing
// one byte for byte, a missing one not created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_util.h"
#include "nuvelka.h"
#include "process.h"
#include "servers.h"

namespace {

using e2e::kMiB;

constexpr long long kExistingSize = 96 * kMiB;
constexpr long long kNewSize = 64 * kMiB;
constexpr long long kChunk = 2 * kMiB;  // the cache's unit of write-back
const std::string kName = "disk.img";

enum class Outcome { Served, Refused };

void PrintTo(Outcome o, std::ostream *os) { *os << (o == Outcome::Served ? "served" : "refused"); }

struct Server {
    const char *name;
    const char *binary;  // the row is skipped when it is not installed
    std::function<std::unique_ptr<ts::DavServer>()> make;
    Outcome want;
};

void PrintTo(const Server &s, std::ostream *os) { *os << s.name; }

enum class Disk { Existing, Missing };

void PrintTo(Disk d, std::ostream *os) { *os << (d == Disk::Existing ? "existing file" : "missing path"); }

template <class T, class... A>
std::function<std::unique_ptr<ts::DavServer>()> maker(A... a) {
    return [=] { return std::make_unique<T>(a...); };
}

// What each server does with a PUT that carries Content-Range decides the
// outcome: written in place or through a copy, the disk is served; refused
// (400, 501) or taken as a whole new body (rclone, 201), the start must fail
// before anything is written.
const Server kServers[] = {
    {"Apache", "apache2", maker<ts::ApacheDav>(), Outcome::Served},
    {"LighttpdInPlace", "lighttpd", maker<ts::LighttpdDav>(ts::LighttpdPartialPut::InPlace), Outcome::Served},
    {"LighttpdCopyModify", "lighttpd", maker<ts::LighttpdDav>(ts::LighttpdPartialPut::CopyModify), Outcome::Served},
    {"LighttpdNoPartialPut", "lighttpd", maker<ts::LighttpdDav>(ts::LighttpdPartialPut::None), Outcome::Refused},
    {"Nginx", "nginx", maker<ts::NginxDav>(), Outcome::Refused},
    {"Rclone", "rclone", maker<ts::RcloneDav>(false), Outcome::Refused},
    {"RcloneVfsCacheFull", "rclone", maker<ts::RcloneDav>(true), Outcome::Refused},
};

struct Write {
    long long offset;
    long long length;
    unsigned char pattern;
};

// The start, a range across a chunk boundary in the middle, the last block.
std::vector<Write> writes_for(long long disk) {
    const long long boundary = disk / 2 / kChunk * kChunk;
    return {{0, 64 * 1024, 0xa1}, {boundary - 32 * 1024, 64 * 1024, 0xb2}, {disk - 512, 512, 0xc3}};
}

// Names in the directory (the servers keep their locks and temporary files
// elsewhere, so only what the disk put there is listed).
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

std::string listing(const std::set<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += " " + n;
    return names.empty() ? " (nothing)" : s;
}

// Ok, or the sizes and the first few ranges in which the bytes differ, so a
// failure shows what happened to the file (replaced, cut, shifted).
::testing::AssertionResult same_content(const std::string &want, const std::string &got) {
    if (want == got) return ::testing::AssertionSuccess();
    std::ostringstream msg;
    msg << "want " << want.size() << " bytes, the file has " << got.size();
    const size_t n = std::min(want.size(), got.size());
    int shown = 0;
    for (size_t i = 0; i < n && shown < 5;) {
        if (want[i] == got[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && want[j] != got[j]) ++j;
        msg << "; bytes " << i << ".." << j - 1 << " differ";
        ++shown;
        i = j;
    }
    return ::testing::AssertionFailure() << msg.str();
}

// The end of a server's log, for failure messages.
std::string log_tail(const ts::DavServer &dav) {
    const std::string log = dav.log();
    return "--- server log (end):\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// qemu-io reports a failed command on stdout and still exits 0.
bool qemu_io_ok(const ts::RunResult &r) { return r.exit_code == 0 && r.out.find("failed") == std::string::npos; }

class ServerMatrix : public ::testing::TestWithParam<std::tuple<Server, Disk>> {};

TEST_P(ServerMatrix, ServesEveryByteRightOrRefusesWithTheFileUntouched) {
    const Server &srv = std::get<0>(GetParam());
    const Disk disk = std::get<1>(GetParam());
    if (ts::which(srv.binary).empty()) GTEST_SKIP() << srv.binary << " is not installed";
    for (const char *tool : {"qemu-io", "qemu-img"}) ASSERT_FALSE(ts::which(tool).empty()) << tool << " is missing";

    std::unique_ptr<ts::DavServer> dav = srv.make();
    ASSERT_TRUE(dav->ok()) << dav->error();
    const std::string local = dav->local_path(kName);

    // `image` is what the file must hold at the end.
    std::string image;
    long long size_arg = kNewSize;
    if (disk == Disk::Existing) {
        const std::vector<unsigned char> bytes = ts::random_bytes(size_t(kExistingSize), 20261225);
        image.assign(bytes.begin(), bytes.end());
        ASSERT_TRUE(dav->write_local(kName, image));
        size_arg = 0;  // the file's own size
    }
    const std::set<std::string> before = names_in(dav->docroot());

    e2e::Target target;
    const ::testing::AssertionResult started = target.start(dav->base_url(), kName, size_arg);
    ::testing::Test::RecordProperty("outcome", started ? "served" : "refused: " + std::string(started.message()));
    if (!started) {
        EXPECT_EQ(srv.want, Outcome::Refused) << "the start failed: " << started.message() << "\n" << log_tail(*dav);
        ASSERT_TRUE(dav->settle()) << "the server still has writes to store\n" << log_tail(*dav);
        if (disk == Disk::Existing) {
            EXPECT_TRUE(same_content(image, ts::read_file(local))) << "a refused start changed the file";
        } else {
            std::error_code ec;
            EXPECT_FALSE(std::filesystem::exists(local, ec))
                << "a refused start left a file of " << ts::read_file(local).size() << " bytes";
        }
        EXPECT_EQ(before, names_in(dav->docroot())) << "after:" << listing(names_in(dav->docroot()));
        return;
    }

    // Served: whatever the initiator writes must reach the file, and only
    // that. A failing step does not end the test: what became of the file
    // is checked in any case.
    EXPECT_EQ(srv.want, Outcome::Served) << "the start accepted a server that cannot write a range in place";
    const long long disk_size = disk == Disk::Existing ? kExistingSize : kNewSize;
    EXPECT_NE(std::string(nuvelka_stats()).find("\"capacity\":" + std::to_string(disk_size) + ","), std::string::npos)
        << nuvelka_stats();
    if (disk == Disk::Missing) image.assign(size_t(kNewSize), '\0');

    std::vector<std::string> argv = {"qemu-io", "-f", "raw"};
    for (const Write &w : writes_for(disk_size)) {
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "write -P 0x%02x %lld %lld", w.pattern, w.offset, w.length);
        argv.insert(argv.end(), {"-c", cmd});
        std::fill_n(image.begin() + w.offset, w.length, char(w.pattern));
    }
    argv.insert(argv.end(), {"-c", "flush", target.url()});  // SYNCHRONIZE CACHE
    ts::RunResult r = ts::run(argv, e2e::kToolTimeoutMs);
    EXPECT_TRUE(qemu_io_ok(r)) << e2e::describe(r);

    // The whole disk read back through the target: the written ranges and
    // the bytes around them.
    ts::TempDir dir;
    r = ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", target.url(), dir.file("back.img")},
                e2e::kBulkTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    if (r.exit_code == 0) {
        EXPECT_TRUE(same_content(image, ts::read_file(dir.file("back.img")))) << "read through the target";
    }

    EXPECT_EQ(nuvelka_flush(), 0) << nuvelka_last_error();
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();
    ASSERT_TRUE(dav->settle()) << "the server still has writes to store\n" << log_tail(*dav);
    EXPECT_TRUE(same_content(image, ts::read_file(local)))
        << "the file on the server after the stop\n" << log_tail(*dav);
    EXPECT_EQ(std::set<std::string>{kName}, names_in(dav->docroot())) << "after:" << listing(names_in(dav->docroot()));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerMatrix,
                         ::testing::Combine(::testing::ValuesIn(kServers),
                                            ::testing::Values(Disk::Existing, Disk::Missing)),
                         [](const ::testing::TestParamInfo<ServerMatrix::ParamType> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) == Disk::Existing ? "_ExistingFile" : "_MissingPath");
                         });

}  // namespace
