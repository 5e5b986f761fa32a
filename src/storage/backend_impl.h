// The backend's two implementations behind backend_t: the WebDAV file
// (backend_http.cpp) and the local mock file (backend_mock.cpp). Private to
// the storage layer and its tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "storage/storage.h"

// Copies the settings; the complete length announced in PUTs starts at 0.
std::unique_ptr<backend_t> make_http_backend(const backend_settings_t &s);
// A mock backend on a file already open for it; `owned`: closed with the
// backend. `path` names the file in messages.
std::unique_ptr<backend_t> make_mock_backend(FILE *fp, bool owned, const std::string &path);
