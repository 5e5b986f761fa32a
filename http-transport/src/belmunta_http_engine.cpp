// The request engine: each of its loops (a thread) drives the requests it
// was given, the least busy loop taking the next one. With the libcurl
// transport they are transfers on the loop's multi handle (its connection
// cache is shared by all of them); their easy handles are kept per identity
// so that what a server asked for in authentication stays with them. Any
// other transport record is called synchronously on a few pool threads,
// whose answers come back to the one loop's thread.
#include "belmunta-http-engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "curl_common.h"

namespace belmunta {

namespace {

using namespace belmunta_curl;
using steady = std::chrono::steady_clock;

constexpr std::size_t kIdleHandlesMax = 64;
constexpr long kMaxConnects = 128;
constexpr unsigned kPoolThreads = 32;  // only for a transport without the multi interface
constexpr int kPollSliceMs = 1000;

}  // namespace

struct http_engine::impl {
    // A request's own copy of what its record points at.
    struct transfer {
        impl *eng = nullptr;
        uint64_t gen = 0;  // cancel_all generation it was submitted in
        std::string method, url, username, password;
        std::vector<std::string> lines;
        std::vector<const char *> line_ptrs;
        belmunta_http_request rq{};
        int (*caller_stop)(void *) = nullptr;
        void *caller_stop_user = nullptr;
        done_fn done;
        // libcurl only
        CURL *easy = nullptr;
        std::size_t identity = 0;
        bool authed = false;
        xfer x{};
        curl_slist *list = nullptr;
        char errbuf[CURL_ERROR_SIZE] = {};
        steady::time_point t0{};
    };
    using transfer_ptr = std::unique_ptr<transfer>;

    struct idle_handle {
        CURL *easy;
        std::size_t identity;
        bool authed;
    };

    const belmunta_http *http;
    const belmunta_http_curl_config *cfg = nullptr;
    bool curl = false;
    CURLM *multi = nullptr;

    mutable std::mutex mu;
    std::condition_variable wake;       // the loop, without libcurl
    std::condition_variable pool_wake;  // the pool threads
    std::deque<transfer_ptr> incoming;
    std::deque<transfer_ptr> sync_queue;
    std::deque<task_fn> posted;
    std::multimap<steady::time_point, task_fn> timers;
    bool stop = false;
    bool cancel_asked = false;
    unsigned pool_idle = 0;
    std::atomic<uint64_t> gen{0};
    std::atomic<std::size_t> inflight{0};
    std::vector<std::thread> pool;
    std::thread loop;
    std::thread::id loop_id;

    // The loop's own.
    std::unordered_map<CURL *, transfer_ptr> running;
    std::vector<idle_handle> idle;

    explicit impl(const belmunta_http *h) : http(h) {
        curl = is_curl_transport(h);
        if (curl) {
            global_init();
            cfg = static_cast<const belmunta_http_curl_config *>(h->ctx);
            multi = curl_multi_init();
            if (multi == nullptr) curl = false;  // no multi handle: the pool does it
        }
        if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnects);
    }

