// Mock mode: a local file stands in for the remote file. Reads past its end
// give zeros; every failing seek, read or write is reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "storage_fixture.h"

namespace {

using st::all_zero;
using st::last_err;
using st::pattern;

class Mock : public st::StorageTest {
protected:
    // A mock file holding `data`, opened with `mode`.
    FILE *open_with(const std::vector<uint8_t> &data, const char *mode) {
        path_ = dir_.file("disk.img");
        EXPECT_TRUE(ts::write_file(path_, std::string(data.begin(), data.end())));
        FILE *fp = std::fopen(path_.c_str(), mode);
        EXPECT_NE(nullptr, fp);
        return fp;
    }
    std::string contents() const { return ts::read_file(path_); }

    ts::TempDir dir_;
    std::string path_;
};

TEST_F(Mock, ReadsWithZerosPastTheEnd) {
    std::vector<uint8_t> data = pattern(kChunkSize + 1000, 4);
    use_mock(open_with(data, "r+b"));
    std::vector<uint8_t> buf(kChunkSize, 0xCC);
    ASSERT_EQ(0, backend_read(0, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));

    std::fill(buf.begin(), buf.end(), 0xCC);
    ASSERT_EQ(0, backend_read(kChunkSize, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, data.begin() + kChunkSize));
    EXPECT_TRUE(all_zero(buf.data() + 1000, kChunkSize - 1000));

    std::fill(buf.begin(), buf.end(), 0xCC);
    ASSERT_EQ(0, backend_read(10 * uint64_t{kChunkSize}, buf.data(), kChunkSize)) << last_err();
    EXPECT_TRUE(all_zero(buf.data(), kChunkSize));
    EXPECT_EQ("", last_err());
}

TEST_F(Mock, WritesReachTheFile) {
    use_mock(open_with({}, "r+b"));
    std::vector<uint8_t> data = pattern(kChunkSize, 8);
    ASSERT_EQ(0, backend_write(kChunkSize, data.data(), kChunkSize)) << last_err();
    // Flushed to the system: another reader sees it at once.
    std::string file = contents();
    ASSERT_EQ(2u * kChunkSize, file.size());
    EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t *>(file.data()), kChunkSize));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t *>(file.data()) + kChunkSize));
    // Extended with one zero byte at the end; a file long enough is left alone.
    EXPECT_EQ(0, backend_ensure_size(3 * kChunkSize)) << last_err();
    EXPECT_EQ(3u * kChunkSize, contents().size());
    EXPECT_EQ(0, backend_ensure_size(kChunkSize)) << last_err();
    EXPECT_EQ(3u * kChunkSize, contents().size());
}

