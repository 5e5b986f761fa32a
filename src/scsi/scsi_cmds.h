// The command handlers of the command set, for its command table
// (scsi.cpp). Each fills in the task's answer and returns done, or (a READ
// or WRITE with nowait) returns blocked having done nothing.
#pragma once

#include "events.h"
#include "scsi/scsi.h"
#include "status.h"

// A cache call that failed: the initiator gets a CHECK CONDITION, and the
// host learns why from the event it posts (the last error).
inline bool io_failed(const status_t &rc) {
    if (!rc && !rc.message.empty()) event_post(event_kind::error, rc.message.c_str());
    return !rc;
}

// Identification (scsi_vpd.cpp).
scsi_step scsi_inquiry(scsi_lu_t &lu, scsi_task_t &t);

// Geometry and the command list (scsi.cpp).
scsi_step scsi_read_capacity_10(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_read_capacity_16(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_report_luns(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_report_supported_opcodes(scsi_lu_t &lu, scsi_task_t &t);

// MODE SENSE(6)/(10) (scsi_mode.cpp): Caching and Control pages.
scsi_step scsi_mode_sense(scsi_lu_t &lu, scsi_task_t &t);

// READ/WRITE(6/10/12/16) and SYNCHRONIZE CACHE(10/16) (scsi_rw.cpp).
scsi_step scsi_read(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_write(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_sync_cache(scsi_lu_t &lu, scsi_task_t &t);

// PRE-FETCH(10/16) (scsi_rw.cpp).
scsi_step scsi_prefetch(scsi_lu_t &lu, scsi_task_t &t);

// VERIFY(10/12/16), WRITE SAME(10/16), WRITE AND VERIFY(10/12/16),
// ORWRITE(16) and COMPARE AND WRITE (scsi_verify.cpp).
scsi_step scsi_verify(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_write_same(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_write_verify(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_orwrite(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_compare_and_write(scsi_lu_t &lu, scsi_task_t &t);
// Blocks one COMPARE AND WRITE takes at most (Block Limits page).
constexpr uint32_t kMaxCompareAndWriteBlocks = 255;

// GET LBA STATUS (scsi.cpp): every block is mapped.
scsi_step scsi_get_lba_status(scsi_lu_t &lu, scsi_task_t &t);

// Persistent reservations (scsi_pr.cpp).
scsi_step scsi_pr_in(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_pr_out(scsi_lu_t &lu, scsi_task_t &t);
// RESERVE(6) and RELEASE(6): the reservation of the whole unit by one I_T nexus.
scsi_step scsi_reserve6(scsi_lu_t &lu, scsi_task_t &t);
scsi_step scsi_release6(scsi_lu_t &lu, scsi_task_t &t);
// True when a reservation held through another I_T nexus forbids the command.
bool scsi_pr_conflict(scsi_lu_t &lu, const scsi_task_t &t);

// The oldest unit attention condition pending for a nexus, taken off the
// list when clear (scsi_ua.cpp). False when none is.
bool scsi_ua_take(scsi_lu_t &lu, const scsi_nexus_t &nexus, bool clear, uint16_t *code);
