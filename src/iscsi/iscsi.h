// iSCSI target layer: connection loop and PDU framing, login and text
// negotiation, and the sending of SCSI answers; the commands themselves
// run in the SCSI command set (scsi/scsi.h). Each connection has a reader
// thread; its commands run on worker threads (target.h tells the threads
// and locks).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "iscsi/chap.h"
#include "iscsi/proto.h"
#include "scsi/scsi.h"
#include "storage/storage.h"

constexpr int kSockBuf = 4194304;

// What a handler tells the connection loop: go on, or end the connection
// (a failed send, a logout, a protocol error). Every handler returns one
// of these as an int, so 0 stays "go on". kConnWouldBlock: a READ or WRITE
// run in place by the receiving thread would have to wait for the server;
// nothing was sent, and a worker resumes it where it stopped.
enum conn_result : int { kConnKeep = 0, kConnEnd = 1, kConnWouldBlock = 2 };

struct conn_tasks_t;  // the commands in flight of a connection (conn.cpp)
struct cmd_ctx_t;
class target_t;

// One connection. The reader thread owns the login state; the worker
// threads that run its commands share the sequence numbers and the socket,
// whose sends go out one PDU at a time under send_lock.
struct conn_t {
    target_t *tgt = nullptr;  // the target that serves it
    int sock = -1;
    std::atomic<int> logged_in{0};  // read by the accept thread when it needs room
    std::atomic<int> is_discovery{0};
    uint32_t statsn = 0;  // under send_lock: assigned when a status leaves
    std::atomic<uint32_t> expcmdsn{0};
    std::atomic<uint32_t> maxcmdsn{0};
    uint32_t initiator_mrdsl = 0;
    uint16_t tsih = 0;
    uint8_t isid[6] = {};
    char initiator_name[224] = {};
    int port = 3261;              // the listening port, for SendTargets
    std::atomic<uint32_t> outstanding{0};  // commands accepted and not yet answered
    std::mutex send_lock;
    conn_tasks_t *tasks = nullptr;  // set while the connection loop runs (under the target's registry lock)
    std::atomic<uint32_t> ua_clear{0};  // scsi_nexus_t::ua_clear of its nexus
    chap_session_t auth{};          // security negotiation of the login (reader thread)
};

// ---- PDU input and output (pdu.cpp) ------------------------------------------------
int conn_recv_all(conn_t *c, uint8_t *buf, uint32_t len);
// Receives and drops len bytes.
int conn_skip(conn_t *c, uint32_t len);
// Writes one PDU (header, data, pad) with a single sendmsg where the kernel
// takes it all; sets bytes 4-7 of bhs. Under send_lock.
int send_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
// Fills StatSN, ExpCmdSN and MaxCmdSN (bytes 24-35) at the moment of the
// send and sends; with takes_statsn the StatSN is consumed (a status).
// x: the command whose status this is, if any (cmd_status_leaves).
int send_seq_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen, bool takes_statsn,
                 cmd_ctx_t *x = nullptr);
// The pieces of those writers, for a sender that holds send_lock itself:
// StatSN, ExpCmdSN and MaxCmdSN into bhs as send_seq_pdu stamps them; bytes
// 4-7 of bhs; all of iov sent, waiting as needed (kConnKeep or kConnEnd);
// and what the socket takes of iov now without waiting (the bytes sent, or
// -1 when the connection failed).
void stamp_seq_unlocked(conn_t *c, uint8_t *bhs, bool takes_statsn, cmd_ctx_t *x = nullptr);
void bhs_set_dlen(uint8_t *bhs, uint32_t dlen);
int send_iov_unlocked(conn_t *c, iovec *iov, int n);
ssize_t send_iov_now_unlocked(conn_t *c, const iovec *iov, int n);

