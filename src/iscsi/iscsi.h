// iSCSI target layer: connection loop and PDU framing, login and text
// negotiation, the SCSI command set and the read/write data path. Everything
// here runs on the server thread, one connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// NUVELKA_TARGET_NAME, the one target's iSCSI qualified name.
#include "nuvelka_version.h"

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

// ---- SCSI command set (scsi.cpp) ---------------------------------------------------
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseHardwareError = 0x04;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscUnrecoveredRead = 0x11;
constexpr uint8_t kAscWriteError = 0x0c;

int handle_scsi_cmd(conn_t *c, uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int send_scsi_response(conn_t *c, uint32_t itt, uint8_t status, const uint8_t *sense, uint32_t senselen);
int send_data_in(conn_t *c, uint32_t itt, const uint8_t *data, uint32_t len, uint8_t status,
                 int final_with_status);
// CHECK CONDITION with 18 bytes of fixed-format sense.
int send_check_condition(conn_t *c, uint32_t itt, uint8_t sense_key, uint8_t asc);
int scsi_inquiry(conn_t *c, uint32_t itt, const uint8_t *cdb, uint32_t alloc_len);
int scsi_read_capacity_10(conn_t *c, uint32_t itt);
int scsi_read_capacity_16(conn_t *c, uint32_t itt, uint32_t alloc_len);
// page_code is CDB byte 2 AND 0x3f: 0x08 and 0x3f add the Caching page.
int scsi_mode_sense(conn_t *c, uint32_t itt, int is_10, uint32_t alloc_len, uint8_t page_code);
int scsi_report_luns(conn_t *c, uint32_t itt, uint32_t alloc_len);

// ---- data path (datapath.cpp) -------------------------------------------------------
// Largest read the target serves in one command (bytes); larger ones get
// ILLEGAL REQUEST / INVALID FIELD IN CDB before anything is allocated.
constexpr uint32_t kMaxReadBytes = 64u * 1024u * 1024u;

int scsi_read(conn_t *c, const uint8_t *bhs);
int scsi_write(conn_t *c, const uint8_t *bhs, const uint8_t *data, uint32_t dlen);
int scsi_sync_cache(conn_t *c, const uint8_t *bhs);
