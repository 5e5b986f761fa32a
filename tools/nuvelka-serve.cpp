// nuvelka-serve: serves one file on a WebDAV server (or a local mock file)
// as an iSCSI disk on 127.0.0.1 until Ctrl-C or SIGTERM, then writes every
// dirty chunk back. Uses only the shared library's public interface.
//
// Threads: the main thread takes every signal (sigtimedwait) and prints;
// nuvelka_start and nuvelka_stop run in a thread of their own so that the
// main thread can say what they wait for meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuvelka.h"

namespace {

constexpr const char *kTargetName = NUVELKA_TARGET_NAME;
constexpr const char *kDefaultPath = "./nuvelka-disk.img";
constexpr uint64_t kDefaultSize = 1ULL << 30;
constexpr uint64_t kMinSize = 64ULL << 20;
constexpr int kDefaultPort = 3261;
constexpr int kExitUsage = 2;
// Off a terminal, the counters are shown at most this often (seconds), and
// only when they changed: a journal gets no line every few seconds.
constexpr unsigned kSummaryEvery = 60;
// Between two attempts of the stop's write-back while the server fails.
constexpr auto kStopRetryPause = std::chrono::seconds(5);
// Longest --stop-timeout: one year.
constexpr unsigned long kMaxStopTimeout = 366UL * 86400;
// The library's retry window when --retry-window is not given.
constexpr unsigned long kDefaultRetryWindow = 25;
// Longest --retry-window, as the library takes it: one day.
constexpr unsigned long kMaxRetryWindow = 86400;
// How often a long stop says how much is left to write back.
constexpr auto kStopProgressEvery = std::chrono::seconds(5);
// The library's chunk, for the MiB shown beside a chunk count.
constexpr uint64_t kChunkMiB = 2;

struct Options {
    std::optional<std::string> url, user, path, headers, cacert, password_file;
    std::optional<std::string> allow_users, chap_user, pidfile;
    std::optional<uint64_t> size;  // none: an existing file's own size
    bool force = false;
    bool break_lock = false;
    bool read_only = false;
    std::optional<std::string> follow_redirects;  // "same" or "any"
    std::optional<uint64_t> cache_size;           // bytes; none: the library's default
    int port = kDefaultPort;
    std::optional<unsigned long> stop_timeout;  // seconds; none: wait for the server
    std::optional<unsigned long> retry_window;  // seconds, 0 forever; none: the library's default
    bool help = false, version = false, verbose = false, quiet = false;
};

void usage(FILE *to) {
    std::fprintf(to,
                 "Usage: nuvelka-serve [OPTION]...\n"
                 "Serve one file on a WebDAV server as an iSCSI disk on 127.0.0.1.\n"
                 "With no --url, serves a local mock disk (%s, 1G) that needs no server.\n"
                 "\n"
                 "  --url URL            WebDAV base URL (http:// or https://)\n"
                 "  --user NAME          user name for the server; the password comes from\n"
                 "                       --password-file, the environment variable\n"
                 "                       NUVELKA_PASSWORD or, on a terminal, a prompt (it is\n"
                 "                       never taken on the command line)\n"
                 "  --password-file FILE read the password from the first line of FILE\n"
                 "                       (a systemd credential, say)\n"
                 "  --path REMOTE_PATH   the disk file below URL, or the mock file without --url\n"
                 "                       (default nuvelka-disk.img; %s in mock mode)\n"
                 "  --size SIZE          disk size as qemu-img takes it: bytes, or a number with\n"
                 "                       K, M, G, T, P or E (512M, 1.5G, 10G); at least 64M,\n"
                 "                       rounded down to a multiple of 2M. Without it an existing\n"
                 "                       file is served at its own size (rounded down to 2M)\n"
                 "                       and a new one is made 1G; a larger size grows the\n"
                 "                       file, a smaller one is refused\n"
                 "  --force              serve only the first SIZE bytes of a larger file\n"
                 "  --break-lock         take over the WebDAV lock another host holds on the file\n"
                 "                       (only for a lock that a crashed host left behind)\n"
                 "  --read-only          serve the file write-protected: no LOCK, PUT or DELETE\n"
                 "                       is ever sent, so any HTTP(S) server that answers\n"
                 "                       ranged GETs with 206 will do (no WebDAV needed); the\n"
                 "                       file is never created or grown, and reads fail once it\n"
                 "                       changes on the server\n"
                 "  --follow-redirects same|any  a redirect at the start is followed once;\n"
                 "                       'same' (default) only within the URL's scheme and\n"
                 "                       host, 'any' to another one too (read-only)\n"
                 "  --cache-size SIZE    the chunk cache, as --size takes it: at least 64M, a\n"
                 "                       multiple of 2M (default 256M); memory use is about\n"
                 "                       SIZE plus a fixed 20M at most\n"
                 "  --port PORT          iSCSI port on 127.0.0.1 (default %d)\n"
                 "  --headers TEXT       extra request header lines (\"Name: value\", several\n"
                 "                       separated by line breaks), or a JSON options object\n"
                 "                       {\"headers\":\"Name: value\\r\\n...\"}; @FILE reads them from\n"
                 "                       FILE, and without --headers they come from the\n"
                 "                       environment variable NUVELKA_HEADERS (a token is then\n"
                 "                       not in the process list)\n"
                 "  --cacert FILE        trust HTTPS servers whose certificate a CA in FILE (PEM)\n"
                 "                       signed; default: $CURL_CA_BUNDLE, then $SSL_CERT_FILE,\n"
                 "                       then the system's store. Verification is always on.\n"
                 "  --allow-users LIST   local users besides you and root who may use the disk:\n"
                 "                       user names or uids separated by commas, or 'any'\n"
                 "  --chap-user NAME     require CHAP: initiators log in as NAME with the secret\n"
                 "                       from NUVELKA_CHAP_SECRET or, on a terminal, a prompt\n"
                 "                       (12 to 255 characters)\n"
                 "  --retry-window SECONDS  how long one SCSI command waits for a failing server\n"
                 "                       before it fails (default 25, at most 86400); 'forever'\n"
                 "                       (or 0) waits as long as it takes. qemu has no command\n"
                 "                       timeout and may prefer forever; Linux times a command\n"
                 "                       out after 30 s, so a longer window also needs a longer\n"
                 "                       /sys/block/sdX/device/timeout\n"
                 "  --stop-timeout SECONDS  when the write-back at the stop still fails after\n"
                 "                       SECONDS, discard what is not on the server and exit 1\n"
                 "                       (default: keep retrying until the server answers)\n"
                 "  --pidfile FILE       write the process id to FILE once the arguments are\n"
                 "                       checked; removed again when the program ends\n"
                 "  --options-file FILE  read options from FILE, one a line: '--name value' or\n"
                 "                       '--flag'; the value is the rest of the line, taken as\n"
                 "                       it stands (no quoting); '#' begins a comment line.\n"
                 "                       Options after it on the command line override it\n"
                 "  -v, --verbose        log each HTTP request (method, range, status, time) and\n"
                 "                       each iSCSI login and logout on stderr\n"
                 "  -q, --quiet          print only errors\n"
                 "  -V, --version        show the version and exit\n"
                 "  -h, --help           show this help and exit\n"
                 "\n"
                 "On a terminal a status line (the counters, with the HTTP read and write\n"
                 "rates) is updated every second; otherwise one line is printed on each change\n"
                 "of state or error and the counters at most once a minute. While the start\n"
                 "retries a failing server and while the stop writes back, what they wait for\n"
                 "is shown. Under systemd (Type=notify), READY=1 and STATUS= go to\n"
                 "$NOTIFY_SOCKET.\n"
                 "\n"
                 "Signals: SIGINT (Ctrl-C), SIGTERM, SIGHUP, SIGQUIT (Ctrl-\\), SIGXCPU and\n"
                 "SIGPWR stop the target after writing every dirty chunk back, with its\n"
                 "progress shown. While the server fails, the write-back is retried every\n"
                 "5 seconds; a second signal discards what is not on the server only once\n"
                 "confirmed on a terminal (or --stop-timeout ends it); either cancels a\n"
                 "write-back under way, so the program ends soon after. SIGUSR1 prints one\n"
                 "line 'stats: {...}' (the library's counters as JSON) on stderr and serving\n"
                 "goes on. SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT, SIGXFSZ,\n"
                 "SIGPIPE and the real-time signals are ignored. SIGKILL, and the signals of\n"
                 "a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), lose\n"
                 "what is not written back.\n"
                 "Exit status: 0 stopped cleanly, 1 the target failed or data not written back\n"
                 "was discarded (or --help could not be written), 2 bad arguments (also an\n"
                 "unreadable --password-file, --cacert or --options-file, or a --pidfile that\n"
                 "cannot be written).\n",
                 kDefaultPath, kDefaultPath, kDefaultPort);
}

// What qemu-img takes: digits, an optional fraction, and an optional suffix
// B, K, M, G, T, P or E (binary multiples, either case; "1GiB" and "1GB" are
// taken too). A fraction needs a suffix other than B. No overflow, no junk.
std::optional<uint64_t> parse_size(std::string_view s) {
    // Works in 128-bit integers, not floating point, so large sizes stay exact. The index i moves
    // over the digits, then the fraction, and what is left is the suffix.
    size_t i = 0;
    unsigned __int128 whole = 0, frac = 0, scale = 1;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        whole = whole * 10 + unsigned(s[i] - '0');
        // Checked after every digit, so whole stays below 2^63 and the later shift by at most 60
        // bits fits in 128 bits, however many digits follow.
        if (whole > uint64_t(INT64_MAX)) return std::nullopt;
    }
    const size_t int_digits = i;
    bool has_frac = false;
    if (i < s.size() && s[i] == '.') {
        has_frac = true;
        // The loop runs over every fraction digit even when it stops adding them up, so that the
        // suffix is found behind a long fraction.
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (scale < 1000000000000000000ULL) {  // digits past 18 cannot change a whole byte count here
                frac = frac * 10 + unsigned(s[i] - '0');
                scale *= 10;
            }
        // A lone "." has no digits on either side and is refused; ".5G" and "1.G" pass, because
        // one side has a digit.
        if (scale == 1 && int_digits == 0) return std::nullopt;
    }
    // Catches an empty string and a bare suffix such as "G".
    if (int_digits == 0 && !has_frac) return std::nullopt;
    std::string_view suffix = s.substr(i);
    // The suffix is kept as a power of two: K is 10, so "64K" becomes 64 << 10 = 65536. No suffix
    // leaves 0, which means bytes.
    int shift = 0;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'b': case 'B': shift = 0; break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        case 'p': case 'P': shift = 50; break;
        case 'e': case 'E': shift = 60; break;
        default: return std::nullopt;
        }
        const bool bytes = suffix[0] == 'b' || suffix[0] == 'B';
        suffix.remove_prefix(1);
        // After the letter only nothing, "B" or "iB" may follow, in exactly this case: "1gB"
        // passes, "1gb" does not. After a B for bytes nothing may follow.
        if (!(suffix.empty() || (!bytes && (suffix == "B" || suffix == "iB"))))
            return std::nullopt;
    }
    if (has_frac && shift == 0) return std::nullopt;  // no fractions of a byte
    // For "1.5G", whole is 1, frac 5, scale 10 and shift 30: 1073741824 + (5 << 30) / 10 =
    // 1610612736. Shifting before dividing keeps the fraction; a remaining part of a byte is
    // dropped.
    const unsigned __int128 v = (whole << shift) + ((frac << shift) / scale);
    // The upper limit is that of a signed 64-bit number, as start_at_size passes the size on as
    // long long. "8E" is 2^63 and so just too large, "7E" fits.
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return uint64_t(v);
}

