// Child processes, ports and temp dirs for tests. Children are started with
// fork/execve (no shell), every wait is bounded, and every child is reaped.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char **environ;

namespace ts {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ExecPlan {
    std::string path;
    std::vector<std::string> args, envs;
    std::vector<char *> argv, envp;

    bool prepare(const std::vector<std::string> &a, const std::vector<std::string> &extra) {
        if (a.empty()) return false;
        path = which(a[0]);
        if (path.empty()) return false;
        args = a;
        for (char **e = environ; e && *e; ++e) {
            std::string entry = *e;
            std::string key = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto &x : extra)
                if (x.substr(0, x.find('=')) == key) overridden = true;
            if (!overridden) envs.push_back(entry);
        }
        envs.insert(envs.end(), extra.begin(), extra.end());
        for (auto &s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto &s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        return true;
    }
};

// dup2 onto itself would keep O_CLOEXEC; clear it explicitly then.
void move_fd(int from, int to) {
    if (from == to) fcntl(to, F_SETFD, 0);
    else dup2(from, to);
}

// In the child after fork: fds 0-2 are in place; drop every other fd, undo
// the parent's signal mask, report exec failure through report_fd.
[[noreturn]] void exec_child(const ExecPlan &plan, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (report_fd > 3) close_range(3, unsigned(report_fd) - 1, 0);
    close_range(unsigned(std::max(report_fd, 2)) + 1, ~0U, 0);
    execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    int e = errno;
    if (report_fd >= 0) {
        ssize_t w = ::write(report_fd, &e, sizeof e);
        (void)w;
    }
    _exit(127);
}

// Kills (if asked) and reaps pid; waits at most grace_ms before SIGKILL.
int reap(pid_t pid, int grace_ms) {
    int status = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run(const std::vector<std::string> &argv, int timeout_ms, const std::string &input,
              const std::vector<std::string> &env) {
    RunResult res;
    ExecPlan plan;
    if (!plan.prepare(argv, env)) {
        res.err = "cannot find program: " + (argv.empty() ? std::string() : argv[0]);
        return res;
    }
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return res;
    Fd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return res;
    Fd out_r(out[0]), out_w(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) return res;
    Fd err_r(err[0]), err_w(err[1]);

    pid_t pid = fork();
    if (pid < 0) return res;
    if (pid == 0) {
        move_fd(in_r.fd, 0);
        move_fd(out_w.fd, 1);
        move_fd(err_w.fd, 2);
        exec_child(plan, -1);
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();
    set_nonblock(in_w.fd);
    set_nonblock(out_r.fd);
    set_nonblock(err_r.fd);
    if (input.empty()) in_w.reset();

    // A child that exits early must not kill us with SIGPIPE: block it on
    // this thread and swallow any that our own writes raise.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t written = 0;
    bool exited = false;
    int status = 0;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
        if (!exited) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) exited = true;
        }
        int left = ms_left(deadline);
        if (left == 0) {
            res.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        // Short slices while the child runs, so its exit is noticed even when
        // a grandchild keeps the pipes open.
        int slice = exited ? left : std::min(left, 20);
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 5)));
            continue;
        }
        int pr = poll(fds, nfds_t(n), slice);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
            if (w > 0) written += size_t(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
        }
        auto drain = [&](int idx, Fd &fd, std::string &to) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = ::read(fd.fd, buf, sizeof buf);
            if (r > 0) to.append(buf, size_t(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
        };
        drain(idx_out, out_r, res.out);
        drain(idx_err, err_r, res.err);
    }
    in_w.reset();
    if (!exited) status = reap(pid, 0);  // timed out: kill now
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

    if (!res.timed_out && status >= 0 && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    return res;
}

Child::~Child() { stop(); }

bool Child::start(const std::vector<std::string> &argv, const std::string &log_path,
                  const std::vector<std::string> &env) {
    stop();
    ExecPlan plan;
    if (!plan.prepare(argv, env)) return false;
    Fd log(::open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log.fd < 0 || null_in.fd < 0) return false;
    int rep[2];
    if (pipe2(rep, O_CLOEXEC) != 0) return false;
    Fd rep_r(rep[0]), rep_w(rep[1]);

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        move_fd(null_in.fd, 0);
        move_fd(log.fd, 1);
        move_fd(log.fd, 2);
        exec_child(plan, rep_w.fd);
    }
    rep_w.reset();
    // The report pipe closes on a successful exec; an errno arrives otherwise.
    int e = 0;
    ssize_t r;
    do {
        r = ::read(rep_r.fd, &e, sizeof e);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        reap(pid, 1000);
        return false;
    }
    pid_ = pid;
    return true;
}

