// The size probe's reading of a PROPFIND answer: the backend's probe_size through
// the fake transport, whose 207 answer carries the input as its body,
// checked against a literal rendering of the rules.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fake_http.h"
#include "fuzz_common.h"
#include "nuvelka.h"
#include "storage/storage.h"

namespace {

constexpr char kUrl[] = "http://fuzz.invalid/dav/disk.img";

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The size in the first getcontentlength opening tag (any prefix, no
// attributes): digits with blanks around them, then "<". False when there is
// no such tag or its content is anything else; a value beyond 64 bits is
// anything else.
bool ref_scan(std::string_view body, uint64_t *size) {
    static constexpr std::string_view kName = "getcontentlength";
    for (std::size_t from = 0;;) {
        const std::size_t at = body.find(kName, from);
        if (at == std::string_view::npos) return false;
        from = at + 1;
        const std::size_t lt = body.rfind('<', at);
        if (lt == std::string_view::npos) continue;
        bool opening = true;
        for (std::size_t k = lt + 1; k < at; ++k)
            if (body[k] == '/' || body[k] == ' ' || body[k] == '>') opening = false;
        if (!opening) continue;
        const std::size_t gt = body.find('>', at);
        if (gt == std::string_view::npos || body[gt - 1] == '/') return false;
        std::size_t i = gt + 1;
        while (i < body.size() && is_blank(body[i])) ++i;
        const std::size_t digits_at = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        const std::string_view digits = body.substr(digits_at, i - digits_at);
        while (i < body.size() && is_blank(body[i])) ++i;
        if (digits.empty() || i >= body.size() || body[i] != '<') return false;
        // Leading zeros aside, more than 20 digits or a value above 2^64 - 1 does not fit.
        std::string_view d = digits;
        while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
        if (d.size() > 20 || (d.size() == 20 && d > "18446744073709551615")) return false;
        uint64_t v = 0;
        for (char ch : d) v = v * 10 + static_cast<uint64_t>(ch - '0');
        *size = v;
        return true;
    }
}

}  // namespace

// The backend of the whole run; never ended.
static backend_t *g_probed = nullptr;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    backend_settings_t http;
    http.http = belmunta_http_fake();
    http.url = kUrl;
    std::unique_ptr<backend_t> backend;
    if (!backend_open(http, &backend).ok()) std::abort();
    g_probed = backend.release();
    backend_set_retry_window(std::chrono::milliseconds(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (belmunta_fake_set("PROPFIND", kUrl, 207, "Content-Type: application/xml\n", data, size) != 0) std::abort();
    uint64_t got = 12345;
    int exists = -1;
    const int rc = g_probed->probe_size(&got, &exists).ok() ? 0 : NUVELKA_E_IO;
    uint64_t want = 0;
    const bool readable = ref_scan(std::string_view(reinterpret_cast<const char *>(data), size), &want);
    // A size the start cannot read, or 0, fails the probe; only 404 means absent.
    if (readable && want != 0) {
        FUZZ_CHECK(rc == 0 && exists == 1 && got == want);
    } else {
        FUZZ_CHECK(rc == NUVELKA_E_IO && exists == 0);
    }
    return 0;
}
