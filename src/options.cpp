// The options of nuvelka_connect: a strict reader of one flat JSON object
// and the table of known keys.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <strings.h>
#include <variant>

#include "nuvelka.h"

namespace {

// ---- reader ----------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}

    std::optional<std::vector<json_member_t>> object(std::string *err) {
        std::vector<json_member_t> out;
        skip_ws();
        if (!take('{')) return fail(err, "expected '{'");
        skip_ws();
        if (!take('}')) {
            for (;;) {
                skip_ws();
                json_member_t m;
                const std::size_t key_at = pos_;
                if (!string(&m.key)) return fail(err, why_);
                for (const auto &seen : out)
                    if (seen.key == m.key) {
                        pos_ = key_at;
                        return fail(err, "key given twice");
                    }
                skip_ws();
                if (!take(':')) return fail(err, "expected ':'");
                skip_ws();
                if (!value(&m.value)) return fail(err, why_);
                out.push_back(std::move(m));
                skip_ws();
                if (take(',')) continue;
                if (take('}')) break;
                return fail(err, "expected ',' or '}'");
            }
        }
        skip_ws();
        if (pos_ != t_.size()) return fail(err, "text after the object");
        return out;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
    const char *why_ = "";

    bool at_end() const { return pos_ >= t_.size(); }
    char peek() const { return at_end() ? '\0' : t_[pos_]; }
    bool take(char c) {
        if (at_end() || t_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_ws() {
        while (!at_end() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
    }
    bool bad(const char *why) {
        why_ = why;
        return false;
    }
    std::nullopt_t fail(std::string *err, const char *why) const {
        if (err) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s at byte %zu", why, pos_);
            *err = buf;
        }
        return std::nullopt;
    }

    bool hex4(uint32_t *v) {
        if (t_.size() - pos_ < 4) return bad("short \\u escape");
        uint32_t x = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[pos_ + k];
            uint32_t d;
            if (c >= '0' && c <= '9') d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
            else return bad("bad \\u escape");
            x = x << 4 | d;
        }
        pos_ += 4;
        *v = x;
        return true;
    }

    static void put_utf8(std::string *s, uint32_t cp) {
        if (cp < 0x80) {
            *s += char(cp);
        } else if (cp < 0x800) {
            *s += char(0xC0 | cp >> 6);
            *s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *s += char(0xE0 | cp >> 12);
            *s += char(0x80 | (cp >> 6 & 0x3F));
            *s += char(0x80 | (cp & 0x3F));
        } else {
            *s += char(0xF0 | cp >> 18);
            *s += char(0x80 | (cp >> 12 & 0x3F));
            *s += char(0x80 | (cp >> 6 & 0x3F));
            *s += char(0x80 | (cp & 0x3F));
        }
    }

    // A \u escape (the "\u" already taken), surrogate pairs joined. U+0000
    // is refused: every value ends up in a C string.
    bool unicode(std::string *s) {
        uint32_t cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (!take('\\') || !take('u') || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF)
                return bad("high surrogate without its low half");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp == 0) return bad("\\u0000 is not allowed");
        put_utf8(s, cp);
        return true;
    }

    bool string(std::string *s) {
        if (!take('"')) return bad("expected '\"'");
        // One allocation: a growing string would leave copies of a secret
        // behind in freed memory.
        s->reserve(t_.size() - pos_);
        for (;;) {
            if (at_end()) return bad("unterminated string");
            const unsigned char c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return bad("control character in a string");
            ++pos_;
            if (c != '\\') {
                *s += char(c);
                continue;
            }
            if (at_end()) return bad("unterminated string");
            const char e = t_[pos_++];
            switch (e) {
            case '"': *s += '"'; break;
            case '\\': *s += '\\'; break;
            case '/': *s += '/'; break;
            case 'b': *s += '\b'; break;
            case 'f': *s += '\f'; break;
            case 'n': *s += '\n'; break;
            case 'r': *s += '\r'; break;
            case 't': *s += '\t'; break;
            case 'u':
                if (!unicode(s)) return false;
                break;
            default: --pos_; return bad("bad escape");
            }
        }
    }

    bool word(const char *w) {
        const std::size_t n = std::strlen(w);
        if (t_.substr(pos_, n) != w) return false;
        pos_ += n;
        return true;
    }

    bool integer(int64_t *v) {
        const bool neg = take('-');
        if (at_end() || peek() < '0' || peek() > '9') return bad("expected a digit");
        if (peek() == '0' && pos_ + 1 < t_.size() && t_[pos_ + 1] >= '0' && t_[pos_ + 1] <= '9')
            return bad("leading zero");
        // Accumulated negatively, so INT64_MIN fits too.
        int64_t x = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            const int d = peek() - '0';
            if (x < (INT64_MIN + d) / 10) return bad("integer out of range");
            x = x * 10 - d;
            ++pos_;
        }
        if (peek() == '.' || peek() == 'e' || peek() == 'E') return bad("only whole numbers are allowed");
        if (!neg) {
            if (x == INT64_MIN) return bad("integer out of range");
            x = -x;
        }
        *v = x;
        return true;
    }

