// Faults of the WebDAV server, injected by a proxy between the library and a
// real Apache mod_dav: 500 and 503 answers, connection resets, stalls and
// bodies cut short. What SYNCHRONIZE CACHE acknowledged must be on the server;
// what is not yet there stays dirty and lands once the server recovers.

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "nuvelka_internal.h"
#include "robust_fixture.h"

namespace rb {
namespace {

using ts::Fault;

const char *fault_name(Fault f) {
    switch (f) {
    case Fault::None: return "none";
    case Fault::Status500: return "500";
    case Fault::Status503: return "503";
    case Fault::Status403: return "403";
    case Fault::Status507: return "507";
    case Fault::Reset: return "reset";
    case Fault::StallSilent: return "stall";
    case Fault::StallAfterHeaders: return "stall after headers";
    case Fault::CutBody: return "cut body";
    case Fault::HoldThenForward: return "hold, then forward";
    case Fault::HoldDropForward: return "drop, then forward late";
    }
    return "?";
}

struct FaultCase {
    const char *method;  // "" hits every method
    Fault fault;
};

std::string describe(const FaultCase &c) {
    return std::string(c.method[0] ? c.method : "every method") + " " + fault_name(c.fault);
}

// A transport that forwards to another one with a short stall window, so
// that stalls can be shown without waiting out the default one for each.
struct ShortStallTransport {
    static inline const belmunta_http *inner = nullptr;
    static constexpr long kStallMs = 1000;
    static inline long stall_ms = kStallMs;

    static int request(void *, const belmunta_http_request *rq, long *code, char **err) {
        belmunta_http_request copy = *rq;
        copy.stall_ms = stall_ms;
        return inner->request(inner->ctx, &copy, code, err);
    }
    static void free_buf(void *, void *p) { inner->free_buf(inner->ctx, p); }
    static inline const belmunta_http record = {sizeof(belmunta_http), 1, nullptr, request, free_buf};

