// The SCSI command set of the one logical unit a target serves: a direct
// access block device on a block cache, with its identity and its
// persistent reservations. Nothing here knows how commands arrive or how
// their answers leave: a command is a task the transport fills in, the
// command set runs it and fills in its answer (status, sense, and the data
// it returns, as bytes or as a range of the cache), and the transport sends
// that answer.
//
// A command that would have to wait for the server while its caller asked
// it not to (a READ or WRITE run in place by a connection's reader) is
// suspended instead: nothing of it was done, and scsi_resume goes on with
// it later, on a thread that may wait, without decoding it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scsi/be.h"
#include "storage/storage.h"

// ---- statuses and sense --------------------------------------------------------------
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kStatusReservationConflict = 0x18;
constexpr uint8_t kSenseNoSense = 0x00;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseHardwareError = 0x04;
constexpr uint8_t kSenseMiscompare = 0x0e;
constexpr uint8_t kSenseAbortedCommand = 0x0b;
constexpr uint8_t kSenseUnitAttention = 0x06;
constexpr uint8_t kSenseDataProtect = 0x07;
constexpr uint8_t kAscWriteProtected = 0x27;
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

// Unit attention conditions, as ASC << 8 | ASCQ.
constexpr uint16_t kUaPowerOnReset = 0x2900;     // POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
constexpr uint16_t kUaPowerOn = 0x2901;          // POWER ON OCCURRED (a cold reset)
constexpr uint16_t kUaDeviceReset = 0x2903;      // BUS DEVICE RESET FUNCTION OCCURRED
constexpr uint16_t kUaReservationsPreempted = 0x2a03;
constexpr uint16_t kUaReservationsReleased = 0x2a04;
constexpr uint16_t kUaRegistrationsPreempted = 0x2a05;
constexpr uint16_t kUaCommandsCleared = 0x2f00;  // COMMANDS CLEARED BY ANOTHER INITIATOR

// Fixed-format sense: 18 bytes.
constexpr uint32_t kSenseLen = 18;
void fill_sense(uint8_t *s, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);

// ---- limits ---------------------------------------------------------------------------
// Largest transfer of one READ or WRITE, in blocks (Block Limits page).
constexpr uint32_t kMaxTransferBlocks = 131072;
// Largest read or write served in one command (bytes); larger ones get
// ILLEGAL REQUEST / INVALID FIELD IN CDB before anything is allocated or
// collected.
constexpr uint32_t kMaxTransferBytes = 64u * 1024u * 1024u;

// ---- the logical unit -------------------------------------------------------------------
// The unit serial number and the NAA identifier, derived from the identity
// text (scsi_vpd.cpp). Written before the target starts; read-only while it runs.
struct scsi_identity_t {
    char serial[17] = "BMNV000000000001";
    uint8_t naa[8] = {0x30, 0, 0, 0, 0, 0, 0, 0x01};
};
void scsi_identity_set(scsi_identity_t *id, const char *identity);

// Persistent reservations, kept in memory for the target's run (scsi_pr.cpp).
struct scsi_registration_t {
    std::string nexus;  // initiator name, NUL, ISID
    uint64_t key;
};
struct scsi_pr_t {
    std::mutex lock;
    uint32_t generation = 0;
    std::vector<scsi_registration_t> regs;
    bool reserved = false;
    std::string holder;  // the reserving nexus (all registrants hold an "all registrants" type)
    uint8_t type = 0;
    uint64_t key = 0;  // the reservation key of the holder when reserved
    // The RESERVE(6) reservation (the whole unit, to one I_T nexus), apart
    // from the persistent one: it ends with its nexus and with a reset.
    bool reserved6 = false;
    std::string holder6;
};

// The I_T nexus of a command as one string: the initiator's name, NUL, ISID.
struct scsi_nexus_t;
std::string scsi_nexus_key(const scsi_nexus_t &x);

// Pending unit attention conditions, per I_T nexus (scsi_ua.cpp). A nexus
// met for the first time since the unit came up has POWER ON, RESET, OR
// BUS DEVICE RESET OCCURRED pending.
struct scsi_ua_t {
    struct nexus_t {
        std::string key;
        std::vector<uint16_t> pending;  // oldest first
    };
    std::mutex lock;
    std::vector<nexus_t> nexuses;  // every I_T nexus that has sent a command
    // Moves on with every condition established (never 0): a nexus found
    // with nothing pending at generation g need not look again while it
    // stays g (scsi_nexus_t::ua_clear).
    std::atomic<uint32_t> generation{1};
};
// Establishes a condition for one nexus, or (except: that one nexus, or
// none when empty) for every nexus known and those that come later are
// told by their power-on condition anyway. A reset condition replaces
// what was pending before it.
void scsi_ua_raise(scsi_ua_t &ua, const std::string &nexus, uint16_t code);
void scsi_ua_raise_all(scsi_ua_t &ua, const std::string &except, uint16_t code);