void Child::stop(int stop_signal, int grace_ms) {
    if (pid_ <= 0) return;
    kill(pid_, stop_signal);
    reap(pid_, grace_ms);
    pid_ = -1;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;  // reaped (or not ours): the PID may be reused from now on
    return false;
}

std::string which(const std::string &prog) {
    if (prog.empty()) return "";
    if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0 ? prog : "";
    const char *p = getenv("PATH");
    std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string cand = dir + "/" + prog;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
            return cand;
    }
    return "";
}

// A socket bound to 127.0.0.1 and a free port, listening when backlog > 0.
static int bind_loopback(int backlog, int *port) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    if (backlog > 0 && listen(s.fd, backlog) != 0) return -1;
    socklen_t len = sizeof a;
    if (getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    *port = ntohs(a.sin_port);
    int fd = s.fd;
    s.fd = -1;
    return fd;
}

namespace {

constexpr const char *kPortLockDir = "/tmp/nuvelka-test-ports";

// The ports handed out by free_port: below the kernel's ephemeral range,
// where connect() never picks a source port; above it when the range starts
// too low to leave room.
std::pair<int, int> reservable_ports() {
    int lo = 32768, hi = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> lo >> hi;
    if (!f || lo < 1 || hi < lo || hi > 65535) lo = 32768, hi = 60999;
    constexpr int kFirst = 10000;  // leaves the well-known low ports alone
    if (lo - kFirst >= 1000) return {kFirst, lo - 1};
    if (65535 - hi >= 1000) return {hi + 1, 65535};
    return {1024, std::max(1024, lo - 1)};
}

// True when nothing is bound to 127.0.0.1:port, not even a connection in
// TIME_WAIT (no SO_REUSEADDR on purpose, the stricter test).
bool port_unused(int port) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Lock files of the ports this process holds; closed only at exit, when the
// kernel drops the locks (also after a crash: no stale reservations).
std::mutex g_port_mu;
std::vector<int> g_port_locks;
std::vector<int> g_ports;  // the ports they reserve

}  // namespace

bool reserve_port(int port) {
    if (port <= 0 || port > 65535) return false;
    if (mkdir(kPortLockDir, 01777) == 0) chmod(kPortLockDir, 01777);
    const std::string lock = std::string(kPortLockDir) + "/" + std::to_string(port);
    // Read-only is enough for flock, and works on another user's lock file.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_unused(port)) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(g_port_mu);
    g_port_locks.push_back(fd);
    g_ports.push_back(port);
    return true;
}

int start_on_free_port(const std::function<int(int port)> &start, int busy, int *port) {
    bool ours = false;
    {
        std::lock_guard<std::mutex> g(g_port_mu);
        ours = *port > 0 && std::find(g_ports.begin(), g_ports.end(), *port) != g_ports.end();
    }
    int rc = busy;
    if (ours) rc = start(*port);
    for (int attempt = 0; attempt < 5 && rc == busy; ++attempt) {
        *port = free_port();
        if (*port > 0) rc = start(*port);
    }
    return rc;
}

int free_port() {
    static const std::pair<int, int> range = reservable_ports();
    const int span = range.second - range.first + 1;
    // A random start spreads parallel processes over the range.
    std::random_device rd;
    const int start = int(rd() % unsigned(span));
    for (int i = 0; i < span; ++i) {
        const int port = range.first + (start + i) % span;
        if (reserve_port(port)) return port;
    }
    return -1;
}

int listen_loopback(int backlog, int *port) { return bind_loopback(backlog, port); }

bool wait_port(int port, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (s.fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        int r = ::connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (r == 0) return true;
        if (errno == EINPROGRESS) {
            pollfd p{s.fd, POLLOUT, 0};
            if (poll(&p, 1, std::max(1, std::min(ms_left(deadline), 1000))) == 1) {
                int soerr = 0;
                socklen_t l = sizeof soerr;
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
                if (soerr == 0) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (ms_left(deadline) > 0);
    return false;
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nuvelka-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
        path_ = buf.data();
        chmod(path_.c_str(), 0755);
    }
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, FTW *) {
            ::remove(p);
            return 0;
        },
        32,
        FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(data.data(), std::streamsize(data.size()));
    f.close();
    return bool(f);
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t x = gen();
        for (size_t k = 0; k < 4 && i + k < n; ++k) v[i + k] = static_cast<unsigned char>(x >> (8 * k));
    }
    return v;
}

}  // namespace ts
