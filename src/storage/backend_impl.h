// The backend's two implementations behind the storage interface: the
// WebDAV file (backend_http.cpp) and the local mock file (backend_mock.cpp).
// Private to the storage layer and its tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "nuvelka.h"
#include "storage/storage.h"

class Backend {
public:
    virtual ~Backend() = default;
    // Each returns 0, or NUVELKA_E_IO with a message in the last error. Any
    // number of threads may call them at once.
    virtual int read(uint64_t offset, uint8_t *buf, uint32_t len, io_deadline deadline) = 0;
    virtual int write(uint64_t offset, const uint8_t *buf, uint32_t len, io_deadline deadline) = 0;
    virtual int probe_size(uint64_t *size, int *exists) = 0;
    virtual int ensure_size(uint64_t size_bytes) = 0;
    // Keeps what the start took (the WebDAV lock) alive; called now and then.
    virtual void keepalive() {}
    // Gives back what the start took, before the backend goes.
    virtual void release() {}
};

// Copies the settings; the complete length announced in PUTs starts at 0.
std::shared_ptr<Backend> make_http_backend(const backend_settings_t &s);
// A mock backend on a file already open for it; `owned`: closed with the
// backend. `path` names the file in messages.
std::shared_ptr<Backend> make_mock_backend(FILE *fp, bool owned, const std::string &path);
// Makes `b` the backend of every backend_* call (null: none), releasing the
// one before once the calls still running in it have returned.
void backend_install(std::shared_ptr<Backend> b);
