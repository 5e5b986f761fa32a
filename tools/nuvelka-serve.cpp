// nuvelka-serve: serves one file on a WebDAV server (or a local mock file)
// as an iSCSI disk on 127.0.0.1 until Ctrl-C or SIGTERM, then writes every
// dirty chunk back. Uses only the shared library's public interface.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "nuvelka.h"

#ifndef NUVELKA_NAMING_AUTHORITY
#error "NUVELKA_NAMING_AUTHORITY must be defined by the build"
#endif

namespace {

constexpr const char *kTargetName = "iqn.2026-10." NUVELKA_NAMING_AUTHORITY ":nuvelka";
constexpr const char *kDefaultPath = "./nuvelka-disk.img";
constexpr uint64_t kDefaultSize = 1ULL << 30;
constexpr uint64_t kMinSize = 64ULL << 20;
constexpr int kDefaultPort = 3261;
constexpr int kExitUsage = 2;
constexpr int kPlainStatusEvery = 5;  // seconds between status lines when not on a terminal

struct Options {
    std::optional<std::string> url, user, path, headers;
    std::optional<std::string> allow_users, chap_user;
    uint64_t size = kDefaultSize;
    int port = kDefaultPort;
    bool help = false;
};

void usage(FILE *to) {
    std::fprintf(to,
                 "Usage: nuvelka-serve [OPTION]...\n"
                 "Serve one file on a WebDAV server as an iSCSI disk on 127.0.0.1.\n"
                 "With no --url, serves a local mock disk (%s, 1G) that needs no server.\n"
                 "\n"
                 "  --url URL           WebDAV base URL (http:// or https://)\n"
                 "  --user NAME         user name for the server; the password comes from the\n"
                 "                      environment variable NUVELKA_PASSWORD or, on a terminal,\n"
                 "                      from a prompt (it is never taken on the command line)\n"
                 "  --path REMOTE_PATH  the disk file below URL, or the mock file without --url\n"
                 "                      (default nuvelka-disk.img; %s in mock mode)\n"
                 "  --size SIZE         disk size: bytes, or with K, M, G or T (64M, 1G, 10G);\n"
                 "                      at least 64M, rounded down to a multiple of 2M (default 1G)\n"
                 "  --port PORT         iSCSI port on 127.0.0.1 (default %d)\n"
                 "  --headers TEXT      extra request headers: header lines, or JSON\n"
                 "                      {\"headers\":\"Name: value\\r\\n...\"}; @FILE reads them from\n"
                 "                      FILE, and without --headers they come from the environment\n"
                 "                      variable NUVELKA_HEADERS (a token is then not in the process list)\n"
                 "  --allow-users LIST  local users besides you and root who may use the disk: user\n"
                 "                      names or uids separated by commas, or 'any' for everyone\n"
                 "  --chap-user NAME    require CHAP: initiators log in as NAME with the secret from\n"
                 "                      NUVELKA_CHAP_SECRET or, on a terminal, from a prompt\n"
                 "                      (12 to 255 characters)\n"
                 "  --help              show this help and exit\n"
                 "\n"
                 "Ctrl-C or SIGTERM stops the target after writing every dirty chunk back.\n"
                 "Exit status: 0 stopped cleanly, 1 the target failed or data could not be\n"
                 "written back, 2 bad arguments.\n",
                 kDefaultPath, kDefaultPath, kDefaultPort);
}

// Digits with an optional binary suffix; no overflow, no trailing junk.
std::optional<uint64_t> parse_size(std::string_view s) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        uint64_t d = uint64_t(s[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (i == 0) return std::nullopt;
    std::string_view suffix = s.substr(i);
    int shift = 0;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return std::nullopt;
        }
        suffix.remove_prefix(1);
        if (suffix != "" && suffix != "B" && suffix != "iB") return std::nullopt;
    }
    if (v > (uint64_t(INT64_MAX) >> shift)) return std::nullopt;
    return v << shift;
}

std::optional<int> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

