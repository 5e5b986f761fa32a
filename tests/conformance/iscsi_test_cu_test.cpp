// libiscsi's conformance suite (iscsi-test-cu) against a mock target: one
// test case per suite, each of its tests run alone in a folder of its own
// with a time limit. Any failure, hang or crash that is not listed below as
// expected fails the suite. A test that skips itself (it says "[SKIPPED]":
// CUnit counts it as passed) counts as skipped, and a skip that is not
// listed below as expected fails the suite too, so a command that stops
// being offered cannot hide behind a pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nuvelka.h"
#include "process.h"

namespace {

constexpr int kTestTimeoutMs = 30000;
// A test expected to fail may hang: it need not hold the suite up as long.
constexpr int kExpectedBadTimeoutMs = 10000;
constexpr long long kDiskBytes = 64ll << 20;

// Tests expected to fail for now, and why. A listed test that passes is
// reported, not failed, so the list can shrink as the target grows.
const std::set<std::string> kExpectedToFail = {
    // libiscsi 1.19's test asserts on a flag its TMF callback sets before
    // the callback can have run, so it fails against any target when it
    // runs. (Run after AbortTaskSimpleAsync in one process it reports a
    // pass, but only because that test leaves no iSCSI context and this
    // one then skips itself.)
    "ALL.iSCSITMF.LUNResetSimpleAsync",
};

// Tests expected to skip themselves, and why: what the disk is not (thin
// provisioned, removable, write protected, with protection information),
// what the target does not offer, and what the suite needs of its command
// line (leave to sanitize).
const char *const kNotThin = "the disk is fully provisioned";
const char *const kNotRemovable = "the medium is not removable";
const char *const kNotOffered = "the command is not offered";
const char *const kNoSanitize = "the suite runs without --allow-sanitize";
const std::map<std::string, const char *> kExpectedSkips = {
    {"ALL.CompareAndWrite.InvalidDataOutSize", kNotThin},
    {"ALL.ExtendedCopy.Simple", kNotOffered},
    {"ALL.ExtendedCopy.ParamHdr", kNotOffered},
    {"ALL.ExtendedCopy.DescrLimits", kNotOffered},
    {"ALL.ExtendedCopy.DescrType", kNotOffered},
    {"ALL.ExtendedCopy.ValidTgtDescr", kNotOffered},
    {"ALL.ExtendedCopy.ValidSegDescr", kNotOffered},
    {"ALL.GetLBAStatus.UnmapSingle", kNotThin},
    {"ALL.Inquiry.BlockLimits", kNotThin},
    {"ALL.PreventAllow.Simple", kNotRemovable},
    {"ALL.PreventAllow.Eject", kNotRemovable},
    {"ALL.PreventAllow.ITNexusLoss", kNotRemovable},
    {"ALL.PreventAllow.Logout", kNotRemovable},
    {"ALL.PreventAllow.WarmReset", kNotRemovable},
    {"ALL.PreventAllow.ColdReset", kNotRemovable},
    {"ALL.PreventAllow.LUNReset", kNotRemovable},
    {"ALL.PreventAllow.2ITNexuses", kNotRemovable},
    {"ALL.ReadDefectData10.Simple", kNotOffered},
    {"ALL.ReadDefectData12.Simple", kNotOffered},
    {"ALL.ReadOnly.ReadOnlySBC", "the disk is not write protected"},
    {"ALL.ReceiveCopyResults.CopyStatus", kNotOffered},
    {"ALL.ReceiveCopyResults.OpParams", kNotOffered},
    {"ALL.Sanitize.BlockErase", kNoSanitize},
    {"ALL.Sanitize.BlockEraseReserved", kNoSanitize},
    {"ALL.Sanitize.CryptoErase", kNoSanitize},
    {"ALL.Sanitize.CryptoEraseReserved", kNoSanitize},
    {"ALL.Sanitize.ExitFailureMode", kNoSanitize},
    {"ALL.Sanitize.InvalidServiceAction", kNoSanitize},
    {"ALL.Sanitize.Overwrite", kNoSanitize},
    {"ALL.Sanitize.OverwriteReserved", kNoSanitize},
    {"ALL.Sanitize.Readonly", kNoSanitize},
    {"ALL.Sanitize.Reservations", kNoSanitize},
    {"ALL.Sanitize.Reset", kNoSanitize},
    {"ALL.StartStopUnit.Simple", kNotRemovable},
    {"ALL.Unmap.Simple", kNotThin},
    {"ALL.Unmap.VPD", kNotThin},
    {"ALL.Unmap.ZeroBlocks", kNotThin},
    {"ALL.WriteAtomic16.Simple", kNotOffered},
    {"ALL.WriteAtomic16.BeyondEol", kNotOffered},
    {"ALL.WriteAtomic16.ZeroBlocks", kNotOffered},
    {"ALL.WriteAtomic16.WriteProtect", kNotOffered},
    {"ALL.WriteAtomic16.DpoFua", kNotOffered},
    {"ALL.WriteAtomic16.VPD", kNotOffered},
    {"ALL.WriteSame10.Unmap", kNotThin},
    {"ALL.WriteSame10.UnmapUnaligned", kNotThin},
    {"ALL.WriteSame10.UnmapUntilEnd", kNotThin},
    {"ALL.WriteSame10.InvalidDataOutSize", kNotThin},
    {"ALL.WriteSame16.Unmap", kNotThin},
    {"ALL.WriteSame16.UnmapUnaligned", kNotThin},
    {"ALL.WriteSame16.UnmapUntilEnd", kNotThin},
    {"ALL.WriteSame16.InvalidDataOutSize", kNotThin},
};

// The tests of one suite, as iscsi-test-cu lists them.
std::vector<std::string> tests_of(const std::string &suite) {
    ts::RunResult r = ts::run({"iscsi-test-cu", "-l"}, 30000);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    const std::string prefix = "ALL." + suite + ".";
    for (std::string name; in >> name;)
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find('.', prefix.size()) == std::string::npos)
            out.push_back(name);
    return out;
}

