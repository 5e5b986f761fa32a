// Persistent reservations: PERSISTENT RESERVE IN and OUT, with the
// registrations and the one reservation kept in memory for the target's run
// (nothing persists through power loss: APTPL is refused). An I_T nexus is
// the initiator's name and its ISID; there is one target port.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "scsi/scsi_cmds.h"

namespace {

enum : uint8_t {
    kTypeWriteExclusive = 1,
    kTypeExclusiveAccess = 3,
    kTypeWriteExclusiveRegistrants = 5,
    kTypeExclusiveAccessRegistrants = 6,
    kTypeWriteExclusiveAll = 7,
    kTypeExclusiveAccessAll = 8,
};

enum : uint8_t {
    kSaRegister = 0,
    kSaReserve = 1,
    kSaRelease = 2,
    kSaClear = 3,
    kSaPreempt = 4,
    kSaPreemptAbort = 5,
    kSaRegisterIgnore = 6,
};

constexpr uint8_t kAscqInvalidRelease = 0x04;  // with ASC 0x26
constexpr uint32_t kParamLen = 24;  // PERSISTENT RESERVE OUT parameter list

using registration_t = scsi_registration_t;
using pr_state_t = scsi_pr_t;

bool valid_type(uint8_t t) {
    return t == kTypeWriteExclusive || t == kTypeExclusiveAccess || t == kTypeWriteExclusiveRegistrants ||
           t == kTypeExclusiveAccessRegistrants || t == kTypeWriteExclusiveAll || t == kTypeExclusiveAccessAll;
}

bool all_registrants(uint8_t t) { return t == kTypeWriteExclusiveAll || t == kTypeExclusiveAccessAll; }

std::string nexus_of(const scsi_nexus_t &x) { return scsi_nexus_key(x); }

// Commands a RESERVE(6) reservation held through another nexus still
// allows: those that identify the unit or report, and RELEASE(6) (which
// then does nothing).
bool allowed_under_reserve6(uint8_t op) {
    return op == 0x12 || op == 0xa0 || op == 0x03 || op == 0x17 || op == 0xa3;
}

registration_t *find_reg(pr_state_t &s, const std::string &nexus) {
    for (registration_t &r : s.regs)
        if (r.nexus == nexus) return &r;
    return nullptr;
}

bool holds(const pr_state_t &s, const std::string &nexus, const registration_t *reg) {
    if (!s.reserved) return false;
    return all_registrants(s.type) ? reg != nullptr : s.holder == nexus;
}

void release_locked(pr_state_t &s) {
    s.reserved = false;
    s.holder.clear();
    s.type = 0;
    s.key = 0;
}

// Drops a registration; a reservation it held goes with it (for the "all
// registrants" types, with the last registrant).
void unregister_locked(pr_state_t &s, const std::string &nexus) {
    std::erase_if(s.regs, [&](const registration_t &r) { return r.nexus == nexus; });
    if (!s.reserved) return;
    if (all_registrants(s.type) ? s.regs.empty() : s.holder == nexus) release_locked(s);
}

// Commands whose access a reservation limits: those that read the medium
// and those that change it. Everything else is always allowed.
bool reads_medium(const uint8_t *cdb) {
    const uint8_t op = cdb[0];
    // SERVICE ACTION IN(16): GET LBA STATUS reads, READ CAPACITY(16) is always allowed.
    if (op == 0x9e) return (cdb[1] & 0x1f) == 0x12;
    return op == 0x08 || op == 0x28 || op == 0xa8 || op == 0x88 || op == 0x2f || op == 0xaf || op == 0x8f ||
           op == 0x1a || op == 0x5a || op == 0x34 || op == 0x90;
}
bool writes_medium(uint8_t op) {
    return op == 0x0a || op == 0x2a || op == 0xaa || op == 0x8a || op == 0x41 || op == 0x93 || op == 0x35 ||
           op == 0x91 || op == 0x1b || op == 0x2e || op == 0xae || op == 0x8e || op == 0x8b || op == 0x89;
}

// Tells every registered nexus but one of a change to the reservation.
void tell_registrants(scsi_lu_t &lu, const pr_state_t &s, const std::string &except, uint16_t code) {
    for (const registration_t &r : s.regs)
        if (r.nexus != except) scsi_ua_raise(lu.ua, r.nexus, code);
}

scsi_step conflict(scsi_task_t &t) { return scsi_status(t, kStatusReservationConflict); }

}  // namespace

