// The iSCSI vocabulary of the target: opcodes, flags, BHS field offsets, the
// reserved tag, the limits the target declares at login, and the big-endian
// accessors every PDU is read and written with.
#pragma once

#include <cstddef>
#include <cstdint>

// NUVELKA_TARGET_NAME, the one target's iSCSI qualified name.
#include "nuvelka_version.h"
// The big-endian accessors.
#include "scsi/be.h"

// ---- framing ---------------------------------------------------------------------
constexpr uint32_t kBhsLen = 48;
constexpr uint32_t kMaxDlen = 0xffffff;  // the 24-bit DataSegmentLength field
constexpr uint32_t kNoTag = 0xffffffff;

// ---- opcodes (byte 0 AND 0x3f) -------------------------------------------------------
enum : uint8_t {
    kOpNopOut = 0x00,
    kOpScsiCmd = 0x01,
    kOpTaskMgmt = 0x02,
    kOpLogin = 0x03,
    kOpText = 0x04,
    kOpDataOut = 0x05,
    kOpLogout = 0x06,
    kOpNopIn = 0x20,
    kOpScsiRsp = 0x21,
    kOpTaskMgmtRsp = 0x22,
    kOpLoginRsp = 0x23,
    kOpTextRsp = 0x24,
    kOpDataIn = 0x25,
    kOpLogoutRsp = 0x26,
    kOpR2t = 0x31,
    kOpReject = 0x3f,
};
constexpr uint8_t kOpcodeMask = 0x3f;

// ---- flags -----------------------------------------------------------------------------
constexpr uint8_t kBitImmediate = 0x40;  // byte 0
constexpr uint8_t kFlagFinal = 0x80;     // byte 1
constexpr uint8_t kFlagRead = 0x40;      // SCSI Command
constexpr uint8_t kFlagWrite = 0x20;     // SCSI Command
constexpr uint8_t kFlagOverflow = 0x04;  // SCSI Response, final Data-In
constexpr uint8_t kFlagUnderflow = 0x02;
constexpr uint8_t kFlagStatus = 0x01;    // Data-In carries the status
constexpr uint8_t kLoginTransit = 0x80;

// ---- BHS field offsets ---------------------------------------------------------------
enum : std::size_t {
    kOffOpcode = 0,
    kOffFlags = 1,
    kOffRspCode = 2,     // Response (SCSI, TMF, Logout), Reject reason
    kOffStatus = 3,      // SCSI status
    kOffAhsLen = 4,
    kOffDlen = 5,
    kOffLun = 8,
    kOffIsid = 8,        // Login
    kOffTsih = 14,       // Login
    kOffItt = 16,
    kOffTtt = 20,        // Data-Out, NOP, R2T, Data-In
    kOffEdtl = 20,       // SCSI Command
    kOffRefTask = 20,    // Task Management: referenced task tag
    kOffCmdSn = 24,
    kOffStatSn = 24,
    kOffExpStatSn = 28,
    kOffExpCmdSn = 28,
    kOffMaxCmdSn = 32,
    kOffCdb = 32,        // SCSI Command
    kOffRefCmdSn = 32,   // Task Management
    kOffDataSn = 36,     // Data-In, Data-Out; R2TSN in an R2T
    kOffLoginStatus = 36,
    kOffBufOffset = 40,  // Data-In, Data-Out, R2T
    kOffDesiredLen = 44, // R2T
    kOffResidual = 44,   // SCSI Response, final Data-In
};

// ---- reasons and answers ---------------------------------------------------------------
constexpr uint8_t kRejectCommandNotSupported = 0x05;
constexpr uint8_t kRejectProtocolError = 0x04;
constexpr uint8_t kLoginStatusInitiatorError = 0x02;
constexpr uint8_t kLoginDetailTargetNotFound = 0x03;

enum : uint8_t {
    kTmfAbortTask = 1,
    kTmfAbortTaskSet = 2,
    kTmfClearAca = 3,
    kTmfClearTaskSet = 4,
    kTmfLunReset = 5,
    kTmfTargetWarmReset = 6,
    kTmfTargetColdReset = 7,
    kTmfTaskReassign = 8,
};
constexpr uint8_t kTmfComplete = 0;
constexpr uint8_t kTmfNoTask = 1;
constexpr uint8_t kTmfNotSupported = 5;

// ---- limits the target declares (the login answer is rendered from them) ----------------
// Largest data segment the target takes after login, and during login the
// 8192 bytes every login allows. A longer segment ends the connection, so a
// peer cannot make the target allocate more.
constexpr uint32_t kTargetMaxRecvDataSegment = 262144;
constexpr uint32_t kLoginMaxRecvDataSegment = 8192;
constexpr uint32_t kFirstBurstLength = 65536;
constexpr uint32_t kMaxBurstLength = 262144;
constexpr uint32_t kMaxOutstandingR2t = 1;
// Commands the initiator may have queued beyond ExpCmdSN.
constexpr uint32_t kCmdWindow = 32;
// What the initiator declares when it declares nothing.
constexpr uint32_t kDefaultMaxRecvDataSegment = 8192;

// 24-bit DataSegmentLength at bytes 5-7.
inline uint32_t bhs_dlen(const uint8_t *bhs) {
    return (static_cast<uint32_t>(bhs[kOffDlen]) << 16) | (static_cast<uint32_t>(bhs[kOffDlen + 1]) << 8) |
           bhs[kOffDlen + 2];
}
inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }
// Serial-number order of RFC 1982 on 32 bits: a before b.
inline bool sn_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
