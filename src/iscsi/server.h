// The iSCSI server: the listening socket on 127.0.0.1, the accept loop on
// its own thread, and the registry of live connections, each served by a
// thread of its own. The lifecycle layer reaches the target only through
// iscsi_server_bind, iscsi_server_start, iscsi_server_unbind and
// iscsi_server_stop.
#pragma once

#include <cstdint>

struct conn_t;

// Opens the listening socket on 127.0.0.1:port (0: any free port) without
// accepting anything yet: connections wait in the backlog until
// iscsi_server_start. A start binds before it touches the remote file, so
// that a busy port fails with nothing done. False, with the last-error text
// set ("socket creation failed: REASON", "bind failed on 127.0.0.1:N:
// REASON ...", "listen failed: REASON"), when it cannot or a socket is
// already open.
bool iscsi_server_bind(int port);
// Starts the accept thread on the socket iscsi_server_bind opened, or binds
// port first when none is open (port is not used otherwise). False, with
// the last-error text set ("server thread create failed", or a bind
// failure), when it cannot or the server already runs; a socket this call
// bound itself is closed again, one bound before stays open for
// iscsi_server_unbind.
bool iscsi_server_start(int port);
// Closes the socket of an iscsi_server_bind that no start serves (a start
// that failed later); nothing when none is open or the server runs.
void iscsi_server_unbind();
// Ends every connection, joins every thread of the target and closes the
// listening socket. Nothing of the target runs afterwards.
void iscsi_server_stop();
// The port the running server listens on (0 when it is not running).
int iscsi_server_port();
// Test hook: the time a connection has to finish its login, and the
// silence after which a logged-in session is pinged (closed after two
// unanswered pings). 0 restores the defaults of 15 s.
void iscsi_server_set_timeouts(int login_ms, int idle_ms);
int iscsi_login_timeout_ms();
int iscsi_idle_timeout_ms();

// The disk's identity, set before the server starts: the identity text
// names the remote file (its URL without credentials, or the mock file's
// full path), and the unit serial number and device identifiers derive from
// it, so the same file is the same disk across restarts (scsi_vpd.cpp).
void scsi_set_identity(const char *identity);
// Forgets every persistent reservation and registration (scsi_pr.cpp).
void scsi_pr_reset();

// ---- the registry, used by the connection loop and login -----------------------------
// Adds a connection; false when the server is stopping (the connection is
// then not served).
bool server_register(conn_t *c);
void server_unregister(conn_t *c);
// Session reinstatement: ends every other live normal session of the same
// InitiatorName and ISID; their commands are aborted when they close.
void server_reinstate(conn_t *c, const char *initiator_name, const uint8_t *isid);
// Number of registered connections (for tests).
int server_connection_count();