enum class outcome { pass, skip, fail, hang, crash, no_result };

const char *describe(outcome o) {
    switch (o) {
    case outcome::pass: return "passed";
    case outcome::skip: return "skipped itself";
    case outcome::fail: return "failed";
    case outcome::hang: return "hung (time limit)";
    case outcome::crash: return "crashed";
    default: return "left no result";
    }
}

// The multipath tests get the target twice: two sessions, two paths to
// the one disk.
outcome run_one(const std::string &test, const std::string &url, const ts::TempDir &dir, int timeout_ms,
                std::string *log, bool two_paths) {
    const std::string folder = dir.file(test);
    ts::run({"mkdir", "-p", folder}, 10000);
    // -d allows the write tests, -x writes the results into the current
    // folder (hence env -C, which execs the suite under the same PID).
    std::vector<std::string> argv = {"env", "-C", folder, "iscsi-test-cu", "-d", "-x", "-t", test, url};
    if (two_paths) argv.push_back(url);
    ts::RunResult r = ts::run(argv, timeout_ms);
    *log = r.out + r.err;
    if (r.timed_out) return outcome::hang;
    // The suite exits 1 when a test failed; anything else (a signal, or an
    // error before the tests ran) is a crash.
    if (r.exit_code != 0 && r.exit_code != 1) return outcome::crash;
    const std::string xml = ts::read_file(folder + "/CUnitAutomated-Results.xml");
    if (xml.find("CUNIT_RUN_TEST_FAILURE") != std::string::npos || r.exit_code == 1) return outcome::fail;
    if (xml.find("CUNIT_RUN_TEST_SUCCESS") == std::string::npos) return outcome::no_result;
    // A test that finds what it needs missing passes without testing
    // (CU_PASS) and logs why, marked so.
    if (log->find("[SKIPPED]") != std::string::npos) return outcome::skip;
    return outcome::pass;
}

class IscsiTestCu : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (ts::which("iscsi-test-cu").empty()) GTEST_SKIP() << "iscsi-test-cu (libiscsi-bin) is not installed";
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, nullptr), 0) << nuvelka_last_error();
        // A free port can be taken by someone else before the bind: try a few.
        for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
            port_ = ts::free_port();
            started_ = nuvelka_start(dir_.file("disk.img").c_str(), kDiskBytes, port_) == 0;
        }
        ASSERT_TRUE(started_) << nuvelka_last_error();
    }

    void TearDown() override {
        if (started_) {
            EXPECT_EQ(nuvelka_stop(), 0) << nuvelka_last_error();
        }
        nuvelka_disconnect();
    }

    std::string url() const {
        return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" NUVELKA_TARGET_IQN "/0";
    }

    ts::TempDir dir_;
    int port_ = 0;
    bool started_ = false;
};