std::optional<int> parse_port(std::string_view s) {
    // Five characters at most keep v at 99999 or less, so the int cannot overflow before the range
    // check. Leading zeros are accepted: "00080" is 80.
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
    // The host part ends at the first "/", "?" or "#", so an "@" further back, in a path for
    // instance, is not taken for the end of the credentials.
    size_t end = url.find_first_of("/?#", start);
    // The last "@" before that end is used, so a password that itself contains "@" is hidden
    // whole.
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "***@" + url.substr(at + 1);
}

// --options-file: one option a line, "--name value" or "--flag"; the value
// is the rest of the line as it stands (blanks, quotes and all), so a
// service's arguments need no quoting. Empty lines and lines that begin
// with '#' are skipped. Each option comes back as "--name=value".
std::string read_options_file(const std::string &path, std::vector<std::string> &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "cannot read the options file '" + path + "': " + std::strerror(errno);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= 65536) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return "cannot read the options file '" + path + "'";
    if (text.size() > 65536) return "the options file '" + path + "' is longer than 64 KiB";
    unsigned line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.back())) line.pop_back();
        size_t first = 0;
        while (first < line.size() && blank(line[first])) ++first;
        line.erase(0, first);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("--", 0) != 0)
            return path + ":" + std::to_string(line_no) + ": not an option ('--name value' or '--flag'): '" + line +
                   "'";
        const size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos) {
            out.push_back(line);
            continue;
        }
        size_t value = gap;
        while (value < line.size() && blank(line[value])) ++value;
        out.push_back(line.substr(0, gap) + "=" + line.substr(value));
    }
    return "";
}

