// The Content-Range parser of the transport library (the backend uses it
// too): each result is checked for the invariants the parser promises and
// for a round trip through its canonical text.
#include <string>

#include "fuzz_common.h"
#include "belmunta-http-util.h"

namespace {

std::string canonical(long long a, long long b, long long total) {
    std::string s = "bytes ";
    if (a < 0)
        s += "*";
    else
        s += std::to_string(a) + "-" + (b < 0 ? std::string("*") : std::to_string(b));
    if (total >= 0) s += "/" + std::to_string(total);
    return s;
}

void check_belmunta(const char *v) {
    long long a = 0, b = 0, total = 0;
    if (belmunta_content_range(v, &a, &b, &total) != 0) return;
    FUZZ_CHECK(std::strncmp(v, "bytes", 5) == 0);
    FUZZ_CHECK(a >= -1 && b >= -1 && total >= -1);
    FUZZ_CHECK(b < 0 || a >= 0);  // a known last position needs a known first one
    if (a >= 0 && b >= 0) {
        FUZZ_CHECK(a <= b);
        if (total >= 0) FUZZ_CHECK(b < total);
    }
    const std::string c = canonical(a, b, total);
    long long a2 = 0, b2 = 0, t2 = 0;
    FUZZ_CHECK(belmunta_content_range(c.c_str(), &a2, &b2, &t2) == 0);
    FUZZ_CHECK(a2 == a && b2 == b && t2 == total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    auto v = fz::c_string(data, size);
    check_belmunta(v.get());
    return 0;
}