bool has_http_scheme(const std::string &url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The URL without any user:password@ part, for printing.
std::string url_for_display(const std::string &url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "***@" + url.substr(at + 1);
}

// Fills opt, or returns an error text for stderr.
std::string parse_args(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) return "unexpected argument '" + arg + "'";
        std::string name = arg, value;
        bool inline_value = false;
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // Never echo the value of an unknown option: it may be a secret.
        if (name == "--password" || name == "--pass")
            return "the password is not taken on the command line; set NUVELKA_PASSWORD or enter it at the prompt";
        static const char *const known[] = {"--url",  "--user",    "--path",        "--size",
                                            "--port", "--headers", "--allow-users", "--chap-user"};
        bool is_known = false;
        for (const char *k : known) is_known |= name == k;
        if (!is_known) return "unknown option '" + name + "'";
        if (!inline_value) {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).rfind("--", 0) == 0)
                return "option " + name + " needs a value";
            value = argv[++i];
        }
        if (name == "--url") {
            if (!has_http_scheme(value))
                return "invalid url scheme (need http:// or https://): " + url_for_display(value);
            opt.url = value;
        } else if (name == "--user") {
            opt.user = value;
        } else if (name == "--path") {
            if (value.empty()) return "--path needs a non-empty value";
            opt.path = value;
        } else if (name == "--headers") {
            opt.headers = value;
        } else if (name == "--allow-users") {
            opt.allow_users = value;
        } else if (name == "--chap-user") {
            if (value.empty()) return "--chap-user needs a non-empty value";
            opt.chap_user = value;
        } else if (name == "--size") {
            auto v = parse_size(value);
            if (!v) return "invalid size '" + value + "' (use bytes or a number with K, M, G or T, e.g. 64M, 1G, 10G)";
            if (*v < kMinSize)
                return "size " + value + " is below the minimum of 64M (" + std::to_string(kMinSize) + " bytes)";
            opt.size = *v;
        } else {
            auto p = parse_port(value);
            if (!p) return "invalid port '" + value + "' (1 to 65535)";
            opt.port = *p;
        }
    }
    return "";
}