TEST_F(Mock, FailuresAreReported) {
    struct Case {
        const char *name;
        std::function<FILE *()> open;
        std::function<int()> call;
        std::string msg;
    } cases[] = {
        {"write to a read-only file", [this] { return open_with(pattern(4096, 1), "rb"); },
         [this] {
             static uint8_t b[512];
             return backend_write(4096, b, sizeof b);
         },
         "mock file write at offset 4096 failed: Bad file descriptor"},
        {"read from a write-only file", [this] { return open_with(pattern(4096, 1), "ab"); },
         [this] {
             static uint8_t b[512];
             return backend_read(0, b, sizeof b);
         },
         "mock file read at offset 0 failed: Bad file descriptor"},
        {"read from a directory", [this] { return std::fopen(dir_.path().c_str(), "rb"); },
         [this] {
             static uint8_t b[512];
             return backend_read(0, b, sizeof b);
         },
         "mock file read at offset 0 failed: Is a directory"},
        {"sector to a full disk", [] { return std::fopen("/dev/full", "r+b"); },
         [this] {
             static uint8_t b[512];
             return backend_write(1024, b, sizeof b);
         },
         "mock file write at offset 1024 failed: No space left on device"},
        {"chunk to a full disk", [] { return std::fopen("/dev/full", "r+b"); },
         [this] {
             static std::vector<uint8_t> b(kChunkSize);
             return backend_write(0, b.data(), kChunkSize);
         },
         "mock file write at offset 0 failed: No space left on device"},
        {"seek on a pipe", [] {
             int fds[2];
             if (pipe(fds) != 0) return static_cast<FILE *>(nullptr);
             close(fds[1]);
             return fdopen(fds[0], "rb");
         },
         [this] {
             static uint8_t b[512];
             return backend_read(512, b, sizeof b);
         },
         "mock file seek at offset 512 failed: Illegal seek"},
        {"offset beyond the file system's range", [this] { return open_with({}, "r+b"); },
         [this] {
             static uint8_t b[512];
             return backend_write(uint64_t{1} << 63, b, sizeof b);
         },
         "mock file seek at offset 9223372036854775808 failed: Value too large for defined data type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_err();
        FILE *fp = c.open();
        ASSERT_NE(nullptr, fp);
        use_mock(fp);
        EXPECT_EQ(-12, c.call());
        EXPECT_EQ(c.msg, last_err());
        backend_close();
    }
}

TEST_F(Mock, AFailureDoesNotStick) {
    std::vector<uint8_t> data = pattern(4096, 2);
    use_mock(open_with(data, "rb"));
    uint8_t b[512] = {};
    EXPECT_EQ(-12, backend_write(0, b, sizeof b));
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(0, backend_read(0, buf.data(), 4096)) << last_err();
    EXPECT_EQ(data, buf);
}

TEST_F(Mock, NoFileMeansNoTransport) {
    backend_close();
    uint8_t b[512];
    EXPECT_EQ(-12, backend_read(0, b, sizeof b));
    EXPECT_EQ("no HTTP transport installed", last_err());
}

// ---- the cache over a mock file ---------------------------------------------------

class MockCache : public Mock {
protected:
    void TearDown() override {
        // The cache goes first, because its final write-back still needs the stream and the base
        // fixture's state.
        bc_destroy(&bc_);
        Mock::TearDown();
    }
    blockcache_t bc_;
};

TEST_F(MockCache, RoundTripThroughTheFile) {
    use_mock(open_with({}, "w+b"));
    bc_init(&bc_, 64 * 1048576);
    std::vector<uint8_t> a = pattern(3 * kChunkSize + 777, 21);
    ASSERT_EQ(0, bc_write(&bc_, 1000, a.data(), static_cast<uint32_t>(a.size()))) << last_err();
    ASSERT_EQ(0, bc_flush(&bc_)) << last_err();
    std::string file = contents();
    // The written blocks go out, the one written in part with the file's bytes around.
    const uint64_t end = (1000 + a.size() + 511) / 512 * 512;
    ASSERT_EQ(end, file.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), reinterpret_cast<const uint8_t *>(file.data()) + 1000));
    EXPECT_EQ(end - 512, bc_.http_bytes_w.load());

    // A later write reaches the file at the final write-back of bc_destroy.
    uint8_t b[512];
    std::fill(std::begin(b), std::end(b), 0xEE);
    ASSERT_EQ(0, bc_write(&bc_, 60 * 1048576, b, sizeof b));
    EXPECT_EQ(0, bc_destroy(&bc_));
    file = contents();
    ASSERT_EQ(60u * 1048576 + 512, file.size()) << "the written block only";
    EXPECT_EQ(std::string(512, '\xEE'), file.substr(60 * 1048576, 512));

    bc_init(&bc_, 64 * 1048576);
    std::vector<uint8_t> back(a.size());
    ASSERT_EQ(0, bc_read(&bc_, 1000, back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_EQ(a, back);
}

TEST_F(MockCache, FailedWriteBackKeepsTheChunkDirty) {
    std::vector<uint8_t> data = pattern(kChunkSize, 5);
    use_mock(open_with(data, "rb"));
    bc_init(&bc_, 64 * 1048576);
    uint8_t b[512];
    std::fill(std::begin(b), std::end(b), 0x11);
    ASSERT_EQ(0, bc_write(&bc_, 512, b, sizeof b));
    EXPECT_EQ(-12, bc_flush(&bc_));
    EXPECT_EQ("mock file write at offset 512 failed: Bad file descriptor", last_err());
    EXPECT_EQ(1u, bc_dirty_count(&bc_));
    EXPECT_EQ(0u, bc_.http_bytes_w.load());

    FILE *rw = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(nullptr, rw);
    use_mock(rw);  // in place of the read-only one
    ASSERT_EQ(0, bc_flush(&bc_)) << last_err();
    EXPECT_EQ(0u, bc_dirty_count(&bc_));
    std::string file = contents();
    EXPECT_EQ(std::string(512, '\x11'), file.substr(512, 512));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, reinterpret_cast<const uint8_t *>(file.data())));
}

TEST_F(MockCache, FailedLoadFailsTheRead) {
    FILE *dir = std::fopen(dir_.path().c_str(), "rb");
    ASSERT_NE(nullptr, dir);
    use_mock(dir);
    bc_init(&bc_, 64 * 1048576);
    uint8_t b[512];
    // The offset is 3 * 2097152 = 6291456, the number in the message.
    EXPECT_EQ(-12, bc_read(&bc_, 3 * kChunkSize, b, sizeof b));
    EXPECT_EQ("mock file read at offset 6291456 failed: Is a directory", last_err());
    // A failed load leaves no slot behind and counts no bytes as read.
    EXPECT_EQ(0u, bc_.slot_count.load());
    EXPECT_EQ(0u, bc_.http_bytes_r.load());
    // A piece that is not whole blocks needs the file at once; whole blocks
    // are stored and go out at their write-back without a read.
    EXPECT_EQ(-12, bc_write(&bc_, 0, b, 100));
    // The refused 100-byte write must not leave a chunk marked dirty, or a later flush would send
    // data the caller was told had failed.
    EXPECT_EQ(0u, bc_dirty_count(&bc_));
    ASSERT_EQ(0, bc_write(&bc_, 0, b, sizeof b));
    EXPECT_EQ(-12, bc_flush(&bc_));
    EXPECT_EQ("mock file write at offset 0 failed: Bad file descriptor", last_err());
    EXPECT_EQ(1u, bc_dirty_count(&bc_));
    EXPECT_EQ(0u, bc_.http_bytes_w.load());
}

}  // namespace