bool scsi_pr_conflict(scsi_lu_t &lu, const scsi_task_t &t) {
    const uint8_t op = t.cdb[0];
    const bool rd = reads_medium(t.cdb);
    const bool wr = writes_medium(op);
    pr_state_t &s = lu.pr;
    std::lock_guard lk(s.lock);
    if (s.reserved6) {
        if (allowed_under_reserve6(op)) return false;
        return s.holder6 != nexus_of(t.nexus);
    }
    if (!rd && !wr) return false;
    if (!s.reserved) return false;
    const std::string nexus = nexus_of(t.nexus);
    const registration_t *reg = find_reg(s, nexus);
    if (holds(s, nexus, reg)) return false;
    switch (s.type) {
    case kTypeWriteExclusive: return wr;
    case kTypeExclusiveAccess: return true;
    case kTypeWriteExclusiveRegistrants:
    case kTypeWriteExclusiveAll: return wr && !reg;
    default: return !reg;  // exclusive access, registrants only or all registrants
    }
}

scsi_step scsi_pr_in(scsi_lu_t &lu, scsi_task_t &t) {
    const uint8_t sa = t.cdb[1] & 0x1f;
    const uint32_t alloc = be16_get(t.cdb + 7);
    pr_state_t &s = lu.pr;
    std::vector<uint8_t> buf(8);
    {
        std::lock_guard lk(s.lock);
        be32_put(buf.data(), s.generation);
        switch (sa) {
        case 0x00:  // READ KEYS
            for (const registration_t &r : s.regs) {
                buf.resize(buf.size() + 8);
                be64_put(buf.data() + buf.size() - 8, r.key);
            }
            be32_put(buf.data() + 4, static_cast<uint32_t>(buf.size() - 8));
            break;
        case 0x01:  // READ RESERVATION
            if (s.reserved) {
                buf.resize(24, 0);
                be32_put(buf.data() + 4, 16);
                be64_put(buf.data() + 8, s.key);
                buf[21] = s.type;  // scope 0: the logical unit
            }
            break;
        case 0x02:  // REPORT CAPABILITIES
            std::fill(buf.begin(), buf.end(), 0);
            be16_put(buf.data(), 8);
            buf[2] = 0x10 | 0x04;  // CRH (RESERVE/RELEASE(6) handling), ATP_C
            buf[3] = 0x80;         // TMV: the type mask is valid
            buf[4] = 0x80 | 0x40 | 0x20 | 0x08 | 0x02;  // WR_EX_AR, EX_AC_RO, WR_EX_RO, EX_AC, WR_EX
            buf[5] = 0x01;                              // EX_AC_AR
            break;
        case 0x03:  // READ FULL STATUS
            for (const registration_t &r : s.regs) {
                const std::size_t at = buf.size();
                const std::string name(r.nexus.c_str());
                // iSCSI TransportID, format 1: name, ",i,0x", ISID in hex; padded to 4.
                std::string tid = name + ",i,0x";
                static constexpr char kHex[] = "0123456789abcdef";
                for (std::size_t i = name.size() + 1; i < r.nexus.size(); ++i) {
                    const auto b = static_cast<uint8_t>(r.nexus[i]);
                    tid.push_back(kHex[b >> 4]);
                    tid.push_back(kHex[b & 0x0f]);
                }
                tid.push_back('\0');
                while (tid.size() % 4) tid.push_back('\0');
                const std::size_t tid_len = 4 + tid.size();
                buf.resize(at + 24 + tid_len, 0);
                uint8_t *d = buf.data() + at;
                be64_put(d, r.key);
                const bool holder = holds(s, r.nexus, &r);
                if (holder) {
                    d[12] = 0x01;  // R_HOLDER
                    d[13] = s.type;
                }
                be32_put(d + 20, static_cast<uint32_t>(tid_len));
                d[24] = 0x45;  // format 1, iSCSI
                be16_put(d + 26, static_cast<uint16_t>(tid.size()));
                std::memcpy(d + 28, tid.data(), tid.size());
            }
            be32_put(buf.data() + 4, static_cast<uint32_t>(buf.size() - 8));
            break;
        default:
            return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
        }
    }
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(buf.size(), alloc));
    return scsi_data(t, buf.data(), n);
}

