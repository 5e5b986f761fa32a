// Who is on the other end of a loopback connection. The kernel's socket
// diagnostics name the uid that owns the peer's socket (what `ss -e` shows);
// the lookup is by the connection's four-tuple, which cannot be taken over
// by another socket while the accepted end is open, so there is no race
// with a process that exits or reuses its port.
#include "iscsi/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"

namespace {

// Closes a descriptor however the lookup ends.
struct fd_guard_t {
    int fd;
    ~fd_guard_t() {
        if (fd >= 0) close(fd);
    }
};

const nlmsghdr *buf_header(const char *buf, std::size_t off) { return reinterpret_cast<const nlmsghdr *>(buf + off); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A numeric uid, or false. (uid_t)-1 is no user.
bool parse_uid(std::string_view s, uid_t *out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long long v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    *out = static_cast<uid_t>(v);
    return true;
}

bool lookup_user(const std::string &name, uid_t *out) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(hint > 0 ? hint : 16384));
    for (int attempt = 0; attempt < 4; ++attempt) {
        passwd pw{};
        passwd *res = nullptr;
        int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || !res) return false;
        *out = res->pw_uid;
        return true;
    }
    return false;
}

}  // namespace

int peer_uid(int sock, uid_t *out) {
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
        return -1;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }

    fd_guard_t nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return -1;

    // The peer's socket: its local end is our peer address, its remote end
    // our local address. An exact lookup, not a dump of every socket.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = peer.sin_port;
    msg.req.id.idiag_dport = local.sin_port;
    msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t w;
    do {
        w = sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof msg)) return -1;

    alignas(nlmsghdr) char buf[8192];
    for (int round = 0; round < 8; ++round) {
        ssize_t n = recv(nl.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        const auto got = static_cast<std::size_t>(n);
        for (std::size_t off = 0; off <= got && got - off >= sizeof(nlmsghdr);
             off += NLMSG_ALIGN(buf_header(buf, off)->nlmsg_len)) {
            const nlmsghdr *h = buf_header(buf, off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) break;
            if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error ? -e->error : EPROTO;
                return -1;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                errno = ENOENT;
                return -1;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Only the very socket asked for, still open in some process: a
            // closed or time-wait one reports no owner (uid 0 would pass
            // for root), and a listener means the connection is gone.
            if (d->id.idiag_sport != peer.sin_port || d->id.idiag_dport != local.sin_port ||
                d->id.idiag_src[0] != peer.sin_addr.s_addr || d->id.idiag_dst[0] != local.sin_addr.s_addr ||
                d->idiag_state != TCP_ESTABLISHED || d->idiag_inode == 0) {
                errno = ENOTCONN;
                return -1;
            }
            *out = static_cast<uid_t>(d->idiag_uid);
            return 0;
        }
    }
    errno = EPROTO;
    return -1;
}

status_t access_policy_parse(const char *text, access_policy_t *out) {
    access_policy_t next;
    std::string_view rest = text ? std::string_view(text) : std::string_view();
    if (!trim(rest).empty()) {
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string entry(trim(rest.substr(0, comma)));
            uid_t uid;
            if (entry.empty()) return status_fail(errc::invalid, "allow_users: empty entry in the list");
            if (entry == "any") {
                next.any = true;
            } else if (parse_uid(entry, &uid) || (entry.find_first_not_of("0123456789") != std::string::npos &&
                                                  lookup_user(entry, &uid))) {
                next.extra.push_back(uid);
            } else {
                return status_failf(errc::invalid, "allow_users: no such user '%.64s'", entry.c_str());
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    *out = std::move(next);
    return status_ok();
}

bool access_uid_allowed(const access_policy_t &p, uid_t uid) {
    return p.any || uid == 0 || uid == geteuid() || std::find(p.extra.begin(), p.extra.end(), uid) != p.extra.end();
}

void access_settings_t::set(access_policy_t p) {
    std::lock_guard lk(lock_);
    policy_ = std::move(p);
}

access_policy_t access_settings_t::get() const {
    std::lock_guard lk(lock_);
    return policy_;
}

bool access_admit(const access_policy_t &p, int sock) {
    if (p.any) return true;
    uid_t uid;
    if (peer_uid(sock, &uid) != 0) {
        event_postf(event_kind::warning, "refused an iSCSI connection: its user cannot be found (%s)",
                    std::strerror(errno));
        return false;
    }
    if (access_uid_allowed(p, uid)) return true;
    event_postf(event_kind::warning,
                "refused an iSCSI connection from uid %u: only uid %u (the host's user), root and the users "
                "in \"allow_users\" may use the disk",
                static_cast<unsigned>(uid), static_cast<unsigned>(geteuid()));
    return false;
}
