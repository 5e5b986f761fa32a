// The remote file used as a disk: an ext4 file system made and extended on
// the LUN, checked and read back whole after the target was stopped and
// started again on the same file on Apache mod_dav.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "e2e_util.h"
#include "nuvelka.h"
#include "process.h"
#include "servers.h"

namespace {

using e2e::kMiB;

// Both starts in the test must use this size, and attach_fuse waits for the exported file to reach
// exactly this many bytes.
constexpr long long kDisk = 128 * kMiB;

long long file_size(const std::string &path) {
    // A failed stat gives -1, which no awaited size equals, so callers can poll a path that isn't
    // there yet.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool is_mounted(const std::string &path) {
    const std::string mounts = ts::read_file("/proc/self/mounts");
    // The mount point is the second field of a line, with a space on each side. Matching both
    // spaces keeps /tmp/x/lun.img from being found in /tmp/x/lun.img2.
    return mounts.find(" " + path + " ") != std::string::npos;
}

// FUSE needs /dev/fuse and the right to mount: probed with an export of a
// small local image. NUVELKA_E2E_NO_FUSE=1 forces the copy fallback, to
// exercise it on a machine that has FUSE.
bool fuse_usable(const ts::TempDir &dir) {
    if (const char *off = std::getenv("NUVELKA_E2E_NO_FUSE"); off && *off == '1') return false;
    if (ts::which("qemu-storage-daemon").empty()) return false;
    // Opening the device tests the permission as well; the node may exist and still be closed to
    // this user.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    const std::string image = dir.file("probe.img"), mnt = dir.file("probe.mnt");
    // The mount point is an empty regular file, so its size jumps from 0 to 1048576 once the
    // export covers it. That jump is the signal polled for below.
    if (!ts::write_file(image, std::string(1 << 20, '\0')) || !ts::write_file(mnt, "")) return false;
    ts::Child qsd;
    if (!qsd.start({"qemu-storage-daemon", "--blockdev", "driver=file,node-name=p0,filename=" + image, "--export",
                    "type=fuse,id=e0,node-name=p0,mountpoint=" + mnt + ",writable=off"}))
        return false;
    // The poll also ends when the daemon dies, to avoid sitting out the 10 seconds. The second
    // running() check then tells that case from success.
    bool ok = e2e::poll_until([&] { return !qsd.running() || file_size(mnt) == (1 << 20); }, 10000) &&
              qsd.running();
    qsd.stop(SIGTERM, 10000);
    // A mount left behind would get in the way of removing the folder. MNT_DETACH takes it out of
    // the tree even if it is still in use.
    if (is_mounted(mnt)) umount2(mnt.c_str(), MNT_DETACH);
    return ok;
}

// The LUN as a local file. With FUSE: qemu-storage-daemon exports it, so
// every tool works on the LUN itself. Without: a local copy read from the LUN
// on attach and, when writable, written into it on detach.
class LunFile {
public:
    explicit LunFile(const ts::TempDir &dir) : path_(dir.file("lun.img")), log_(dir.file("qsd.log")) {}
    // The result is dropped here, so a test that cares about the final write calls detach itself.
    // Declare a LunFile after its Target: it is then destroyed first, while the LUN can still be
    // reached.
    ~LunFile() { (void)detach(); }

