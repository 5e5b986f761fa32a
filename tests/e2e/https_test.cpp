// HTTPS with a CA of the test's own (made here with openssl, never added to
// any system store) in front of Apache mod_ssl + mod_dav: refused without the
// CA with a message that says how to fix it, refused for a name the
// certificate does not carry, accepted with the CA through "ca_file",
// nuvelka-serve --cacert and CURL_CA_BUNDLE.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "nuvelka.h"
#include "pdu_initiator.h"
#include "process.h"
#include "serve_util.h"

namespace {

using e2e::kMiB;

// A CA and a server certificate for 127.0.0.1 that it signed.
struct TestPki {
    ts::TempDir dir;
    std::string ca, cert, key, error;

    TestPki() {
        ca = dir.file("ca.pem");
        cert = dir.file("server.pem");
        key = dir.file("server.key");
        const std::string ca_key = dir.file("ca.key"), csr = dir.file("server.csr"), ext = dir.file("ext.cnf");
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto openssl = [this](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            ts::RunResult r = ts::run(args, 60000);
            if (r.exit_code != 0 && error.empty()) error = "openssl " + args[1] + " failed: " + r.err;
            return r.exit_code == 0;
        };
        std::vector<std::string> a = {"req", "-x509"};
        a.insert(a.end(), ec.begin(), ec.end());
        a.insert(a.end(), {"-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=nuvelka test CA", "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        if (!openssl(a)) return;
        a = {"req"};
        a.insert(a.end(), ec.begin(), ec.end());
        a.insert(a.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
        if (!openssl(a)) return;
        if (!ts::write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n")) {
            error = "cannot write " + ext;
            return;
        }
        openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
                 "2", "-extfile", ext});
        chmod(key.c_str(), 0644);  // Apache reads it as root before it drops to www-data
    }
};

// Apache with mod_ssl and mod_dav on 127.0.0.1 and a free port.
class HttpsDav {
public:
    explicit HttpsDav(const TestPki &pki) {
        docroot_ = dir_.file("www");
        const std::string log = dir_.file("error.log");
        for (const std::string &d : {docroot_, dir_.file("lock"), dir_.file("run")}) {
            mkdir(d.c_str(), 0755);
            chown_www(d);
        }
        const std::string probe = docroot_ + "/probe.txt", token = "nuvelka-https-" + std::to_string(getpid());
        ts::write_file(probe, token);
        chmod(probe.c_str(), 0644);
        for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
            port_ = ts::free_port();
            const std::string mods = "/usr/lib/apache2/modules/";
            std::string c = "ServerRoot " + dir_.path() + "\nServerName 127.0.0.1\n";
            c += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
            c += "PidFile " + dir_.file("run/httpd.pid") + "\nDefaultRuntimeDir " + dir_.file("run") + "\n";
            c += "ErrorLog " + log + "\nLogLevel warn\n";
            for (const char *m : {"mpm_event", "authz_core", "dav", "dav_fs", "ssl", "socache_shmcb"})
                c += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
            if (geteuid() == 0) c += "User www-data\nGroup www-data\n";
            c += "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n";
            c += "SSLEngine on\nSSLCertificateFile " + pki.cert + "\nSSLCertificateKeyFile " + pki.key + "\n";
            c += "SSLSessionCache shmcb:" + dir_.file("run/ssl_scache") + "(512000)\n";
            c += "DocumentRoot " + docroot_ + "\nDavLockDB " + dir_.file("lock/DavLock") + "\nLimitRequestBody 0\n";
            c += "<Directory " + docroot_ + ">\n  Dav On\n  Require all granted\n</Directory>\n";
            ts::write_file(dir_.file("httpd.conf"), c);
            if (!child_.start({"apache2", "-f", dir_.file("httpd.conf"), "-DFOREGROUND"}, dir_.file("stdout.log")))
                break;
            // Ours once it serves the probe over TLS that the test CA verifies.
            const std::string url = base_url() + "/probe.txt";
            ok_ = e2e::poll_until(
                [&] {
                    if (!child_.running()) return true;
                    ts::RunResult r = ts::run({"curl", "-sS", "--max-time", "5", "--cacert", pki.ca, url}, 10000);
                    return r.out == token;
                },
                15000) &&
                  child_.running();
            if (!ok_) {
                error_ = ts::read_file(log) + ts::read_file(dir_.file("stdout.log"));
                child_.stop();
            }
        }
        ::remove(probe.c_str());
    }
    ~HttpsDav() { child_.stop(SIGTERM, 5000); }

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string local_path(const std::string &name) const { return docroot_ + "/" + name; }

private:
    static void chown_www(const std::string &path) {
        if (geteuid() != 0) return;
        ts::run({"chown", "www-data:www-data", path}, 10000);
    }
    ts::TempDir dir_;
    std::string docroot_, error_;
    int port_ = 0;
    bool ok_ = false;
    ts::Child child_;
};

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class Https : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_TOOLS("openssl", "apache2", "curl");
        ASSERT_TRUE(pki_.error.empty()) << pki_.error;
        dav_ = std::make_unique<HttpsDav>(pki_);
        ASSERT_TRUE(dav_->ok()) << dav_->error();
    }
    void TearDown() override { nuvelka_disconnect(); }

    // nuvelka_start's result with these options, and its message.
    int start(const std::string &url, const char *options, std::string *err) {
        nuvelka_disconnect();
        int rc = nuvelka_connect(url.c_str(), nullptr, nullptr, options);
        if (rc == 0) rc = nuvelka_start("disk.img", 64 * kMiB, ts::free_port());
        *err = nuvelka_last_error();
        return rc;
    }

    TestPki pki_;
    std::unique_ptr<HttpsDav> dav_;
};

