// Two targets in one process, on two ports, each over a cache of its own:
// what one serves (its size, its data, its identity, its reservations, its
// CHAP setting) is never the other's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/target.h"
#include "nuvelka_internal.h"
#include "pdu_initiator.h"
#include "process.h"
#include "storage/storage.h"
#include "target_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBytesA = 64ull << 20;
constexpr uint64_t kBytesB = 96ull << 20;

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

// One disk: a mock file of its own, a cache over it and a target over the
// cache.
struct Disk {
    std::unique_ptr<blockcache_t> bc = std::make_unique<blockcache_t>();
    std::unique_ptr<target_t> target;
    FILE *file = nullptr;
    int port = 0;

    void start(uint64_t bytes, const char *identity, const chap_config_t &chap) {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(ftruncate(fileno(file), off_t(bytes)), 0);
        backend_settings_t mock;
        mock.mock_path = "/proc/self/fd/" + std::to_string(fileno(file));
        std::unique_ptr<backend_t> backend;
        const status_t opened = backend_open(mock, &backend);
        ASSERT_TRUE(opened) << opened.message;
        bc_init(bc.get(), bytes, std::move(backend));
        target_config_t cfg;
        cfg.bc = bc.get();
        cfg.chap = chap;
        target = std::make_unique<target_t>(cfg);
        target->set_identity(identity);
        const status_t st = tf::start_target(*target, &port);
        ASSERT_TRUE(st) << st.message;
    }
    void stop() {
        if (target) {
            target->stop();
            target.reset();
        }
        if (bc->backend) {
            EXPECT_TRUE(bc_destroy(bc.get()).ok());
            (void)bc->backend->release();
        }
        if (file) std::fclose(file);
        file = nullptr;
    }
    Bytes file_bytes(uint64_t off, std::size_t n) const {
        Bytes v(n);
        EXPECT_EQ(pread(fileno(file), v.data(), n, off_t(off)), ssize_t(n));
        return v;
    }
};

// Both disks are written at the same place.
constexpr uint64_t kLba = 1000;

class TwoTargets : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mock_ = g_mock_mode;
        g_mock_mode = 1;
        ASSERT_TRUE(chap_config_parse("alice", "twelve-chars-or-more", &chap_a_));
        ASSERT_NO_FATAL_FAILURE(a.start(kBytesA, "mock:/disks/a.img", chap_a_));
        ASSERT_NO_FATAL_FAILURE(b.start(kBytesB, "mock:/disks/b.img", chap_config_t{}));
    }
    void TearDown() override {
        a.stop();
        b.stop();
        g_mock_mode = saved_mock_;
    }

    static Bytes capacity(ts::PduInitiator &ini) {
        const uint8_t cdb[10] = {0x25};
        return ini.scsi(cdb, sizeof cdb, 8, true, false).data;
    }
    static Bytes serial(ts::PduInitiator &ini) {
        const uint8_t cdb[6] = {0x12, 0x01, 0x80, 0, 255, 0};
        return ini.scsi(cdb, sizeof cdb, 255, true, false).data;
    }

    Disk a, b;
    chap_config_t chap_a_;

private:
    int saved_mock_ = 0;
};

