/*
 * Hosts an iSCSI target inside the test process and compares what comes back from it. Target wraps
 * the process-wide library state: start connects once and then serves on a free port, stop ends
 * only the serving, and disconnect or the destructor also drops the connection, always in that
 * order. The comparisons return an AssertionResult that carries the first difference or a list of
 * them, so a failed expectation explains itself. wait_exit and describe serve tests that run
 * external programs.
 */
#include "e2e_util.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "nuvelka.h"

namespace e2e {

namespace fs = std::filesystem;

std::string portal_url(int port) { return "iscsi://127.0.0.1:" + std::to_string(port); }

std::string lun_url(int port) { return portal_url(port) + "/" + kIqn + "/0"; }

Target::~Target() {
    (void)stop();
    if (connected_) nuvelka_disconnect();
}

// Clearing the flag is what makes the next start call nuvelka_connect again, with its new URL and
// options.
void Target::disconnect() {
    (void)stop();
    if (connected_) nuvelka_disconnect();
    connected_ = false;
}

::testing::AssertionResult Target::start(const std::string &url, const std::string &path, long long size,
                                         const std::string &options) {
    // While connected, url and options are ignored. The connection also outlives a failed
    // nuvelka_start, so a second start retries only the serving.
    if (!connected_) {
        if (int rc = nuvelka_connect(url.c_str(), nullptr, nullptr, options.empty() ? nullptr : options.c_str());
            rc != 0)
            return ::testing::AssertionFailure() << "nuvelka_connect " << rc << ": " << nuvelka_last_error();
        connected_ = true;
    }
    // NUVELKA_E_NET is the code that leads to a try on another port; port_ receives the chosen
    // one.
    const int rc =
        ts::start_on_free_port([&](int p) { return nuvelka_start(path.c_str(), size, p); }, NUVELKA_E_NET, &port_);
    if (rc != 0) return ::testing::AssertionFailure() << "nuvelka_start " << rc << ": " << nuvelka_last_error();
    return ::testing::AssertionSuccess();
}

int Target::stop() {
    // Asks the library rather than a flag of its own, so a target that a test stopped directly is
    // noticed as well.
    if (std::string(nuvelka_stats()).find("\"running\":1") == std::string::npos) return NUVELKA_E_STATE;
    return nuvelka_stop();
}

::testing::AssertionResult same_bytes(const std::string &a, const std::string &b) {
    if (a == b) return ::testing::AssertionSuccess();
    // The four-iterator form stops at the end of the shorter string: "abc" and "abcd" are reported
    // as differing at byte 3.
    auto mm = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                         << (mm.first - a.begin());
}

::testing::AssertionResult same_files(const std::string &path_a, const std::string &path_b) {
    auto r = same_bytes(ts::read_file(path_a), ts::read_file(path_b));
    if (!r) r << " (" << path_a << " vs " << path_b << ")";
    return r;
}

std::map<std::string, std::string> read_tree(const std::string &root, std::initializer_list<std::string> ignore) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // Errors in walking go to ec and end the loop instead of throwing, so a root that can't be
    // opened yields an empty map.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // For "docs/big.bin" this is "docs"; a name without a slash is kept whole, because substr
        // accepts npos as the length.
        const std::string top = rel.substr(0, rel.find('/'));
        if (std::find(ignore.begin(), ignore.end(), top) != ignore.end()) {
            // Keeps the walk out of an ignored directory, so its contents are not visited either.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Must come first: is_directory and is_regular_file follow links and would record the
        // link's target instead.
        if (it->is_symlink()) tree[rel] = "<other>";
        else if (it->is_directory()) tree[rel] = "<dir>";
        else if (it->is_regular_file()) tree[rel] = ts::read_file(it->path().string());
        else tree[rel] = "<other>";
    }
    return tree;
}

::testing::AssertionResult same_trees(const std::map<std::string, std::string> &want,
                                      const std::map<std::string, std::string> &got) {
    std::string diff;
    for (const auto &[name, content] : want) {
        auto it = got.find(name);
        if (it == got.end()) diff += "  missing: " + name + "\n";
        else if (it->second != content) diff += "  differs: " + name + "\n";
    }
    // The pass above can't see names that exist only in got, so they are looked up the other way
    // round.
    for (const auto &[name, content] : got)
        if (!want.count(name)) diff += "  unexpected: " + name + "\n";
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:\n" << diff;
}

int wait_exit(ts::Child &child, int timeout_ms) {
    const pid_t pid = child.pid();
    if (pid <= 0) return -1;
    int status = 0;
    pid_t r = 0;
    bool done = poll_until(
        [&] {
            // An interrupted call is polled again; any other error, such as no such child, ends
            // the wait and gives -1 below.
            r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        },
        timeout_ms);
    if (!done) return -1;
    (void)child.running();  // the PID is reaped: let the Child forget it
    if (r != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string describe(const ts::RunResult &r) {
    // Each stream is cut to 4000 bytes to keep failure messages readable.
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\n--- stdout:\n" +
           r.out.substr(0, 4000) + "\n--- stderr:\n" + r.err.substr(0, 4000);
}

}  // namespace e2e