// Fills opt, or returns an error text for stderr.
std::string parse_args(int argc, char **argv, Options &opt) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool had_options_file = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        if (arg == "--options-file" || arg.rfind("--options-file=", 0) == 0) {
            std::string path;
            if (arg.size() > 14) {
                path = arg.substr(15);
            } else {
                if (i + 1 >= args.size()) return "option --options-file needs a value";
                path = args[++i];
            }
            if (path.empty()) return "--options-file needs a file";
            if (had_options_file) return "--options-file is given twice (or inside an options file)";
            had_options_file = true;
            std::vector<std::string> more;
            if (std::string err = read_options_file(path, more); !err.empty()) {
                // A service set up for an older unit still passes its options
                // in NUVELKA_ARGS, which nothing reads now.
                if (const char *old = std::getenv("NUVELKA_ARGS"); old != nullptr && *old != '\0')
                    err += "; NUVELKA_ARGS is no longer read: put its options into that file, one a line";
                return err;
            }
            // In place: options after it on the command line override the file's.
            args.insert(args.begin() + std::ptrdiff_t(i) + 1, more.begin(), more.end());
            continue;
        }
        if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {  // -vq: one letter each
            for (size_t k = 1; k < arg.size(); ++k) {
                switch (arg[k]) {
                case 'h': opt.help = true; break;
                case 'V': opt.version = true; break;
                case 'v': opt.verbose = true; break;
                case 'q': opt.quiet = true; break;
                default: return std::string("unknown option '-") + arg[k] + "'";
                }
            }
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
            continue;
        }
        if (arg == "--version" || arg == "-V") {
            opt.version = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            opt.verbose = true;
            continue;
        }
        if (arg == "--force") {
            opt.force = true;
            continue;
        }
        if (arg == "--break-lock") {
            opt.break_lock = true;
            continue;
        }
        if (arg == "--read-only") {
            opt.read_only = true;
            continue;
        }
        if (arg == "--quiet" || arg == "-q") {
            opt.quiet = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            if (arg.size() == 2 && arg[0] == '-') return "unknown option '" + arg + "'";
            return "unexpected argument '" + arg + "'";
        }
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
        static const char *const known[] = {"--url",    "--user",          "--path",        "--size",
                                            "--port",   "--headers",       "--cacert",      "--password-file",
                                            "--allow-users", "--chap-user",   "--stop-timeout",
                                            "--retry-window", "--pidfile", "--follow-redirects", "--cache-size"};
        bool is_known = false;
        for (const char *k : known) is_known |= name == k;
        if (!is_known) return "unknown option '" + name + "'";
        if (!inline_value) {
            if (i + 1 >= args.size() || std::string_view(args[i + 1]).rfind("--", 0) == 0)
                return "option " + name + " needs a value";
            value = args[++i];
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
        } else if (name == "--cacert") {
            if (value.empty()) return "--cacert needs a file";
            opt.cacert = value;
        } else if (name == "--password-file") {
            if (value.empty()) return "--password-file needs a file";
            opt.password_file = value;
        } else if (name == "--pidfile") {
            if (value.empty()) return "--pidfile needs a file";
            opt.pidfile = value;
        } else if (name == "--allow-users") {
            opt.allow_users = value;
        } else if (name == "--chap-user") {
            if (value.empty()) return "--chap-user needs a non-empty value";
            opt.chap_user = value;
        } else if (name == "--stop-timeout") {
            unsigned long v = 0;
            bool digits = !value.empty() && value.size() <= 8;
            for (char ch : value) {
                digits &= ch >= '0' && ch <= '9';
                if (digits) v = v * 10 + unsigned(ch - '0');
            }
            if (!digits || v > kMaxStopTimeout)
                return "invalid stop timeout '" + value + "' (whole seconds, 0 to " + std::to_string(kMaxStopTimeout) + ")";
            opt.stop_timeout = v;
        } else if (name == "--retry-window") {
            unsigned long v = 0;
            bool digits = !value.empty() && value.size() <= 6;
            for (char ch : value) {
                digits &= ch >= '0' && ch <= '9';
                if (digits) v = v * 10 + unsigned(ch - '0');
            }
            if (value == "forever") digits = true;  // v stays 0
            if (!digits || v > kMaxRetryWindow)
                return "invalid retry window '" + value + "' (whole seconds, 0 to " + std::to_string(kMaxRetryWindow) +
                       ", or 'forever')";
            opt.retry_window = v;
        } else if (name == "--follow-redirects") {
            if (value != "same" && value != "any") return "invalid --follow-redirects '" + value + "' (same or any)";
            opt.follow_redirects = value;
        } else if (name == "--cache-size") {
            auto v = parse_size(value);
            if (!v) return "invalid cache size '" + value + "' (use bytes or a number with K, M, G or T, e.g. 1G)";
            if (*v < kMinSize || *v % (2ULL << 20) != 0 || *v > (1ULL << 40))
                return "cache size " + value + " must be at least 64M, a multiple of 2M and at most 1T";
            opt.cache_size = *v;
        } else if (name == "--size") {
            auto v = parse_size(value);
            if (!v) return "invalid size '" + value + "' (use bytes or a number with K, M, G, T, P or E, e.g. 512M, 1.5G, 10G)";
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
        // On failure active stays false, so the destructor does not write the zeroed settings to
        // the terminal.
        if (tcgetattr(fd, &saved) != 0) return;
        termios t = saved;
        // Only the echo is switched off. Line editing stays as it was, so backspace works in the
        // answer.
        t.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also drops input typed before the prompt, which would otherwise become the
        // start of the secret.
        active = tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
    ~EchoOff() {
        if (active) tcsetattr(fd, TCSAFLUSH, &saved);
    }
};

// A line read from the terminal without echo; empty when there is none.
std::string prompt_secret(const std::string &prompt) {
    std::string pw;
    pw.reserve(256);  // no reallocation leaves a partial copy behind
    // Without a terminal on stdin nothing is asked, even if /dev/tty could be opened, so a run
    // from a script does not hang on a prompt. Callers treat the empty result as no secret given.
    if (!isatty(STDIN_FILENO)) return pw;
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return pw;
    auto say = [fd](std::string_view text) {
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;  // a prompt that cannot be shown still reads the answer
    };
    {
        // The inner block ends the guard's life before close(fd): its destructor needs the
        // descriptor to switch the echo back on.
        EchoOff guard(fd);
        say(prompt);
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') pw += c;
        // The user's own Enter was not echoed, so the line break is written here.
        say("\n");
    }
    close(fd);
    return pw;
}

// Appends v to dst as a JSON string, in place (no temporary copy of a
// secret is left behind).
void append_json_string(std::string &dst, std::string_view v) {
    static const char hex[] = "0123456789abcdef";
    dst += '"';
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            dst += '\\';
            dst += char(c);
        } else if (c < 0x20) {
            dst += "\\u00";
            dst += hex[c >> 4];
            dst += hex[c & 15];
        } else {
            dst += char(c);
        }
    }
    dst += '"';
}

// The CA bundle: --cacert, else what curl's own tool reads.
std::optional<std::string> ca_bundle(const Options &opt) {
    if (opt.cacert) return opt.cacert;
    for (const char *var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
        if (const char *v = std::getenv(var); v && *v) return std::string(v);
    return std::nullopt;
}

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET when it is
// set (a path, or "@name" for the abstract namespace).
void notify(const std::string &msg) {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    if (n >= sizeof a.sun_path || (path[0] != '/' && path[0] != '@')) return;
    std::memcpy(a.sun_path, path, n);
    if (path[0] == '@') a.sun_path[0] = '\0';
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // Never waits for a reader that lags: a stop's progress and its timeout
    // matter more than one STATUS= line.
    (void)sendto(s, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a),
                 socklen_t(offsetof(sockaddr_un, sun_path) + n));
    close(s);
}

