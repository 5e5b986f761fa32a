// Big-endian integers, as CDBs, SCSI parameter data and iSCSI headers
// carry them.
#pragma once

#include <cstdint>

inline uint16_t be16_get(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32_get(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t be64_get(const uint8_t *p) {
    return (static_cast<uint64_t>(be32_get(p)) << 32) | be32_get(p + 4);
}
inline void be16_put(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void be32_put(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void be64_put(uint8_t *p, uint64_t v) {
    be32_put(p, static_cast<uint32_t>(v >> 32));
    be32_put(p + 4, static_cast<uint32_t>(v));
}
