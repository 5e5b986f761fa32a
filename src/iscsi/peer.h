// Local access control: which user owns the other end of an accepted
// loopback connection, and whether that user may use the disk. The owner of
// the host process and root always may; "allow_users" adds others or lets
// everyone in.
#pragma once

#include <sys/types.h>

// The uid that owns the peer's socket of the TCP connection `sock`, found
// through the kernel's socket diagnostics (NETLINK_SOCK_DIAG). The peer's
// socket must still be open and established: one already closed has no owner
// worth trusting. 0 and *out set, or -1 with errno set.
int peer_uid(int sock, uid_t *out);

// Parses an "allow_users" value ("any", or a comma list of user names and
// numeric uids) and makes it the policy. An empty or null text restores the
// default (owner and root only). 0, or NUVELKA_E_ARG with the last error
// naming the entry that is wrong; the policy is then unchanged.
int access_set_allowed(const char *text);
// Back to the default policy.
void access_reset();
// True when the user may use the disk under the current policy.
bool access_uid_allowed(uid_t uid);

// The check on the accept path: true when the connection may be served.
// Otherwise the last error names the refused uid (or why none was found),
// and the caller closes the socket without reading a byte from it.
bool access_admit(int sock);