TEST_F(Https, VerifiedAgainstTheGivenCaOnly) {
    std::string err;
    // The system's store does not know the test CA.
    EXPECT_EQ(start(dav_->base_url(), nullptr, &err), NUVELKA_E_IO);
    EXPECT_NE(err.find("SSL certificate problem"), std::string::npos) << err;
    EXPECT_NE(err.find("give that CA certificate as ca_file"), std::string::npos) << err;
    EXPECT_EQ(file_size(dav_->local_path("disk.img")), -1) << "nothing reached the server";

    // The right CA, but a name the certificate does not carry.
    const std::string with_ca = "{\"ca_file\":\"" + pki_.ca + "\"}";
    const std::string by_name = "https://localhost:" + dav_->base_url().substr(dav_->base_url().rfind(':') + 1);
    EXPECT_EQ(start(by_name, with_ca.c_str(), &err), NUVELKA_E_IO);
    EXPECT_NE(err.find("localhost"), std::string::npos) << err;

    // A CA that did not sign the server's certificate.
    TestPki other;
    ASSERT_TRUE(other.error.empty()) << other.error;
    const std::string wrong_ca = "{\"ca_file\":\"" + other.ca + "\"}";
    EXPECT_EQ(start(dav_->base_url(), wrong_ca.c_str(), &err), NUVELKA_E_IO);
    EXPECT_NE(err.find(other.ca), std::string::npos) << err;

    // With its CA: the start probes and extends the file over TLS.
    EXPECT_EQ(start(dav_->base_url(), with_ca.c_str(), &err), 0) << err;
    EXPECT_EQ(nuvelka_stop(), 0) << nuvelka_last_error();
    EXPECT_EQ(file_size(dav_->local_path("disk.img")), 64 * kMiB);
}

