// --cache-size: a working set larger than the default cache that fits the
// one asked for is read a second time from memory alone (no GET, no miss),
// and nuvelka-serve's memory stays within the cache plus its documented
// overhead.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_util.h"
#include "process.h"
#include "serve_util.h"
#include "servers.h"

namespace {

constexpr long long kCacheBytes = 1024 * e2e::kMiB;
constexpr long long kFileBytes = 768 * e2e::kMiB;
// What the memory of nuvelka-serve may take beyond the cache (see the
// README's "Memory"): the slot table (about 0.06 % of the cache), the
// program, libcurl and the threads' resident stacks.
constexpr long long kOverheadBytes = kCacheBytes / 1024 + 48 * e2e::kMiB;

// A sanitizer's shadow memory counts as resident too: no bound holds there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Writes a file of n bytes that differs in every 4 KiB, a piece at a time.
bool write_big(const std::string &path, long long n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::string piece(1 << 20, '\0');
    bool ok = true;
    for (long long at = 0; at < n && ok; at += static_cast<long long>(piece.size())) {
        for (std::size_t k = 0; k < piece.size(); k += 4096)
            std::snprintf(&piece[k], 32, "%016llx", static_cast<unsigned long long>(at + static_cast<long long>(k)));
        ok = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    }
    return std::fclose(f) == 0 && ok;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// One counter of the last "stats: {...}" line that SIGUSR1 made
// nuvelka-serve print; -1 when none came.
long long stat_after_usr1(ts::Child &serve, const std::string &log, const char *key) {
    const std::size_t before = count_of(ts::read_file(log), "stats: {");
    kill(serve.pid(), SIGUSR1);
    if (!e2e::poll_until([&] { return count_of(ts::read_file(log), "stats: {") > before; }, 10000)) return -1;
    const std::string text = ts::read_file(log);
    const std::size_t line = text.rfind("stats: {");
    const std::string pat = std::string("\"") + key + "\":";
    const std::size_t at = text.find(pat, line);
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + pat.size(), nullptr, 10);
}

// VmHWM of a process: its peak resident memory in bytes, or -1.
long long peak_rss(pid_t pid) {
    const std::string status = ts::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtoll(status.c_str() + at + 6, nullptr, 10) * 1024;
}

TEST(CacheSize, AWorkingSetThatFitsIsReadASecondTimeWithoutAGet) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-img");
    ts::ApacheDav apache;
    ASSERT_TRUE(apache.ok()) << apache.error();
    const std::string file = apache.local_path("big.img");
    ASSERT_TRUE(write_big(file, kFileBytes));
    ASSERT_TRUE(apache.chown_to_server(file));

    ts::TempDir dir;
    const std::string log = dir.file("serve.log");
    ts::Child serve;
    int port = 0;
    ASSERT_TRUE(e2e::start_serve(serve, port, dir.path(), log,
                                 {"--url", apache.base_url(), "--path", "big.img", "--read-only", "--cache-size",
                                  "1G"}));
    const std::string out = dir.file("copy.img");
    auto pass = [&] {
        return ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", e2e::lun_url(port), out},
                       e2e::kBulkTimeoutMs);
    };
    ts::RunResult r = pass();
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r) << ts::read_file(log);
    const long long misses_1 = stat_after_usr1(serve, log, "cache_misses");
    const std::size_t gets_1 = count_of(apache.access_log(), "GET /big.img");
    ASSERT_GE(misses_1, 0) << ts::read_file(log);

    r = pass();
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    const long long misses_2 = stat_after_usr1(serve, log, "cache_misses");
    const std::size_t gets_2 = count_of(apache.access_log(), "GET /big.img");
    const long long rss = peak_rss(serve.pid());
    std::printf("cache 1 GiB, file 768 MiB: first pass %zu GETs, %lld misses; second pass %zu GETs, %lld misses; "
                "peak RSS %lld MiB (bound %lld MiB)\n",
                gets_1, misses_1, gets_2 - gets_1, misses_2 - misses_1, rss >> 20,
                (kCacheBytes + kOverheadBytes) >> 20);
    EXPECT_EQ(gets_2, gets_1) << "the second pass went to the server";
    EXPECT_EQ(misses_2, misses_1) << "the second pass missed the cache";
    EXPECT_GT(rss, 0);
    if (!kSanitized) {
        EXPECT_LT(rss, kCacheBytes + kOverheadBytes);
    }
    EXPECT_GE(gets_1, static_cast<std::size_t>(kFileBytes / (2 * e2e::kMiB))) << "the first pass read every chunk";

    kill(serve.pid(), SIGTERM);
    EXPECT_EQ(e2e::wait_exit(serve, 60000), 0) << ts::read_file(log);
}

TEST(CacheSize, SizesOutsideTheLimitsAreRefused) {
    for (const char *bad : {"32M", "65M", "99M", "2T"}) {
        ts::TempDir dir;
        ts::RunResult r = ts::run(
            e2e::serve_argv(dir.path(), {"--cache-size", bad, "--port", std::to_string(ts::free_port())}),
            e2e::kToolTimeoutMs);
        EXPECT_EQ(r.exit_code, 2) << bad << ": " << e2e::describe(r);
        EXPECT_NE(r.err.find("cache size"), std::string::npos) << r.err;
    }
}

}  // namespace
