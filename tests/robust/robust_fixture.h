// Shared pieces of the robustness tests: process resource probes, bounded
// polling, the statistics JSON, SCSI helpers over the raw-PDU initiator, and
// two fixtures: a mock disk, and a disk on Apache mod_dav reached through the
// fault-injecting proxy.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "nuvelka.h"
#include "pdu_initiator.h"
#include "process.h"
#include "servers.h"
#include "storage/storage.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RB_SANITIZED 1
#endif
#endif
#ifndef RB_SANITIZED
#define RB_SANITIZED 0
#endif

namespace rb {

using namespace std::chrono_literals;

inline constexpr long long kDiskBytes = 67108864;  // 64 MiB: 32 chunks
inline constexpr std::chrono::milliseconds kFaultRetryWindow{300};
inline constexpr uint32_t kChunk = 2097152;
inline constexpr uint32_t kBlocksPerChunk = kChunk / 512;
// Sanitizer builds keep freed memory in quarantine, so resident memory says
// nothing about leaks there (LeakSanitizer checks those builds instead).
inline constexpr bool kMeasureRss = !RB_SANITIZED;

inline std::string last_error() { return nuvelka_last_error(); }

inline int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Resident memory in KiB (VmRSS), or -1.
inline long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// One member of the statistics JSON, as text ("?" when missing).
inline std::string stat_field(const std::string &json, const std::string &key) {
    auto p = json.find("\"" + key + "\":");
    if (p == std::string::npos) return "?";
    p += key.size() + 3;
    return json.substr(p, json.find_first_of(",}", p) - p);
}
inline std::string stat(const std::string &key) { return stat_field(nuvelka_stats(), key); }

// Starts the target on a reserved port (another one when the bind fails).
inline int start_target(const std::string &path, long long size, int *port) {
    return ts::start_on_free_port([&](int p) { return nuvelka_start(path.c_str(), size, p); }, NUVELKA_E_NET, port);
}

// Offset of the first differing byte, or -1 when equal (sizes included).
inline long long first_diff(const std::string &a, const std::vector<uint8_t> &b) {
    const size_t n = std::min(a.size(), b.size());
    if (n > 0 && std::memcmp(a.data(), b.data(), n) == 0) return a.size() == b.size() ? -1 : static_cast<long long>(n);
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(a[i]) != b[i]) return static_cast<long long>(i);
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) { return ts::random_bytes(n, seed); }

// ---- SCSI over the raw initiator ---------------------------------------------------

using Result = ts::PduInitiator::ScsiResult;

inline uint8_t sense_key(const Result &r) { return r.sense.size() > 2 ? r.sense[2] & 0x0f : 0xff; }
inline uint8_t sense_asc(const Result &r) { return r.sense.size() > 12 ? r.sense[12] : 0xff; }

inline ::testing::AssertionResult is_good(const Result &r, const ts::PduInitiator &ini) {
    if (!r.ok) return ::testing::AssertionFailure() << "no status: " << ini.last_error;
    if (r.status != 0)
        return ::testing::AssertionFailure() << "status " << int(r.status) << " sense key " << int(sense_key(r))
                                             << " asc " << int(sense_asc(r));
    return ::testing::AssertionSuccess();
}

// CHECK CONDITION with the given sense key and ASC.
inline ::testing::AssertionResult is_check(const Result &r, uint8_t key, uint8_t asc,
                                           const ts::PduInitiator &ini) {
    if (!r.ok) return ::testing::AssertionFailure() << "no status: " << ini.last_error;
    if (r.status != 0x02 || sense_key(r) != key || sense_asc(r) != asc)
        return ::testing::AssertionFailure() << "status " << int(r.status) << " sense key " << int(sense_key(r))
                                             << " asc " << int(sense_asc(r)) << ", expected CHECK CONDITION "
                                             << int(key) << "/" << int(asc);
    return ::testing::AssertionSuccess();
}

inline constexpr uint8_t kHardwareError = 0x04;
inline constexpr uint8_t kAscWriteError = 0x0c;
inline constexpr uint8_t kAscReadError = 0x11;

inline Result sync_cache(ts::PduInitiator &ini) {
    const uint8_t cdb[10] = {0x35};
    return ini.scsi(cdb, sizeof cdb, 0, false, false);
}

inline bool login(ts::PduInitiator &ini, int port) {
    return ini.connect(port) && ini.login_normal(NUVELKA_TARGET_IQN);
}

// ---- fixtures ------------------------------------------------------------------------

// A running target on a 64 MiB mock file.
class MockDisk : public ::testing::Test {
protected:
    void SetUp() override {
        nuvelka_disconnect();
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(start_target(img, kDiskBytes, &port), 0) << last_error();
    }
    void TearDown() override { nuvelka_disconnect(); }

    ts::TempDir dir;
    std::string img = dir.file("disk.img");
    int port = 0;
};

// A disk file on Apache mod_dav (one server per test suite) reached through a
// fresh fault proxy per test. The model holds what the disk must contain.
class DavDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apache_ = std::make_unique<ts::ApacheDav>(); }
    static void TearDownTestSuite() { apache_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(apache_->ok()) << apache_->error() << "\n" << apache_->log();
        proxy = std::make_unique<ts::FaultProxy>(apache_->port());
        ASSERT_TRUE(proxy->ok());
        name = std::string("disk-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        for (char &ch : name)
            if (ch == '/') ch = '-';
        nuvelka_disconnect();
        // Faults here last until cleared: a short retry window keeps each
        // failing request short.
        backend_set_retry_window(kFaultRetryWindow);
    }

    void TearDown() override {
        proxy->clear_faults();
        nuvelka_disconnect();
        proxy.reset();
        backend_set_retry_window(std::chrono::milliseconds(kRetryWindowMs));
    }

    // Connects through the proxy (optionally with an URL prefix such as
    // "user:pw@") and starts the target on `name`.
    void start(const std::string &userinfo = "", const char *user = nullptr, const char *pass = nullptr) {
        const std::string url = "http://" + userinfo + proxy->base_url().substr(7);
        ASSERT_EQ(nuvelka_connect(url.c_str(), user, pass, nullptr), 0) << last_error();
        ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();
    }

    std::string server_file() const { return ts::read_file(apache_->local_path(name)); }

    // The server's file equals the model, byte for byte.
    ::testing::AssertionResult server_matches(const std::vector<uint8_t> &model) const {
        const std::string f = server_file();
        const long long d = first_diff(f, model);
        if (d < 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "server file (" << f.size() << " bytes) differs from the model at byte "
                                             << d << " (chunk " << d / kChunk << ")";
    }

    // Writes data at lba through the initiator and, on GOOD, into the model.
    Result write(ts::PduInitiator &ini, uint64_t lba, const std::vector<uint8_t> &data, std::vector<uint8_t> &model) {
        Result r = ini.write_blocks(lba, data);
        if (r.ok && r.status == 0) std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(lba * 512));
        return r;
    }

    static inline std::unique_ptr<ts::ApacheDav> apache_;
    std::unique_ptr<ts::FaultProxy> proxy;
    std::string name;
    int port = 0;
};

}  // namespace rb