// nuvelka-serve with --cacert, or with CURL_CA_BUNDLE as curl's own tool
// reads it; without either the start fails with exit 1 and the fix.
TEST_F(Https, ServeTakesTheCaFromCacertOrCurlCaBundle) {
    E2E_REQUIRE_TOOLS("qemu-io");
    ASSERT_FALSE(e2e::kServe.empty());
    ts::TempDir cwd, logs;
    ts::RunResult r = ts::run(e2e::serve_argv(cwd.path(), {"--url", dav_->base_url(), "--path", "s.img", "--size",
                                                           "64M", "--port", std::to_string(ts::free_port())}),
                              60000, "", {"CURL_CA_BUNDLE=", "SSL_CERT_FILE="});
    EXPECT_EQ(r.exit_code, 1) << e2e::describe(r);
    EXPECT_NE(r.err.find("--cacert FILE"), std::string::npos) << e2e::describe(r);

    struct Way {
        std::vector<std::string> args, env;
    };
    const Way ways[] = {
        {{"--cacert", pki_.ca}, {}},
        {{}, {"CURL_CA_BUNDLE=" + pki_.ca}},
    };
    char pattern = 0x41;
    for (const auto &w : ways) {
        SCOPED_TRACE(w.env.empty() ? "--cacert" : "CURL_CA_BUNDLE");
        const std::string log = logs.file("serve" + std::string(1, pattern) + ".log");
        std::vector<std::string> args = {"--url", dav_->base_url(), "--path", "s.img", "--size", "64M"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        ts::Child serve;
        int port = 0;
        ASSERT_TRUE(e2e::start_serve(serve, port, cwd.path(), log, args, w.env));
        const std::string cmd = "write -P " + std::to_string(int(pattern)) + " 1048576 65536";
        r = ts::run({"qemu-io", "-f", "raw", "-c", cmd, e2e::lun_url(port)}, e2e::kToolTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
        ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(e2e::wait_exit(serve, 120000), 0) << ts::read_file(log);
        std::ifstream f(dav_->local_path("s.img"), std::ios::binary);
        std::string got(65536, '\0');
        f.seekg(1048576);
        f.read(got.data(), std::streamsize(got.size()));
        EXPECT_EQ(got, std::string(65536, pattern)) << "the write did not reach the server";
        ++pattern;
    }
}

}  // namespace

namespace {

// A read-only disk over TLS: nothing but GETs (and one PROPFIND), and the
// file as it was.
TEST_F(Https, ReadOnlyServesTheFileOverTls) {
    const std::string path = dav_->local_path("disk.img");
    const std::vector<unsigned char> bytes = ts::random_bytes(64 * kMiB, 17);
    const std::string content(bytes.begin(), bytes.end());
    ASSERT_TRUE(ts::write_file(path, content));
    chmod(path.c_str(), 0644);
    nuvelka_disconnect();
    const std::string options = "{\"read_only\":true,\"ca_file\":\"" + pki_.ca + "\"}";
    ASSERT_EQ(nuvelka_connect(dav_->base_url().c_str(), nullptr, nullptr, options.c_str()), 0) << nuvelka_last_error();
    int port = 0;
    ASSERT_EQ(ts::start_on_free_port([](int p) { return nuvelka_start("disk.img", 0, p); }, NUVELKA_E_NET, &port), 0)
        << nuvelka_last_error();
    ts::PduInitiator ini;
    ASSERT_TRUE(ini.connect(port) && ini.login_normal(NUVELKA_TARGET_IQN)) << ini.last_error;
    auto r = ini.read_blocks(40960, 16);  // 20 MiB in
    ASSERT_TRUE(r.ok && r.status == 0) << ini.last_error;
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), content.substr(20 * kMiB, 8192));
    r = ini.write_blocks(0, std::vector<uint8_t>(512, 1));
    ASSERT_TRUE(r.ok && r.sense.size() >= 14) << ini.last_error;
    EXPECT_EQ(r.sense[2] & 0x0f, 0x07);
    EXPECT_TRUE(ini.logout());
    EXPECT_EQ(nuvelka_stop(), 0) << nuvelka_last_error();
    EXPECT_TRUE(e2e::same_bytes(ts::read_file(path), content));
    EXPECT_EQ(file_size(dav_->local_path(".disk.img.probe")), -1);
}

}  // namespace
