// Whether the disk is blank, formatted or unknown, from its first sector.
#include <cstring>

#include "nuvelka.h"
#include "storage/storage.h"

int disk_state_of_sector(const uint8_t *s) {
    bool blank = true;
    for (uint32_t i = 0; i < kBlockSize; ++i) blank = blank && s[i] == 0;
    if (blank) return NUVELKA_DISK_BLANK;
    if (s[510] != 0x55 || s[511] != 0xAA) return NUVELKA_DISK_UNKNOWN;

    if (std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
        std::memcmp(s + 82, "FAT32   ", 8) == 0)
        return NUVELKA_DISK_FORMATTED;

    for (int e = 0; e < 4; ++e) {
        const uint8_t *p = s + 446 + 16 * e;
        const uint32_t lba = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                             static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
        if (p[4] == 0xEE || (p[4] != 0 && lba != 0)) return NUVELKA_DISK_FORMATTED;
    }
    return NUVELKA_DISK_UNKNOWN;
}

int bc_disk_state(blockcache_t *bc, status_t *why) {
    *why = {};
    if (bc->capacity < kBlockSize) return NUVELKA_DISK_UNKNOWN;
    uint8_t s[kBlockSize];
    if (*why = bc_read(bc, 0, s, kBlockSize); !*why) return NUVELKA_DISK_UNKNOWN;
    return disk_state_of_sector(s);
}