    ~impl() {
        for (const idle_handle &h : idle) curl_easy_cleanup(h.easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    void kick() {
        if (curl)
            curl_multi_wakeup(multi);
        else
            wake.notify_all();
    }

    static int engine_stop(void *user) {
        auto *t = static_cast<transfer *>(user);
        if (t->eng->gen.load(std::memory_order_relaxed) != t->gen) return 1;
        return t->caller_stop != nullptr ? t->caller_stop(t->caller_stop_user) : 0;
    }

    transfer_ptr copy_of(const belmunta_http_request &in, done_fn done) {
        auto t = std::make_unique<transfer>();
        t->eng = this;
        t->gen = gen.load();
        std::memcpy(&t->rq, &in, std::min<std::size_t>(in.struct_size, sizeof t->rq));
        t->rq.struct_size = sizeof t->rq;
        t->method = in.method != nullptr ? in.method : "GET";
        t->url = in.url != nullptr ? in.url : "";
        t->rq.method = t->method.c_str();
        t->rq.url = t->url.c_str();
        for (std::size_t i = 0; in.headers != nullptr && i < in.header_count; ++i)
            t->lines.emplace_back(in.headers[i] != nullptr ? in.headers[i] : "");
        for (const std::string &l : t->lines) t->line_ptrs.push_back(l.c_str());
        t->rq.headers = t->line_ptrs.data();
        t->rq.header_count = t->line_ptrs.size();
        if (in.username != nullptr) {
            t->username = in.username;
            t->rq.username = t->username.c_str();
        }
        if (in.password != nullptr) {
            t->password = in.password;
            t->rq.password = t->password.c_str();
        }
        if (in.struct_size >= sizeof(belmunta_http_request)) {
            t->caller_stop = in.should_stop;
            t->caller_stop_user = in.stop_user;
        }
        t->rq.should_stop = engine_stop;
        t->rq.stop_user = t.get();
        t->done = std::move(done);
        return t;
    }

    static void wipe(std::string &s) {
        std::fill(s.begin(), s.end(), '\0');
        s.clear();
    }

    // Ends a request on the loop's thread: its answer goes to its caller.
    void finish(transfer_ptr t, http_answer &&a) {
        wipe(t->password);
        done_fn done = std::move(t->done);
        t.reset();
        inflight.fetch_sub(1);
        if (done) done(std::move(a));
    }

    static http_answer cancelled() {
        http_answer a;
        a.err = "cancelled";
        return a;
    }

    // ---- libcurl ----

    CURL *take_handle(std::size_t identity, bool *authed) {
        *authed = false;
        for (std::size_t i = idle.size(); i-- > 0;) {
            if (idle[i].identity != identity) continue;
            CURL *c = idle[i].easy;
            *authed = idle[i].authed;
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            return c;
        }
        if (idle.size() >= kIdleHandlesMax / 2) {
            // A handle of another identity is reused, reset: nothing learnt
            // for one server or user goes to another.
            CURL *c = idle.front().easy;
            idle.erase(idle.begin());
            curl_easy_reset(c);
            return c;
        }
        return curl_easy_init();
    }

    void give_handle(CURL *c, std::size_t identity, bool authed) {
        if (idle.size() >= kIdleHandlesMax) {
            curl_easy_cleanup(idle.front().easy);
            idle.erase(idle.begin());
        }
        idle.push_back({c, identity, authed});
    }

    void start(transfer_ptr t) {
        t->identity = identity_of(&t->rq, cfg != nullptr && cfg->ca_file != nullptr ? cfg->ca_file : "");
        t->easy = take_handle(t->identity, &t->authed);
        if (t->easy == nullptr) {
            http_answer a;
            a.err = "curl_easy_init failed";
            finish(std::move(t), std::move(a));
            return;
        }
        t->x = xfer{&t->rq, {}, 0, 0, 0, 0, 0, 0};
        const auth_plan auth = plan_auth(t->identity, &t->rq, t->authed);
        if (!build_headers(&t->rq, &t->list, auth.expect_continue)) {
            http_answer a;
            a.err = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            end_curl(*t, false);
            finish(std::move(t), std::move(a));
            return;
        }
        set_options(t->easy, &t->rq, t->list, &t->x, t->errbuf, cfg, auth);
        t->t0 = steady::now();
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            http_answer a;
            a.err = "curl_multi_add_handle failed";
            end_curl(*t, false);
            finish(std::move(t), std::move(a));
            return;
        }
        CURL *key = t->easy;
        running.emplace(key, std::move(t));
    }

    // Gives the transfer's handle back (or drops it when its state is not
    // to be trusted) and frees what the request used.
    void end_curl(transfer &t, bool keep) {
        detach(t.easy);
        if (keep)
            give_handle(t.easy, t.identity, t.authed);
        else
            curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.list);
        t.list = nullptr;
        belmunta_buf_free(&t.x.hdr);
    }

