// Shared by the transport tests: a request builder and a recorder of callbacks.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "belmunta-http.h"

namespace tt {

// Everything the callbacks saw, with optional stops.
struct Recorder {
    std::vector<std::pair<std::string, std::string>> headers;  // ":status" included
    std::vector<std::string> pieces;
    // The default -1 matches no call index, so the recorder accepts everything; 0 makes the very
    // first header call return 1.
    int stop_at_header = -1;  // index of the header call that returns 1
    int stop_at_piece = -1;   // index of the body call that returns 1

    std::string body() const {
        std::string s;
        for (const auto &p : pieces) s += p;
        return s;
    }
    std::vector<size_t> sizes() const {
        std::vector<size_t> v;
        for (const auto &p : pieces) v.push_back(p.size());
        return v;
    }
    bool has_header(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first == name) return true;
        return false;
    }
    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first == name) return h.second;
        return "<none>";
    }
    // Header lines without ":status".
    std::vector<std::pair<std::string, std::string>> lines() const {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto &h : headers)
            if (h.first != ":status") v.push_back(h);
        return v;
    }

    static int on_header(void *u, const char *n, const char *v) {
        auto *r = static_cast<Recorder *>(u);
        r->headers.emplace_back(n, v);
        // The call is recorded before the check, so size minus one is its index: with
        // stop_at_header = 2, the third call is stored and then returns 1.
        return static_cast<int>(r->headers.size()) - 1 == r->stop_at_header ? 1 : 0;
    }
    static int on_body(void *u, const void *d, size_t n) {
        auto *r = static_cast<Recorder *>(u);
        // Built from pointer and length, so zero bytes in the body survive and the piece
        // boundaries stay visible to sizes().
        r->pieces.emplace_back(static_cast<const char *>(d), n);
        return static_cast<int>(r->pieces.size()) - 1 == r->stop_at_piece ? 1 : 0;
    }
};

// A request record that owns its header lines and body.
struct Request {
    std::string method, url, body;
    std::vector<std::string> lines;
    const char *user = nullptr;
    const char *password = nullptr;
    bool with_body = false;
    bool callbacks = true;
    uint32_t flags = 0;

    // Valid while *this lives and is not changed.
    belmunta_http_request record(Recorder &rec) {
        // Rebuilt on each call; a later record() on the same Request therefore overwrites the
        // pointer array that an earlier record refers to.
        ptrs_.clear();
        for (const auto &l : lines) ptrs_.push_back(l.c_str());
        belmunta_http_request rq{};
        rq.struct_size = sizeof rq;
        rq.method = method.c_str();
        rq.url = url.c_str();
        rq.headers = ptrs_.empty() ? nullptr : ptrs_.data();
        rq.header_count = ptrs_.size();
        // A separate flag lets a test send an empty body: body.data() with length 0, where no body
        // leaves the pointer null.
        if (with_body) {
            rq.body = body.data();
            rq.body_len = body.size();
        }
        rq.username = user;
        rq.password = password;
        rq.flags = flags;
        if (callbacks) {
            rq.on_header = Recorder::on_header;
            rq.on_body = Recorder::on_body;
            rq.user = &rec;
        }
        return rq;
    }

private:
    std::vector<const char *> ptrs_;
};

struct Result {
    int rc = 0;
    long status = 0;
    std::string err;
    bool err_null = true;
};

inline Result send(const belmunta_http *h, const belmunta_http_request &rq) {
    Result r;
    // A marker that is not null: err_null becomes true only if the call itself cleared the
    // pointer. The call has to write err, since a leftover marker would be read as text below.
    char *err = reinterpret_cast<char *>(1);
    // A value no HTTP status has, so a test can see whether the call wrote the status.
    r.status = -7;
    r.rc = h->request(h->ctx, &rq, &r.status, &err);
    r.err_null = err == nullptr;
    if (err) {
        r.err = err;
        // The text is copied first, then handed back to the table's own free_buf.
        h->free_buf(h->ctx, err);
    }
    return r;
}

// Fills the record from req and rec, both of which have to stay alive and unchanged until the
// request returns.
inline Result send(const belmunta_http *h, Request &req, Recorder &rec) {
    const belmunta_http_request rq = req.record(rec);
    return send(h, rq);
}

}  // namespace tt
