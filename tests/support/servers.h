// Real WebDAV servers started by tests on 127.0.0.1 and a reserved port, each in
// its own temporary directory, ended by PID in the destructor.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace ts {

enum class DavAuth { None, Basic, Digest };

struct DavOptions {
    DavAuth auth = DavAuth::None;
    std::string user = "alice";
    std::string password = "s3cret";
    std::string realm = "nuvelka";
};

class DavServer {
public:
    virtual ~DavServer() = default;
    // True once the server answers on its port; error() says why not.
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    // http://127.0.0.1:PORT (no trailing slash): the base URL to connect to.
    std::string base_url() const;
    // The local file behind the remote path "name" (below the document root).
    std::string local_path(const std::string &name) const;
    const std::string &docroot() const { return docroot_; }
    std::string log() const;  // the server's error log, for failure messages
    // Writes the file behind "name" and gives it to the server's user, so
    // that partial PUTs can write it in place (as root the server runs as
    // www-data and cannot open a root-owned file for writing).
    bool write_local(const std::string &name, const std::string &data) const;
    // Gives a file the test made itself (e.g. a sparse one) to the server's user.
    bool chown_to_server(const std::string &path) const;

protected:
    bool ok_ = false;
    std::string error_;
    int port_ = 0;
    std::string docroot_;
    std::string log_path_;
    std::unique_ptr<TempDir> dir_;
    Child child_;
};

// Apache httpd with mod_dav / mod_dav_fs; optional Basic or Digest auth.
class ApacheDav : public DavServer {
public:
    explicit ApacheDav(const DavOptions &opt = {});
    ~ApacheDav() override;
};

// lighttpd mod_webdav with in-place partial PUT enabled.
class LighttpdDav : public DavServer {
public:
    LighttpdDav();
    ~LighttpdDav() override;
};

// nginx dav + dav_ext: refuses every PUT with Content-Range (501).
class NginxDav : public DavServer {
public:
    NginxDav();
    ~NginxDav() override;
};

}  // namespace ts
