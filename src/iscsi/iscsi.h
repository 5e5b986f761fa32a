// iSCSI target layer: connection loop and PDU framing, login and text
// negotiation, the SCSI command set and the read/write data path. Each
// connection has a reader thread; its commands run on worker threads.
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
#include "storage/storage.h"

constexpr int kSockBuf = 4194304;

// What a handler tells the connection loop: go on, or end the connection
// (a failed send, a logout, a protocol error). Every handler returns one
// of these as an int, so 0 stays "go on". kConnWouldBlock: a READ or WRITE
// run in place by the receiving thread would have to wait for the server;
// nothing was done or sent, and a worker runs it instead.
enum conn_result : int { kConnKeep = 0, kConnEnd = 1, kConnWouldBlock = 2 };

struct conn_tasks_t;  // the commands in flight of a connection (conn.cpp)

// One connection. The reader thread owns the login state; the worker
// threads that run its commands share the sequence numbers and the socket,
// whose sends go out one PDU at a time under send_lock.
struct conn_t {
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
    conn_tasks_t *tasks = nullptr;  // set while the connection loop runs
    chap_session_t auth{};          // security negotiation of the login (reader thread)
};

// ---- PDU input and output (pdu.cpp) ------------------------------------------------
int conn_recv_all(conn_t *c, uint8_t *buf, uint32_t len);
int conn_send_all(conn_t *c, const uint8_t *buf, uint32_t len);
// Receives and drops len bytes.
int conn_skip(conn_t *c, uint32_t len);
// Writes one PDU (header, data, pad) with a single sendmsg where the kernel
// takes it all; sets bytes 4-7 of bhs. Under send_lock.
int send_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
// Fills StatSN, ExpCmdSN and MaxCmdSN (bytes 24-35) at the moment of the
// send and sends; with takes_statsn the StatSN is consumed (a status).
int send_seq_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen, bool takes_statsn);
// The pieces of those writers, for a sender that holds send_lock itself:
// StatSN, ExpCmdSN and MaxCmdSN into bhs as send_seq_pdu stamps them; bytes
// 4-7 of bhs; all of iov sent, waiting as needed (kConnKeep or kConnEnd);
// and what the socket takes of iov now without waiting (the bytes sent, or
// -1 when the connection failed).
void stamp_seq_unlocked(conn_t *c, uint8_t *bhs, bool takes_statsn);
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
// Serves one accepted connection until it ends, then closes the socket.
// `registered`, when given, is called once the connection is in the
// server's registry (or was refused by a stopping server).
void conn_loop(int sock, int port = 3261, const std::function<void()> &registered = {});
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

// ---- SCSI command set (scsi*.cpp) ------------------------------------------------
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kStatusReservationConflict = 0x18;
constexpr uint8_t kSenseNoSense = 0x00;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseHardwareError = 0x04;
constexpr uint8_t kSenseMiscompare = 0x0e;
constexpr uint8_t kSenseAbortedCommand = 0x0b;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscInvalidFieldInParameterList = 0x26;
constexpr uint8_t kAscParameterListLength = 0x1a;
constexpr uint8_t kAscMiscompareDuringVerify = 0x1d;
constexpr uint8_t kAscSavingNotSupported = 0x39;
constexpr uint8_t kAscUnrecoveredRead = 0x11;
constexpr uint8_t kAscWriteError = 0x0c;
// "Protocol service CRC error": data the initiator sent was lost.
constexpr uint8_t kAscCrcError = 0x47;
constexpr uint8_t kAscqCrcError = 0x05;

// One SCSI Command as the command handlers see it.
struct scsi_cmd_t {
    conn_t *c;
    const uint8_t *bhs;
    const uint8_t *cdb;
    uint32_t itt;
    uint32_t edtl;
    const uint8_t *data;  // the data the command sent (all of it, collected)
    uint32_t dlen;
};

