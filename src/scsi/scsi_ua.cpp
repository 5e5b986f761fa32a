// Unit attention conditions per I_T nexus, and what resets and a lost
// nexus do to the unit's state. The unit comes up with POWER ON, RESET, OR
// BUS DEVICE RESET OCCURRED pending for every nexus: the first command of
// each one after a start is told, so an initiator that knew the disk from
// before a restart learns that whatever it kept (a reservation, a mode it
// set, commands in flight) is gone.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "scsi/scsi_cmds.h"

namespace {

// A nexus keeps a handful of conditions at most; past that the oldest
// (which a reset condition would have replaced anyway) go.
constexpr std::size_t kMaxPending = 8;

bool is_reset(uint16_t code) { return (code >> 8) == 0x29; }

void add(scsi_ua_t::nexus_t &n, uint16_t code) {
    if (is_reset(code)) n.pending.clear();
    if (std::find(n.pending.begin(), n.pending.end(), code) != n.pending.end()) return;
    if (n.pending.size() >= kMaxPending) n.pending.erase(n.pending.begin());
    n.pending.push_back(code);
}

scsi_ua_t::nexus_t &find_or_add(scsi_ua_t &ua, const std::string &key) {
    for (scsi_ua_t::nexus_t &n : ua.nexuses)
        if (n.key == key) return n;
    ua.nexuses.push_back({key, {kUaPowerOnReset}});
    return ua.nexuses.back();
}

// A new condition: every nexus's "found clear" mark is out of date.
void bump(scsi_ua_t &ua) {
    uint32_t g = ua.generation.load();
    while (!ua.generation.compare_exchange_weak(g, g + 1 == 0 ? 1 : g + 1)) {
    }
}

}  // namespace


std::string scsi_nexus_key(const scsi_nexus_t &x) {
    std::string n(x.name, strnlen(x.name, x.name_max));
    n.push_back('\0');
    if (x.isid) n.append(reinterpret_cast<const char *>(x.isid), 6);
    return n;
}


void scsi_ua_raise(scsi_ua_t &ua, const std::string &nexus, uint16_t code) {
    std::lock_guard lk(ua.lock);
    add(find_or_add(ua, nexus), code);
    bump(ua);
}

void scsi_ua_raise_all(scsi_ua_t &ua, const std::string &except, uint16_t code) {
    std::lock_guard lk(ua.lock);
    for (scsi_ua_t::nexus_t &n : ua.nexuses)
        if (except.empty() || n.key != except) add(n, code);
    bump(ua);
}

bool scsi_ua_take(scsi_lu_t &lu, const scsi_nexus_t &x, bool clear, uint16_t *code) {
    scsi_ua_t &ua = lu.ua;
    // Read before the look, so a condition established meanwhile moves the
    // generation past what is stored below.
    const uint32_t g = ua.generation.load();
    if (x.ua_clear && x.ua_clear->load() == g) return false;
    const std::string key = scsi_nexus_key(x);
    std::lock_guard lk(ua.lock);
    scsi_ua_t::nexus_t &n = find_or_add(ua, key);
    if (n.pending.empty()) {
        if (x.ua_clear) x.ua_clear->store(g);
        return false;
    }
    *code = n.pending.front();
    if (clear) n.pending.erase(n.pending.begin());
    return true;
}


void scsi_reset(scsi_lu_t &lu, scsi_reset_t kind, const std::string &by_nexus) {
    {
        std::lock_guard lk(lu.pr.lock);
        lu.pr.reserved6 = false;
        lu.pr.holder6.clear();
    }
    // Every nexus is told, the one that asked too (its own initiator's
    // other paths share its name but not its ISID, and multipath software
    // looks for the condition on each): what it kept of the unit is gone.
    (void)by_nexus;
    scsi_ua_raise_all(lu.ua, {}, kind == scsi_reset_t::target_cold ? kUaPowerOn : kUaDeviceReset);
}

void scsi_nexus_lost(scsi_lu_t &lu, const std::string &nexus) {
    std::lock_guard lk(lu.pr.lock);
    if (lu.pr.reserved6 && lu.pr.holder6 == nexus) {
        lu.pr.reserved6 = false;
        lu.pr.holder6.clear();
    }
}