    ::testing::AssertionResult attach(int port, bool writable, bool use_fuse) {
        // Port and mode are kept because detach needs them to choose between stopping the daemon,
        // copying back and doing nothing.
        port_ = port;
        writable_ = writable;
        fuse_ = use_fuse;
        if (fuse_) return attach_fuse();
        ts::RunResult r = ts::run({"qemu-img", "convert", "-f", "raw", "-O", "raw", e2e::lun_url(port), path_},
                                  e2e::kBulkTimeoutMs);
        if (r.exit_code != 0) return ::testing::AssertionFailure() << "copy from the LUN: " << e2e::describe(r);
        attached_ = true;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult detach() {
        if (!attached_) return ::testing::AssertionSuccess();
        // Cleared before the work, so that after a failed detach the destructor doesn't repeat it.
        attached_ = false;
        if (fuse_) {
            qsd_.stop(SIGTERM, 30000);
            if (is_mounted(path_)) {
                // Unmounts anyway before reporting the failure, so the path is not left covered by
                // a dead export.
                umount2(path_.c_str(), MNT_DETACH);
                return ::testing::AssertionFailure() << "the FUSE export stayed mounted after its daemon ended";
            }
            return ::testing::AssertionSuccess();
        }
        // A copy attached read-only has nothing to bring back to the LUN.
        if (!writable_) return ::testing::AssertionSuccess();
        // With -n qemu-img writes into the existing target instead of trying to create it, which
        // is needed because a LUN already exists with a fixed size.
        ts::RunResult r = ts::run({"qemu-img", "convert", "-n", "-f", "raw", "-O", "raw", path_, e2e::lun_url(port_)},
                                  e2e::kBulkTimeoutMs);
        if (r.exit_code != 0) return ::testing::AssertionFailure() << "copy into the LUN: " << e2e::describe(r);
        return ::testing::AssertionSuccess();
    }

    const std::string &path() const { return path_; }

private:
    ::testing::AssertionResult attach_fuse() {
        ::remove(path_.c_str());
        // Starts from a new empty file: the export is mounted over a regular file, and a leftover
        // copy of full size would satisfy the size check before the export is there.
        if (!ts::write_file(path_, "")) return ::testing::AssertionFailure() << "cannot create " << path_;
        const std::string blockdev = "driver=iscsi,node-name=lun0,transport=tcp,portal=127.0.0.1:" +
                                     std::to_string(port_) + ",target=" + e2e::kIqn + ",lun=0,cache.direct=on";
        const std::string exp = "type=fuse,id=exp0,node-name=lun0,mountpoint=" + path_ +
                                ",writable=" + (writable_ ? "on" : "off");
        if (!qsd_.start({"qemu-storage-daemon", "--blockdev", blockdev, "--export", exp}, log_))
            return ::testing::AssertionFailure() << "cannot start qemu-storage-daemon";
        // Set before the export is confirmed, so that detach still stops the daemon if the wait
        // below fails.
        attached_ = true;
        // The export is in place once the file shows the disk's size.
        if (!e2e::poll_until([&] { return !qsd_.running() || file_size(path_) == kDisk; }, 30000) ||
            !qsd_.running())
            return ::testing::AssertionFailure() << "FUSE export did not appear: " << ts::read_file(log_);
        return ::testing::AssertionSuccess();
    }

    std::string path_, log_;
    ts::Child qsd_;
    int port_ = 0;
    bool writable_ = false, fuse_ = false, attached_ = false;
};

// Returns void because the ASSERT macros need that. A failure inside ends only this function, so
// the caller wraps the call in ASSERT_NO_FATAL_FAILURE.
void make_tree(const std::string &root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/docs/deep/deeper");
    fs::create_directories(root + "/empty-dir");
    ASSERT_TRUE(ts::write_file(root + "/hello.txt", "hello, disk\n"));
    ASSERT_TRUE(ts::write_file(root + "/empty", ""));
    ASSERT_TRUE(ts::write_file(root + "/docs/deep/deeper/note.txt", std::string(5000, 'n')));
    // Larger than a cache chunk, so the file spans chunk boundaries.
    auto big = ts::random_bytes(5 * 1024 * 1024 + 123, 7);
    // The extra 123 bytes leave the last file system block partly filled, which tests the exact
    // file length.
    ASSERT_TRUE(ts::write_file(root + "/docs/big.bin", std::string(big.begin(), big.end())));
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 100 bytes for f0 to 38983 for f39. Up to f4, with 4088 bytes, a file fits
        // in one 4096-byte block; from f5, with 5085, it needs several.
        auto small = ts::random_bytes(size_t(100 + i * 997), unsigned(100 + i));
        const std::string name = root + "/docs/f" + std::to_string(i) + ".dat";
        ASSERT_TRUE(ts::write_file(name, std::string(small.begin(), small.end())));
    }
}

TEST(RemoteDisk, Ext4MadeOnTheLunSurvivesARestart) {
    E2E_REQUIRE_TOOLS("apache2", "qemu-img", "mkfs.ext4", "debugfs", "e2fsck");
    ts::ApacheDav dav;
    ASSERT_TRUE(dav.ok()) << dav.error();
    ts::TempDir dir;
    // Decided once, so that writing and reading back use the same method.
    const bool use_fuse = fuse_usable(dir);
    if (!use_fuse)
        std::cerr << "note: no FUSE export here (no usable /dev/fuse or qemu-storage-daemon); "
                     "using a local copy converted into and out of the LUN\n";
    const std::string src = dir.file("src");
    ASSERT_NO_FATAL_FAILURE(make_tree(src));
    auto more = ts::random_bytes(3 * 1024 * 1024 + 17, 99);
    ASSERT_TRUE(ts::write_file(dir.file("more.bin"), std::string(more.begin(), more.end())));
    // The commands run in order: /added has to exist before the file and the subfolder are put
    // into it.
    ASSERT_TRUE(ts::write_file(dir.file("debugfs.cmds"), "mkdir /added\nwrite " + dir.file("more.bin") +
                                                             " /added/more.bin\nmkdir /added/sub\n"));

    {
        // The block ends the first Target before the second is created, since the library holds
        // one at a time. Its destructor disconnects, so the second start opens a new connection.
        e2e::Target target;
        ASSERT_TRUE(target.start(dav.base_url(), "fs.img", kDisk));
        LunFile lun(dir);
        ASSERT_TRUE(lun.attach(target.port(), true, use_fuse));
        // The -d option fills the new file system from src while making it, so no mount is needed;
        // -F lets mkfs work on something that is not a block device.
        ts::RunResult r = ts::run({"mkfs.ext4", "-F", "-q", "-b", "4096", "-d", src, lun.path()}, e2e::kBulkTimeoutMs);
        ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
        // Changes the finished file system through a second program, so existing metadata on the
        // LUN is read and updated, not just written once.
        r = ts::run({"debugfs", "-w", "-f", dir.file("debugfs.cmds"), lun.path()}, e2e::kBulkTimeoutMs);
        ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
        // Must come before the target stops: in copy mode the LUN receives its data only here, and
        // the FUSE daemon still needs its session to finish.
        ASSERT_TRUE(lun.detach());
        ASSERT_EQ(target.stop(), 0) << nuvelka_last_error();
    }
    // Everything reached the server: the file there is itself a sound ext4.
    ts::RunResult r = ts::run({"e2fsck", "-fn", dav.local_path("fs.img")}, e2e::kToolTimeoutMs);
    // With -n e2fsck changes nothing and with -f it checks even a file system marked as clean, so
    // exit code 0 means that no error was found, not that one was repaired.
    EXPECT_EQ(r.exit_code, 0) << "file on the server\n" << e2e::describe(r);

    e2e::Target target;
    ASSERT_TRUE(target.start(dav.base_url(), "fs.img", kDisk));
    LunFile lun(dir);
    // Attached read-only, so checking and dumping can't alter the disk, and detach copies nothing
    // back.
    ASSERT_TRUE(lun.attach(target.port(), false, use_fuse));
    r = ts::run({"e2fsck", "-fn", lun.path()}, e2e::kBulkTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    // rdump writes into an existing folder, hence the create_directories above.
    r = ts::run({"debugfs", "-R", "rdump / " + out, lun.path()}, e2e::kBulkTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    ASSERT_TRUE(lun.detach());
    EXPECT_EQ(target.stop(), 0) << nuvelka_last_error();

    // The expected tree is the local source plus the three entries that the debugfs commands
    // added, entered by hand.
    auto want = e2e::read_tree(src);
    want["added"] = "<dir>";
    want["added/sub"] = "<dir>";
    want["added/more.bin"] = std::string(more.begin(), more.end());
    // mkfs.ext4 creates lost+found itself; it has no counterpart in src and would count as
    // unexpected.
    EXPECT_TRUE(e2e::same_trees(want, e2e::read_tree(out, {"lost+found"})));
}

}  // namespace
