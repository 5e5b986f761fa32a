// iSCSI target layer: connection loop and PDU framing, login and text
// negotiation, the SCSI command set and the read/write data path. Everything
// here runs on the server thread, one connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef NUVELKA_NAMING_AUTHORITY
#define NUVELKA_NAMING_AUTHORITY "com.belmunta"
#endif
// The one target's iSCSI qualified name.
#define NUVELKA_TARGET_NAME "iqn.2026-10." NUVELKA_NAMING_AUTHORITY ":nuvelka"

constexpr uint32_t kBhsLen = 48;
constexpr uint32_t kCmdWindow = 32;
constexpr int kSockBuf = 4194304;
// Largest data segment the target takes: what it declares as its
// MaxRecvDataSegmentLength, and during login the 8192 bytes every login
// allows. A longer segment is a protocol error that ends the connection, so
// a peer cannot make the target allocate more.
constexpr uint32_t kTargetMaxRecvDataSegment = 262144;
constexpr uint32_t kLoginMaxRecvDataSegment = 8192;

// Big-endian field accessors on wire bytes.
inline uint16_t be16_get(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32_get(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t be64_get(const uint8_t *p) {
    return (static_cast<uint64_t>(be32_get(p)) << 32) | be32_get(p + 4);
}
inline void be16_put(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void be32_put(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void be64_put(uint8_t *p, uint64_t v) {
    be32_put(p, static_cast<uint32_t>(v >> 32));
    be32_put(p + 4, static_cast<uint32_t>(v));
}
// 24-bit DataSegmentLength at bytes 5-7.
inline uint32_t bhs_dlen(const uint8_t *bhs) {
    return (static_cast<uint32_t>(bhs[5]) << 16) | (static_cast<uint32_t>(bhs[6]) << 8) | bhs[7];
}
inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

struct conn_t {
    int sock;
    int logged_in;
    int is_discovery;
    uint32_t statsn;
    uint32_t expcmdsn;
    uint32_t maxcmdsn;
    uint32_t initiator_mrdsl;
    uint16_t tsih;
    uint8_t isid[6];
    char initiator_name[224];
};

// ---- connection loop and PDU helpers (conn.cpp) ------------------------------
void *server_main(void *arg);
void conn_loop(int sock);
// Ends every discovery session served on a thread of its own and waits for
// those threads; the server thread does this before it ends.
void end_discovery_sessions();
int conn_recv_all(conn_t *c, uint8_t *buf, uint32_t len);
int conn_send_all(conn_t *c, const uint8_t *buf, uint32_t len);
// Writes one PDU (header, data, pad) with a single sendmsg where the kernel
// takes it all; sets bytes 4-7 of bhs.
int send_pdu(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
// Receives and drops len bytes.
int conn_skip(conn_t *c, uint32_t len);
// The ExpCmdSN that follows a request: CmdSN + 1, or CmdSN itself when the
// request is immediate (I bit), which does not advance CmdSN.
uint32_t next_expcmdsn(const uint8_t *bhs);
// Sets ExpCmdSN (as next_expcmdsn) and MaxCmdSN (CmdSN + 32) from a request.
void conn_take_cmdsn(conn_t *c, const uint8_t *bhs);
int handle_nop_out(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int handle_task_mgmt(conn_t *c, uint8_t *bhs);
int handle_logout(conn_t *c, uint8_t *bhs);
int send_reject(conn_t *c, const uint8_t *bhs);

// ---- login and text (login.cpp) -------------------------------------------------
const char *kv_find(const char *buf, uint32_t len, const char *key);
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

// Residual of a transfer for byte 1 of a SCSI Response or of the last
// Data-In (overflow 0x04: the command had more than the EDTL; underflow
// 0x02: it moved less) and the Residual Count.
struct residual_t {
    uint8_t flags = 0;
    uint32_t count = 0;
};
constexpr uint8_t kResidualOverflow = 0x04;
constexpr uint8_t kResidualUnderflow = 0x02;
// What is left over when a command whose own length is `wanted` bytes meets
// the initiator's Expected Data Transfer Length.
residual_t residual_of(uint32_t edtl, uint64_t wanted);

// One SCSI Command as the command handlers see it.
struct scsi_cmd_t {
    conn_t *c;
    const uint8_t *bhs;
    const uint8_t *cdb;
    uint32_t itt;
    uint32_t edtl;
    const uint8_t *data;  // immediate data
    uint32_t dlen;
};

int handle_scsi_cmd(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
// A response without data. `res` goes into byte 1 and the Residual Count.
int send_scsi_response(conn_t *c, uint32_t itt, uint8_t status, const uint8_t *sense, uint32_t senselen,
                       residual_t res = {});
// A Data-In sequence of len bytes; the last PDU carries `status` and `res`
// when final_with_status is set. A sequence of no data with a status is sent
// as a SCSI Response instead (initiators refuse an empty Data-In).
int send_data_in(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status, residual_t res = {});
// CHECK CONDITION with 18 bytes of fixed-format sense.
int send_check_condition(conn_t *c, uint32_t itt, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);
// The answer of a command that returns data: the first min(len, edtl) bytes
// with GOOD and the residual of len against the edtl.
int send_scsi_data(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint32_t edtl);
// Fixed-format sense: 18 bytes.
constexpr uint32_t kSenseLen = 18;
void fill_sense(uint8_t *s, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);

// Identification (scsi_vpd.cpp). The identity text names the remote file
// (its URL or the mock file's path): the unit serial number and the device
// identifiers are derived from it, so they stay the same for the same file
// across restarts. Set before the target serves its first command.
void scsi_set_identity(const char *identity);
int scsi_inquiry(const scsi_cmd_t &k);
// Largest transfer of one READ or WRITE, in blocks (Block Limits page).
constexpr uint32_t kMaxTransferBlocks = 131072;

int scsi_read_capacity_10(conn_t *c, uint32_t itt, uint32_t edtl);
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
// Forgets every registration and reservation (target start).
void scsi_pr_reset();

// ---- data path (datapath.cpp) -------------------------------------------------------
// Largest read the target serves in one command (bytes); larger ones get
// ILLEGAL REQUEST / INVALID FIELD IN CDB before anything is allocated.
constexpr uint32_t kMaxReadBytes = 64u * 1024u * 1024u;

int scsi_read(conn_t *c, const uint8_t *bhs);
int scsi_write(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen);
// Receives the data a command sends (its immediate data, then what R2Ts
// solicit) up to len bytes and hands each piece to sink at its offset from
// the command's first byte. A non-zero sink result marks the transfer failed
// (*sink_failed) and the rest is consumed unsunk. Non-zero return: the
// connection ends and the command gets no status.
using data_sink_t = int (*)(void *ctx, uint32_t rel, const uint8_t *p, uint32_t n);
int scsi_collect_data(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen, uint32_t len,
                      data_sink_t sink, void *ctx, bool *sink_failed);
int scsi_sync_cache(conn_t *c, const uint8_t *bhs);
