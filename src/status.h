// The outcome of an operation inside the library: a code of its own and,
// for a failure, the message that says what went wrong. Layers return it;
// only the API layer turns it into a public result code and the text that
// nuvelka_last_error shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

enum class errc : uint8_t {
    ok,
    invalid,      // bad argument or setting
    state,        // does not fit the current state
    net,          // the target's port or threads could not be set up
    io,           // the remote (or mock) file is unusable, or a request failed
    would_block,  // could not be done at once (a caller asked not to wait)
};

struct status_t {
    errc code = errc::ok;
    std::string message;

    bool ok() const { return code == errc::ok; }
    explicit operator bool() const { return ok(); }
};

inline status_t status_ok() { return {}; }
inline status_t status_fail(errc code, std::string message) { return {code, std::move(message)}; }
// printf-style message; cut at 511 characters like the public text.
status_t status_failf(errc code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
