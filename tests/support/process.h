// Child processes for tests: started with argv (no shell), always ended by
// their PID, with bounded waits.
#pragma once

#include <sys/types.h>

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

// A free TCP port on 127.0.0.1 (bound to port 0 and released).
int free_port();
// A listening socket on 127.0.0.1 and a free port (close-on-exec), or -1;
// the port goes to *port.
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