// --password-file (its first line), else NUVELKA_PASSWORD, else (with a
// user name) a prompt without echo when stdin is a terminal, else none.
// nullopt when the file cannot be read (the message is printed).
std::optional<std::string> get_password(const Options &opt) {
    std::string pw;
    pw.reserve(256);  // no reallocation leaves a partial copy behind
    if (opt.password_file) {
        int fd = open(opt.password_file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "nuvelka-serve: cannot read the password file %s: %s\n",
                         opt.password_file->c_str(), std::strerror(errno));
            return std::nullopt;
        }
        char c;
        while (pw.size() < 255 && read(fd, &c, 1) == 1 && c != '\n' && c != '\r') pw += c;
        close(fd);
        // An empty file gives an empty password, not nullopt: the user named the file, so serve
        // connects with it and gives no warning.
        return pw;
    }
    // Used even without --user, and also when it is set but empty, in which case no prompt
    // appears.
    if (const char *env = std::getenv("NUVELKA_PASSWORD")) return pw.assign(env);
    // Without a user name there is nobody to ask a password for; the empty string stands for none.
    if (!opt.user) return pw;
    return prompt_secret("Password for " + *opt.user + ": ");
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
    // The variable is read only when the option is missing altogether; --headers with an empty
    // value therefore switches the environment's headers off.
    if (!opt.headers) {
        if (const char *env = std::getenv("NUVELKA_HEADERS"); env && *env) opt.headers = env;
        return true;
    }
    // Text without a leading "@" is used as given, be it header lines or JSON; connect_argument
    // tells the two apart.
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

// The JSON argument of nuvelka_connect: the settings of the command line,
// and the headers as given (header lines, or a JSON object whose members are
// kept). `out` is reserved up front so that the secret is never left behind
// in a reallocated buffer.
void connect_argument(const Options &opt, const std::optional<std::string> &headers, const std::string &chap_secret,
                      std::string &out) {
    out.clear();
    out.reserve(8192 + (headers ? 6 * headers->size() : 0) + 6 * chap_secret.size());
    std::string members;
    members.reserve(out.capacity());
    auto add = [&members](const char *key) {
        if (!members.empty()) members += ',';
        members += '"';
        members += key;
        members += "\":";
    };
    if (opt.allow_users) {
        add("allow_users");
        append_json_string(members, *opt.allow_users);
    }
    if (opt.chap_user) {
        add("chap_user");
        append_json_string(members, *opt.chap_user);
        add("chap_secret");
        append_json_string(members, chap_secret);
    }
    if (auto ca = ca_bundle(opt); ca && opt.url) {
        add("ca_file");
        append_json_string(members, *ca);
    }
    if (opt.verbose) {
        add("verbose");
        members += "true";
    }
    if (opt.break_lock && opt.url) {
        add("break_lock");
        members += "true";
    }
    if (opt.read_only) {
        add("read_only");
        members += "true";
    }
    if (opt.follow_redirects && opt.url) {
        add("follow_redirects");
        append_json_string(members, *opt.follow_redirects);
    }
    if (opt.cache_size) {
        add("cache_size");
        members += std::to_string(*opt.cache_size);
    }
    if (opt.retry_window) {
        add("retry_window");
        members += std::to_string(*opt.retry_window);
    }
    const size_t first = headers ? headers->find_first_not_of(" \t\r\n") : std::string::npos;
    if (first != std::string::npos && (*headers)[first] == '{') {
        // Already JSON: the settings go in front of its members.
        std::string_view rest = std::string_view(*headers).substr(first + 1);
        const size_t next = rest.find_first_not_of(" \t\r\n");
        out += '{';
        out += members;
        if (!members.empty() && next != std::string_view::npos && rest[next] != '}') out += ',';
        out += rest;
    } else {
        if (headers) {
            add("headers");
            append_json_string(members, *headers);
        }
        out += '{';
        out += members;
        out += '}';
    }
    explicit_bzero(members.data(), members.size());
}

// One unsigned member of the statistics JSON; 0 when absent.
uint64_t stat_value(const char *json, const char *key) {
    // The opening quote and the colon belong to the pattern, so "capacity" does not match inside a
    // longer key. It expects the colon right behind the closing quote; the number ends at the
    // first character that is not a digit.
    std::string pat = std::string("\"") + key + "\":";
    const char *p = std::strstr(json, pat.c_str());
    return p ? std::strtoull(p + pat.size(), nullptr, 10) : 0;
}

// ---- what is printed: one "nuvelka-serve: " per line, and on a terminal a
// status line that other lines first end. Main thread only.
bool g_status_drawn = false;  // a status line is on the terminal, without its line feed

void end_status_line() {
    if (!g_status_drawn) return;
    g_status_drawn = false;
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void draw_status(const std::string &line) {
    std::printf("\r%s\x1b[K", line.c_str());
    std::fflush(stdout);
    g_status_drawn = true;
}

// One line; `text` may already carry the library's "warning: " or "error: ".
void say(FILE *to, const std::string &text) {
    end_status_line();
    std::fprintf(to, "nuvelka-serve: %s\n", text.c_str());
    std::fflush(to);
}

// The library's texts address a host program ("call nuvelka_stop again",
// "give ... as ca_file"): on the command line they name what its user can
// do instead, or nothing when the program does it itself.
std::string cli_text(std::string text) {
    static const std::pair<const char *, const char *> kInstead[] = {
        // The program retries the stop itself and says how it can be given up.
        {"; call nuvelka_stop again to retry, or nuvelka_disconnect to discard them", ""},
        {": call nuvelka_stop again to retry the write-back, or nuvelka_disconnect to discard them", ""},
        {"give that CA certificate as ca_file", "give that CA certificate with --cacert FILE"},
        {" (\"break_lock\": true)", ""},
        {"cannot read ca_file ", "cannot read the CA file "},
    };
    for (const auto &[from, to] : kInstead)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to)))
            text.replace(at, std::strlen(from), to);
    return text;
}

// An error of the library as a line: "error: " unless it says "warning: "
// or "error: " itself.
std::string error_line(const std::string &err) {
    const std::string text = cli_text(err);
    return text.starts_with("warning: ") || text.starts_with("error: ") ? text : "error: " + text;
}

std::string mib_per_s(double bytes_per_s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytes_per_s / 1048576.0);
    return buf;
}

// HTTP read and write rates over the last few seconds, from the byte
// counters of nuvelka_stats sampled by the caller.
class Rates {
public:
    void sample(uint64_t read, uint64_t written) {
        const auto now = std::chrono::steady_clock::now();
        samples_[next_ % kSamples] = {now, read, written};
        ++next_;
    }
    // Bytes per second between the oldest kept sample and the newest.
    std::pair<double, double> per_second() const {
        if (next_ < 2) return {0, 0};
        const Sample &last = samples_[(next_ - 1) % kSamples];
        const Sample &first = samples_[next_ > kSamples ? next_ % kSamples : 0];
        const double secs = std::chrono::duration<double>(last.at - first.at).count();
        if (secs <= 0) return {0, 0};
        auto rate = [secs](uint64_t a, uint64_t b) { return b >= a ? double(b - a) / secs : 0.0; };
        return {rate(first.read, last.read), rate(first.written, last.written)};
    }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        uint64_t read = 0, written = 0;
    };
    // One sample a second: the rates cover about five seconds.
    static constexpr size_t kSamples = 6;
    Sample samples_[kSamples];
    size_t next_ = 0;
};

