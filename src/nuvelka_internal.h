// Process-wide state of the library, shared by its layers: the last error,
// the connection settings and the target state. Defined in nuvelka.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "belmunta-http.h"
#include "nuvelka.h"

// ---- last error -----------------------------------------------------------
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
// Copy of the current text (for tests and the library's own checks).
void get_err(char *out, std::size_t n);

// Writes url into out (size n) without any "user:password@" part, so that a
// message never shows credentials.
void url_for_display(const char *url, char *out, std::size_t n);

// ---- connection settings (written under the state lock) -------------------
extern int g_connected;
extern int g_mock_mode;
extern char g_base_url[768];
extern char g_username[256];
extern char g_password[256];
extern char g_extra_headers[1024];
extern const belmunta_http *g_http;

// ---- target state ---------------------------------------------------------
extern std::atomic<int> g_running;
extern std::atomic<int> g_flush_running;
extern std::atomic<int> g_listen_sock;
extern std::atomic<int> g_client_sock;
// Held while g_client_sock is given up by its connection or shut down by a
// stop, so the stop never reaches a descriptor number that was reused.
extern std::mutex g_client_lock;
extern int g_port;
extern char g_remote_path[1024];
extern FILE *g_mock_fp;

// Small extractor for one string member of a JSON text (not a parser).
// Returns 1 when found, 0 otherwise.
int json_get_string(const char *json, const char *key, char *out, std::size_t out_len);
const belmunta_http *pick_transport();