// Restores the terminal's echo however the prompt ends.
struct EchoOff {
    int fd;
    termios saved{};
    bool active = false;
    explicit EchoOff(int f) : fd(f) {
        if (tcgetattr(fd, &saved) != 0) return;
        termios t = saved;
        t.c_lflag &= ~tcflag_t(ECHO);
        active = tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
    ~EchoOff() {
        if (active) tcsetattr(fd, TCSAFLUSH, &saved);
    }
};

// A line read from the terminal without echo; empty when there is none.
std::string prompt_secret(const std::string &prompt) {
    if (!isatty(STDIN_FILENO)) return "";
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "";
    auto say = [fd](std::string_view text) {
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;  // a prompt that cannot be shown still reads the answer
    };
    std::string pw;
    pw.reserve(256);  // no reallocation leaves a partial copy behind
    {
        EchoOff guard(fd);
        say(prompt);
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') pw += c;
        say("\n");
    }
    close(fd);
    return pw;
}

// NUVELKA_PASSWORD, else (with a user name) a prompt without echo when stdin
// is a terminal, else no password.
std::string get_password(const std::optional<std::string> &user) {
    if (const char *env = std::getenv("NUVELKA_PASSWORD")) return env;
    if (!user) return "";
    return prompt_secret("Password for " + *user + ": ");
}

// True when the URL carries user:password@ before its host.
bool url_has_password(const std::string &url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    return at != std::string::npos && at >= start && url.find(':', start) < at;
}

// --headers @FILE reads FILE; without --headers, NUVELKA_HEADERS. False
// with a message when the file cannot be read.
bool resolve_headers(Options &opt, std::string &err) {
    if (!opt.headers) {
        if (const char *env = std::getenv("NUVELKA_HEADERS"); env && *env) opt.headers = env;
        return true;
    }
    if (opt.headers->empty() || (*opt.headers)[0] != '@') return true;
    const std::string path = opt.headers->substr(1);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot read the headers file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    opt.headers = text;
    return true;
}

std::string json_escape(std::string_view v) {
    std::string out;
    out.reserve(v.size() + 16);
    for (char c : v) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// The JSON argument of nuvelka_connect: the headers as given, with the
// access settings added when there are any. `out` is reserved up front so
// that the secret is never left behind in a reallocated buffer.
void connect_argument(const Options &opt, const std::optional<std::string> &headers, const std::string &chap_secret,
                      std::string &out) {
    out.clear();
    out.reserve(4096 + (headers ? 2 * headers->size() : 0));
    std::string members;
    members.reserve(out.capacity());
    auto add = [&members](const char *key, std::string_view value) {
        if (!members.empty()) members += ',';
        members += '"';
        members += key;
        members += "\":\"";
        members += json_escape(value);
        members += '"';
    };
    if (opt.allow_users) add("allow_users", *opt.allow_users);
    if (opt.chap_user) {
        add("chap_user", *opt.chap_user);
        add("chap_secret", chap_secret);
    }
    if (members.empty()) {
        if (headers) out = *headers;
    } else if (headers && headers->find_first_not_of(" \t\r\n") != std::string::npos &&
               (*headers)[headers->find_first_not_of(" \t\r\n")] == '{') {
        // Already JSON: the settings go in front of its members.
        std::string_view rest = std::string_view(*headers).substr(headers->find('{') + 1);
        const size_t first = rest.find_first_not_of(" \t\r\n");
        out = "{" + members + (first != std::string_view::npos && rest[first] != '}' ? "," : "");
        out += rest;
    } else {
        out = "{";
        if (headers) {
            add("headers", *headers);
        }
        out += members;
        out += "}";
    }
    explicit_bzero(members.data(), members.size());
}

// One unsigned member of the statistics JSON; 0 when absent.
uint64_t stat_value(const char *json, const char *key) {
    std::string pat = std::string("\"") + key + "\":";
    const char *p = std::strstr(json, pat.c_str());
    return p ? std::strtoull(p + pat.size(), nullptr, 10) : 0;
}

std::string status_line() {
    const char *j = nuvelka_stats();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "cache hits %" PRIu64 ", misses %" PRIu64 " | read %.1f MiB, written %.1f MiB"
                  " | dirty chunks %" PRIu64,
                  stat_value(j, "cache_hits"), stat_value(j, "cache_misses"),
                  double(stat_value(j, "http_bytes_r")) / 1048576.0, double(stat_value(j, "http_bytes_w")) / 1048576.0,
                  stat_value(j, "dirty_chunks"));
    return buf;
}

void print_banner(const Options &opt, const std::string &path) {
    const uint64_t capacity = stat_value(nuvelka_stats(), "capacity");
    const std::string portal = "127.0.0.1:" + std::to_string(opt.port);
    const std::string lun_url = "iscsi://" + portal + "/" + kTargetName + "/0";
    if (opt.url)
        std::printf("nuvelka-serve %s: serving %s on %s\n", nuvelka_version(), path.c_str(),
                    url_for_display(*opt.url).c_str());
    else
        std::printf("nuvelka-serve %s: serving the mock disk %s (no server)\n", nuvelka_version(), path.c_str());
    std::printf("Disk:    %" PRIu64 " MiB (%" PRIu64 " blocks of 512 bytes)\n", capacity >> 20, capacity / 512);
    std::printf("Target:  %s\nPortal:  %s,1\n", kTargetName, portal.c_str());
    if (opt.allow_users && *opt.allow_users == "any")
        std::printf("Access:  every local user (--allow-users any)\n\n");
    else
        std::printf("Access:  uid %u (this user) and root%s%s\n\n", static_cast<unsigned>(geteuid()),
                    opt.allow_users ? ", and " : "", opt.allow_users ? opt.allow_users->c_str() : "");
    if (opt.chap_user) {
        // The secret is never printed: SECRET stands for it.
        const std::string &u = *opt.chap_user;
        const std::string node = "iscsiadm -m node -T " + std::string(kTargetName) + " -p " + portal;
        const std::string chap_url = "iscsi://" + u + "@" + portal + "/" + kTargetName + "/0";
        std::printf("CHAP is on: initiators log in as '%s' with the secret (shown below as SECRET).\n", u.c_str());
        std::printf("Attach with open-iscsi:\n"
                    "  iscsiadm -m discovery -t sendtargets -p %s\n"
                    "  %s -o update -n node.session.auth.authmethod -v CHAP\n"
                    "  %s -o update -n node.session.auth.username -v '%s'\n"
                    "  %s -o update -n node.session.auth.password -v 'SECRET'\n"
                    "  %s --login\n"
                    "  %s --logout\n",
                    portal.c_str(), node.c_str(), node.c_str(), u.c_str(), node.c_str(), node.c_str(), node.c_str());
        std::printf("With qemu (iscsi://%s%%SECRET@%s/... works too, but shows the secret in the process list):\n"
                    "  LIBISCSI_CHAP_PASSWORD='SECRET' qemu-img info %s\n"
                    "  LIBISCSI_CHAP_PASSWORD='SECRET' qemu-io -f raw -c 'read 0 1M' %s\n",
                    u.c_str(), portal.c_str(), chap_url.c_str(), chap_url.c_str());
        std::printf("With libiscsi:\n"
                    "  LIBISCSI_CHAP_PASSWORD='SECRET' iscsi-ls -s iscsi://%s@%s\n\n"
                    "Ctrl-C stops the target after writing every dirty chunk back.\n",
                    u.c_str(), portal.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("Attach with open-iscsi:\n"
                "  iscsiadm -m discovery -t sendtargets -p %s\n"
                "  iscsiadm -m node -T %s -p %s --login\n"
                "  iscsiadm -m node -T %s -p %s --logout\n",
                portal.c_str(), kTargetName, portal.c_str(), kTargetName, portal.c_str());
    std::printf("With qemu:\n"
                "  qemu-img info %s\n"
                "  qemu-io -f raw -c 'read 0 1M' %s\n",
                lun_url.c_str(), lun_url.c_str());
    std::printf("With libiscsi:\n"
                "  iscsi-ls -s iscsi://%s\n\n"
                "Ctrl-C stops the target after writing every dirty chunk back.\n",
                portal.c_str());
    std::fflush(stdout);
}

// Waits for SIGINT/SIGTERM/SIGHUP (blocked in every thread, taken here with
// sigtimedwait) and shows the status meanwhile.
int wait_for_stop_signal(const sigset_t &stop_set) {
    const bool tty = isatty(STDOUT_FILENO);
    for (unsigned tick = 0;; ++tick) {
        if (tty) {
            std::printf("\r%s\x1b[K", status_line().c_str());
            std::fflush(stdout);
        } else if (tick % kPlainStatusEvery == 0) {
            std::printf("status: %s\n", status_line().c_str());
            std::fflush(stdout);
        }
        timespec one_second{1, 0};
        int sig = sigtimedwait(&stop_set, nullptr, &one_second);
        if (sig > 0) {
            if (tty) std::printf("\n");
            return sig;
        }
    }
}

int serve(const Options &opt, const sigset_t &stop_set) {
    std::string path = opt.path.value_or(opt.url ? "nuvelka-disk.img" : kDefaultPath);
    std::string chap_secret;
    chap_secret.reserve(256);
    if (opt.chap_user) {
        if (const char *env = std::getenv("NUVELKA_CHAP_SECRET")) chap_secret = env;
        else chap_secret = prompt_secret("CHAP secret for " + *opt.chap_user + ": ");
        if (chap_secret.empty()) {
            std::fprintf(stderr, "nuvelka-serve: --chap-user needs the secret in NUVELKA_CHAP_SECRET or at the prompt\n");
            return kExitUsage;
        }
    }
    if (opt.url && url_has_password(*opt.url))
        std::fprintf(stderr, "nuvelka-serve: warning: the password in --url is visible to every local user in the "
                             "process list; give --user and the password in NUVELKA_PASSWORD instead\n");
    int rc;
    std::string arg;
    if (opt.url) {
        std::string pw = get_password(opt.user);
        connect_argument(opt, opt.headers, chap_secret, arg);
        rc = nuvelka_connect(opt.url->c_str(), opt.user ? opt.user->c_str() : nullptr, pw.c_str(),
                             arg.empty() ? nullptr : arg.c_str());
        explicit_bzero(pw.data(), pw.size());
    } else {
        if (opt.user || opt.headers) std::fprintf(stderr, "nuvelka-serve: --user and --headers need --url; ignored\n");
        connect_argument(opt, std::nullopt, chap_secret, arg);
        rc = nuvelka_connect("mock", nullptr, nullptr, arg.empty() ? nullptr : arg.c_str());
    }
    explicit_bzero(arg.data(), arg.size());
    explicit_bzero(chap_secret.data(), chap_secret.size());
    if (rc != 0) {
        std::fprintf(stderr, "nuvelka-serve: %s\n", nuvelka_last_error());
        return rc == NUVELKA_E_ARG ? kExitUsage : 1;
    }
    sigset_t pending;
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM))) {
        nuvelka_disconnect();
        std::fprintf(stderr, "nuvelka-serve: interrupted\n");
        return 1;
    }
    rc = nuvelka_start(path.c_str(), static_cast<long long>(opt.size), opt.port);
    if (rc != 0) {
        std::fprintf(stderr, "nuvelka-serve: cannot start the target: %s\n", nuvelka_last_error());
        nuvelka_disconnect();
        return rc == NUVELKA_E_ARG ? kExitUsage : 1;
    }
    print_banner(opt, path);