// The counters, with the HTTP rates when `rates` is given; `failing`: the
// last write-back did not reach the server. The statistics do not tell how
// old the dirty chunks are, so the line shows only their number.
std::string status_line(Rates *rates, bool failing = false) {
    const char *j = nuvelka_stats();
    const uint64_t dirty = stat_value(j, "dirty_chunks");
    const uint64_t r = stat_value(j, "http_bytes_r"), w = stat_value(j, "http_bytes_w");
    std::string rps, wps;
    if (rates) {
        rates->sample(r, w);
        const auto [rs, ws] = rates->per_second();
        rps = " (" + mib_per_s(rs) + ")";
        wps = " (" + mib_per_s(ws) + ")";
    }
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "cache hits %" PRIu64 ", misses %" PRIu64 " | read %.1f MiB%s, written %.1f MiB%s"
                  " | dirty chunks %" PRIu64 "%s",
                  stat_value(j, "cache_hits"), stat_value(j, "cache_misses"), double(r) / 1048576.0, rps.c_str(),
                  double(w) / 1048576.0, wps.c_str(), dirty, failing && dirty > 0 ? " | write-back failing" : "");
    return buf;
}

// SIGUSR1: the library's counters, as it gives them, on one line.
void print_stats() {
    end_status_line();
    std::fprintf(stderr, "stats: %s\n", nuvelka_stats());
    std::fflush(stderr);
}

