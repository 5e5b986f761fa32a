// Child processes for tests: started with argv (no shell), always ended by
// their PID, with bounded waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ts {

struct RunResult {
    int exit_code = -1;      // exit status, or -1 when killed / timed out / not started
    bool timed_out = false;
    std::string out;         // stdout
    std::string err;         // stderr
};

// Runs argv[0] (looked up in PATH) to completion, killing it after timeout_ms.
// `input` is written to its stdin. Extra environment entries ("K=V") are added.
RunResult run(const std::vector<std::string> &argv, int timeout_ms = 60000,
              const std::string &input = "", const std::vector<std::string> &env = {});

// A long-running child (a server). The destructor ends it: `stop_signal`, then
// SIGKILL after a grace period; always reaped.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();
    // stdout/stderr go to log_path (appended); empty log_path means /dev/null.
    bool start(const std::vector<std::string> &argv, const std::string &log_path = "",
               const std::vector<std::string> &env = {});
    void stop(int stop_signal = 15 /* SIGTERM */, int grace_ms = 5000);
    bool running();  // not yet exited
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Absolute path of a program in PATH (also /usr/sbin, /sbin), or "".
std::string which(const std::string &prog);

// A TCP port on 127.0.0.1 for a server the test starts, or -1. It lies below
// the kernel's ephemeral range (so no client connection is ever given it),
// was free when taken, and stays reserved for the life of this process
// through an flock'ed file under /tmp/nuvelka-test-ports/: no other test
// process (nor bench/run.sh) takes it meanwhile. Only a program outside the
// tests binding that port by number can still take it: start servers with
// start_on_free_port, which moves to another port then.
int free_port();

// Reserves one given port the same way (e.g. a product default such as
// 3261); false when another process holds it or it is in use.
bool reserve_port(int port);

// Starts a server with start(port) and returns its result: first on *port
// when this process already reserved it (a restart keeps its port), else on
// ports from free_port(); while start returns `busy` (the server's "port in
// use" answer) it moves on to another port, 5 ports at most. The port of the
// last call goes to *port.
//   int rc = ts::start_on_free_port([&](int p) { return nuvelka_start(f, n, p); },
//                                   NUVELKA_E_NET, &port);
int start_on_free_port(const std::function<int(int port)> &start, int busy, int *port);

// A listening socket on 127.0.0.1 and a port the kernel picks (close-on-exec),
// or -1; the port goes to *port. For servers in this process: no race, as
// the socket holds the port from the start.
int listen_loopback(int backlog, int *port);
// Polls until something accepts on 127.0.0.1:port or timeout_ms passes.
bool wait_port(int port, int timeout_ms = 10000);

// A fresh temporary directory (mode 0755), removed recursively by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
std::vector<unsigned char> random_bytes(size_t n, unsigned seed);

}  // namespace ts