// One received PDU: its header and its data segment without the pad.
struct pdu_t {
    uint8_t bhs[kBhsLen];
    uint32_t dlen = 0;
    uint8_t *data = nullptr;  // null when dlen is 0, or when placed
    bool placed = false;      // the data segment went where `place` said
    uint8_t *buf() { return data; }
    ~pdu_t() { delete[] data; }
};
enum class rx_result { ok, closed, too_long, timed_out };
// Where a PDU's data segment should go, given its header: dlen bytes of
// room, or null for a buffer of its own.
using data_place_fn = std::function<uint8_t *(const uint8_t *bhs, uint32_t dlen)>;
// The one PDU reader: header, additional header segments (stepped over),
// data segment and its pad, a segment longer than max_dlen refused.
rx_result read_pdu(conn_t *c, pdu_t *p, uint32_t max_dlen, const data_place_fn &place = nullptr);

// ---- connection loop and session PDUs (conn.cpp) -----------------------------------
// Serves one accepted connection of target t until it ends, then closes
// the socket. `port` is the listening port SendTargets names. `registered`,
// when given, is called once the connection is in the target's registry
// (or was refused by a stopping target).
void conn_loop(target_t &t, int sock, int port = 3261, const std::function<void()> &registered = {});
// The ExpCmdSN that follows a request: CmdSN + 1, or CmdSN itself when the
// request is immediate (I bit), which does not advance CmdSN.
uint32_t next_expcmdsn(const uint8_t *bhs);
// Moves ExpCmdSN (as next_expcmdsn) and MaxCmdSN (CmdSN + 32, less the
// commands still in flight) forward from a request; never back.
void conn_take_cmdsn(conn_t *c, const uint8_t *bhs);
int handle_nop_out(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int handle_logout(conn_t *c, uint8_t *bhs);
int send_reject(conn_t *c, const uint8_t *bhs, uint8_t reason = kRejectProtocolError);

// ---- login and text (login.cpp) -------------------------------------------------
const char *kv_find(const char *buf, uint32_t len, const char *key);
// The value of key, bounded by the segment: a last entry without its NUL
// ends at the segment's end.
bool kv_value(const uint8_t *data, uint32_t dlen, const char *key, std::string_view *out);
int kv_append(char *buf, uint32_t max, uint32_t *pos, const char *k, const char *v);
int handle_login(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int handle_text(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);

// ---- SCSI commands: their context and their answers (respond.cpp) ---------------------
// A command a worker (or the reader, in place) is running, as the senders
// of its answer need it: they cut Data-In at the Expected Data Transfer
// Length and report the residuals, send nothing for a command that was
// aborted, and take it out of the CmdSN window when its status leaves.
struct cmd_ctx_t {
    uint32_t edtl = 0;
    bool write = false;
    uint8_t residual_flags = 0;  // write residual, set before the command runs
    uint32_t residual = 0;
    const std::atomic<bool> *aborted = nullptr;
    std::atomic<bool> *answered = nullptr;  // set once its status has left
    bool counted = false;  // in conn_t::outstanding until its status leaves
    bool nowait = false;   // run in place: give up with kConnWouldBlock rather than wait
    // When the command must be answered, whatever the server does: its
    // arrival + the retry window.
    io_deadline deadline = kFromNow;
};

// The one way a SCSI command's answer leaves: turns the finished task into
// its Data-In sequence and SCSI Response, applying x's Expected Data
// Transfer Length, residuals, abort and CmdSN window. A READ's cache data
// goes to the socket from the cache's own bytes when x->nowait and the
// sequence fits one send; kConnWouldBlock (nothing sent) when x->nowait
// and the cache cannot serve it at once: the task is completed again later
// without nowait.
int complete_command(conn_t *c, cmd_ctx_t *x, uint32_t itt, scsi_lu_t &lu, scsi_task_t &t);

// The senders the completion uses. With a null x nothing is cut, no
// residual reported and nothing checked (a bare connection).
int send_scsi_response(conn_t *c, cmd_ctx_t *x, uint32_t itt, uint8_t status, const uint8_t *sense,
                       uint32_t senselen);
int send_data_in(conn_t *c, cmd_ctx_t *x, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status);

// Called by the sender of a command's status, under send_lock: the command
// leaves the window, so MaxCmdSN may move on. Nothing for a null x.
void cmd_status_leaves(conn_t *c, cmd_ctx_t *x);