// Block ranges held by the commands running on the unit, from every
// session (scsi_range.cpp): a command holds its range shared while it
// runs, an atomic read-modify-write (COMPARE AND WRITE, ORWRITE) holds it
// alone, so no other command sees or changes the blocks in between.
class scsi_ranges_t {
public:
    struct entry_t {
        uint64_t lba = 0, end = 0;
        bool exclusive = false;
    };
    // Takes [e->lba, e->end) (the entry lives with its holder until
    // release); with try_only gives up (false) instead of waiting for an
    // overlapping holder.
    bool acquire(entry_t *e, bool try_only);
    void release(entry_t *e);

private:
    bool free_locked(const entry_t &e) const;
    std::mutex lock_;
    std::condition_variable released_;
    std::vector<entry_t *> held_;  // grows to the most commands in flight, then stays
};

// A range held, given back at the end of its life.
class scsi_range_hold_t {
public:
    scsi_range_hold_t() = default;
    ~scsi_range_hold_t() { reset(); }
    scsi_range_hold_t(const scsi_range_hold_t &) = delete;
    scsi_range_hold_t &operator=(const scsi_range_hold_t &) = delete;
    bool take(scsi_ranges_t &r, uint64_t lba, uint64_t blocks, bool exclusive, bool try_only) {
        reset();
        e_.lba = lba;
        e_.end = blocks > UINT64_MAX - lba ? UINT64_MAX : lba + blocks;
        e_.exclusive = exclusive;
        if (!r.acquire(&e_, try_only)) return false;
        r_ = &r;
        return true;
    }
    void reset() {
        if (r_) r_->release(&e_);
        r_ = nullptr;
    }
    bool held() const { return r_ != nullptr; }

private:
    scsi_ranges_t *r_ = nullptr;
    scsi_ranges_t::entry_t e_;
};

// The logical unit: its medium and its state.
struct scsi_lu_t {
    blockcache_t *bc = nullptr;
    scsi_identity_t identity;
    scsi_pr_t pr;
    scsi_ua_t ua;
    scsi_ranges_t ranges;
    // Write-protected: commands that write the medium get DATA PROTECT,
    // MODE SENSE shows WP. Set before the target starts.
    bool read_only = false;
};

// The effects of resets and of a lost I_T nexus on the unit's state
// (scsi_ua.cpp): a LUN RESET or TARGET WARM RESET ends the RESERVE(6)
// reservation and tells every nexus (BUS DEVICE RESET FUNCTION OCCURRED;
// a cold reset: POWER ON OCCURRED); a nexus that is gone loses its
// RESERVE(6) reservation.
enum class scsi_reset_t : uint8_t { lun, target_warm, target_cold };
void scsi_reset(scsi_lu_t &lu, scsi_reset_t kind, const std::string &by_nexus);
void scsi_nexus_lost(scsi_lu_t &lu, const std::string &nexus);

// ---- what the transport needs to know of a command before it runs ------------------------
// The block range it touches (commands whose ranges overlap, one of them
// writing, keep their arrival order), the data it takes and the buffer it
// will fill.
struct cmd_shape_t {
    bool ranged = false;
    bool writes = false;
    bool barrier = false;    // orders against every earlier command but reads (SYNCHRONIZE CACHE)
    bool nowait_ok = false;  // READ, WRITE or SYNCHRONIZE CACHE: may run with scsi_task_t::nowait
    bool atomic = false;     // holds its range alone, against every session (COMPARE AND WRITE, ORWRITE)
    uint64_t lba = 0;
    uint64_t blocks = 0;
    int64_t data_out = -1;  // bytes the CDB says it sends; -1 when the CDB does not tell
    uint64_t data_in = 0;   // bytes of read buffer it needs
};
// num_blocks: the disk's size in blocks.
cmd_shape_t cmd_shape(const uint8_t *cdb, uint64_t num_blocks);

// ---- one command -------------------------------------------------------------------------
enum class scsi_step : uint8_t {
    done,     // the answer is in the task
    blocked,  // nowait, and it would have to wait: nothing was done
};

// The data a command returns.
enum class scsi_data_t : uint8_t {
    none,   // no data phase: the status alone
    bytes,  // data_len bytes at data_in
    cache,  // data_len bytes of the cache from cache_off (a READ)
};