    void completed(CURL *easy, CURLcode rc) {
        const auto it = running.find(easy);
        if (it == running.end()) return;
        transfer_ptr t = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, easy);
        http_answer a;
        char *err = nullptr;
        a.rc = transfer_result(easy, rc, &t->x, t->errbuf, cfg, &a.status, &err);
        learn_auth(t->x, t->identity, a.status, &t->authed);
        if (cfg != nullptr && cfg->on_done != nullptr) {
            const long long us =
                std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t->t0).count();
            cfg->on_done(cfg->on_done_user, &t->rq, a.status, err, us);
        }
        if (err != nullptr) {
            a.err = err;
            std::free(err);
        }
        end_curl(*t, a.rc == 0);
        finish(std::move(t), std::move(a));
    }

    void cancel_running() {
        std::vector<transfer_ptr> all;
        for (auto &[easy, t] : running) {
            curl_multi_remove_handle(multi, easy);
            all.push_back(std::move(t));
        }
        running.clear();
        for (transfer_ptr &t : all) {
            end_curl(*t, false);
            finish(std::move(t), cancelled());
        }
    }

    // ---- the loop ----

    void run() {
        for (;;) {
            std::deque<transfer_ptr> add;
            std::deque<task_fn> tasks;
            bool cancel = false;
            int timeout = kPollSliceMs;
            {
                std::lock_guard lk(mu);
                add.swap(incoming);
                tasks.swap(posted);
                cancel = std::exchange(cancel_asked, false) || stop;
                const auto now = steady::now();
                while (!timers.empty() && (cancel || timers.begin()->first <= now)) {
                    tasks.push_back(std::move(timers.begin()->second));
                    timers.erase(timers.begin());
                }
                if (stop && add.empty() && tasks.empty() && running.empty() && inflight.load() == 0) return;
                if (!timers.empty()) {
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - now)
                                        .count();
                    timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, kPollSliceMs));
                }
            }
            if (cancel && curl) cancel_running();
            for (transfer_ptr &t : add) {
                if (stop || t->gen != gen.load()) {
                    finish(std::move(t), cancelled());
                } else {
                    start(std::move(t));
                }
            }
            for (task_fn &fn : tasks) fn();
            if (!tasks.empty() || !add.empty()) timeout = 0;  // what they started goes out at once
            if (curl) {
                int still = 0;
                curl_multi_perform(multi, &still);
                int left = 0;
                while (CURLMsg *m = curl_multi_info_read(multi, &left))
                    if (m->msg == CURLMSG_DONE) completed(m->easy_handle, m->data.result);
                {
                    std::lock_guard lk(mu);
                    if (!incoming.empty() || !posted.empty() || cancel_asked) timeout = 0;
                }
                curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
            } else {
                std::unique_lock lk(mu);
                wake.wait_for(lk, std::chrono::milliseconds(timeout), [this] {
                    return !incoming.empty() || !posted.empty() || cancel_asked || stop ||
                           (!timers.empty() && timers.begin()->first <= steady::now());
                });
            }
        }
    }

    // ---- without libcurl: the record's own synchronous call ----

    void pool_main() {
        std::unique_lock lk(mu);
        for (;;) {
            ++pool_idle;
            pool_wake.wait(lk, [this] { return !sync_queue.empty() || stop; });
            --pool_idle;
            if (sync_queue.empty()) return;
            transfer_ptr t = std::move(sync_queue.front());
            sync_queue.pop_front();
            lk.unlock();
            http_answer a;
            if (t->gen != gen.load()) {
                a = cancelled();
            } else {
                char *err = nullptr;
                a.rc = http->request(http->ctx, &t->rq, &a.status, &err);
                if (err != nullptr) {
                    a.err = err;
                    http->free_buf(http->ctx, err);
                }
            }
            lk.lock();
            auto *raw = t.release();
            posted.push_back([this, raw, a = std::move(a)]() mutable { finish(transfer_ptr(raw), std::move(a)); });
            wake.notify_all();
        }
    }
    void launch() {
        loop = std::thread([this] { run(); });
        loop_id = loop.get_id();
    }

    void shutdown() {
        {
            std::lock_guard lk(mu);
            stop = true;
            gen.fetch_add(1);
            pool_wake.notify_all();
        }
        kick();
        for (std::thread &t : pool) t.join();
        // What the pool answered meanwhile is finished by the loop before it ends.
        kick();
        loop.join();
    }

    void submit(transfer_ptr t) {
        inflight.fetch_add(1);
        std::lock_guard lk(mu);
        if (curl || stop) {
            incoming.push_back(std::move(t));
            kick();
            return;
        }
        sync_queue.push_back(std::move(t));
        // Every request queued has a thread on its way, up to the pool's size.
        if (sync_queue.size() > pool_idle && pool.size() < kPoolThreads) {
            try {
                pool.emplace_back([this] { pool_main(); });
            } catch (const std::system_error &) {
                // The threads there are take it in turn.
            }
        }
        pool_wake.notify_one();
    }

    void cancel() {
        std::lock_guard lk(mu);
        gen.fetch_add(1);
        cancel_asked = true;
        kick();
    }
};

http_engine::http_engine(const belmunta_http *http, unsigned loops) {
    // Only libcurl's transfers are spread over loops; a record without the
    // multi interface has the pool of its one loop.
    loops_.push_back(std::make_unique<impl>(http));
    for (unsigned i = 1; i < loops && loops_.front()->curl; ++i) loops_.push_back(std::make_unique<impl>(http));
    std::size_t started = 0;
    try {
        for (; started < loops_.size(); ++started) loops_[started]->launch();
    } catch (const std::system_error &) {
        if (started == 0) throw;
        loops_.resize(started);  // fewer loops than asked for still work
    }
}

http_engine::~http_engine() {
    for (auto &l : loops_) l->shutdown();
}

void http_engine::submit(const belmunta_http_request &rq, done_fn done) {
    // The loop with the fewest requests in flight takes it.
    impl *to = loops_.front().get();
    for (auto &l : loops_)
        if (l->inflight.load(std::memory_order_relaxed) < to->inflight.load(std::memory_order_relaxed)) to = l.get();
    to->submit(to->copy_of(rq, std::move(done)));
}

void http_engine::post(task_fn fn) {
    impl &l = *loops_.front();
    std::lock_guard lk(l.mu);
    l.posted.push_back(std::move(fn));
    l.kick();
}

void http_engine::after(std::chrono::milliseconds delay, task_fn fn) {
    impl &l = *loops_.front();
    std::lock_guard lk(l.mu);
    l.timers.emplace(steady::now() + delay, std::move(fn));
    l.kick();
}

void http_engine::cancel_all() {
    for (auto &l : loops_) l->cancel();
}

bool http_engine::on_engine_thread() const {
    const auto me = std::this_thread::get_id();
    for (const auto &l : loops_)
        if (l->loop_id == me) return true;
    return false;
}

std::size_t http_engine::in_flight() const {
    std::size_t n = 0;
    for (const auto &l : loops_) n += l->inflight.load();
    return n;
}

unsigned http_engine::loops() const { return static_cast<unsigned>(loops_.size()); }

}  // namespace belmunta
