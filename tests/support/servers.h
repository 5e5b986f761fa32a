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
    // The request lines the server logged ("METHOD /path HTTP/1.1" first on
    // each line); "" for a server that keeps no access log here.
    std::string access_log() const;
    // Writes the file behind "name" and gives it to the server's user, so
    // that partial PUTs can write it in place (as root the server runs as
    // www-data and cannot open a root-owned file for writing).
    bool write_local(const std::string &name, const std::string &data) const;
    // Gives a file the test made itself (e.g. a sparse one) to the server's user.
    bool chown_to_server(const std::string &path) const;
    // Waits until every write the server has answered is in the files below
    // docroot(), at most timeout_ms; false when it is not. Only a server that
    // stores writes in a cache first (rclone with its VFS cache) has to wait.
    virtual bool settle(int timeout_ms = 30000) const {
        (void)timeout_ms;
        return true;
    }

protected:
    bool ok_ = false;
    std::string error_;
    int port_ = 0;
    std::string docroot_;
    std::string log_path_;
    std::string access_log_path_;
    std::unique_ptr<TempDir> dir_;
    Child child_;
};

// Apache httpd with mod_dav / mod_dav_fs; optional Basic or Digest auth.
class ApacheDav : public DavServer {
public:
    explicit ApacheDav(const DavOptions &opt = {});
    ~ApacheDav() override;
};

// How lighttpd's mod_webdav takes a PUT with Content-Range.
enum class LighttpdPartialPut {
    InPlace,     // "deprecated-unsafe-partial-put": writes into the file itself
    CopyModify,  // "partial-put-copy-modify": a modified copy renamed over it
    None,        // no partial-PUT option: such a PUT gets 400
};

// lighttpd mod_webdav, by default with in-place partial PUT.
class LighttpdDav : public DavServer {
public:
    explicit LighttpdDav(LighttpdPartialPut mode = LighttpdPartialPut::InPlace);
    ~LighttpdDav() override;
};

enum class NginxMode {
    Dav,    // dav + dav_ext: refuses every PUT with Content-Range (501)
    Plain,  // a plain folder: GET and HEAD only, no dav methods at all
};

// nginx on the document root, with an access log. Plain mode also answers
// /redirect/NAME with a 302 to /NAME and /away/NAME with a 302 to the same
// file on http://localhost:PORT (another host name).
class NginxDav : public DavServer {
public:
    explicit NginxDav(NginxMode mode = NginxMode::Dav);
    ~NginxDav() override;
};

// rclone serve webdav on the document root (no remote, no network, a private
// config and cache). It ignores Content-Range: a PUT replaces the whole file
// with its body and gets 201. With vfs_cache_full ("--vfs-cache-mode full")
// writes go to its cache and reach the file just after the answer; settle()
// waits for them.
class RcloneDav : public DavServer {
public:
    explicit RcloneDav(bool vfs_cache_full = false);
    ~RcloneDav() override;
    bool settle(int timeout_ms = 30000) const override;

private:
    int rc_port_ = 0;  // rclone's remote control (upload counters), cache mode only
};

}  // namespace ts