    // Wraps the transport nuvelka_connect installed.
    static void install(long window_ms = kStallMs) {
        stall_ms = window_ms;
        inner = g_http;
        g_http = &record;
    }
};

class ServerFaults : public DavDisk {};

// Sends the command again (a bounded number of times, 250 ms apart) until
// it answers GOOD.
template <class Send>
::testing::AssertionResult eventually_good(Send send, const ts::PduInitiator &ini) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "never sent";
    for (int i = 0; i < 40; ++i) {
        last = is_good(send(), ini);
        if (last) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
}

// Writes in several chunks (into cached ones, into uncached ones, one across
// a chunk boundary that leaves two chunks partly written) with the faults
// switched on before them and after the acknowledged flush.
TEST_F(ServerFaults, AcknowledgedWritesAreOnTheServerDespiteFaults) {
    const FaultCase cases[] = {
        {"PUT", Fault::Status500}, {"PUT", Fault::Status503}, {"PUT", Fault::Reset},
        {"GET", Fault::Reset},     {"GET", Fault::CutBody},   {"", Fault::Status503},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint8_t> model(kDiskBytes, 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;

    unsigned seed = 100;
    uint32_t round = 0;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(describe(c));
        // Each round uses fresh chunks for its partial writes, which are never
        // loaded whole.
        const uint64_t base = uint64_t(round++) * 5 * kBlocksPerChunk;
        ASSERT_LT(base + 5 * kBlocksPerChunk, uint64_t(kDiskBytes / 512));

        // Acknowledged before the faults.
        EXPECT_TRUE(is_good(write(ini, base + 7, pattern(8192, ++seed), model), ini));
        EXPECT_TRUE(is_good(write(ini, base + kBlocksPerChunk, pattern(kChunk, ++seed), model), ini));
        ASSERT_TRUE(is_good(sync_cache(ini), ini));
        EXPECT_TRUE(server_matches(model));

        proxy->set_fault(c.method, c.fault);
        // Writes of whole blocks fetch nothing, so the initiator's writes all
        // succeed: into cached chunks, and across two uncached ones.
        EXPECT_TRUE(is_good(write(ini, base + 64, pattern(4096, ++seed), model), ini));
        EXPECT_TRUE(is_good(write(ini, base + kBlocksPerChunk, pattern(kChunk, ++seed), model), ini));
        const uint64_t across_lba = base + 3 * kBlocksPerChunk - 16;
        EXPECT_TRUE(is_good(write(ini, across_lba, pattern(16384, ++seed), model), ini));

        // Refused PUTs fail the flush, so nothing is acknowledged; only the
        // acknowledged flushes around it promise data. The written blocks go
        // back without the server's bytes around them: a faulty GET does not
        // stop the flush.
        if (std::string(c.method) == "GET") {
            EXPECT_TRUE(is_good(sync_cache(ini), ini));
            EXPECT_EQ(proxy->faulted(c.method), 0u);
        } else {
            EXPECT_TRUE(is_check(sync_cache(ini), kHardwareError, kAscWriteError, ini));
            EXPECT_NE(stat("dirty_chunks"), "0");
            EXPECT_GT(proxy->faulted(c.method), 0u);
        }

        proxy->clear_faults();
        ASSERT_TRUE(is_good(sync_cache(ini), ini));
        EXPECT_EQ(stat("dirty_chunks"), "0");
        EXPECT_TRUE(server_matches(model));
    }
    EXPECT_TRUE(ini.logout()) << ini.last_error;
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(model));
}

// Short outages (a few 503s, resets) within the retry window never reach
// the initiator: the write-back and the chunk read just take longer.
TEST_F(ServerFaults, TransientFaultsAreRiddenOutWithinTheRetryWindow) {
    ASSERT_NO_FATAL_FAILURE(start());
    backend_set_retry_window(std::chrono::milliseconds(15000));
    std::vector<uint8_t> model(kDiskBytes, 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    const FaultCase cases[] = {{"PUT", Fault::Status503}, {"PUT", Fault::Reset}, {"GET", Fault::Status500},
                               {"GET", Fault::Reset}};
    unsigned seed = 300;
    uint32_t chunk = 3;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(describe(c));
        const uint64_t lba = uint64_t(chunk++) * kBlocksPerChunk + 8;
        const uint64_t faulted = proxy->faulted(c.method);
        proxy->set_fault(c.method, c.fault, 2);
        EXPECT_TRUE(is_good(write(ini, lba, pattern(4096, ++seed), model), ini));
        if (std::string(c.method) == "GET") {
            // The write went in without a GET; reading the chunk's
            // unwritten head around it needs one.
            const Result r = ini.read_blocks(lba - 8, 16);
            EXPECT_TRUE(is_good(r, ini));
            EXPECT_TRUE(r.data.size() == 16 * 512 &&
                        std::equal(r.data.begin(), r.data.end(), model.begin() + long((lba - 8) * 512)));
        }
        EXPECT_TRUE(is_good(sync_cache(ini), ini));
        EXPECT_EQ(proxy->faulted(c.method), faulted + 2);
        EXPECT_EQ(stat("dirty_chunks"), "0");
        EXPECT_TRUE(server_matches(model));
    }
    EXPECT_TRUE(ini.logout()) << ini.last_error;
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// While every PUT fails the chunks stay dirty and SYNCHRONIZE CACHE reports
// it; the flush thread keeps trying. Once the server is back, either the
// flush thread or the next SYNCHRONIZE CACHE lands them.
TEST_F(ServerFaults, DirtyChunksLandOnceTheServerRecovers) {
    enum class Recovery { FlushThread, NextSync };
    const struct {
        Fault fault;
        Recovery by;
    } cases[] = {
        {Fault::Status500, Recovery::FlushThread},
        {Fault::Status503, Recovery::NextSync},
        {Fault::Reset, Recovery::FlushThread},
        {Fault::Reset, Recovery::NextSync},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint8_t> model(kDiskBytes, 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;

    unsigned seed = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(fault_name(c.fault)) +
                     (c.by == Recovery::FlushThread ? ", flush thread" : ", next SYNCHRONIZE CACHE"));
        const std::vector<uint8_t> durable = model;
        proxy->set_fault("PUT", c.fault);
        // Three chunks: two whole, one partial (loaded through a working GET).
        for (uint64_t chunk : {4u, 9u, 17u}) {
            const uint64_t lba = chunk * kBlocksPerChunk + (chunk == 9 ? 33 : 0);
            const size_t n = chunk == 9 ? 12288 : kChunk;
            ASSERT_TRUE(is_good(write(ini, lba, pattern(n, ++seed), model), ini));
        }
        EXPECT_EQ(stat("dirty_chunks"), "3");

        EXPECT_TRUE(is_check(sync_cache(ini), kHardwareError, kAscWriteError, ini));
        EXPECT_EQ(stat("dirty_chunks"), "3");
        EXPECT_EQ(nuvelka_flush(), NUVELKA_E_IO);
        EXPECT_FALSE(last_error().empty());
        // The flush thread tries again on its own and fails again.
        const uint64_t puts = proxy->seen("PUT");
        EXPECT_TRUE(proxy->wait_seen("PUT", puts + 1, 20000));
        EXPECT_EQ(stat("dirty_chunks"), "3");
        EXPECT_TRUE(server_matches(durable));

        proxy->clear_faults();
        if (c.by == Recovery::FlushThread) {
            EXPECT_TRUE(poll_until([] { return stat("dirty_chunks") == "0"; }, 30s));
        } else {
            EXPECT_TRUE(is_good(sync_cache(ini), ini));
        }
        EXPECT_EQ(stat("dirty_chunks"), "0");
        EXPECT_TRUE(server_matches(model));
    }
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(model));
}

// A read that misses the cache during an outage gets HARDWARE ERROR /
// UNRECOVERED READ ERROR; cached chunks are still served, and once the
// server is back the same read returns the server's bytes.
TEST_F(ServerFaults, ReadsDuringAnOutageFailAndRecover) {
    const FaultCase cases[] = {
        {"GET", Fault::Status500}, {"GET", Fault::Status503}, {"GET", Fault::Reset},
        {"GET", Fault::CutBody},   {"", Fault::Reset},
    };
    const std::vector<uint8_t> content = pattern(kDiskBytes, 7);
    ASSERT_TRUE(apache_->write_local(name, std::string(content.begin(), content.end())));
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    auto expect_content = [&](const Result &r, uint64_t lba) {
        ASSERT_TRUE(is_good(r, ini));
        ASSERT_EQ(r.data.size(), 65536u);
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), content.begin() + long(lba * 512)));
    };

    const uint64_t cached = 1 * kBlocksPerChunk + 100;
    expect_content(ini.read_blocks(cached, 128), cached);
    uint32_t chunk = 2;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(describe(c));
        const uint64_t lba = uint64_t(chunk++) * kBlocksPerChunk + 5;
        proxy->set_fault(c.method, c.fault);
        EXPECT_TRUE(is_check(ini.read_blocks(lba, 128), kHardwareError, kAscReadError, ini));
        const uint64_t gets = proxy->seen("GET");
        expect_content(ini.read_blocks(cached, 128), cached);
        EXPECT_EQ(proxy->seen("GET"), gets);  // served from the cache
        EXPECT_FALSE(last_error().empty());

        proxy->clear_faults();
        expect_content(ini.read_blocks(lba, 128), lba);
    }
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(content));
}

