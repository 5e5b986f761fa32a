// The options reader of nuvelka_connect. Every accepted text is read back
// the same when its members are written out again (with and without blanks
// around); a refused text always says why; a text that does not start with
// '{' is always a plain header text, cut at 1023 characters.
#include <string>

#include "fuzz_common.h"
#include "options.h"

namespace {

std::string quote(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 15];
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

std::string render(const std::vector<json_member_t> &ms) {
    std::string o = "{";
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (i) o += ",";
        o += quote(ms[i].key) + ":";
        const auto &v = ms[i].value;
        if (v.kind == json_value_t::kString)
            o += quote(v.str);
        else if (v.kind == json_value_t::kBool)
            o += v.b ? "true" : "false";
        else
            o += std::to_string(v.i);
    }
    return o + "}";
}

bool same(const std::vector<json_member_t> &a, const std::vector<json_member_t> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i].value, &y = b[i].value;
        if (a[i].key != b[i].key || x.kind != y.kind) return false;
        if (x.kind == json_value_t::kString && x.str != y.str) return false;
        if (x.kind == json_value_t::kBool && x.b != y.b) return false;
        if (x.kind == json_value_t::kInt && x.i != y.i) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string err;
    auto ms = json_object_read(text, &err);
    if (!ms) {
        FUZZ_CHECK(!err.empty());
    } else {
        for (const auto &m : *ms) {
            FUZZ_CHECK(m.key.find('\0') == std::string::npos);
            FUZZ_CHECK(m.value.str.find('\0') == std::string::npos);
        }
        const std::string again = render(*ms);
        auto ms2 = json_object_read(again, &err);
        FUZZ_CHECK(ms2 && same(*ms, *ms2));
        auto ms3 = json_object_read(" \n" + again + "\t ", &err);
        FUZZ_CHECK(ms3 && same(*ms, *ms3));
    }

    // The connect argument is a C string: up to the first NUL.
    auto arg = fz::c_string(data, size);
    connect_options_t opts;
    err.clear();
    const int rc = connect_options_read(arg.get(), &opts, &err);
    FUZZ_CHECK(rc == 0 || (rc == -5 && !err.empty()));
    FUZZ_CHECK(opts.headers.size() <= 1023 && opts.ca_file.size() <= 1023);
    const char *p = arg.get();
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '{') FUZZ_CHECK(rc == 0 && opts.headers == std::string(arg.get()).substr(0, 1023));
    return 0;
}
