// The ground floor every layer may use: the library's one last-error text
// and URLs made fit to show in it.
#pragma once

#include <cstddef>

// One text of at most 511 characters. Written by host threads and by the
// connection and flush threads; every write and read goes through an internal
// mutex so that concurrent writers never tear it.
constexpr std::size_t kErrSize = 512;

// With a null detail, fmt is copied verbatim (no formatting); otherwise fmt is
// formatted with detail as its one string argument. Cut at 511 characters.
void set_err(const char *fmt, const char *detail);
// printf-style message with several values, cut at 511 characters.
void set_errf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_err();
// Clears the text only while it is still `text` (a passing notice that
// nothing else has replaced since).
void clear_err_if(const char *text);
// Copy of the current text (for tests and the library's own checks).
void get_err(char *out, std::size_t n);

// Writes url into out (size n) without any "user:password@" part, so that a
// message never shows credentials.
void url_for_display(const char *url, char *out, std::size_t n);