void print_banner(const Options &opt, const std::string &path) {
    // Asked of the running target, not taken from --size: without the option only the library
    // knows the file's size. This is why serve prints the banner after the start.
    const uint64_t capacity = stat_value(nuvelka_stats(), "capacity");
    const std::string portal = "127.0.0.1:" + std::to_string(opt.port);
    const std::string lun_url = "iscsi://" + portal + "/" + kTargetName + "/0";
    if (opt.url)
        std::printf("nuvelka-serve %s: serving %s on %s\n", nuvelka_version(), path.c_str(),
                    url_for_display(*opt.url).c_str());
    else
        std::printf("nuvelka-serve %s: serving the mock disk %s (no server)\n", nuvelka_version(), path.c_str());
    // For a disk of 1 GiB this shows 1024 MiB and 2097152 blocks.
    std::printf("Disk:    %" PRIu64 " MiB (%" PRIu64 " blocks of 512 bytes)\n", capacity >> 20, capacity / 512);
    std::printf("Target:  %s\nPortal:  %s,1\n", kTargetName, portal.c_str());
    // The shown uid is the effective one. An --allow-users list is repeated as typed, and only the
    // exact word "any" gets the line about every local user.
    if (opt.allow_users && *opt.allow_users == "any")
        std::printf("Access:  every local user (--allow-users any)\n\n");
    else
        std::printf("Access:  uid %u (this user) and root%s%s\n\n", static_cast<unsigned>(geteuid()),
                    opt.allow_users ? ", and " : "", opt.allow_users ? opt.allow_users->c_str() : "");
    // With CHAP every example needs the login, so this branch prints its own full set and returns;
    // changes to the closing text or the plain commands have to be made in both places.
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
        // Into a pipe or file stdout is fully buffered, and the program now waits for a long time;
        // without the flush the banner would appear much later.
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

// The signals the main thread takes (blocked in every thread).
struct Signals {
    sigset_t stop;  // end serving: the write-back, then exit
    sigset_t all;   // stop + SIGUSR1
};

bool is_stop_signal(const Signals &s, int sig) { return sig > 0 && sigismember(&s.stop, sig) == 1; }

// Waits for a stop signal. On a terminal the status line is redrawn every
// second; otherwise the counters are printed at most once a minute, when
// they changed, and each new error of the library's own threads once.
// SIGUSR1 prints the statistics on the way.
int wait_for_stop_signal(const Options &opt, const Signals &sigs) {
    using clock = std::chrono::steady_clock;
    const bool tty = isatty(STDOUT_FILENO);
    std::string shown_status, shown_error;
    Rates rates;
    auto next_tick = clock::now();
    auto next_summary = next_tick;
    for (;;) {
        const auto now = clock::now();
        if (now >= next_tick) {
            next_tick = now + std::chrono::seconds(1);
            // Dirty chunks with an error standing: their write-back is failing.
            const std::string line = status_line(&rates, nuvelka_last_error()[0] != '\0');
            const bool summary = now >= next_summary && line != shown_status;
            if (!opt.quiet && tty) {
                draw_status(line);
            } else if (!opt.quiet && summary) {
                std::printf("status: %s\n", line.c_str());
                std::fflush(stdout);
            }
            if (summary) {
                notify("STATUS=serving: " + line);
                shown_status = line;
                next_summary = now + std::chrono::seconds(kSummaryEvery);
            }
            // A failure being retried is said once, not again for every
            // retry: only the part before ", retrying in X s" counts.
            const std::string err = nuvelka_last_error();
            const std::string what = err.substr(0, err.find(", retrying in "));
            if (!err.empty() && what != shown_error) {
                say(stderr, error_line(err));
                shown_error = what;
                notify("STATUS=" + error_line(err));
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - clock::now());
        const timespec wait{0, long(std::clamp<int64_t>(left.count(), 1000000, 999999999))};
        const int sig = sigtimedwait(&sigs.all, nullptr, &wait);
        if (sig == SIGUSR1) print_stats();
        if (is_stop_signal(sigs, sig)) {
            end_status_line();
            return sig;
        }
    }
}

// A call of the library in a thread of its own: the main thread meanwhile
// shows what it waits for, takes signals and keeps the stop timeout.
class Attempt {
public:
    explicit Attempt(std::function<int()> call)
        : thread_([this, call = std::move(call)] {
              rc_ = call();
              done_.store(true);
          }) {}
    ~Attempt() {
        if (thread_.joinable()) thread_.join();
    }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;
    bool done() const { return done_.load(); }
    int result() {
        if (thread_.joinable()) thread_.join();
        return rc_;
    }

private:
    std::atomic<bool> done_{false};
    int rc_ = 0;
    std::thread thread_;
};

// "dirty_chunks" and "http_bytes_w" of nuvelka_stats, read twice a second
// in a thread of its own, so that the main thread never waits on the
// library while a stop writes back.
class StatsWatch {
public:
    StatsWatch(uint64_t dirty, uint64_t written_bytes)
        : dirty_(dirty), written_(written_bytes), thread_([this] { run(); }) {}
    ~StatsWatch() {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StatsWatch(const StatsWatch &) = delete;
    StatsWatch &operator=(const StatsWatch &) = delete;
    uint64_t dirty() const { return dirty_.load(); }
    uint64_t written_bytes() const { return written_.load(); }

private:
    void read() {
        const char *j = nuvelka_stats();
        dirty_.store(stat_value(j, "dirty_chunks"));
        written_.store(stat_value(j, "http_bytes_w"));
    }
    void run() {
        std::unique_lock lk(mu_);
        while (!wake_.wait_for(lk, std::chrono::milliseconds(500), [this] { return quit_; })) {
            lk.unlock();
            read();
            lk.lock();
        }
    }

    std::atomic<uint64_t> dirty_, written_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

std::string chunks_text(uint64_t chunks) {
    return std::to_string(chunks) + " chunk(s) (" + std::to_string(chunks * kChunkMiB) + " MiB)";
}

// How far the stop's write-back has come: chunks written out of those dirty
// when it began, the HTTP write rate of the last few seconds and, while
// chunks are going out, the time left at the pace so far.
class StopProgress {
public:
    StopProgress(uint64_t dirty, uint64_t written_bytes)
        : began_(std::chrono::steady_clock::now()), last_change_(began_), total_(dirty) {
        rates_.sample(0, written_bytes);
    }
    std::string text(uint64_t dirty, uint64_t written_bytes) {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        total_ = std::max(total_, dirty);  // a write still under way at the stop adds one
        const uint64_t done = total_ - dirty;
        if (done != last_done_) {
            last_done_ = done;
            last_change_ = now;
        }
        rates_.sample(0, written_bytes);
        std::string t = "written " + std::to_string(done) + "/" + std::to_string(total_) + " chunks, " +
                        mib_per_s(rates_.per_second().second);
        if (done > 0 && dirty > 0) {
            const double secs = duration<double>(last_change_ - began_).count();
            const auto idle = duration_cast<seconds>(now - last_change_).count();
            // A stalled write-back has no time left to tell.
            if (idle < kStalled)
                t += ", about " + std::to_string(static_cast<long long>(double(dirty) * secs / double(done) + 0.5)) +
                     " s left";
            else
                t += ", nothing written for " + std::to_string(idle) + " s";
        }
        return t;
    }

private:
    static constexpr long kStalled = 10;  // seconds without a chunk written
    std::chrono::steady_clock::time_point began_, last_change_;
    uint64_t total_, last_done_ = 0;
    Rates rates_;
};

// A second stop signal: true when the user confirms on the terminal that
// the chunks not on the server are to be discarded; either answer is
// acknowledged on the terminal at once. The question is dropped (false)
// once `give_up_asking` says so while nobody answers: the stop timeout
// passed or the write-back ended.
bool confirm_discard(const Options &opt, int sig, uint64_t chunks, const std::function<bool()> &give_up_asking) {
    if (!isatty(STDIN_FILENO)) {
        say(stderr, std::string(strsignal(sig)) + ": still writing back " + std::to_string(chunks) +
                        " chunk(s); they are discarded only when confirmed on a terminal or after --stop-timeout" +
                        (opt.stop_timeout ? "" : " (not given); SIGKILL ends the program and loses them"));
        return false;
    }
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    end_status_line();
    auto tell = [fd](std::string_view text) {
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;  // a question that cannot be shown is still answered or dropped
    };
    tell("\nDiscard " + chunks_text(chunks) + " that are not on the server? Type 'yes' to discard: ");
    std::string answer;
    bool answered = false;
    while (answer.size() < 16) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (give_up_asking()) break;
            continue;
        }
        char c;
        if (ready < 0 || read(fd, &c, 1) != 1) break;
        if (c == '\n' || c == '\r') {
            answered = true;
            break;
        }
        answer += c;
    }
    const bool yes = answered && (answer == "yes" || answer == "y");
    if (!answered)
        tell("\n");
    else if (yes)
        tell("Discarding them: cancelling the write-back...\n");
    else
        tell("Not discarded: still writing back (Ctrl-C again to be asked again).\n");
    close(fd);
    return yes;
}

// Stops the target after `sig`: writes back, and while the server fails
// retries with a pause, showing each new message of the library and how far
// the write-back has come (a terminal line every second, a log line and
// STATUS= every few seconds). Gives the chunks up (exit 1) only after a
// confirmed second signal or the stop timeout: a write-back still running
// then is cancelled by nuvelka_disconnect from this thread, so the program
// ends soon after either. 0 once everything is on the server.
int stop_target(const Options &opt, const Signals &sigs, int sig) {
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    const auto deadline = opt.stop_timeout ? began + std::chrono::seconds(*opt.stop_timeout) : clock::time_point::max();
    auto timed_out = [&] { return clock::now() >= deadline; };
    const bool tty = isatty(STDOUT_FILENO) && !opt.quiet;
    const char *at_stop = nuvelka_stats();
    uint64_t dirty = stat_value(at_stop, "dirty_chunks");
    const uint64_t written_at_stop = stat_value(at_stop, "http_bytes_w");
    StopProgress progress(dirty, written_at_stop);
    StatsWatch watch(dirty, written_at_stop);
    notify("STOPPING=1\nSTATUS=stopping: writing back " + std::to_string(dirty) + " dirty chunk(s)");
    if (!opt.quiet) {
        std::printf("nuvelka-serve: %s, stopping; writing back %" PRIu64 " dirty chunk(s)...\n", strsignal(sig),
                    dirty);
        std::fflush(stdout);
    }
    std::string shown = nuvelka_last_error();  // what was shown while serving
    std::string failing;                      // the write-back's latest trouble, for STATUS=
    auto show_new_error = [&] {
        const std::string err = nuvelka_last_error();
        if (err.empty()) failing.clear();  // the library takes a notice back once its request succeeded
        if (err.empty() || err == shown) return;
        shown = err;
        failing = cli_text(err);
        say(stderr, failing);
        notify("STATUS=stopping: " + failing);
    };
    auto next_line = began + kStopProgressEvery;
    auto next_draw = began;
    auto show_progress = [&] {
        const auto now = clock::now();
        if (now < next_draw && now < next_line) return;
        const std::string done = progress.text(watch.dirty(), watch.written_bytes());
        if (now >= next_draw) {
            next_draw = now + std::chrono::seconds(1);
            if (tty) draw_status("stopping: " + done);
            notify("STATUS=stopping: " + done + (failing.empty() ? "" : "; " + failing));
        }
        if (now >= next_line) {
            next_line = now + kStopProgressEvery;
            const long secs = long(std::chrono::duration_cast<std::chrono::seconds>(now - began).count());
            if (!opt.quiet && !tty) {
                std::printf("nuvelka-serve: stopping: %s left to write back after %ld s (%s)\n",
                            chunks_text(watch.dirty()).c_str(), secs, done.c_str());
                std::fflush(stdout);
            }
        }
    };
    bool discard = false;
    // Waits up to `slice` for a signal, never past the stop timeout; a
    // confirmed stop signal, or the timeout, sets `discard` and says so at
    // once. SIGUSR1 prints the statistics.
    auto take_signals = [&](std::chrono::milliseconds slice, const std::function<bool()> &attempt_ended) {
        const auto until = std::min(deadline, clock::now() + slice);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock::now());
        const timespec wait{0, long(std::clamp<int64_t>(left.count(), 1000000, 999999999))};
        const int again = sigtimedwait(&sigs.all, nullptr, &wait);
        if (again == SIGUSR1) print_stats();
        if (is_stop_signal(sigs, again) && !discard &&
            confirm_discard(opt, again, watch.dirty(), [&] { return timed_out() || attempt_ended(); })) {
            discard = true;
            say(stderr, "discarding " + chunks_text(watch.dirty()) + " that are not on the server...");
        }
        if (!discard && timed_out()) {
            discard = true;
            say(stderr, "the stop timeout of " + std::to_string(*opt.stop_timeout) + " s has passed; discarding " +
                            chunks_text(watch.dirty()) + " that are not on the server...");
        }
    };
    constexpr std::chrono::milliseconds slice(200);
    Attempt *cancelled = nullptr;
    std::optional<Attempt> stop;
    for (unsigned attempt = 1;; ++attempt) {
        stop.emplace(nuvelka_stop);
        while (!stop->done() && !discard) {
            take_signals(slice, [&] { return stop->done(); });
            if (discard) break;
            show_new_error();
            show_progress();
        }
        if (discard && !stop->done()) {
            cancelled = &*stop;
            break;
        }
        const int rc = stop->result();
        stop.reset();
        if (rc == 0) {
            const std::string line = status_line(nullptr);
            end_status_line();
            if (!opt.quiet) {
                std::printf("nuvelka-serve: stopped, all data written back (%s)\n", line.c_str());
                std::fflush(stdout);
            }
            nuvelka_disconnect();
            notify("STATUS=stopped: all data written back");
            return 0;
        }
        show_new_error();
        if (rc != NUVELKA_E_IO) {
            say(stderr, "stop failed: " + cli_text(nuvelka_last_error()));
            break;
        }
        dirty = stat_value(nuvelka_stats(), "dirty_chunks");
        if (discard) break;
        say(stderr, "trying the write-back of " + chunks_text(dirty) + " again in " +
                        std::to_string(kStopRetryPause.count()) + " s; " +
                        (isatty(STDIN_FILENO) ? "Ctrl-C and 'yes' discard them"
                         : opt.stop_timeout
                             ? "--stop-timeout discards them " + std::to_string(*opt.stop_timeout) +
                                   " s after the stop began"
                             : "no --stop-timeout was given: only SIGKILL ends the wait, and loses them"));
        // The pause, still open to signals and the timeout.
        const auto resume = clock::now() + kStopRetryPause;
        while (!discard && clock::now() < resume) {
            take_signals(slice, [] { return false; });
            if (!discard) show_progress();
        }
        if (discard) break;
        if (!opt.quiet) {
            end_status_line();
            std::printf("nuvelka-serve: writing back %" PRIu64 " chunk(s) again (attempt %u)...\n", dirty,
                        attempt + 1);
            std::fflush(stdout);
        }
    }
    end_status_line();
    // What is left just before it goes: the count shown when the library's
    // own message does not say it.
    const uint64_t left = cancelled ? watch.dirty() : stat_value(nuvelka_stats(), "dirty_chunks");
    const int rc = nuvelka_disconnect();  // cancels a write-back still running, then discards
    std::string lost = nuvelka_last_error();
    if (cancelled) (void)cancelled->result();
    stop.reset();
    if (rc == 0 && cancelled) {
        // The write-back finished before the cancel reached it: nothing lost.
        if (!opt.quiet) {
            std::printf("nuvelka-serve: stopped, all data written back\n");
            std::fflush(stdout);
        }
        notify("STATUS=stopped: all data written back");
        return 0;
    }
    if (rc == NUVELKA_E_IO && lost.rfind("disconnected: ", 0) != 0)
        lost = "disconnected: " + std::to_string(left) + " chunks (" + std::to_string(left * kChunkMiB) +
               " MiB) that were not on the server were discarded";
    if (lost.empty()) lost = "the target did not stop";
    say(stderr, "stop failed, data lost: " + cli_text(lost));
    notify("STATUS=stopped: " + cli_text(lost));
    return 1;
}

// Starts the target on the file at its own size, growing it to --size when
// that is larger; a new file gets --size or the default. A --size below the
// existing file is refused (-5) unless --force.
constexpr int kSizeRefused = 1;  // not a library code: the message is printed

int start_at_size(const Options &opt, const std::string &path) {
    const long long wanted = static_cast<long long>(opt.size.value_or(kDefaultSize) & ~((2ULL << 20) - 1));
    int rc = nuvelka_start(path.c_str(), 0, opt.port);
    if (opt.read_only) {
        // Never created nor grown: only the file's own size, or with
        // --force its first SIZE bytes.
        if (rc != 0 || !opt.size) return rc;
        const long long own = static_cast<long long>(stat_value(nuvelka_stats(), "capacity"));
        if (wanted == own) return 0;
        nuvelka_stop();
        if (wanted < own && opt.force) return nuvelka_start(path.c_str(), wanted, opt.port);
        if (wanted > own)
            std::fprintf(stderr,
                         "nuvelka-serve: --size %lld MiB is larger than the file (%lld MiB): a read-only disk is never "
                         "grown\n",
                         wanted >> 20, own >> 20);
        else
            std::fprintf(stderr,
                         "nuvelka-serve: --size %lld MiB is smaller than the file (%lld MiB); --force serves only its "
                         "first %lld MiB\n",
                         wanted >> 20, own >> 20, wanted >> 20);
        return kSizeRefused;
    }
    if (rc == NUVELKA_E_ARG && std::strstr(nuvelka_last_error(), " does not exist: ") != nullptr)
        return nuvelka_start(path.c_str(), wanted, opt.port);
    if (rc != 0 && opt.size && std::strstr(nuvelka_last_error(), "holds less than the 64 MiB") != nullptr)
        return nuvelka_start(path.c_str(), wanted, opt.port);  // grows a small file as asked
    if (rc != 0 || !opt.size) return rc;
    const long long own = static_cast<long long>(stat_value(nuvelka_stats(), "capacity"));
    if (wanted == own) return 0;
    if (wanted < own && opt.force) {
        nuvelka_stop();  // nothing was written yet
        return nuvelka_start(path.c_str(), wanted, opt.port);
    }
    nuvelka_stop();
    if (wanted > own) return nuvelka_start(path.c_str(), wanted, opt.port);
    std::fprintf(stderr,
                 "nuvelka-serve: --size %lld MiB is smaller than the existing file (%lld MiB); --force serves only "
                 "its first %lld MiB\n",
                 wanted >> 20, own >> 20, wanted >> 20);
    return kSizeRefused;
}

// The start in a thread of its own, and meanwhile in this one: a line for
// each round of retries the library reports ("... retrying in X s" in
// nuvelka_last_error), STATUS= to match, SIGUSR1, and a stop signal, which
// is kept until the start has ended. Its result; *stop_sig gets the signal.
int watch_start(const Options &opt, const std::string &path, const Signals &sigs, int *stop_sig) {
    Attempt start([&opt, &path] { return start_at_size(opt, path); });
    const unsigned long secs = opt.retry_window.value_or(kDefaultRetryWindow);
    const std::string window = secs == 0 ? "" : std::to_string(secs) + " s";  // 0: forever
    std::string round;  // the request being retried, as last shown
    while (!start.done()) {
        const timespec slice{0, 200000000};
        const int sig = sigtimedwait(&sigs.all, nullptr, &slice);
        if (sig == SIGUSR1) print_stats();
        if (is_stop_signal(sigs, sig) && *stop_sig == 0) {
            *stop_sig = sig;
            say(stderr, std::string(strsignal(sig)) + ": stopping once the start has ended");
        }
        const std::string err = nuvelka_last_error();
        const size_t at = err.find(", retrying in ");
        if (at == std::string::npos || start.done()) continue;
        const std::string request = err.substr(0, at);
        if (request == round) continue;
        round = request;
        const std::string line = "server not answering, retrying " +
                                 (window.empty() ? std::string("until it answers") : "for " + window) + " (" +
                                 cli_text(request) + ")";
        say(stderr, line);
        notify("STATUS=starting: " + line);
    }
    return start.result();
}

int serve(const Options &opt, const Signals &sigs) {
    std::string path = opt.path.value_or(opt.url ? "nuvelka-disk.img" : kDefaultPath);
    std::string chap_secret;
    chap_secret.reserve(256);
    if (opt.chap_user) {
        if (const char *env = std::getenv("NUVELKA_CHAP_SECRET")) chap_secret = env;
        else chap_secret = prompt_secret("CHAP secret for " + *opt.chap_user + ": ");
        if (chap_secret.empty()) {
            say(stderr, "--chap-user needs the secret in NUVELKA_CHAP_SECRET or at the prompt");
            return kExitUsage;
        }
    }
    if (opt.url && url_has_password(*opt.url))
        say(stderr, "warning: the password in --url is visible to every local user in the process list; give "
                    "--user and the password in NUVELKA_PASSWORD instead");
    int rc;
    std::string arg;
    if (opt.url) {
        std::optional<std::string> pw = get_password(opt);
        if (!pw) {
            explicit_bzero(chap_secret.data(), chap_secret.size());
            return kExitUsage;  // an unreadable --password-file is a bad argument
        }
        // An empty password nobody gave would only come back as a 401.
        const bool no_password = opt.user && pw->empty() && !opt.password_file && !std::getenv("NUVELKA_PASSWORD");
        if (no_password)
            say(stderr, "warning: --user " + *opt.user +
                            " given but no password (no NUVELKA_PASSWORD, no --password-file, no terminal); "
                            "connecting without credentials");
        connect_argument(opt, opt.headers, chap_secret, arg);
        rc = nuvelka_connect(opt.url->c_str(), opt.user && !no_password ? opt.user->c_str() : nullptr,
                             no_password ? nullptr : pw->c_str(), arg.c_str());
        explicit_bzero(pw->data(), pw->size());
    } else {
        if (opt.user || opt.headers || opt.cacert || opt.password_file)
            say(stderr, "--user, --password-file, --headers and --cacert need --url; ignored");
        connect_argument(opt, std::nullopt, chap_secret, arg);
        rc = nuvelka_connect("mock", nullptr, nullptr, arg.c_str());
    }
    explicit_bzero(arg.data(), arg.size());
    explicit_bzero(chap_secret.data(), chap_secret.size());
    if (rc != 0) {
        say(stderr, cli_text(nuvelka_last_error()));
        return rc == NUVELKA_E_ARG ? kExitUsage : 1;
    }
    sigset_t pending;
    if (sigpending(&pending) == 0)
        for (int s = 1; s < NSIG; ++s)
            if (is_stop_signal(sigs, s) && sigismember(&pending, s) == 1) {
                nuvelka_disconnect();
                say(stderr, "interrupted");
                return 1;
            }
    int stop_sig = 0;
    rc = watch_start(opt, path, sigs, &stop_sig);
    if (rc == kSizeRefused) {
        nuvelka_disconnect();
        return kExitUsage;
    }
    if (rc != 0) {
        const std::string err = cli_text(nuvelka_last_error());
        say(stderr, "cannot start the target: " + err);
        if (err.find("--cacert") == std::string::npos && err.find("SSL certificate problem") != std::string::npos)
            say(stderr, "give the CA certificate that signed it with --cacert FILE");
        if (err.starts_with("bind failed on"))  // the library names its own argument
            say(stderr, "choose another port with --port PORT");
        notify("STATUS=cannot start the target: " + err);
        nuvelka_disconnect();
        return rc == NUVELKA_E_ARG ? kExitUsage : 1;
    }
    if (!opt.quiet) print_banner(opt, path);
    notify("READY=1\nSTATUS=serving " + std::string(kTargetName) + " on 127.0.0.1:" + std::to_string(opt.port));

    return stop_target(opt, sigs, stop_sig != 0 ? stop_sig : wait_for_stop_signal(opt, sigs));
}

// --pidfile: written once the arguments are checked, removed when the
// program ends, unless another process has written its own in the meantime.
class PidFile {
public:
    // False with a message in `err` when the file cannot be written.
    bool write(const std::string &path, std::string &err) {
        const std::string text = std::to_string(getpid()) + "\n";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || fsync(fd) != 0) {
            err = "cannot write the pid file '" + path + "': " + std::strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
        path_ = path;
        text_ = text;
        return true;
    }
    ~PidFile() {
        if (!path_.empty() && read_file() == text_) unlink(path_.c_str());
    }

private:
    std::string read_file() const {
        char buf[32];
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return "";
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    std::string path_, text_;
};

void ignore(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// --help and --version: a write error (a full disk, a closed pipe) fails.
int finish_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int e = errno;
    std::fprintf(stderr, "nuvelka-serve: cannot write to standard output: %s\n", std::strerror(e));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Before anything can write to a closed pipe.
    ignore(SIGPIPE);
    Options opt;
    std::string err = parse_args(argc, argv, opt);
    if (!err.empty()) {
        std::fprintf(stderr, "nuvelka-serve: %s\nTry 'nuvelka-serve --help'.\n", err.c_str());
        return kExitUsage;
    }
    if (opt.help) {
        usage(stdout);
        return finish_output();
    }
    if (opt.version) {
        std::printf("nuvelka-serve %s (libbelmunta-nuvelka %s)\ntarget name %s\n", NUVELKA_VERSION_STRING,
                    nuvelka_version(), kTargetName);
        return finish_output();
    }
    if (opt.verbose && opt.quiet) {
        std::fprintf(stderr, "nuvelka-serve: --verbose and --quiet exclude each other\nTry 'nuvelka-serve --help'.\n");
        return kExitUsage;
    }
    if (!resolve_headers(opt, err)) {
        say(stderr, err);
        return kExitUsage;
    }
    // Signals that would end the process at once and lose the dirty chunks:
    // these stop it cleanly, SIGUSR1 shows the counters, and the rest that
    // mean nothing to this program are ignored. Blocked before the library
    // starts its threads, so they inherit the mask and only sigtimedwait in
    // this thread ever takes them; an ignored disposition holds for all.
    Signals sigs;
    sigemptyset(&sigs.stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGPWR}) sigaddset(&sigs.stop, s);
    sigs.all = sigs.stop;
    sigaddset(&sigs.all, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &sigs.all, nullptr);
    for (int s : {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXFSZ}) ignore(s);
#ifdef SIGSTKFLT
    ignore(SIGSTKFLT);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ignore(s);
    PidFile pidfile;
    if (opt.pidfile && !pidfile.write(*opt.pidfile, err)) {
        say(stderr, err);
        return kExitUsage;
    }
    return serve(opt, sigs);
}