TEST_F(TwoTargets, EachServesItsOwnDiskOnItsOwnPort) {
    ASSERT_NE(a.port, b.port);
    // CHAP is target A's setting only.
    ts::PduInitiator no_chap;
    ASSERT_TRUE(no_chap.connect(a.port));
    EXPECT_FALSE(no_chap.login_normal(NUVELKA_TARGET_IQN)) << "target A asks for CHAP";
    ts::PduInitiator ib;
    ASSERT_TRUE(ib.connect(b.port));
    ASSERT_TRUE(ib.login_normal(NUVELKA_TARGET_IQN)) << ib.last_error;

    // Its size is its own cache's.
    Bytes cap = capacity(ib);
    ASSERT_EQ(cap.size(), 8u);
    EXPECT_EQ(get32(cap.data()), uint32_t(kBytesB / 512 - 1));

    // Its data goes through its own cache, and nothing of it through the other's.
    const Bytes data_b = pattern(64 * 1024, 0x5b);
    ASSERT_EQ(ib.write_blocks(kLba, data_b).status, 0x00);
    EXPECT_EQ(ib.read_blocks(kLba, 128).data, data_b);
    EXPECT_EQ(bc_dirty_count(a.bc.get()), 0u);
    EXPECT_GT(bc_dirty_count(b.bc.get()), 0u);
    const uint8_t sync[10] = {0x35};
    EXPECT_EQ(ib.scsi(sync, sizeof sync, 0, false, false).status, 0x00);
    EXPECT_EQ(bc_dirty_count(b.bc.get()), 0u);
    EXPECT_EQ(b.file_bytes(kLba * 512, data_b.size()), data_b);

    // Identity: two files, two disks.
    ts::PduInitiator ib2;
    ASSERT_TRUE(ib2.connect(b.port));
    ASSERT_TRUE(ib2.login_normal(NUVELKA_TARGET_IQN)) << ib2.last_error;
    const Bytes serial_b = serial(ib2);
    EXPECT_EQ(serial_b.size(), 20u);
    a.target->set_chap(chap_config_t{});  // for the next logins
    ts::PduInitiator ia;
    ASSERT_TRUE(ia.connect(a.port));
    ASSERT_TRUE(ia.login_normal(NUVELKA_TARGET_IQN)) << ia.last_error;
    cap = capacity(ia);
    ASSERT_EQ(cap.size(), 8u);
    EXPECT_EQ(get32(cap.data()), uint32_t(kBytesA / 512 - 1));
    EXPECT_NE(serial(ia), serial_b);
    const Bytes data_a = pattern(4096, 0xa1);
    EXPECT_EQ(ia.read_blocks(kLba, 8).data, Bytes(4096, 0)) << "B's data is not on A";
    ASSERT_EQ(ia.write_blocks(kLba, data_a).status, 0x00);
    EXPECT_EQ(ia.read_blocks(kLba, 8).data, data_a);
    EXPECT_GT(bc_dirty_count(a.bc.get()), 0u);
    EXPECT_EQ(ia.scsi(sync, sizeof sync, 0, false, false).status, 0x00);
    EXPECT_EQ(a.file_bytes(kLba * 512, data_a.size()), data_a);
    EXPECT_EQ(b.file_bytes(kLba * 512, data_b.size()), data_b) << "A's write reached B's file";
}

// A reservation held on one target limits no one on the other.
TEST_F(TwoTargets, ReservationsAreEachTargetsOwn) {
    a.target->set_chap(chap_config_t{});
    ts::PduInitiator holder, other_a, other_b;
    ASSERT_TRUE(holder.connect(a.port));
    ASSERT_TRUE(holder.login_normal(NUVELKA_TARGET_IQN)) << holder.last_error;
    ASSERT_TRUE(other_a.connect(a.port));
    ASSERT_TRUE(other_a.login_normal(NUVELKA_TARGET_IQN)) << other_a.last_error;
    ASSERT_TRUE(other_b.connect(b.port));
    ASSERT_TRUE(other_b.login_normal(NUVELKA_TARGET_IQN)) << other_b.last_error;

    // REGISTER key 0xa, then RESERVE exclusive access, on target A.
    auto pr_out = [](ts::PduInitiator &ini, uint8_t sa, uint8_t type, uint64_t key, uint64_t sa_key) {
        Bytes p(24, 0);
        ts::put64(p.data(), key);
        ts::put64(p.data() + 8, sa_key);
        const uint8_t cdb[10] = {0x5f, sa, type, 0, 0, 0, 0, 0, 24, 0};
        return ini.scsi(cdb, sizeof cdb, 24, false, true, p).status;
    };
    ASSERT_EQ(pr_out(holder, 0x00, 0, 0, 0xa), 0x00);
    ASSERT_EQ(pr_out(holder, 0x01, 3, 0xa, 0), 0x00);
    EXPECT_EQ(other_a.read_blocks(0, 1).status, 0x18) << "held on target A";
    EXPECT_EQ(other_b.read_blocks(kLba, 1).status, 0x00) << "target B has no reservation";
    const uint8_t read_keys[10] = {0x5e, 0x00, 0, 0, 0, 0, 0, 0, 64, 0};
    const Bytes keys_b = other_b.scsi(read_keys, sizeof read_keys, 64, true, false).data;
    ASSERT_GE(keys_b.size(), 8u);
    EXPECT_EQ(get32(keys_b.data() + 4), 0u) << "no registrations on target B";
}

}  // namespace
