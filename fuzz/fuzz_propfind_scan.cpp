// The size probe's scan of a PROPFIND answer: backend_probe_size through the
// fake transport, whose 207 answer carries the input as its body, checked
// against a literal rendering of the scan rules.
#include <limits>
#include <string_view>

#include "fuzz_common.h"
#include "nuvelka_internal.h"
#include "storage/storage.h"

namespace {

constexpr char kUrl[] = "http://fuzz.invalid/dav/disk.img";

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// The first non-zero number after a ">" that follows the property name;
// 0 when there is none. Overflow saturates, as strtoull does.
uint64_t ref_scan(std::string_view body) {
    static constexpr std::string_view kName = "getcontentlength";
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = body.find(kName, from);
        if (at == std::string_view::npos) return 0;
        const std::size_t gt = body.find('>', at + kName.size());
        if (gt == std::string_view::npos) return 0;
        std::size_t i = gt + 1;
        while (i < body.size() && is_space(body[i])) ++i;
        uint64_t v = 0;
        bool over = false;
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
            const uint64_t d = static_cast<uint64_t>(body[i] - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
            if (!over) v = v * 10 + d;
        }
        if (over) return std::numeric_limits<uint64_t>::max();
        if (v != 0) return v;
        from = gt + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_mock_mode = 0;
    g_http = belmunta_http_fake();
    std::snprintf(g_remote_path, sizeof g_remote_path, "%s", kUrl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (belmunta_fake_set("PROPFIND", kUrl, 207, "Content-Type: application/xml\n", data, size) != 0) std::abort();
    uint64_t got = 12345;
    int exists = -1;
    FUZZ_CHECK(backend_probe_size(&got, &exists) == 0);
    const uint64_t want = ref_scan(std::string_view(reinterpret_cast<const char *>(data), size));
    FUZZ_CHECK(exists == (want != 0));
    if (exists) FUZZ_CHECK(got == want);
    return 0;
}
