// Real WebDAV servers for tests: each gets a private config, document root
// and logs in its own TempDir, a reserved loopback port (another one when the
// server cannot bind it), and is ended by PID.
#include "servers.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace ts {
namespace {

constexpr int kPortAttempts = 5;
constexpr int kStartTimeoutMs = 15000;
constexpr const char *kProbeName = ".nuvelka-probe";

bool is_root() { return geteuid() == 0; }

// As root the servers drop to www-data, which must own what they write.
bool chown_www(const std::string &path) {
    if (!is_root()) return true;
    passwd *pw = getpwnam("www-data");
    group *gr = getgrnam("www-data");
    if (!pw || !gr) return false;
    return chown(path.c_str(), pw->pw_uid, gr->gr_gid) == 0;
}

bool make_dir(const std::string &path, bool for_server) {
    if (mkdir(path.c_str(), 0755) != 0) return false;
    chmod(path.c_str(), 0755);
    return !for_server || chown_www(path);
}

std::string hex_digest(const char *tool, const std::string &input) {
    RunResult r = run({tool}, 10000, input);
    if (r.exit_code != 0 || r.out.size() < 32) return "";
    return r.out.substr(0, r.out.find(' '));
}

std::string base64(const std::vector<uint8_t> &in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? tbl[v & 63] : '=';
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One plain HTTP/1.0 request without a body on loopback; the whole answer,
// or "" on failure.
std::string http_request(const std::string &method, int port, const std::string &path, int timeout_ms) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::string resp;
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        req += "\r\n";
        if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                pollfd p{s, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, int(left)) != 1) break;
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                resp.append(buf, size_t(n));
            }
        }
    }
    close(s);
    return resp;
}

struct Launch {
    std::function<std::string(int port)> write_config;  // "" when ok, else error
    std::function<std::vector<std::string>()> argv;
    int stop_signal = SIGTERM;
};

