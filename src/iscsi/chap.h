// CHAP authentication of initiators (RFC 7143 12.1.3, MD5 only, one-way):
// the host configures one user name and secret; normal sessions must then
// authenticate with CHAP, and discovery sessions may use CHAP or None.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "status.h"

struct conn_t;

constexpr std::size_t kChapChallengeLen = 16;
constexpr std::size_t kChapResponseLen = 16;  // an MD5 digest
constexpr std::size_t kChapUserMax = 255;
constexpr std::size_t kChapSecretMin = 12;  // 96 bits, as RFC 7143 asks of CHAP secrets
constexpr std::size_t kChapSecretMax = 255;

// Where one connection's security negotiation stands. Zero is the start.
enum chap_state_t : uint8_t {
    kChapStart = 0,
    kChapMethodChosen,  // AuthMethod=CHAP answered, CHAP_A expected
    kChapChallenged,    // CHAP_I and CHAP_C sent, CHAP_N and CHAP_R expected
    kChapVerified,      // the response was right
    kChapNoneChosen,    // a discovery session that chose AuthMethod=None
};

struct chap_session_t {
    uint8_t state;
    uint8_t id;
    uint8_t challenge[kChapChallengeLen];
};

// One user name and secret, or CHAP off. The secret is wiped when the
// value goes.
struct chap_config_t {
    bool on = false;
    char user[kChapUserMax + 1] = {};
    uint8_t secret[kChapSecretMax] = {};
    std::size_t secret_len = 0;

    chap_config_t() = default;
    chap_config_t(const chap_config_t &) = default;
    chap_config_t &operator=(const chap_config_t &) = default;
    ~chap_config_t() { wipe(); }
    // CHAP off, the secret wiped.
    void wipe();
};

// CHAP on with these credentials, or off when both are null or empty. On a
// failure (errc::invalid, saying what is wrong and never showing the
// secret) *out is unchanged.
status_t chap_config_parse(const char *user, const char *secret, chap_config_t *out);

// A target's CHAP setting, read by every login and every SCSI command.
class chap_settings_t {
public:
    void set(const chap_config_t &cfg);
    bool on() const { return on_.load(std::memory_order_relaxed); }
    // The response the configured secret gives to this challenge, and
    // whether name is the configured user.
    bool expect(std::string_view name, uint8_t id, const uint8_t *challenge, std::size_t challenge_len,
                uint8_t out[kChapResponseLen]) const;

private:
    mutable std::mutex lock_;
    chap_config_t cfg_;             // guarded by lock_
    std::atomic<bool> on_{false};  // read on every SCSI command, so no lock there
};

// MD5 over the identifier octet, the secret and the challenge.
void chap_response(uint8_t id, const uint8_t *secret, std::size_t secret_len, const uint8_t *challenge,
                   std::size_t challenge_len, uint8_t out[kChapResponseLen]);
// Decodes a binary value ("0x" hex, "0b" base64) into out. The decoded
// length, or -1 when the text is not such a value or needs more than cap bytes.
int chap_decode_binary(std::string_view text, uint8_t *out, std::size_t cap);

// What the security check says about one Login Request.
enum class login_auth_t {
    open,     // CHAP is off: the login goes on as without authentication
    done,     // authentication is settled: go on, transit as asked
    pending,  // answer keys were added; the answer must not transit (T=0)
    failed,   // authentication failure: answer 0x0201 and end the connection
};
// Runs the security negotiation for one Login Request with these flags and
// keys, adding any answer keys to rsp (rlen bytes used of cap), under the
// CHAP setting of the connection's target. A failure posts a warning that
// says why.
login_auth_t chap_login_step(conn_t *c, uint8_t flags, const uint8_t *data, uint32_t dlen, char *rsp, uint32_t cap,
                             uint32_t *rlen);
// SCSI commands are served only in a normal session, and with CHAP on (in
// its target) only in one that authenticated.
bool session_may_use_disk(const conn_t *c);