int handle_scsi_cmd(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int send_scsi_response(conn_t *c, uint32_t itt, uint8_t status, const uint8_t *sense, uint32_t senselen);
int send_data_in(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status);
// A read's Data-In sequence sent from bytes its caller holds only for a
// moment (the cache's own, under the cache lock): send_from() sends what the
// socket takes at once straight from them and copies the rest, which
// finish() sends once the caller has let go. send_lock is held from begin()
// to finish() (or the end of the object), so nothing comes in between.
class data_in_burst_t {
public:
    // False, with nothing held, for a sequence longer than one send takes
    // (too many PDUs at the initiator's segment length), an empty one, or
    // an aborted command: those go through send_data_in.
    bool begin(conn_t *c, uint32_t itt, uint32_t len);
    // The sequence's bytes, in order: `len` cut at the Expected Data
    // Transfer Length, as send_data_in cuts it.
    void send_from(std::span<const std::span<const uint8_t>> pieces);
    // kConnKeep once all of it is sent, kConnEnd when the connection failed.
    int finish();
    // The length send_from() wants.
    uint32_t data_len() const { return len_; }

private:
    static constexpr uint32_t kMaxPdus = 64;
    std::unique_lock<std::mutex> lk_;
    conn_t *c_ = nullptr;
    uint32_t itt_ = 0, len_ = 0, mrdsl_ = 0, pdus_ = 0, residual_ = 0;
    uint8_t residual_flags_ = 0;
    uint8_t bhs_[kMaxPdus][kBhsLen];
    std::unique_ptr<uint8_t[]> rest_;  // what the socket did not take at once
    std::size_t rest_len_ = 0;
    int rc_ = kConnKeep;
};

// CHECK CONDITION with 18 bytes of fixed-format sense.
int send_check_condition(conn_t *c, uint32_t itt, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);
// The answer of a command that returns data: len bytes with GOOD. The
// Data-In sender cuts it at the Expected Data Transfer Length and reports
// the residual.
int send_scsi_data(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len);
// Fixed-format sense: 18 bytes.
constexpr uint32_t kSenseLen = 18;
void fill_sense(uint8_t *s, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);

// Identification (scsi_vpd.cpp); its identity is set through server.h.
int scsi_inquiry(const scsi_cmd_t &k);
// Largest transfer of one READ or WRITE, in blocks (Block Limits page).
constexpr uint32_t kMaxTransferBlocks = 131072;

int scsi_read_capacity_10(conn_t *c, uint32_t itt);
int scsi_read_capacity_16(const scsi_cmd_t &k);
int scsi_report_luns(const scsi_cmd_t &k);
int scsi_report_supported_opcodes(const scsi_cmd_t &k);

// MODE SENSE(6)/(10) (scsi_mode.cpp): Caching and Control pages.
int scsi_mode_sense(const scsi_cmd_t &k);

// VERIFY(10/12/16) and WRITE SAME(10/16) (scsi_verify.cpp).
int scsi_verify(const scsi_cmd_t &k);
int scsi_write_same(const scsi_cmd_t &k);

// Persistent reservations (scsi_pr.cpp), kept in memory for the target's run.
int scsi_pr_in(const scsi_cmd_t &k);
int scsi_pr_out(const scsi_cmd_t &k);
// True when a reservation held through another I_T nexus forbids the command.
bool scsi_pr_conflict(const scsi_cmd_t &k);

// ---- data path (datapath.cpp) -------------------------------------------------------
// Largest read or write the target serves in one command (bytes); larger
// ones get ILLEGAL REQUEST / INVALID FIELD IN CDB before anything is
// allocated or collected.
constexpr uint32_t kMaxTransferBytes = 64u * 1024u * 1024u;
constexpr uint32_t kMaxReadBytes = kMaxTransferBytes;

int scsi_read(conn_t *c, const uint8_t *bhs);
// data holds the whole write data the connection collected (dlen bytes,
// fewer than the CDB asks when the Expected Data Transfer Length was short).
int scsi_write(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int scsi_sync_cache(conn_t *c, const uint8_t *bhs);

// What the connection loop needs to know of a command before it runs: the
// block range it touches (commands whose ranges overlap, one of them
// writing, keep their arrival order), the data it takes and the buffer it
// will fill.
struct cmd_shape_t {
    bool ranged = false;
    bool writes = false;
    bool barrier = false;  // orders against every earlier command but reads (SYNCHRONIZE CACHE)
    bool nowait_ok = false;  // READ or WRITE: its handler can give up with kConnWouldBlock
    uint64_t lba = 0;
    uint64_t blocks = 0;
    int64_t data_out = -1;  // bytes the CDB says it sends; -1 when the CDB does not tell
    uint64_t data_in = 0;   // bytes of read buffer it needs
};
cmd_shape_t cmd_shape(const uint8_t *cdb);

// The command a worker thread is running. The senders take the Expected
// Data Transfer Length and the write residual from it, and send nothing
// for a command that was aborted. Null on other threads.
struct cmd_ctx_t {
    uint32_t edtl = 0;
    bool write = false;
    uint8_t residual_flags = 0;  // write residual, set before the handler runs
    uint32_t residual = 0;
    const std::atomic<bool> *aborted = nullptr;
    std::atomic<bool> *answered = nullptr;  // set once its status has left
    bool counted = false;  // in conn_t::outstanding until its status leaves
    bool nowait = false;   // run in place: give up with kConnWouldBlock rather than wait
    // When the command must be answered, whatever the server does: its
    // arrival + the retry window.
    io_deadline deadline = kFromNow;
};
extern thread_local cmd_ctx_t *t_cmd;
// The deadline of this thread's command (from now when it has none).
inline io_deadline cmd_deadline() { return t_cmd ? t_cmd->deadline : kFromNow; }
// True when the command of this thread was aborted: its answer is dropped.
bool cmd_aborted();
// Called by the sender of a command's status, under send_lock: the command
// leaves the window, so MaxCmdSN may move on.
void cmd_status_leaves(conn_t *c);