// Makes the directory layout, then for each attempt picks a port, writes the
// config, starts the server and waits until it serves a probe file with a
// random token, which proves the answering server is ours.
bool launch(const Launch &l, std::unique_ptr<TempDir> &dir, std::string &docroot, std::string &log_path,
            int &port, Child &child, std::string &error) {
    dir = std::make_unique<TempDir>();
    if (dir->path().empty()) {
        error = "cannot create a temporary directory";
        return false;
    }
    docroot = dir->file("www");
    log_path = dir->file("error.log");
    if (!make_dir(docroot, true) || !make_dir(dir->file("lock"), true) || !make_dir(dir->file("tmp"), true) ||
        !make_dir(dir->file("run"), false)) {
        error = "cannot prepare " + dir->path() + " (www-data missing?)";
        return false;
    }
    // lighttpd opens its log after dropping privileges.
    if (!write_file(log_path, "") || !chown_www(log_path)) {
        error = "cannot create " + log_path;
        return false;
    }
    std::random_device rd;
    std::string token = std::to_string(rd()) + "-" + std::to_string(rd());
    std::string probe = docroot + "/" + kProbeName;
    if (!write_file(probe, token)) {
        error = "cannot write the probe file";
        return false;
    }
    chmod(probe.c_str(), 0644);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        port = free_port();
        if (port <= 0) {
            error = "no free port";
            continue;
        }
        error = l.write_config(port);
        if (!error.empty()) return false;
        if (!child.start(l.argv(), log_path)) {
            error = "cannot start " + l.argv()[0];
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        bool ours = false;
        while (child.running() && std::chrono::steady_clock::now() < deadline) {
            if (wait_port(port, 50)) {
                std::string resp = http_request("GET", port, std::string("/") + kProbeName, 2000);
                if (resp.find(token) != std::string::npos) {
                    ours = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ours) {
            ::remove(probe.c_str());
            error.clear();
            return true;
        }
        child.stop(l.stop_signal, 2000);
        error = "server did not come up on port " + std::to_string(port) + ": " + read_file(log_path);
    }
    return false;
}

}  // namespace

std::string DavServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DavServer::local_path(const std::string &name) const {
    if (!name.empty() && name[0] == '/') return docroot_ + name;
    return docroot_ + "/" + name;
}

std::string DavServer::log() const { return read_file(log_path_); }

std::string DavServer::access_log() const { return access_log_path_.empty() ? "" : read_file(access_log_path_); }

bool DavServer::write_local(const std::string &name, const std::string &data) const {
    const std::string path = local_path(name);
    return write_file(path, data) && chown_to_server(path);
}

bool DavServer::chown_to_server(const std::string &path) const {
    return chmod(path.c_str(), 0644) == 0 && chown_www(path);
}

ApacheDav::ApacheDav(const DavOptions &opt) {
    const std::string mods = "/usr/lib/apache2/modules/";
    Launch l;
    l.argv = [this] { return std::vector<std::string>{"apache2", "-f", dir_->file("httpd.conf"), "-DFOREGROUND"}; };
    l.write_config = [&, this](int port) -> std::string {
        const std::string d = dir_->path();
        std::string auth;
        if (opt.auth != DavAuth::None) {
            std::string line;
            std::string pwfile = d + "/passwords";
            if (opt.auth == DavAuth::Digest) {
                std::string h = hex_digest("md5sum", opt.user + ":" + opt.realm + ":" + opt.password);
                if (h.empty()) return "md5sum failed";
                line = opt.user + ":" + opt.realm + ":" + h + "\n";
                auth = "  AuthType Digest\n  AuthDigestProvider file\n";
            } else {
                std::string h = hex_digest("sha1sum", opt.password);
                if (h.empty()) return "sha1sum failed";
                line = opt.user + ":{SHA}" + base64(unhex(h)) + "\n";
                auth = "  AuthType Basic\n  AuthBasicProvider file\n";
            }
            if (!write_file(pwfile, line)) return "cannot write " + pwfile;
            chmod(pwfile.c_str(), 0644);
            auth += "  AuthName \"" + opt.realm + "\"\n  AuthUserFile " + pwfile + "\n  Require valid-user\n";
            // The start-up probe must pass without credentials.
            auth += std::string("  <Files \"") + kProbeName + "\">\n    Require all granted\n  </Files>\n";
        } else {
            auth = "  Require all granted\n";
        }
        std::string c;
        c += "ServerRoot " + d + "\n";
        c += "ServerName 127.0.0.1\n";
        c += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
        c += "PidFile " + d + "/run/httpd.pid\n";
        c += "DefaultRuntimeDir " + d + "/run\n";
        c += "ErrorLog " + log_path_ + "\n";
        c += "LogLevel warn\n";
        access_log_path_ = d + "/access.log";
        c += "CustomLog " + access_log_path_ + " \"%r %>s\"\n";
        for (const char *m : {"mpm_event", "authz_core", "dav", "dav_fs"})
            c += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
        if (opt.auth != DavAuth::None)
            for (const char *m : {"authn_core", "authn_file", "authz_user",
                                  opt.auth == DavAuth::Digest ? "auth_digest" : "auth_basic"})
                c += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
        if (is_root()) c += "User www-data\nGroup www-data\n";
        c += "StartServers 1\nServerLimit 4\nThreadsPerChild 16\nMaxRequestWorkers 64\n";
        c += "KeepAlive On\nTimeout 60\n";
        c += "DocumentRoot " + docroot_ + "\n";
        c += "DavLockDB " + d + "/lock/DavLock\n";
        c += "LimitRequestBody 0\n";
        c += "<Directory " + docroot_ + ">\n  Dav On\n  Options None\n  AllowOverride None\n" + auth + "</Directory>\n";
        std::string conf = d + "/httpd.conf";
        return write_file(conf, c) ? "" : "cannot write " + conf;
    };
    ok_ = launch(l, dir_, docroot_, log_path_, port_, child_, error_);
}

ApacheDav::~ApacheDav() { child_.stop(SIGTERM, 5000); }

LighttpdDav::LighttpdDav(LighttpdPartialPut mode) {
    Launch l;
    l.argv = [this] { return std::vector<std::string>{"lighttpd", "-D", "-f", dir_->file("lighttpd.conf")}; };
    l.write_config = [this, mode](int port) -> std::string {
        const std::string d = dir_->path();
        std::string c;
        c += "server.modules = ( \"mod_webdav\" )\n";
        c += "server.document-root = \"" + docroot_ + "\"\n";
        c += "server.bind = \"127.0.0.1\"\n";
        c += "server.port = " + std::to_string(port) + "\n";
        c += "server.errorlog = \"" + log_path_ + "\"\n";
        c += "server.upload-dirs = ( \"" + d + "/tmp\" )\n";
        if (is_root()) c += "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
        c += "webdav.activate = \"enable\"\n";
        c += "webdav.is-readonly = \"disable\"\n";
        c += "webdav.sqlite-db-name = \"" + d + "/lock/webdav.db\"\n";
        if (mode == LighttpdPartialPut::InPlace)
            c += "webdav.opts = ( \"deprecated-unsafe-partial-put\" => \"enable\" )\n";
        else if (mode == LighttpdPartialPut::CopyModify)
            c += "webdav.opts = ( \"partial-put-copy-modify\" => \"enable\" )\n";
        std::string conf = d + "/lighttpd.conf";
        return write_file(conf, c) ? "" : "cannot write " + conf;
    };
    ok_ = launch(l, dir_, docroot_, log_path_, port_, child_, error_);
}

LighttpdDav::~LighttpdDav() { child_.stop(SIGTERM, 5000); }

NginxDav::NginxDav(NginxMode mode) {
    Launch l;
    l.stop_signal = SIGQUIT;
    l.argv = [this] {
        const std::string d = dir_->path();
        return std::vector<std::string>{"nginx", "-p", d + "/", "-e", log_path_, "-c", d + "/nginx.conf"};
    };
    l.write_config = [this, mode](int port) -> std::string {
        const std::string d = dir_->path();
        std::string c;
        c += "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
        c += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
        c += "pid " + d + "/run/nginx.pid;\n";
        c += "error_log " + log_path_ + " warn;\n";
        if (is_root()) c += "user www-data www-data;\n";
        c += "events { worker_connections 256; }\n";
        access_log_path_ = d + "/access.log";
        c += "http {\n  access_log " + access_log_path_ + ";\n  client_max_body_size 0;\n";
        for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
        c += "    root " + docroot_ + ";\n";
        if (mode == NginxMode::Plain) {
            c += "    location /redirect/ {\n      rewrite ^/redirect/(.*)$ /$1 redirect;\n    }\n";
            c += "    location /away/ {\n      rewrite ^/away/(.*)$ http://localhost:" + std::to_string(port) +
                 "/$1 redirect;\n    }\n";
            c += "    location / {\n    }\n  }\n}\n";
        } else {
            c += "    location / {\n";
            c += "      dav_methods PUT DELETE MKCOL COPY MOVE;\n";
            c += "      dav_ext_methods PROPFIND OPTIONS;\n";
            c += "      create_full_put_path on;\n";
            c += "      dav_access user:rw group:rw all:r;\n";
            c += "    }\n  }\n}\n";
        }
        std::string conf = d + "/nginx.conf";
        return write_file(conf, c) ? "" : "cannot write " + conf;
    };
    ok_ = launch(l, dir_, docroot_, log_path_, port_, child_, error_);
}

NginxDav::~NginxDav() { child_.stop(SIGQUIT, 5000); }

RcloneDav::RcloneDav(bool vfs_cache_full) {
    Launch l;
    int serve_port = 0;
    l.write_config = [&, this](int port) -> std::string {
        serve_port = port;
        if (vfs_cache_full) {
            rc_port_ = free_port();
            if (rc_port_ <= 0) return "no free port for rclone's remote control";
        }
        return "";
    };
    l.argv = [&, this] {
        const std::string d = dir_->path();
        // A private, empty config and cache: nothing of the machine's own
        // rclone setup is read. Without the directory cache a file the test
        // places below the root is seen at once.
        std::vector<std::string> a = {"rclone", "serve", "webdav", docroot_, "--addr",
                                      "127.0.0.1:" + std::to_string(serve_port), "--config", "/dev/null",
                                      "--cache-dir", d + "/cache", "--dir-cache-time", "0s", "-v"};
        if (vfs_cache_full) {
            // Uploads start as soon as a file is closed; the remote control
            // tells settle() when none is left.
            for (const char *s : {"--vfs-cache-mode", "full", "--vfs-write-back", "0s", "--rc", "--rc-no-auth"})
                a.emplace_back(s);
            a.push_back("--rc-addr");
            a.push_back("127.0.0.1:" + std::to_string(rc_port_));
        }
        return a;
    };
    ok_ = launch(l, dir_, docroot_, log_path_, port_, child_, error_);
}

RcloneDav::~RcloneDav() { child_.stop(SIGTERM, 5000); }

bool RcloneDav::settle(int timeout_ms) const {
    if (rc_port_ <= 0) return true;
    // The counter that follows `key` in the JSON of vfs/stats, or -1.
    auto counter = [](const std::string &json, const std::string &key) -> long {
        size_t at = json.find("\"" + key + "\"");
        if (at == std::string::npos) return -1;
        at = json.find(':', at);
        if (at == std::string::npos) return -1;
        char *end = nullptr;
        const long v = std::strtol(json.c_str() + at + 1, &end, 10);
        return end == json.c_str() + at + 1 ? -1 : v;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const std::string resp = http_request("POST", rc_port_, "/vfs/stats", 5000);
        if (counter(resp, "uploadsInProgress") == 0 && counter(resp, "uploadsQueued") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace ts
