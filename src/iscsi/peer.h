// Local access control: which user owns the other end of an accepted
// loopback connection, and whether that user may use the disk. The owner of
// the host process and root always may; "allow_users" adds others or lets
// everyone in.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "status.h"

// The uid that owns the peer's socket of the TCP connection `sock`, found
// through the kernel's socket diagnostics (NETLINK_SOCK_DIAG). The peer's
// socket must still be open and established: one already closed has no owner
// worth trusting. 0 and *out set, or -1 with errno set.
int peer_uid(int sock, uid_t *out);

// Who may use a target besides the owner of the host process and root.
struct access_policy_t {
    bool any = false;
    std::vector<uid_t> extra;
};

// Parses an "allow_users" value ("any", or a comma list of user names and
// numeric uids) into *out. An empty or null text is the default (owner and
// root only). On a failure (errc::invalid, naming the entry that is wrong)
// *out is unchanged.
status_t access_policy_parse(const char *text, access_policy_t *out);
// True when the user may use the disk under the policy.
bool access_uid_allowed(const access_policy_t &p, uid_t uid);

// A target's policy, read on its accept path.
class access_settings_t {
public:
    void set(access_policy_t p);
    access_policy_t get() const;

private:
    mutable std::mutex lock_;
    access_policy_t policy_;
};

// The check on the accept path: true when the connection may be served.
// Otherwise a warning names the refused uid (or why none was found), and
// the caller closes the socket without reading a byte from it.
bool access_admit(const access_policy_t &p, int sock);