    int sig = wait_for_stop_signal(stop_set);
    std::printf("nuvelka-serve: %s, stopping; writing back %" PRIu64 " dirty chunk(s)...\n", strsignal(sig),
                stat_value(nuvelka_stats(), "dirty_chunks"));
    std::fflush(stdout);
    rc = nuvelka_stop();
    if (rc != 0) {
        std::fprintf(stderr, "nuvelka-serve: stop failed, data may be lost: %s\n", nuvelka_last_error());
        nuvelka_disconnect();
        return 1;
    }
    std::printf("nuvelka-serve: stopped, all data written back (%s)\n", status_line().c_str());
    std::fflush(stdout);
    nuvelka_disconnect();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    std::string err = parse_args(argc, argv, opt);
    if (!err.empty()) {
        std::fprintf(stderr, "nuvelka-serve: %s\nTry 'nuvelka-serve --help'.\n", err.c_str());
        return kExitUsage;
    }
    if (opt.help) {
        usage(stdout);
        return 0;
    }
    if (!resolve_headers(opt, err)) {
        std::fprintf(stderr, "nuvelka-serve: %s\n", err.c_str());
        return kExitUsage;
    }
    // Blocked before the library starts its threads, so they inherit the mask
    // and only sigtimedwait in this thread ever takes these signals.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // A closed stdout must not kill the process before the write-back.
    signal(SIGPIPE, SIG_IGN);
    return serve(opt, stop_set);
}
