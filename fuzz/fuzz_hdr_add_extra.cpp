// hdr_add_extra over the extra header text, checked against a literal
// rendering of its splitting rules: the same lines, the same storage use,
// nothing written outside the 1024-byte area, no line break inside a line.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "storage/storage.h"

namespace {

constexpr std::size_t kStore = 1024;

struct split_t {
    std::vector<std::string> lines;
    std::size_t used = 0;
};

split_t ref_split(const char *p) {
    split_t r;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ',') ++p;
        if (*p == '\0') break;
        const char *item;
        std::size_t len;
        if (*p == '"') {
            item = p + 1;
            len = 0;
            while (item[len] != '\0' && item[len] != '"') ++len;
            p = item + len;
            if (*p == '"') ++p;
        } else {
            item = p;
            len = 0;
            while (item[len] != '\0' && item[len] != '\n' && item[len] != ',') ++len;
            p = item + len;
        }
        if (len == 0 || r.used + len + 1 > kStore - 1) continue;
        std::string copy(item, len);
        while (!copy.empty() && (copy.back() == '\r' || copy.back() == ' ')) copy.pop_back();
        r.used += copy.size() + 1;
        std::size_t lead = 0;
        while (lead < copy.size() && copy[lead] == ' ') ++lead;
        copy.erase(0, lead);
        // A line break inside a line would start another header on the wire.
        if (copy.find(':') != std::string::npos && copy.find_first_of("\r\n") == std::string::npos)
            r.lines.push_back(copy);
        if (r.lines.size() == 7) break;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // As long as the connection settings' header text can be.
    char text[1024];
    const std::size_t n = std::min(size, sizeof text - 1);
    std::memcpy(text, data, n);
    text[n] = '\0';

    std::unique_ptr<char[]> storage(new char[kStore]);
    hdrset_t hs;
    hdr_reset(&hs);
    std::size_t used = 0;
    hdr_add_extra(&hs, text, storage.get(), kStore, &used);

    const split_t want = ref_split(text);
    FUZZ_CHECK(hs.n <= 7);
    FUZZ_CHECK(used <= kStore - 1);
    FUZZ_CHECK(used == want.used);
    FUZZ_CHECK(hs.n == want.lines.size());
    for (std::size_t i = 0; i < hs.n; ++i) {
        const char *line = hs.lines[i];
        FUZZ_CHECK(line >= storage.get() && line < storage.get() + used);
        FUZZ_CHECK(std::memchr(line, '\0', static_cast<std::size_t>(storage.get() + used - line)) != nullptr);
        FUZZ_CHECK(std::strpbrk(line, "\r\n") == nullptr);
        FUZZ_CHECK(want.lines[i] == line);
    }

    static const char kOp[] = "Depth: 0";
    hdr_add(&hs, kOp);
    FUZZ_CHECK(hs.n == want.lines.size() + 1 && hs.lines[hs.n - 1] == kOp);
    return 0;
}