    bool value(json_value_t *v) {
        const char c = peek();
        if (c == '"') {
            v->kind = json_value_t::kString;
            return string(&v->str);
        }
        if (c == 't' || c == 'f') {
            v->kind = json_value_t::kBool;
            v->b = c == 't';
            if (word(v->b ? "true" : "false")) return true;
            return bad("expected true or false");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = json_value_t::kInt;
            return integer(&v->i);
        }
        return bad("a value must be a string, true, false or a whole number");
    }
};

// ---- the key table ---------------------------------------------------------

enum class overlong { refuse, cut };

struct option_key_t {
    const char *name;
    std::variant<std::string connect_options_t::*, bool connect_options_t::*, long connect_options_t::*> field;
    std::size_t max_len = 0;  // strings: longest value
    overlong too_long = overlong::refuse;
    int64_t max_int = 0;        // whole numbers: 0 to this
    long scale = 1;             // whole numbers: kept times this (given in seconds, kept in ms)
    const char *int_text = "";  // whole numbers: what a message says the value must be
};

// Every key nuvelka_connect takes; each is documented in nuvelka.h.
const option_key_t kOptionKeys[] = {
    {"headers", &connect_options_t::headers, 1023, overlong::cut},
    {"ca_file", &connect_options_t::ca_file, 1023},
    {"verbose", &connect_options_t::verbose},
    {"break_lock", &connect_options_t::break_lock},
    {"allow_users", &connect_options_t::allow_users, 1023},
    {"chap_user", &connect_options_t::chap_user, 511},
    {"chap_secret", &connect_options_t::chap_secret, 511},
    {.name = "retry_window",
     .field = &connect_options_t::retry_window_ms,
     .max_int = 86400,
     .scale = 1000,
     .int_text = "a whole number of seconds from 0 (forever) to 86400"},
    {"read_only", &connect_options_t::read_only},
    {"follow_redirects", &connect_options_t::follow_redirects, 16},
    {.name = "cache_size",
     .field = &connect_options_t::cache_size,
     .max_int = 1ll << 40,
     .int_text = "a whole number of bytes, at least 67108864 (64 MiB), a multiple of 2097152 (2 MiB), at most 1 TiB"},
};

constexpr std::size_t kPlainHeadersMax = 1023;

// A key as it may appear in a message: control bytes shown as '?', cut.
std::string shown_key(const std::string &key) {
    std::string s;
    for (char c : key.substr(0, 64)) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (key.size() > 64) s += "...";
    return s;
}

int store(const option_key_t &k, json_value_t &v, connect_options_t *out, std::string *err) {
    if (auto *str = std::get_if<std::string connect_options_t::*>(&k.field)) {
        if (v.kind != json_value_t::kString) {
            *err = std::string("option \"") + k.name + "\" must be a string";
            return NUVELKA_E_ARG;
        }
        if (v.str.size() > k.max_len) {
            if (k.too_long == overlong::refuse) {
                *err = std::string("option \"") + k.name + "\" is longer than " + std::to_string(k.max_len) +
                       " characters";
                return NUVELKA_E_ARG;
            }
            v.str.resize(k.max_len);
        }
        out->*(*str) = std::move(v.str);
        return 0;
    }
    if (auto *num = std::get_if<long connect_options_t::*>(&k.field)) {
        if (v.kind != json_value_t::kInt || v.i < 0 || v.i > k.max_int) {
            *err = std::string("option \"") + k.name + "\" must be " + k.int_text;
            if (v.kind == json_value_t::kInt) *err += " (not " + std::to_string(v.i) + ")";
            return NUVELKA_E_ARG;
        }
        out->*(*num) = static_cast<long>(v.i) * k.scale;
        return 0;
    }
    if (v.kind != json_value_t::kBool) {
        *err = std::string("option \"") + k.name + "\" must be true or false";
        return NUVELKA_E_ARG;
    }
    out->*std::get<bool connect_options_t::*>(k.field) = v.b;
    return 0;
}

}  // namespace

std::optional<std::vector<json_member_t>> json_object_read(std::string_view text, std::string *err) {
    if (text.size() > kJsonMaxText) {
        if (err) *err = "longer than " + std::to_string(kJsonMaxText) + " bytes";
        return std::nullopt;
    }
    return Reader(text).object(err);
}

connect_options_t::~connect_options_t() { wipe(&chap_secret); }

json_value_t::~json_value_t() { wipe(&str); }

void wipe(std::string *s) {
    explicit_bzero(s->data(), s->capacity());
    s->clear();
}

int connect_options_read(const char *arg, connect_options_t *out, std::string *err) {
    if (!arg) return 0;
    const char *p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '{') {
        out->headers.assign(arg, std::min(std::strlen(arg), kPlainHeadersMax));
        return 0;
    }
    std::string why;
    auto members = json_object_read(arg, &why);
    if (!members) {
        *err = "invalid options JSON: " + why;
        return NUVELKA_E_ARG;
    }
    int rc = 0;
    for (auto &m : *members) {
        const option_key_t *key = nullptr;
        for (const auto &k : kOptionKeys)
            if (m.key == k.name) key = &k;
        if (!key) {
            *err = "unknown option \"" + shown_key(m.key) + "\"";
            rc = NUVELKA_E_ARG;
            break;
        }
        if ((rc = store(*key, m.value, out, err)) != 0) break;
    }
    return rc;
}
