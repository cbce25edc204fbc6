// The tile set-up shared by the AMX kernels: eight tiles of 16 rows of 64 bytes each.
#pragma once

#if defined(__x86_64__) && defined(__linux__)
#include <immintrin.h>

#include <cstdint>

namespace hakowake::asr::detail {

// The 64-byte block that ldtilecfg reads.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {};
    std::uint8_t rows[16] = {};
};

// The tile registers' contents are not C++ objects: the compiler is told that memory changed.
#define ASR_MEMORY_BARRIER() __asm__ __volatile__("" ::: "memory")

// Configures tiles 0-7 as 16 rows of 64 bytes for this thread; _tile_release ends it.
__attribute__((target("amx-tile"))) inline void load_tile_config() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.rows[t] = 16;
        config.bytes_per_row[t] = 64;
    }
    // The configuration is read by the instruction, not by C++: it must be in memory first.
    ASR_MEMORY_BARRIER();
    _tile_loadconfig(&config);
}

}  // namespace hakowake::asr::detail

#endif