scsi_step scsi_pr_out(scsi_lu_t &lu, scsi_task_t &t) {
    const uint8_t sa = t.cdb[1] & 0x1f;
    const uint8_t scope = t.cdb[2] >> 4;
    const uint8_t type = t.cdb[2] & 0x0f;
    const uint32_t plen = be32_get(t.cdb + 5);
    if (sa > kSaRegisterIgnore) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    // The parameter list arrived whole with the command (at most the edtl).
    if (plen != kParamLen || t.data_out_len != kParamLen)
        return scsi_check(t, kSenseIllegalRequest, kAscParameterListLength);
    const uint8_t *prm = t.data_out;
    const uint64_t key = be64_get(prm);
    const uint64_t sa_key = be64_get(prm + 8);
    const bool spec_i_pt = (prm[20] & 0x08) != 0;
    const bool aptpl = (prm[20] & 0x01) != 0;
    // Nothing persists through power loss, and no other initiator ports can
    // be named.
    if (aptpl || spec_i_pt)
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidFieldInParameterList);
    const bool typed = sa == kSaReserve || sa == kSaRelease || sa == kSaPreempt || sa == kSaPreemptAbort;
    if (typed && (scope != 0 || !valid_type(type)))
        return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);

    pr_state_t &s = lu.pr;
    std::unique_lock lk(s.lock);
    const std::string nexus = nexus_of(t.nexus);
    registration_t *reg = find_reg(s, nexus);

    if (sa == kSaRegister || sa == kSaRegisterIgnore) {
        if (sa == kSaRegister && (reg ? reg->key != key : key != 0)) {
            lk.unlock();
            return conflict(t);
        }
        if (!reg) {
            if (sa_key != 0) {
                s.regs.push_back({nexus, sa_key});
                ++s.generation;
            }
        } else if (sa_key == 0) {
            unregister_locked(s, nexus);
            ++s.generation;
        } else {
            reg->key = sa_key;
            if (s.reserved && s.holder == nexus) s.key = sa_key;
            ++s.generation;
        }
        lk.unlock();
        return scsi_status(t, kStatusGood);
    }

    // Every other service action needs this nexus registered under the key.
    if (!reg || reg->key != key) {
        lk.unlock();
        return conflict(t);
    }
    switch (sa) {
    case kSaReserve:
        if (s.reserved) {
            const bool same = holds(s, nexus, reg) && s.type == type;
            lk.unlock();
            if (same) return scsi_status(t, kStatusGood);
            return conflict(t);
        }
        s.reserved = true;
        s.holder = nexus;
        s.type = type;
        s.key = all_registrants(type) ? 0 : key;
        break;
    case kSaRelease:
        if (s.reserved && holds(s, nexus, reg)) {
            if (s.type != type) {
                lk.unlock();
                return scsi_check(t, kSenseIllegalRequest, kAscInvalidFieldInParameterList,
                                            kAscqInvalidRelease);
            }
            // The other registrants lose the access the reservation gave them.
            const bool shared = s.type != kTypeWriteExclusive && s.type != kTypeExclusiveAccess;
            release_locked(s);
            if (shared) tell_registrants(lu, s, nexus, kUaReservationsReleased);
        }
        break;
    case kSaClear:
        tell_registrants(lu, s, nexus, kUaReservationsPreempted);
        s.regs.clear();
        release_locked(s);
        ++s.generation;
        break;
    case kSaPreempt:
    case kSaPreemptAbort: {
        // Preempting the holder (for the "all registrants" types: key 0)
        // takes the reservation over; any other key only removes the
        // registrations under it. The preempting nexus keeps its own.
        const bool takes_over = s.reserved && (all_registrants(s.type) ? sa_key == 0 : s.key == sa_key);
        if (!takes_over && sa_key == 0) {
            lk.unlock();
            return scsi_check(t, kSenseIllegalRequest, kAscInvalidFieldInParameterList);
        }
        std::erase_if(s.regs, [&](const registration_t &r) {
            const bool gone = r.nexus != nexus && (r.key == sa_key || (takes_over && sa_key == 0));
            if (gone) {
                scsi_ua_raise(lu.ua, r.nexus, kUaRegistrationsPreempted);
                if (sa == kSaPreemptAbort) t.abort_nexuses.push_back(r.nexus);
            }
            return gone;
        });
        if (takes_over) {
            // A new type or scope changes what the remaining registrants may do.
            if (s.type != type) tell_registrants(lu, s, nexus, kUaReservationsReleased);
            s.holder = nexus;
            s.type = type;
            s.key = all_registrants(type) ? 0 : key;
        }
        ++s.generation;
        break;
    }
    default:
        break;
    }
    lk.unlock();
    return scsi_status(t, kStatusGood);
}

scsi_step scsi_reserve6(scsi_lu_t &lu, scsi_task_t &t) {
    // The obsolete third-party and extent forms are not offered.
    if (t.cdb[1] & 0x1f) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    pr_state_t &s = lu.pr;
    const std::string nexus = nexus_of(t.nexus);
    std::lock_guard lk(s.lock);
    if (s.reserved6 && s.holder6 != nexus) return conflict(t);
    if (s.reserved) {
        // A persistent reservation is there: its holder's RESERVE(6) does
        // nothing (CRH), anyone else's conflicts.
        if (holds(s, nexus, find_reg(s, nexus))) return scsi_status(t, kStatusGood);
        return conflict(t);
    }
    s.reserved6 = true;
    s.holder6 = nexus;
    return scsi_status(t, kStatusGood);
}

scsi_step scsi_release6(scsi_lu_t &lu, scsi_task_t &t) {
    if (t.cdb[1] & 0x1f) return scsi_check(t, kSenseIllegalRequest, kAscInvalidField);
    pr_state_t &s = lu.pr;
    const std::string nexus = nexus_of(t.nexus);
    std::lock_guard lk(s.lock);
    // Releasing what another nexus holds, or nothing, is not an error.
    if (s.reserved6 && s.holder6 == nexus) {
        s.reserved6 = false;
        s.holder6.clear();
    }
    return scsi_status(t, kStatusGood);
}