// A server that takes the request and then says nothing: the read ends in
// an error once the transport's default stall window (61 s) has passed,
// within the two-minute request limit, and the target then serves again.
TEST_F(ServerFaults, StalledServerEndsInErrorWithinTheRequestLimits) {
    ASSERT_NO_FATAL_FAILURE(start());
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    proxy->set_fault("GET", Fault::StallSilent);

    uint8_t cdb[10] = {0x28};
    ts::put32(cdb + 2, 3 * kBlocksPerChunk);
    ts::put16(cdb + 7, 8);
    uint8_t bhs[48];
    ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ini.send_pdu(bhs));
    ts::Pdu rsp;
    // The target pings a silent session meanwhile; an initiator answers.
    for (int pings = 0; pings < 20; ++pings) {
        ASSERT_TRUE(ini.recv_pdu(rsp, 150000)) << "no answer to a read while the server stalls";
        if (rsp.opcode() != 0x20) break;
        uint8_t nop[48] = {0x40, 0x80};
        ts::put32(nop + 16, 0xffffffff);
        ts::put32(nop + 20, rsp.u32(20));
        ts::put32(nop + 24, ini.cmdsn);
        ASSERT_TRUE(ini.send_pdu(nop));
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(rsp.opcode(), 0x21);
    EXPECT_EQ(rsp.bhs[3], 0x02);
    ASSERT_GE(rsp.data.size(), 2u + 13u);
    EXPECT_EQ(rsp.data[2 + 2] & 0x0f, kHardwareError);
    EXPECT_EQ(rsp.data[2 + 12], kAscReadError);
    EXPECT_LT(waited, 125s);
    EXPECT_EQ(last_error().rfind("transport failure: ", 0), 0u) << last_error();

    proxy->clear_faults();
    EXPECT_TRUE(is_good(ini.read_blocks(3 * kBlocksPerChunk, 8), ini));
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// A NOP-Out, reads of cached data, and a write with a SYNCHRONIZE CACHE
// after it are answered while the proxy holds the GET of a cache miss: they
// come back before the held read, which ends only when the stall window
// (10 s here) runs out.
TEST_F(ServerFaults, PingAndCachedReadsAreAnsweredWhileAGetIsHeld) {
    const std::string url = proxy->base_url();
    ASSERT_EQ(nuvelka_connect(url.c_str(), nullptr, nullptr, nullptr), 0) << last_error();
    ShortStallTransport::install(10000);
    ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    // Caches the blocks the reads below ask for (a lone read fetches only
    // a small range around itself).
    ASSERT_TRUE(is_good(ini.read_blocks(3 * kBlocksPerChunk, 256), ini));
    const uint64_t gets = proxy->seen("GET");
    proxy->set_fault("GET", Fault::StallSilent);

    uint8_t cdb[10] = {0x28};
    ts::put32(cdb + 2, 5 * kBlocksPerChunk);
    ts::put16(cdb + 7, 8);
    uint8_t bhs[48];
    const uint32_t read_itt = ini.itt++;
    ts::PduInitiator::scsi_cmd_bhs(bhs, read_itt, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
    ASSERT_TRUE(ini.send_pdu(bhs));
    ASSERT_TRUE(proxy->wait_seen("GET", gets + 1, 30000)) << "the read never reached the server";

    uint8_t nop[48] = {0x40, 0x80};
    ts::put32(nop + 16, 0x77);
    ts::put32(nop + 20, 0xffffffff);
    ts::put32(nop + 24, ini.cmdsn);
    ASSERT_TRUE(ini.send_pdu(nop));
    ts::Pdu p;
    ASSERT_TRUE(ini.recv_pdu(p, 60000)) << ini.last_error;
    EXPECT_EQ(p.opcode(), 0x20) << "the first answer is not the ping's (ITT " << p.u32(16) << ")";
    EXPECT_EQ(p.u32(16), 0x77u);

    // Cached reads sent back to back, each needing a worker of its own while
    // one is held by the GET.
    constexpr int kCached = 24;
    const uint32_t first_cached = ini.itt;
    for (int k = 0; k < kCached; ++k) {
        ts::put32(cdb + 2, 3 * kBlocksPerChunk + 8 * k);
        ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
        ASSERT_TRUE(ini.send_pdu(bhs));
    }
    int cached_done = 0;

    // A write into a cached chunk, then a flush, which sends it to the server.
    const uint64_t puts = proxy->seen("PUT");
    uint8_t wcdb[10] = {0x2a};
    ts::put32(wcdb + 2, 3 * kBlocksPerChunk + 64);
    ts::put16(wcdb + 7, 8);
    const uint32_t write_itt = ini.itt++;
    ts::PduInitiator::scsi_cmd_bhs(bhs, write_itt, ini.cmdsn++, 4096, wcdb, sizeof wcdb, false, true);
    ASSERT_TRUE(ini.send_pdu(bhs, pattern(4096, 77)));
    uint8_t scdb[10] = {0x35};
    const uint32_t sync_itt = ini.itt++;
    ts::PduInitiator::scsi_cmd_bhs(bhs, sync_itt, ini.cmdsn++, 0, scdb, sizeof scdb, false, false);
    ASSERT_TRUE(ini.send_pdu(bhs));
    bool write_done = false, sync_done = false;
    uint64_t puts_at_sync = 0;

    // The held read ends in an error after the stall window; then reads work.
    // The target's own pings meanwhile are answered, as an initiator would.
    for (int k = 0; k < 22 + kCached && p.u32(16) != read_itt; ++k) {
        ASSERT_TRUE(ini.recv_pdu(p, 150000)) << ini.last_error;
        if (p.opcode() == 0x25 && p.u32(16) - first_cached < kCached && (p.bhs[1] & 0x01) && p.bhs[3] == 0) ++cached_done;
        const bool good = p.opcode() == 0x21 && p.bhs[2] == 0 && p.bhs[3] == 0;
        if (good && p.u32(16) == write_itt) write_done = true;
        if (good && p.u32(16) == sync_itt) {
            sync_done = true;
            puts_at_sync = proxy->seen("PUT");
        }
        if (p.opcode() == 0x20 && p.u32(20) != 0xffffffff) {
            uint8_t pong[48] = {0x40, 0x80};
            ts::put32(pong + 16, 0xffffffff);
            ts::put32(pong + 20, p.u32(20));
            ts::put32(pong + 24, ini.cmdsn);
            ASSERT_TRUE(ini.send_pdu(pong));
        }
    }
    EXPECT_EQ(p.opcode(), 0x21);
    EXPECT_EQ(p.bhs[3], 0x02);
    EXPECT_EQ(cached_done, kCached) << "cached reads waited behind the held GET";
    EXPECT_TRUE(write_done) << "the write waited behind the held GET";
    EXPECT_TRUE(sync_done) << "the flush waited behind the held GET";
    EXPECT_GT(puts_at_sync, puts) << "the flush answered before its write-back";
    proxy->clear_faults();
    EXPECT_TRUE(is_good(ini.read_blocks(5 * kBlocksPerChunk, 8), ini));
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// ABORT TASK, and a LUN RESET, of a read that waits for a GET the server
// holds are answered while the GET is still held (the default stall window
// is a minute, the answers come long before): the command stops waiting,
// its GET goes on, and the session serves other reads meanwhile.
TEST_F(ServerFaults, AbortOfAReadHeldByTheServerIsAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    backend_set_retry_window(std::chrono::milliseconds(120000));
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    const struct {
        const char *what;
        uint8_t function;  // ABORT TASK (1) or LOGICAL UNIT RESET (5)
        uint64_t chunk;
    } cases[] = {{"abort task", 1, 2}, {"lun reset", 5, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t gets = proxy->seen("GET");
        proxy->set_fault("GET", Fault::StallSilent);
        uint8_t cdb[10] = {0x28};
        ts::put32(cdb + 2, static_cast<uint32_t>(c.chunk * kBlocksPerChunk));
        ts::put16(cdb + 7, 8);
        uint8_t bhs[48];
        const uint32_t read_itt = ini.itt++;
        ts::PduInitiator::scsi_cmd_bhs(bhs, read_itt, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
        ASSERT_TRUE(ini.send_pdu(bhs));
        ASSERT_TRUE(proxy->wait_seen("GET", gets + 1, 30000)) << "the read never reached the server";

        uint8_t tmf[48] = {0x02 | 0x40, uint8_t(0x80 | c.function)};
        const uint32_t tmf_itt = ini.itt++;
        ts::put32(tmf + 16, tmf_itt);
        ts::put32(tmf + 20, c.function == 1 ? read_itt : 0xffffffff);
        ts::put32(tmf + 24, ini.cmdsn);
        ASSERT_TRUE(ini.send_pdu(tmf));
        ts::Pdu p;
        for (int k = 0; k < 8; ++k) {
            // Far less than the stall: the answer does not wait for the GET.
            ASSERT_TRUE(ini.recv_pdu(p, 20000)) << "no answer to the task management function";
            if (p.opcode() == 0x22) break;
            EXPECT_NE(p.u32(16), read_itt) << "the aborted read was answered";
        }
        ASSERT_EQ(p.opcode(), 0x22);
        EXPECT_EQ(p.u32(16), tmf_itt);
        EXPECT_EQ(p.bhs[2], 0) << "function complete";
        ini.last_statsn = p.u32(24);
        proxy->clear_faults();
        // (A reset's unit attention comes first.)
        EXPECT_TRUE(eventually_good([&] { return ini.read_blocks((c.chunk + 1) * kBlocksPerChunk, 8); }, ini));
    }
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// Reads of 32 chunks at once on one connection, while the server holds
// every GET: all 32 requests are out together, though a connection has only
// a few workers (a command that misses is parked, not waited for).
TEST_F(ServerFaults, ReadsOfManyChunksAreAllInFlightAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    backend_set_retry_window(std::chrono::milliseconds(60000));  // a read waits out the hold
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    const uint64_t gets = proxy->seen("GET");
    proxy->set_fault("GET", Fault::HoldThenForward, -1, {.hold_ms = 10000});
    constexpr int kReads = 32;
    for (int k = 0; k < kReads; ++k) {
        uint8_t cdb[10] = {0x28};
        ts::put32(cdb + 2, static_cast<uint32_t>((k % 4) * kBlocksPerChunk + (k / 4) * 512));
        ts::put16(cdb + 7, 8);
        uint8_t bhs[48];
        ts::PduInitiator::scsi_cmd_bhs(bhs, ini.itt++, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
        ASSERT_TRUE(ini.send_pdu(bhs));
    }
    // Before the first held GET is let go.
    EXPECT_TRUE(proxy->wait_seen("GET", gets + kReads, 8000)) << proxy->seen("GET") - gets << " GETs out at once";
    proxy->clear_faults();
}

// Flushes whose write-backs the server holds wait without a thread: more
// of them than a connection has workers, and a read of a chunk not cached
// sent after them is still answered long before the PUTs are let go; then
// every flush is answered GOOD, each after its write-back.
TEST_F(ServerFaults, FlushesHeldByTheServerDoNotHoldUpReads) {
    ASSERT_NO_FATAL_FAILURE(start());
    backend_set_retry_window(std::chrono::milliseconds(60000));  // a flush waits out the hold
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(kDiskBytes, 0);
    const uint64_t puts = proxy->seen("PUT");
    proxy->set_fault("PUT", Fault::HoldThenForward, -1, {.hold_ms = 8000});
    ASSERT_TRUE(is_good(write(ini, 2 * kBlocksPerChunk, pattern(4096, 41), model), ini));
    ASSERT_TRUE(is_good(write(ini, 6 * kBlocksPerChunk, pattern(4096, 42), model), ini));
    constexpr int kSyncs = 4;
    uint8_t bhs[48];
    std::vector<uint32_t> syncs;
    for (int k = 0; k < kSyncs; ++k) {
        uint8_t scdb[10] = {0x35};
        syncs.push_back(ini.itt++);
        ts::PduInitiator::scsi_cmd_bhs(bhs, syncs.back(), ini.cmdsn++, 0, scdb, sizeof scdb, false, false);
        ASSERT_TRUE(ini.send_pdu(bhs));
    }
    ASSERT_TRUE(proxy->wait_seen("PUT", puts + 1, 5000)) << "no write-back reached the server";
    uint8_t cdb[10] = {0x28};
    ts::put32(cdb + 2, 9 * kBlocksPerChunk);
    ts::put16(cdb + 7, 8);
    const uint32_t read_itt = ini.itt++;
    ts::PduInitiator::scsi_cmd_bhs(bhs, read_itt, ini.cmdsn++, 4096, cdb, sizeof cdb, true, false);
    ASSERT_TRUE(ini.send_pdu(bhs));
    const auto sent = std::chrono::steady_clock::now();
    bool read_done = false;
    int good_syncs = 0;
    ts::Pdu p;
    for (int k = 0; k < 40 && (!read_done || good_syncs < kSyncs); ++k) {
        ASSERT_TRUE(ini.recv_pdu(p, 30000)) << ini.last_error;
        if (p.u32(16) == read_itt && (p.opcode() == 0x21 || (p.opcode() == 0x25 && (p.bhs[1] & 0x01)))) {
            read_done = true;
            EXPECT_EQ(0, p.bhs[3]) << "the read failed";
            EXPECT_EQ(0, good_syncs) << "the read was answered after a flush";
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5))
                << "the read waited for the held PUTs";
        }
        if (p.opcode() == 0x21 && std::find(syncs.begin(), syncs.end(), p.u32(16)) != syncs.end()) {
            EXPECT_EQ(0, p.bhs[3]) << "a flush failed";
            EXPECT_GE(proxy->seen("PUT"), puts + 2);
            ++good_syncs;
        }
    }
    EXPECT_TRUE(read_done);
    EXPECT_EQ(kSyncs, good_syncs);
    proxy->clear_faults();
    EXPECT_EQ(stat("dirty_chunks"), "0");
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// The same stalls with a short stall window: silent, and after the header
// block of a 206; reads, write-backs and the probe of a start all end in an
// error instead of hanging.
TEST_F(ServerFaults, StallsEndInErrorsWithAShortStallWindow) {
    const std::string url = proxy->base_url();
    ASSERT_EQ(nuvelka_connect(url.c_str(), nullptr, nullptr, nullptr), 0);
    ShortStallTransport::install();

    // The probe of a start.
    proxy->set_fault("PROPFIND", Fault::StallSilent);
    EXPECT_EQ(nuvelka_start(name.c_str(), kDiskBytes, ts::free_port()), NUVELKA_E_IO);
    EXPECT_EQ(last_error().rfind("transport failure: ", 0), 0u) << last_error();
    EXPECT_EQ(stat("running"), "0");
    proxy->clear_faults();
    ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();

    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    std::vector<uint8_t> model(kDiskBytes, 0);
    uint32_t chunk = 1;
    for (Fault f : {Fault::StallSilent, Fault::StallAfterHeaders}) {
        SCOPED_TRACE(std::string("GET ") + fault_name(f));
        const uint64_t lba = uint64_t(chunk++) * kBlocksPerChunk;
        proxy->set_fault("GET", f);
        EXPECT_TRUE(is_check(ini.read_blocks(lba, 16), kHardwareError, kAscReadError, ini));
        proxy->clear_faults();
        EXPECT_TRUE(is_good(ini.read_blocks(lba, 16), ini));
    }
    {
        SCOPED_TRACE("PUT stall");
        // The fault comes first: a whole written chunk is written back in
        // the background at once, which could land it before the flush. A
        // held write is never given up while its connection is open: the
        // server answers it late.
        proxy->set_fault("PUT", Fault::HoldThenForward, -1, {.hold_ms = 3000});
        ASSERT_TRUE(is_good(write(ini, 20 * kBlocksPerChunk, pattern(kChunk, 31), model), ini));
        EXPECT_TRUE(is_check(sync_cache(ini), kHardwareError, kAscWriteError, ini));
        EXPECT_EQ(stat("dirty_chunks"), "1");
        proxy->clear_faults();
        // The SYNC was answered at its retry window, before the server
        // answered the held write: a later one succeeds once it has.
        EXPECT_TRUE(eventually_good([&] { return sync_cache(ini); }, ini));
        EXPECT_TRUE(server_matches(model));
    }
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
}

// nuvelka_stop while the write-backs fail returns in bounded time with -12,
// the count of chunks not on the server and the backend's message, which
// shows no credential. The target stays stopped, the chunks stay: a start is
// refused, and once the server is back the next stop writes them, so every
// acknowledged byte is on the server.
TEST_F(ServerFaults, StopDuringAnOutageKeepsTheChunksForTheNextStop) {
    const struct {
        Fault fault;
        bool short_window;
        const char *message_part;
    } cases[] = {
        {Fault::Status500, false, "returned HTTP 500"},
        {Fault::Reset, false, "transport failure: "},
        // Answered at the retry window, before the server answers the held write.
        {Fault::HoldThenForward, true, "no answer from the server within the retry window"},
    };
    const std::string userinfo = "robust:hunter2-secret@";
    for (const auto &c : cases) {
        SCOPED_TRACE(fault_name(c.fault));
        ASSERT_NO_FATAL_FAILURE(start(userinfo, "robust", "pw-secret"));
        if (c.short_window) {
            // Restart with the short window in place for every request.
            ASSERT_EQ(nuvelka_stop(), 0);
            ShortStallTransport::install();
            ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();
        }
        // The file keeps what the case before wrote.
        const std::string before = server_file();
        ASSERT_EQ(before.size(), size_t(kDiskBytes));
        std::vector<uint8_t> model(before.begin(), before.end());
        ts::PduInitiator ini;
        ASSERT_TRUE(login(ini, port)) << ini.last_error;
        ASSERT_TRUE(is_good(write(ini, 0, pattern(kChunk, 41), model), ini));
        ASSERT_TRUE(is_good(sync_cache(ini), ini)) << last_error();
        const std::vector<uint8_t> durable = model;
        // The fault comes first, so the flush thread cannot land these.
        proxy->set_fault("PUT", c.fault, -1, {.hold_ms = 8000});
        ASSERT_TRUE(is_good(write(ini, 2 * kBlocksPerChunk + 8, pattern(4096, 42), model), ini));
        ASSERT_TRUE(is_good(write(ini, 6 * kBlocksPerChunk, pattern(kChunk, 43), model), ini));
        // Stop once the flush thread is inside a failing write-back.
        const uint64_t puts = proxy->seen("PUT");
        ASSERT_TRUE(proxy->wait_seen("PUT", puts + 1, 20000));
        auto stop = std::async(std::launch::async, [] { return nuvelka_stop(); });
        ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "nuvelka_stop hangs on a failing flush";
        EXPECT_EQ(stop.get(), NUVELKA_E_IO);
        const std::string msg = last_error();
        EXPECT_NE(msg.find("2 chunks are not on the server"), std::string::npos) << msg;
        EXPECT_NE(msg.find("call nuvelka_stop again to retry"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
        EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
        EXPECT_EQ(stat("running"), "0");
        EXPECT_EQ(stat("dirty_chunks"), "2");
        EXPECT_TRUE(ini.wait_closed(5000));
        EXPECT_TRUE(server_matches(durable));

        // A start would lose them; a stop during the outage fails again.
        EXPECT_EQ(nuvelka_start(name.c_str(), kDiskBytes, port), NUVELKA_E_STATE);
        EXPECT_NE(last_error().find("2 chunks of the stopped target are not on the server"), std::string::npos)
            << last_error();
        EXPECT_EQ(nuvelka_stop(), NUVELKA_E_IO);
        EXPECT_NE(last_error().find("2 chunks are not on the server"), std::string::npos) << last_error();

        proxy->clear_faults();
        // A stalled attempt may still be on its way: the next stops wait for it.
        int final_rc = nuvelka_stop();
        for (int i = 0; i < 80 && final_rc == NUVELKA_E_IO; ++i) {
            std::this_thread::sleep_for(250ms);
            final_rc = nuvelka_stop();
        }
        ASSERT_EQ(final_rc, 0) << last_error();
        EXPECT_EQ(stat("dirty_chunks"), "0");
        EXPECT_TRUE(server_matches(model));
        EXPECT_EQ(nuvelka_stop(), NUVELKA_E_STATE);  // released: nothing left to stop
        ASSERT_EQ(start_target(name, kDiskBytes, &port), 0) << last_error();
        ASSERT_EQ(nuvelka_stop(), 0) << last_error();
        EXPECT_TRUE(server_matches(model));
        nuvelka_disconnect();
    }
}

// Only the disconnect gives up the chunks a failed stop kept, and says how
// many; the server keeps what was there before, and the next connection
// starts cleanly.
TEST_F(ServerFaults, DisconnectAfterAFailedStopDiscardsAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint8_t> model(kDiskBytes, 0);
    ts::PduInitiator ini;
    ASSERT_TRUE(login(ini, port)) << ini.last_error;
    ASSERT_TRUE(is_good(write(ini, 0, pattern(kChunk, 51), model), ini));
    ASSERT_TRUE(is_good(sync_cache(ini), ini));
    const std::vector<uint8_t> durable = model;
    proxy->set_fault("PUT", Fault::Status503);
    for (uint64_t chunk : {3u, 5u, 8u})
        ASSERT_TRUE(is_good(write(ini, chunk * kBlocksPerChunk, pattern(kChunk, 52 + unsigned(chunk)), model), ini));
    EXPECT_EQ(nuvelka_stop(), NUVELKA_E_IO);
    EXPECT_NE(last_error().find("3 chunks are not on the server"), std::string::npos) << last_error();

    EXPECT_EQ(nuvelka_disconnect(), NUVELKA_E_IO);
    EXPECT_NE(last_error().find("3 chunks (6 MiB)"), std::string::npos) << last_error();
    EXPECT_NE(last_error().find("discarded"), std::string::npos) << last_error();
    EXPECT_EQ(stat("connected"), "0");
    EXPECT_EQ(stat("dirty_chunks"), "0");
    EXPECT_EQ(nuvelka_disconnect(), 0);  // nothing left to discard
    EXPECT_TRUE(server_matches(durable));

    proxy->clear_faults();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(nuvelka_stop(), 0) << last_error();
    EXPECT_TRUE(server_matches(durable));
}

}  // namespace
}  // namespace rb
