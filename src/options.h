// The options of nuvelka_connect: one flat JSON object read by a small strict
// reader, and the table of the keys the library knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- the reader ------------------------------------------------------------
// One member value: a string (every JSON escape decoded to UTF-8), true or
// false, or an integer that fits in 64 bits. Nothing else is accepted: no
// nesting, no null, no fractions, no duplicate keys, nothing after the object.
struct json_value_t {
    enum kind_t { kString, kBool, kInt } kind = kString;
    std::string str;
    bool b = false;
    int64_t i = 0;

    // A value may be a secret: its bytes are overwritten when it goes.
    json_value_t() = default;
    json_value_t(json_value_t &&) = default;
    json_value_t &operator=(json_value_t &&) = default;
    json_value_t(const json_value_t &) = default;
    json_value_t &operator=(const json_value_t &) = default;
    ~json_value_t();
};

struct json_member_t {
    std::string key;
    json_value_t value;
};

// Longest options text the reader takes.
constexpr std::size_t kJsonMaxText = 65536;

// The members in their order, or nullopt with a message in *err (which says
// what was wrong and at which byte).
std::optional<std::vector<json_member_t>> json_object_read(std::string_view text, std::string *err);

// ---- the options of a connection -------------------------------------------
// Where the values of the known keys land. A new key is a member here and one
// line in the key table (options.cpp).
struct connect_options_t {
    std::string headers;      // extra request header text, as a plain header argument gives it
    std::string ca_file;      // CA bundle that HTTPS servers are verified against
    bool verbose = false;     // one line per HTTP request, login and logout on stderr
    bool break_lock = false;  // take over a lock that another (crashed) host left on the file
    std::string allow_users;  // "any", or a comma list of users and uids served besides owner and root
    std::string chap_user;    // CHAP required for normal sessions when set (with chap_secret)
    std::string chap_secret;  // wiped when the options go
    // How long a SCSI command may wait for the server, counted from its
    // arrival: -1 not given (the default window), 0 forever, else ms.
    long retry_window_ms = -1;
    bool read_only = false;        // serve without ever writing, locking or creating the file
    std::string follow_redirects;  // "" or "same": a start redirect within the same scheme and host; "any"
    // The chunk cache's size in bytes: 0 not given (the default), else at
    // least kMinCacheBytes and a multiple of 2 MiB (checked at connect).
    long cache_size = 0;

    connect_options_t() = default;
    connect_options_t(const connect_options_t &) = delete;
    connect_options_t &operator=(const connect_options_t &) = delete;
    ~connect_options_t();
};

// Reads the last argument of nuvelka_connect: a JSON object (first non-blank
// character "{"), or else a plain header text taken whole (cut at 1023
// characters). Null or empty gives the defaults. 0, or NUVELKA_E_ARG with the
// message in *err.
int connect_options_read(const char *arg, connect_options_t *out, std::string *err);

// Overwrites every byte s holds or held in place (its whole capacity, so
// also what a move left behind) and empties it.
void wipe(std::string *s);
