// CHAP for the security stage of a login: method and algorithm selection,
// a fresh random challenge per connection, and the check of the initiator's
// response. The secret lives only in a chap_config_t (the connection
// settings' and the target's), is never written to any message and is wiped
// when the value goes or CHAP is turned off.
#include "iscsi/chap.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "events.h"
#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "md5.h"

namespace {

constexpr char kAlgorithmMd5[] = "5";

void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

// True when the comma list holds item.
bool list_has(std::string_view list, std::string_view item) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Equal without an early exit, so the time taken tells nothing of where
// two values differ.
bool same_bytes(const uint8_t *a, const uint8_t *b, std::size_t n) {
    uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool random_bytes(uint8_t *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

int base64_digit(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

login_auth_t refuse(const char *why) {
    event_postf(event_kind::warning, "refused an iSCSI login: CHAP authentication failed (%s)", why);
    return login_auth_t::failed;
}

// Answers CHAP_A with MD5 and a new challenge.
login_auth_t send_challenge(chap_session_t &s, std::string_view algorithms, char *rsp, uint32_t cap,
                            uint32_t *rlen) {
    if (!list_has(algorithms, kAlgorithmMd5)) return refuse("the initiator offers no MD5 (CHAP_A=5)");
    if (!random_bytes(&s.id, 1) || !random_bytes(s.challenge, sizeof s.challenge))
        return refuse("no random challenge could be drawn");
    char id[4];
    std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(s.id));
    char hex[2 + 2 * kChapChallengeLen + 1] = "0x";
    for (std::size_t i = 0; i < kChapChallengeLen; ++i)
        std::snprintf(hex + 2 + 2 * i, 3, "%02x", static_cast<unsigned>(s.challenge[i]));
    if (kv_append(rsp, cap, rlen, "CHAP_A", kAlgorithmMd5) != 0 || kv_append(rsp, cap, rlen, "CHAP_I", id) != 0 ||
        kv_append(rsp, cap, rlen, "CHAP_C", hex) != 0)
        return refuse("no room for the challenge");
    s.state = kChapChallenged;
    return login_auth_t::pending;
}

// Checks CHAP_N and CHAP_R against the configuration.
login_auth_t check_response(const chap_settings_t &cfg, chap_session_t &s, const uint8_t *data, uint32_t dlen) {
    std::string_view name, response, unused;
    if (!kv_value(data, dlen, "CHAP_N", &name) || !kv_value(data, dlen, "CHAP_R", &response))
        return refuse("no CHAP_N and CHAP_R in answer to the challenge");
    // Mutual CHAP needs a target secret, which this target does not have.
    if (kv_value(data, dlen, "CHAP_I", &unused) || kv_value(data, dlen, "CHAP_C", &unused))
        return refuse("the initiator asks the target to authenticate too, which is not configured");
    uint8_t got[kChapResponseLen + 1];
    const bool well_formed = chap_decode_binary(response, got, sizeof got) == static_cast<int>(kChapResponseLen);
    uint8_t want[kChapResponseLen];
    const bool name_ok = cfg.expect(name, s.id, s.challenge, sizeof s.challenge, want);
    const bool response_ok = same_bytes(got, want, kChapResponseLen);
    wipe(want, sizeof want);
    // A challenge answers one attempt only.
    wipe(s.challenge, sizeof s.challenge);
    if (!(well_formed & name_ok & response_ok)) return refuse(name_ok ? "wrong response" : "unknown user name");
    s.state = kChapVerified;
    return login_auth_t::done;
}

}  // namespace

void chap_config_t::wipe() {
    on = false;
    ::wipe(user, sizeof user);
    ::wipe(secret, sizeof secret);
    secret_len = 0;
}

status_t chap_config_parse(const char *user, const char *secret, chap_config_t *out) {
    const std::size_t ulen = user ? std::strlen(user) : 0;
    const std::size_t slen = secret ? std::strlen(secret) : 0;
    if (ulen == 0 && slen == 0) {
        out->wipe();
        return status_ok();
    }
    const char *problem = nullptr;
    if (ulen == 0) problem = "chap_secret needs chap_user";
    else if (slen == 0) problem = "chap_user needs chap_secret";
    else if (ulen > kChapUserMax) problem = "chap_user is longer than 255 characters";
    else if (slen < kChapSecretMin) problem = "chap_secret is shorter than 12 characters";
    else if (slen > kChapSecretMax) problem = "chap_secret is longer than 255 characters";
    if (problem) return status_fail(errc::invalid, problem);
    out->wipe();
    std::memcpy(out->user, user, ulen);
    std::memcpy(out->secret, secret, slen);
    out->secret_len = slen;
    out->on = true;
    return status_ok();
}

void chap_settings_t::set(const chap_config_t &cfg) {
    std::lock_guard lk(lock_);
    cfg_ = cfg;
    on_.store(cfg.on);
}

bool chap_settings_t::expect(std::string_view name, uint8_t id, const uint8_t *challenge, std::size_t challenge_len,
                             uint8_t out[kChapResponseLen]) const {
    std::lock_guard lk(lock_);
    chap_response(id, cfg_.secret, cfg_.secret_len, challenge, challenge_len, out);
    return name == cfg_.user;
}

void chap_response(uint8_t id, const uint8_t *secret, std::size_t secret_len, const uint8_t *challenge,
                   std::size_t challenge_len, uint8_t out[kChapResponseLen]) {
    belmunta_md5_ctx ctx;
    belmunta_md5_init(&ctx);
    belmunta_md5_update(&ctx, &id, 1);
    belmunta_md5_update(&ctx, secret, secret_len);
    belmunta_md5_update(&ctx, challenge, challenge_len);
    belmunta_md5_final(&ctx, out);
    wipe(&ctx, sizeof ctx);
}

int chap_decode_binary(std::string_view text, uint8_t *out, std::size_t cap) {
    if (text.size() < 3 || text[0] != '0') return -1;
    const char form = text[1];
    std::string_view digits = text.substr(2);
    std::size_t n = 0;
    if (form == 'x' || form == 'X') {
        // An odd number of digits has an implied leading zero.
        if ((digits.size() + 1) / 2 > cap) return -1;
        std::size_t i = 0;
        if (digits.size() % 2) {
            const int lo = hex_digit(digits[0]);
            if (lo < 0) return -1;
            out[n++] = static_cast<uint8_t>(lo);
            i = 1;
        }
        for (; i < digits.size(); i += 2) {
            const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) return -1;
            out[n++] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return static_cast<int>(n);
    }
    if (form == 'b' || form == 'B') {
        if (digits.size() % 4) return -1;
        for (std::size_t i = 0; i < digits.size(); i += 4) {
            const bool last = i + 4 == digits.size();
            int v[4];
            int pads = 0;
            for (int k = 0; k < 4; ++k) {
                const char ch = digits[i + static_cast<std::size_t>(k)];
                if (ch == '=' && last && k >= 2) {
                    ++pads;
                    v[k] = 0;
                    continue;
                }
                if (pads) return -1;  // a digit after padding
                v[k] = base64_digit(ch);
                if (v[k] < 0) return -1;
            }
            const uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
            const int bytes = 3 - pads;
            if (n + static_cast<std::size_t>(bytes) > cap) return -1;
            for (int k = 0; k < bytes; ++k) out[n++] = static_cast<uint8_t>(bits >> (16 - 8 * k));
        }
        return static_cast<int>(n);
    }
    return -1;
}

login_auth_t chap_login_step(conn_t *c, uint8_t flags, const uint8_t *data, uint32_t dlen, char *rsp, uint32_t cap,
                             uint32_t *rlen) {
    const chap_settings_t &cfg = c->tgt->chap();
    if (!cfg.on()) return login_auth_t::open;
    chap_session_t &s = c->auth;
    const bool transit = flags & 0x80;
    const uint8_t csg = (flags >> 2) & 0x03;
    if (csg != 0) {
        // Past the security stage: a normal session must have authenticated;
        // a discovery session may also have skipped the stage or chosen None.
        if (s.state == kChapVerified) return login_auth_t::done;
        if (c->is_discovery && (s.state == kChapStart || s.state == kChapNoneChosen)) return login_auth_t::done;
        return refuse(s.state == kChapStart ? "the initiator skipped authentication" : "authentication unfinished");
    }
    std::string_view v;
    switch (s.state) {
    case kChapStart: {
        if (!kv_value(data, dlen, "AuthMethod", &v)) {
            if (c->is_discovery) {
                s.state = kChapNoneChosen;
                kv_append(rsp, cap, rlen, "AuthMethod", "None");
                return login_auth_t::done;
            }
            if (transit) return refuse("the initiator offers no AuthMethod");
            return login_auth_t::pending;
        }
        // The initiator's first choice that this target takes.
        for (std::string_view list = v;;) {
            const std::size_t comma = list.find(',');
            const std::string_view method = list.substr(0, comma);
            if (method == "CHAP") {
                s.state = kChapMethodChosen;
                kv_append(rsp, cap, rlen, "AuthMethod", "CHAP");
                if (kv_value(data, dlen, "CHAP_A", &v)) return send_challenge(s, v, rsp, cap, rlen);
                return login_auth_t::pending;
            }
            if (method == "None" && c->is_discovery) {
                s.state = kChapNoneChosen;
                kv_append(rsp, cap, rlen, "AuthMethod", "None");
                return login_auth_t::done;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return refuse("the initiator does not offer AuthMethod=CHAP");
    }
    case kChapMethodChosen:
        if (!kv_value(data, dlen, "CHAP_A", &v)) return refuse("no CHAP_A after AuthMethod=CHAP");
        return send_challenge(s, v, rsp, cap, rlen);
    case kChapChallenged: return check_response(cfg, s, data, dlen);
    case kChapNoneChosen:
        // None was for discovery: a session that turns into a disk login
        // on the way has not authenticated.
        if (!c->is_discovery) return refuse("the initiator skipped authentication");
        return login_auth_t::done;
    default: return login_auth_t::done;  // verified: nothing more to say in this stage
    }
}

bool session_may_use_disk(const conn_t *c) {
    return !c->is_discovery && (c->auth.state == kChapVerified || !c->tgt->chap().on());
}
