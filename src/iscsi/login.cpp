// Login and Text Requests: the keys the target records, its fixed answers
// for each login stage, the target-name check and SendTargets discovery.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "log.h"

namespace {

constexpr uint32_t kRspMax = 1024;
constexpr uint32_t kMrdslMin = 512;
constexpr uint32_t kMrdslMax = 16777215;
constexpr uint8_t kLoginDetailAuthFailure = 0x01;

// A key the target answers with: a fixed text, or (v null) a number it declares.
struct kv_pair_t {
    const char *k;
    const char *v;
    uint32_t n = 0;
};

constexpr kv_pair_t kSecurityAnswer[] = {{"AuthMethod", "None"}};

constexpr kv_pair_t kDiscoveryAnswer[] = {
    {"HeaderDigest", "None"},
    {"DataDigest", "None"},
    {"MaxRecvDataSegmentLength", nullptr, kTargetMaxRecvDataSegment},
};

// The connection loop relies on these: immediate and unsolicited data up to
// the first burst, R2Ts of at most the burst length, data in order.
constexpr kv_pair_t kNormalAnswer[] = {
    {"TargetPortalGroupTag", "1"},
    {"HeaderDigest", "None"},
    {"DataDigest", "None"},
    {"MaxRecvDataSegmentLength", nullptr, kTargetMaxRecvDataSegment},
    {"InitialR2T", "No"},
    {"ImmediateData", "Yes"},
    {"FirstBurstLength", nullptr, kFirstBurstLength},
    {"MaxBurstLength", nullptr, kMaxBurstLength},
    {"MaxOutstandingR2T", nullptr, kMaxOutstandingR2t},
    {"MaxConnections", "1"},
    {"DataPDUInOrder", "Yes"},
    {"DataSequenceInOrder", "Yes"},
    {"ErrorRecoveryLevel", "0"},
    {"DefaultTime2Wait", "2"},
    {"DefaultTime2Retain", "0"},
};

template <std::size_t N>
void append_all(char *rsp, uint32_t *rlen, const kv_pair_t (&pairs)[N]) {
    for (const kv_pair_t &p : pairs) {
        char num[16];
        if (!p.v) std::snprintf(num, sizeof num, "%u", static_cast<unsigned>(p.n));
        kv_append(rsp, kRspMax, rlen, p.k, p.v ? p.v : num);
    }
}


// Leading blanks, an optional sign, then decimal digits; the rest is
// ignored. Negative values come back as 0, values beyond 32 bits as the
// largest one.
uint32_t parse_decimal(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(s[i] - '0'), UINT32_MAX);
    return negative ? 0 : static_cast<uint32_t>(n);
}

void copy_value(char *dst, std::size_t cap, std::string_view v) {
    const std::size_t n = v.size() < cap ? v.size() : cap - 1;
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// Login Response header shared by the answer and the rejection.
void login_header(conn_t *c, uint8_t *rsp, const uint8_t *req, uint8_t flags, uint16_t tsih) {
    const uint32_t cmdsn = be32_get(req + 24);
    std::memset(rsp, 0, kBhsLen);
    rsp[kOffOpcode] = kOpLoginRsp;
    rsp[kOffFlags] = flags;
    std::memcpy(rsp + kOffIsid, req + kOffIsid, 6);
    be16_put(rsp + kOffTsih, tsih);
    std::memcpy(rsp + kOffItt, req + kOffItt, 4);
    std::lock_guard lk(c->send_lock);
    be32_put(rsp + kOffStatSn, c->statsn++);
    be32_put(rsp + kOffExpCmdSn, next_expcmdsn(req));
    be32_put(rsp + kOffMaxCmdSn, cmdsn + kCmdWindow);
}

int reject_login(conn_t *c, const uint8_t *req, uint8_t detail) {
    uint8_t rsp[kBhsLen];
    login_header(c, rsp, req, static_cast<uint8_t>(req[kOffFlags] & 0x7f), 0);
    rsp[kOffLoginStatus] = kLoginStatusInitiatorError;
    rsp[kOffLoginStatus + 1] = detail;
    send_pdu(c, rsp, nullptr, 0);
    return kConnEnd;  // the connection ends whether or not the answer left
}

}  // namespace

// The value of key, bounded by the segment: a last entry without its NUL
// ends at the segment's end.
bool kv_value(const uint8_t *data, uint32_t dlen, const char *key, std::string_view *out) {
    const char *buf = reinterpret_cast<const char *>(data);
    const char *v = kv_find(buf, dlen, key);
    if (!v) return false;
    const std::size_t room = static_cast<std::size_t>(buf + dlen - v);
    const void *nul = std::memchr(v, '\0', room);
    *out = std::string_view(v, nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - v) : room);
    return true;
}

