// A raw-PDU iSCSI test initiator: a blocking socket client that builds BHS
// and text segments byte by byte, for wire-level tests of the target.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ts {

struct Pdu {
    uint8_t bhs[48] = {};
    std::vector<uint8_t> data;  // data segment without pad
    uint8_t opcode() const { return bhs[0] & 0x3f; }
    uint8_t flags() const { return bhs[1]; }
    uint32_t dlen() const { return (uint32_t(bhs[5]) << 16) | (uint32_t(bhs[6]) << 8) | bhs[7]; }
    uint32_t u32(int off) const;  // big-endian at byte offset
    uint16_t u16(int off) const;
    uint64_t u64(int off) const;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// Key=value entries of a text segment ("K=V\0K=V\0" -> pairs).
std::vector<std::pair<std::string, std::string>> parse_kv(const std::vector<uint8_t> &data);
std::vector<uint8_t> make_kv(const std::vector<std::pair<std::string, std::string>> &kv);

void put32(uint8_t *p, uint32_t v);
void put16(uint8_t *p, uint16_t v);
void put64(uint8_t *p, uint64_t v);

class PduInitiator {
public:
    PduInitiator();
    ~PduInitiator();
    PduInitiator(const PduInitiator &) = delete;
    PduInitiator &operator=(const PduInitiator &) = delete;

    bool connect(int port, int timeout_ms = 5000);
    // Takes over an already connected socket (e.g. one end of a socketpair).
    void adopt(int fd);
    void close();
    int fd() const { return fd_; }

    // Sends bhs (bytes 5-7 set from data.size() unless keep_dlen) + data + pad.
    bool send_pdu(uint8_t bhs[48], const std::vector<uint8_t> &data = {}, bool keep_dlen = false);
    bool send_raw(const void *p, size_t n);
    // Receives one PDU (header, data, pad); false on timeout, EOF or error.
    bool recv_pdu(Pdu &out, int timeout_ms = 10000);
    // True when the peer has closed (EOF or reset) within timeout_ms.
    bool wait_closed(int timeout_ms = 5000);

    // Sequence helpers: the next CmdSN and ITT to use.
    uint32_t cmdsn = 1;
    uint32_t itt = 1;
    // LUN (bytes 8-15) of the SCSI Commands and Data-Outs that scsi(),
    // write_blocks() and read_blocks() send.
    uint64_t lun = 0;
    // The ISID every Login Request of this initiator carries. Each instance
    // gets its own (random type, pid and a process-wide counter), so
    // initiators that log in at once are separate sessions; a test of
    // session reinstatement copies one initiator's ISID into another.
    using Isid = std::array<uint8_t, 6>;
    Isid isid;
    static Isid unique_isid();

    // Builders for common requests (return the header; the caller may edit it).
    void login_bhs(uint8_t bhs[48], uint8_t flags, uint32_t itt, uint32_t cmdsn) const;
    static void scsi_cmd_bhs(uint8_t bhs[48], uint32_t itt, uint32_t cmdsn, uint32_t edtl,
                             const uint8_t *cdb, size_t cdb_len, bool read, bool write);

    // Whole logins: security stage (T, CSG 0 -> NSG 1) then operational
    // (T, CSG 1 -> NSG 3). Unusual logins are built with login_bhs and send_pdu.
    // Returns false (with last_error) on any unexpected answer.
    bool login_discovery();
    // A normal login, then (clear_ua) TEST UNIT READY until no unit
    // attention is pending on LUN 0, as an initiator's own set-up does:
    // the first command of a new I_T nexus meets POWER ON, RESET, OR BUS
    // DEVICE RESET OCCURRED.
    bool login_normal(const std::string &target_name, uint32_t mrdsl = 262144, bool clear_ua = true);
    // TEST UNIT READY on LUN 0 until it answers anything but a unit attention.
    bool clear_unit_attention();
    bool logout();

    // SCSI helpers on a logged-in connection: send a command with optional
    // immediate data; collect every Data-In and the status.
    struct ScsiResult {
        bool ok = false;            // a status arrived
        uint8_t status = 0xff;
        std::vector<uint8_t> data;  // Data-In payload concatenated by buffer offset
        std::vector<uint8_t> sense; // sense bytes (without the 2-byte length)
        std::vector<Pdu> pdus;      // every PDU received for the command
    };
    ScsiResult scsi(const uint8_t *cdb, size_t cdb_len, uint32_t edtl, bool read, bool write,
                    const std::vector<uint8_t> &immediate = {});
    // A whole write: immediate data up to first_burst, then answers R2Ts with
    // Data-Out PDUs of at most mrdsl bytes.
    ScsiResult write_blocks(uint64_t lba, const std::vector<uint8_t> &data,
                            uint32_t first_burst = 65536, uint32_t mrdsl = 262144);
    ScsiResult read_blocks(uint64_t lba, uint32_t blocks);

    std::string last_error;
    uint32_t last_statsn = 0;

private:
    bool login_normal_only(const std::string &target_name, uint32_t mrdsl);
    int fd_ = -1;
};

}  // namespace ts
