// json_get_string against a literal rendering of its rules. Byte 0 picks the
// size of the output buffer (heap, exactly that size), byte 1 the key: bit 7
// clear means "headers", otherwise the key is the input up to the first NUL
// after byte 2 and the text is what follows it.
#include <string>

#include "fuzz_common.h"
#include "nuvelka_internal.h"

namespace {

// Returns 1 when found; out is written as the extractor must write it.
int ref_get(const char *json, const char *key, char *out, std::size_t out_len) {
    const std::string pat = std::string("\"") + key + "\"";
    const char *p = std::strstr(json, pat.c_str());
    if (!p) return 0;
    p += pat.size();
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ':') ++p;
    if (*p != '"') return 0;
    ++p;
    if (*p == '\0' || *p == '"') {
        out[0] = '\0';
        return 0;
    }
    std::size_t o = 0;
    while (*p != '\0' && *p != '"' && o < out_len - 1) {
        if (*p == '\\' && p[1] != '\0') {
            const char e = p[1];
            out[o++] = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            p += 2;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = '\0';
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    static const std::size_t kSizes[] = {1, 2, 3, 5, 16, 64, 1023, 1024};
    const std::size_t out_len = kSizes[data[0] & 7];
    std::string key = "headers";
    std::size_t body = 2;
    if (data[1] & 0x80) {
        const void *nul = std::memchr(data + 2, '\0', size - 2);
        if (!nul) return 0;
        const std::size_t klen = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - (data + 2));
        key.assign(reinterpret_cast<const char *>(data + 2), klen);
        body = 2 + klen + 1;
    }
    auto json = fz::c_string(data + body, size - body);

    std::unique_ptr<char[]> out(new char[out_len]);
    std::unique_ptr<char[]> want(new char[out_len]);
    std::memset(out.get(), 'X', out_len);
    std::memset(want.get(), 'X', out_len);
    const int got = json_get_string(json.get(), key.c_str(), out.get(), out_len);
    const int exp = ref_get(json.get(), key.c_str(), want.get(), out_len);
    FUZZ_CHECK(got == exp);
    // Found, or found empty: the output is a text that fits its buffer.
    if (got == 1 || want[0] == '\0') {
        FUZZ_CHECK(std::memchr(out.get(), '\0', out_len) != nullptr);
        FUZZ_CHECK(std::strcmp(out.get(), want.get()) == 0);
    }
    return 0;
}