const char *kv_find(const char *buf, uint32_t len, const char *key) {
    if (!buf || !key) return nullptr;
    const std::size_t klen = std::strlen(key);
    // After an entry of elen bytes the next one starts elen + 1 bytes on; an
    // entry without NUL runs to the end of the segment.
    for (std::size_t pos = 0; pos < len;) {
        const char *entry = buf + pos;
        const void *nul = std::memchr(entry, '\0', len - pos);
        const std::size_t elen = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - entry) : len - pos;
        if (elen > klen && std::memcmp(entry, key, klen) == 0 && entry[klen] == '=') return entry + klen + 1;
        pos += elen + 1;
    }
    return nullptr;
}

int kv_append(char *buf, uint32_t max, uint32_t *pos, const char *k, const char *v) {
    const std::size_t klen = std::strlen(k);
    const std::size_t vlen = std::strlen(v);
    const std::size_t need = klen + vlen + 2;
    // A pair that does not fit is left out whole, never cut.
    if (*pos > max || need > max - *pos) return -1;
    char *p = buf + *pos;
    std::memcpy(p, k, klen);
    p[klen] = '=';
    std::memcpy(p + klen + 1, v, vlen);
    p[klen + 1 + vlen] = '\0';
    *pos += static_cast<uint32_t>(need);
    return 0;
}

int handle_login(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    std::string_view v;
    if (kv_value(data, dlen, "InitiatorName", &v)) copy_value(c->initiator_name, sizeof c->initiator_name, v);
    if (kv_value(data, dlen, "SessionType", &v)) c->is_discovery = v == "Discovery";
    if (kv_value(data, dlen, "MaxRecvDataSegmentLength", &v)) {
        const uint32_t n = parse_decimal(v);
        if (n >= kMrdslMin && n <= kMrdslMax) c->initiator_mrdsl = n;
    }

    uint8_t t = bhs[kOffFlags] >> 7;
    const uint8_t csg = (bhs[kOffFlags] >> 2) & 0x03;
    const uint8_t nsg = bhs[kOffFlags] & 0x03;

    if (!c->is_discovery && kv_value(data, dlen, "TargetName", &v) && v != NUVELKA_TARGET_NAME)
        return reject_login(c, bhs, kLoginDetailTargetNotFound);

    char rsp_data[kRspMax];
    uint32_t rlen = 0;
    const login_auth_t auth = chap_login_step(c, bhs[kOffFlags], data, dlen, rsp_data, kRspMax, &rlen);
    if (auth == login_auth_t::failed) return reject_login(c, bhs, kLoginDetailAuthFailure);
    if (auth == login_auth_t::pending) t = 0;  // the negotiation goes on in this stage
    if (csg == 0) {
        if (auth == login_auth_t::open) append_all(rsp_data, &rlen, kSecurityAnswer);  // else CHAP answered
    } else if (csg == 1 && c->is_discovery) {
        append_all(rsp_data, &rlen, kDiscoveryAnswer);
    } else if (csg == 1) {
        append_all(rsp_data, &rlen, kNormalAnswer);
    }

    conn_take_cmdsn(c, bhs);
    std::memcpy(c->isid, bhs + kOffIsid, sizeof c->isid);
    if (t && nsg == 3) {
        if (c->tsih == 0) c->tsih = 1;
        // A new normal session of an initiator ends its old one.
        if (!c->is_discovery) c->tgt->reinstate(c, c->initiator_name, c->isid);
        c->logged_in = 1;
        log_event("login: %.223s, %s session", c->initiator_name, c->is_discovery ? "discovery" : "normal");
    }

    uint8_t rsp[kBhsLen];
    login_header(c, rsp, bhs, static_cast<uint8_t>((t << 7) | (csg << 2) | nsg), c->tsih);
    return send_pdu(c, rsp, reinterpret_cast<const uint8_t *>(rsp_data), rlen);
}

int handle_text(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen) {
    char rsp_data[kRspMax];
    uint32_t rlen = 0;
    if (kv_find(reinterpret_cast<const char *>(data), dlen, "SendTargets")) {
        char portal[32];
        std::snprintf(portal, sizeof portal, "127.0.0.1:%d,1", c->port);
        kv_append(rsp_data, kRspMax, &rlen, "TargetName", NUVELKA_TARGET_NAME);
        kv_append(rsp_data, kRspMax, &rlen, "TargetAddress", portal);
    }
    conn_take_cmdsn(c, bhs);

    uint8_t rsp[kBhsLen] = {};
    rsp[kOffOpcode] = kOpTextRsp;
    rsp[kOffFlags] = kFlagFinal;
    std::memcpy(rsp + kOffItt, bhs + kOffItt, 4);
    be32_put(rsp + kOffTtt, kNoTag);
    return send_seq_pdu(c, rsp, reinterpret_cast<const uint8_t *>(rsp_data), rlen, true);
}
