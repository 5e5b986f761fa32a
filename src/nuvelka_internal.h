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

#include "error.h"

// ---- connection settings (written under the state lock) -------------------
extern int g_connected;
extern int g_mock_mode;
extern char g_base_url[768];
extern char g_username[256];
extern char g_password[256];
extern char g_extra_headers[1024];
extern char g_ca_file[1024];  // CA bundle for HTTPS servers; empty: libcurl's default
extern const belmunta_http *g_http;

// ---- target state ---------------------------------------------------------
extern std::atomic<int> g_running;
extern std::atomic<int> g_flush_running;
extern int g_port;
extern char g_remote_path[1024];
extern FILE *g_mock_fp;

// The connection's transport: libcurl's, configured with g_ca_file and the
// request log when either is in use.
const belmunta_http *pick_transport();
