// The MD5 digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "md5.h"
#include "process.h"

namespace {

std::string hex(const unsigned char d[16]) {
    char s[33];
    for (int i = 0; i < 16; i++) std::snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

std::string md5_pieces(const std::string &in, size_t piece) {
    belmunta_md5_ctx x;
    belmunta_md5_init(&x);
    for (size_t off = 0; off < in.size(); off += piece) {
        belmunta_md5_update(&x, in.data() + off, std::min(piece, in.size() - off));
    }
    belmunta_md5_update(&x, nullptr, 0);
    unsigned char d[16];
    belmunta_md5_final(&x, d);
    return hex(d);
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char *in, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &k : cases) {
        const std::string in = k.in;
        unsigned char d[16];
        belmunta_md5(in.data(), in.size(), d);
        EXPECT_EQ(hex(d), k.digest) << in;
        EXPECT_EQ(md5_pieces(in, 1), k.digest) << in;
        EXPECT_EQ(md5_pieces(in, 7), k.digest) << in;
    }
}

// Lengths around the padding and block boundaries, in pieces of several
// sizes, against the system's md5sum.
TEST(Md5, PiecesAcrossBlockBoundaries) {
    if (ts::which("md5sum").empty()) GTEST_SKIP() << "md5sum not installed";
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
    for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100000}) {
        const std::string in = data.substr(0, len);
        ts::RunResult r = ts::run({"md5sum"}, 30000, in);
        ASSERT_EQ(r.exit_code, 0);
        const std::string want = r.out.substr(0, 32);
        unsigned char d[16];
        belmunta_md5(in.data(), in.size(), d);
        EXPECT_EQ(hex(d), want) << len;
        for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 4096}) {
            EXPECT_EQ(md5_pieces(in, piece), want) << len << "/" << piece;
        }
    }
}

}  // namespace