// The line of a log that says why the test skipped itself.
std::string skip_reason(const std::string &log) {
    const std::size_t at = log.find("[SKIPPED]");
    if (at == std::string::npos) return {};
    const std::size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_P(IscsiTestCu, Suite) {
    const std::vector<std::string> tests = tests_of(GetParam());
    ASSERT_FALSE(tests.empty()) << "iscsi-test-cu lists no test in " << GetParam();
    int passed = 0, skipped = 0;
    for (const std::string &t : tests) {
        std::string log;
        const bool expected_bad = kExpectedToFail.count(t) != 0;
        const auto skip = kExpectedSkips.find(t);
        const outcome o = run_one(t, url(), dir_, expected_bad ? kExpectedBadTimeoutMs : kTestTimeoutMs, &log,
                                  std::string(GetParam()) == "MultipathIO");
        if (o == outcome::pass) {
            ++passed;
            if (expected_bad) std::printf("%s passes: it can leave the expected-to-fail list\n", t.c_str());
            if (skip != kExpectedSkips.end())
                std::printf("%s runs and passes: it can leave the expected skips\n", t.c_str());
            continue;
        }
        if (o == outcome::skip) {
            ++skipped;
            if (skip != kExpectedSkips.end() || expected_bad) continue;
            ADD_FAILURE() << t << " skipped itself, which is not expected: " << skip_reason(log) << "\n" << log;
            continue;
        }
        if (expected_bad) {
            std::printf("%s %s, as expected for now\n", t.c_str(), describe(o));
            continue;
        }
        ADD_FAILURE() << t << " " << describe(o) << "\n" << log;
    }
    std::printf("%s: %zu tests, %d run and passed, %d skipped themselves\n", GetParam(), tests.size(), passed,
                skipped);
}

// The write-protect suite against a read-only target: it skips itself on a
// writable disk, so it must be seen to run its checks here.
class IscsiTestCuReadOnly : public ::testing::Test {
protected:
    void SetUp() override {
        if (ts::which("iscsi-test-cu").empty()) GTEST_SKIP() << "iscsi-test-cu (libiscsi-bin) is not installed";
        const std::string disk = dir_.file("disk.img");
        ASSERT_TRUE(ts::write_file(disk, std::string(static_cast<std::size_t>(kDiskBytes), '\x11')));
        ASSERT_EQ(nuvelka_connect("mock", nullptr, nullptr, "{\"read_only\":true}"), 0) << nuvelka_last_error();
        for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
            port_ = ts::free_port();
            started_ = nuvelka_start(disk.c_str(), 0, port_) == 0;
        }
        ASSERT_TRUE(started_) << nuvelka_last_error();
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(nuvelka_stop(), 0) << nuvelka_last_error();
        }
        nuvelka_disconnect();
    }
    std::string url() const { return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" NUVELKA_TARGET_IQN "/0"; }

    ts::TempDir dir_;
    int port_ = 0;
    bool started_ = false;
};

TEST_F(IscsiTestCuReadOnly, ReadOnlySuitePassesWithoutSkipping) {
    const std::vector<std::string> tests = tests_of("ReadOnly");
    ASSERT_FALSE(tests.empty()) << "iscsi-test-cu lists no test in ReadOnly";
    for (const std::string &t : tests) {
        std::string log;
        const outcome o = run_one(t, url(), dir_, kTestTimeoutMs, &log, false);
        // The one check it may skip is of UNMAP, which a fully provisioned
        // disk does not offer.
        bool other_skip = false;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("[SKIPPED]") != std::string::npos &&
                line.find("UNMAP is not implemented") == std::string::npos)
                other_skip = true;
        EXPECT_TRUE(o == outcome::pass || (o == outcome::skip && !other_skip))
            << t << " " << describe(o) << "\n" << log;
        // Checks of commands the target does not have are skipped one by
        // one; the whole test skips itself on a disk it finds writable.
        EXPECT_EQ(log.find("not write-protected"), std::string::npos) << t << " skipped itself:\n" << log;
    }
    // The data is as it was: nothing the suite sent was written.
    EXPECT_EQ(ts::read_file(dir_.file("disk.img")), std::string(static_cast<std::size_t>(kDiskBytes), '\x11'));
}

INSTANTIATE_TEST_SUITE_P(All, IscsiTestCu,
                         ::testing::Values("CompareAndWrite", "ExtendedCopy", "GetLBAStatus", "Inquiry",
                                           "Mandatory", "ModeSense6", "NoMedia", "OrWrite", "Prefetch10",
                                           "Prefetch16", "PreventAllow", "PrinReadKeys", "PrinServiceactionRange",
                                           "PrinReportCapabilities", "ProutRegister", "ProutReserve", "ProutClear",
                                           "ProutPreempt", "Read6", "Read10", "Read12", "Read16", "ReadCapacity10",
                                           "ReadCapacity16", "ReadDefectData10", "ReadDefectData12", "ReadOnly",
                                           "ReceiveCopyResults", "ReportSupportedOpcodes", "Reserve6", "Sanitize",
                                           "StartStopUnit", "TestUnitReady", "Unmap", "Verify10", "Verify12",
                                           "Verify16", "Write10", "Write12", "Write16", "WriteAtomic16",
                                           "WriteSame10", "WriteSame16", "WriteVerify10", "WriteVerify12",
                                           "WriteVerify16", "iSCSIcmdsn", "iSCSIdatasn", "iSCSIResiduals",
                                           "iSCSITMF", "MultipathIO"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
