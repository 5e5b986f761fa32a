// The mock backend: a local file stands in for the remote file. Reads past
// its end give zeros; every failing read, write or seek is reported. Reads
// and writes go to the descriptor with positioned I/O (after the stream's
// buffer is flushed), so calls from several threads never share a position.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "storage/backend_impl.h"

namespace {

// strerror_r comes in a GNU and an XSI flavour; both end up as text here.
[[maybe_unused]] const char *strerror_text(char *r, const char *) { return r; }
[[maybe_unused]] const char *strerror_text(int r, const char *buf) { return r == 0 ? buf : "unknown error"; }

status_t mock_fail(const char *op, uint64_t offset, int err) {
    char buf[128];
    buf[0] = '\0';
    const char *text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
    return status_failf(errc::io, "mock file %s at offset %llu failed: %s", op, static_cast<unsigned long long>(offset),
                        text);
}

class MockBackend final : public backend_t {
public:
    MockBackend(FILE *fp, bool owned, std::string path) : fp_(fp), owned_(owned), path_(std::move(path)) {}
    ~MockBackend() override {
        if (owned_) std::fclose(fp_);
    }
    status_t probe_size(uint64_t *size, int *exists) override {
        *size = 0;
        *exists = 0;
        struct stat st {};
        if (fstat(fd(), &st) != 0) return mock_fail("stat", 0, errno);
        *size = static_cast<uint64_t>(st.st_size);
        *exists = 1;
        return {};
    }

    // Makes the file at least size_bytes long with one zero byte at the end;
    // a file long enough is not written.
    status_t ensure_size(uint64_t size_bytes) override {
        uint64_t size = 0;
        int exists = 0;
        if (size_bytes == 0 || (probe_size(&size, &exists).ok() && size >= size_bytes)) return {};
        static const uint8_t kZero = 0;
        int e = EOVERFLOW;
        if (size_bytes - 1 > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            pwrite(fd(), &kZero, 1, static_cast<off_t>(size_bytes - 1)) != 1) {
            if (size_bytes - 1 <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())) e = errno;
            return status_failf(errc::io, "cannot extend mock file %.300s to %llu bytes: %s", path_.c_str(),
                                static_cast<unsigned long long>(size_bytes), std::strerror(e));
        }
        return {};
    }

protected:
    status_t do_read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline) override {
        if (status_t rc = check(offset, len); !rc) return rc;
        uint32_t got = 0;
        while (got < len) {
            const ssize_t n = pread(fd(), buf + got, len - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return mock_fail(errno == ESPIPE ? "seek" : "read", offset, errno);
            if (n == 0) break;
            got += static_cast<uint32_t>(n);
        }
        // Past the end of the file the disk reads as zeros.
        std::memset(buf + got, 0, len - got);
        return {};
    }

    status_t do_write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline) override {
        if (status_t rc = check(offset, len); !rc) return rc;
        uint32_t put = 0;
        while (put < len) {
            const ssize_t n = pwrite(fd(), buf + put, len - put, static_cast<off_t>(offset + put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return mock_fail(errno == ESPIPE ? "seek" : "write", offset, n == 0 ? EIO : errno);
            put += static_cast<uint32_t>(n);
        }
        return {};
    }

private:
    int fd() const { return fileno(fp_); }
    status_t check(uint64_t offset, uint32_t len) const {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - len)
            return mock_fail("seek", offset, EOVERFLOW);
        // Whatever the stream still buffers reaches the file first.
        std::fflush(fp_);
        return {};
    }

    FILE *fp_;
    bool owned_;
    std::string path_;
};

}  // namespace

std::unique_ptr<backend_t> make_mock_backend(FILE *fp, bool owned, const std::string &path) {
    return std::make_unique<MockBackend>(fp, owned, path);
}
