// kv_find and the Login/Text key handling. Byte 0 is the Login Request's
// flags byte (T, C, CSG, NSG), byte 1 the connection's state before it, the
// rest the data segment, handed over in a buffer of exactly its length. The
// C bit, which the login does not look at, turns CHAP on; the CHAP state
// then comes from the high bits of byte 1.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "iscsi/iscsi.h"
#include "iscsi/target.h"
#include "nuvelka_internal.h"

namespace {

int g_sp[2] = {-1, -1};
// The target whose CHAP setting the logins meet (never started).
target_t *g_target = nullptr;

// The key lookup as the text format defines it, written independently.
const char *ref_kv_find(const char *buf, uint32_t len, const char *key) {
    const std::size_t klen = std::strlen(key);
    uint32_t pos = 0;
    while (pos < len) {
        uint32_t end = pos;
        while (end < len && buf[end] != '\0') ++end;
        if (end - pos > klen && std::memcmp(buf + pos, key, klen) == 0 && buf[pos + klen] == '=')
            return buf + pos + klen + 1;
        pos = end + 1;
    }
    return nullptr;
}

// Reads the one answer PDU and checks its framing; returns its flags byte.
uint8_t check_answer(uint8_t opcode) {
    uint8_t head[kBhsLen];
    const std::size_t n = fz::drain(g_sp[1], head, sizeof head);
    FUZZ_CHECK(n >= kBhsLen);
    FUZZ_CHECK(head[0] == opcode);
    const uint32_t dlen = bhs_dlen(head);
    FUZZ_CHECK(dlen <= 1024);
    FUZZ_CHECK(n == kBhsLen + pad4(dlen));
    return head[1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sp) != 0) std::abort();
    g_target = new target_t(target_config_t{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const uint32_t dlen = static_cast<uint32_t>(size - 2);
    std::unique_ptr<uint8_t[]> seg(dlen ? new uint8_t[dlen] : nullptr);
    if (dlen) std::memcpy(seg.get(), data + 2, dlen);
    const char *text = reinterpret_cast<const char *>(seg.get());

    static const char *const kKeys[] = {"InitiatorName", "SessionType", "MaxRecvDataSegmentLength",
                                        "TargetName",    "SendTargets", "A",
                                        "AuthMethod",    "CHAP_A",      "CHAP_R",
                                        ""};
    for (const char *key : kKeys) {
        const char *v = kv_find(text, dlen, key);
        FUZZ_CHECK(v == ref_kv_find(text, dlen, key));
    }

    // Binary values: never more than the room, and hex gives half its digits.
    {
        uint8_t bin[16];
        const std::string_view sv(text ? text : "", dlen);
        const int n = chap_decode_binary(sv, bin, sizeof bin);
        FUZZ_CHECK(n >= -1 && n <= static_cast<int>(sizeof bin));
        if (n >= 0 && (sv[1] == 'x' || sv[1] == 'X')) FUZZ_CHECK(static_cast<std::size_t>(n) == (dlen - 1) / 2);
    }

    const bool chap_on = data[0] & 0x40;
    if (chap_on != g_target->chap().on()) {
        chap_config_t cfg;
        if (chap_on) FUZZ_CHECK(chap_config_parse("alice", "twelve-chars-secret", &cfg).ok());
        g_target->set_chap(cfg);
    }

    conn_t c{};
    c.sock = g_sp[0];
    c.tgt = g_target;
    c.is_discovery = data[1] & 1;
    c.logged_in = (data[1] >> 1) & 1;
    c.tsih = (data[1] >> 2) & 1;
    const uint32_t mrdsl_before = (data[1] & 8) ? 8192 : 0;
    c.initiator_mrdsl = mrdsl_before;
    if (chap_on) c.auth.state = static_cast<uint8_t>((data[1] >> 4) % 5);
    const bool was_logged_in = c.logged_in;

    uint8_t bhs[kBhsLen] = {};
    bhs[0] = 0x43;
    bhs[1] = data[0];
    bhs[5] = static_cast<uint8_t>(dlen >> 16);
    bhs[6] = static_cast<uint8_t>(dlen >> 8);
    bhs[7] = static_cast<uint8_t>(dlen);
    be32_put(bhs + 16, 0x1234);
    be32_put(bhs + 24, 0xfffffff0u + (data[1] >> 4));  // CmdSN near the wrap

    const int rc = handle_login(&c, bhs, seg.get(), dlen);
    FUZZ_CHECK(std::memchr(c.initiator_name, '\0', sizeof c.initiator_name) != nullptr);
    FUZZ_CHECK(c.initiator_mrdsl == mrdsl_before || (c.initiator_mrdsl >= 512 && c.initiator_mrdsl <= 16777215));
    const uint8_t answer = check_answer(0x23);
    if (rc != 0) return 0;  // a rejected login ends the connection
    // With CHAP on, a disk session logs in only after a right response.
    if (chap_on && !was_logged_in && c.logged_in && !c.is_discovery) FUZZ_CHECK(c.auth.state == kChapVerified);
    // The answer transits as asked unless CHAP still has something to say.
    if (!chap_on) FUZZ_CHECK(answer == (data[0] & 0x8f));
    if ((answer & 0x83) == 0x83) FUZZ_CHECK(c.logged_in == 1 && c.tsih == 1);

    bhs[0] = 0x04;
    FUZZ_CHECK(handle_text(&c, bhs, seg.get(), dlen) == 0);
    check_answer(0x24);
    return 0;
}