// The I_T nexus a command came through: the initiator's name (NUL-ended
// within name_max bytes) and its ISID.
struct scsi_nexus_t {
    const char *name = "";
    std::size_t name_max = 0;
    const uint8_t *isid = nullptr;  // 6 bytes
    // Where the transport keeps, per nexus, the unit attention generation
    // it was last found clear at (0: never), so a command need not look
    // the nexus up while nothing new was established. Null: always look.
    std::atomic<uint32_t> *ua_clear = nullptr;
};

struct scsi_task_t;
using scsi_fn = scsi_step (*)(scsi_lu_t &lu, scsi_task_t &t);

struct scsi_task_t {
    // The command, as the transport hands it over. The pointers stay valid
    // until the task is done.
    const uint8_t *cdb = nullptr;  // 16 bytes
    uint64_t lun = 0;
    uint32_t edtl = 0;                  // what the initiator expects to transfer
    const uint8_t *data_out = nullptr;  // the data it sent, all of it, collected
    uint32_t data_out_len = 0;
    scsi_nexus_t nexus;
    // When the command must be answered, whatever the server does.
    io_deadline deadline = kFromNow;
    // Give up with scsi_step::blocked rather than wait for the server.
    bool nowait = false;
    // Set by the transport when the command is aborted: a wait for the
    // server ends at once (the answer is not sent). Null: never.
    const std::atomic<bool> *abandon = nullptr;
    // Set by the transport for a suspended READ or WRITE whose data the
    // cache could not ready: resumed, it fails with this instead of
    // waiting again. For a suspended flush, its answer (would_block: the
    // command flushes itself, waiting).
    status_t io_error;
    // A command suspended for a flush of the cache (SYNCHRONIZE CACHE, a
    // FUA write once its data is in) says so; the transport sets flushed
    // once the flush it waited for is done.
    bool io_flush = false;
    bool flushed = false;
    // A READ suspended for its range: the cache counted it then among the
    // reads of its stream, and must not again when it is served.
    bool cache_noted = false;

    // The answer.
    uint8_t status = kStatusGood;
    uint8_t sense_len = 0;
    uint8_t sense[kSenseLen];
    scsi_data_t data = scsi_data_t::none;
    // Bytes the command returns (the transport sends at most edtl of them
    // and reports the difference as the residual).
    uint32_t data_len = 0;
    const uint8_t *data_in = nullptr;  // scsi_data_t::bytes
    uint64_t cache_off = 0;            // scsi_data_t::cache

    // A suspended command goes on here (null: at its data).
    scsi_fn resume = nullptr;
    // Work left once the answer has gone (PRE-FETCH with IMMED): the
    // transport runs it after the status, on a thread that may wait.
    scsi_fn after = nullptr;
    // I_T nexuses whose commands the transport must end before it answers
    // (PERSISTENT RESERVE OUT, PREEMPT AND ABORT: those it preempted).
    std::vector<std::string> abort_nexuses;
    uint64_t io_off = 0;  // what it was about to do
    uint32_t io_len = 0;
    bool io_fua = false;

    // Room for the bytes it returns: small answers in place, others on the heap.
    static constexpr uint32_t kSmall = 256;
    uint8_t small[kSmall];
    std::unique_ptr<uint8_t[]> heap;

    // sense and small are left uninitialised: they are written before they are read.
    scsi_task_t() {}
};

// Runs a command to its answer, or suspends it (nowait only).
scsi_step scsi_execute(scsi_lu_t &lu, scsi_task_t &t);
// Goes on with a suspended command: its handler where it stopped, or
// (resume null) its data.
scsi_step scsi_resume(scsi_lu_t &lu, scsi_task_t &t);

// The first n bytes of a command's cache data, handed to use() where they
// lie in the cache, kept in place for it (it must not wait nor call the
// cache). done once use() had them; blocked, with no call, when the cache
// cannot serve them at once; done with the task turned into a CHECK
// CONDITION when the disk cannot be read.
scsi_step scsi_data_with(scsi_lu_t &lu, scsi_task_t &t, uint32_t n, bc_use_fn use, void *ctx);
// The first n bytes of a command's cache data copied into the task's own
// room (waiting unless nowait): the data becomes scsi_data_t::bytes, or the
// task a CHECK CONDITION when the disk cannot be read.
scsi_step scsi_data_load(scsi_lu_t &lu, scsi_task_t &t, uint32_t n);

// ---- answers, for the handlers (and the transport) ----------------------------------------
// CHECK CONDITION with fixed-format sense.
scsi_step scsi_check(scsi_task_t &t, uint8_t sense_key, uint8_t asc, uint8_t ascq = 0);
// A status without data or sense.
scsi_step scsi_status(scsi_task_t &t, uint8_t status);
// GOOD with n bytes of data (copied into the task).
scsi_step scsi_data(scsi_task_t &t, const uint8_t *data, uint32_t n);
