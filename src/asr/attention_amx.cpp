// The encoder's self-attention on AMX tiles. Every float is split into two bfloat16 halves,
// x = hi + lo (hi the nearest bfloat16, lo the nearest to the rest), and each product is taken as
// hi·hi + hi·lo + lo·hi with float accumulation: about 16 significant bits per product instead of
// bfloat16's 8, close to float arithmetic, at several times its speed. The softmax between the two
// products is the float one of the other kernels.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "asr/amx_tiles.h"
#include "asr/kernels.h"
#include "asr/thread_pool.h"

#if defined(__x86_64__) && defined(__linux__)
#define HAKOWAKE_ASR_AMX_ATTENTION 1
#include <immintrin.h>
#endif

namespace hakowake::asr {

#if HAKOWAKE_ASR_AMX_ATTENTION

namespace {

constexpr int tile_rows = 16;  // rows of every tile
constexpr int pair_cols = 16;  // bfloat16 pairs per tile row (64 bytes)
constexpr int depth = 32;      // bfloat16 values a tile row holds: one step of the inner dimension

inline std::uint16_t bf16_of(float f) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

inline float float_of(std::uint16_t h) { return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16); }

inline void split(float x, std::uint16_t& hi, std::uint16_t& lo) {
    hi = bf16_of(x);
    lo = bf16_of(x - float_of(hi));
}

// GCC 12 reports the deliberately undefined pass-through operands inside the conversions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// 16 values at a time with the processor's conversion (round to nearest even, as bf16_of).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void split_row(const float* x, std::int64_t n,
                                                                               std::uint16_t* hi, std::uint16_t* lo) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m256i h = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
        const __m512 back = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        const __m256i l = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_sub_ps(v, back)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + i), h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + i), l);
    }
    for (; i < n; ++i) split(x[i], hi[i], lo[i]);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One head's keys and values in the layouts tdpbf16ps wants for its second operand.
struct PackedHead {
    // Keys: per block of 16 keys and step of 32 head dimensions, a hi tile then a lo tile, each
    // 16 rows (pairs of dimensions) of 16 keys x 2.
    std::vector<std::uint16_t> keys;
    // Values: per step of 32 keys and block of 16 head dimensions, a hi tile then a lo tile, each
    // 16 rows (pairs of keys) of 16 dimensions x 2.
    std::vector<std::uint16_t> values;
};

constexpr std::int64_t tile_values = std::int64_t{tile_rows} * pair_cols * 2;

void pack_head(const float* qkv, std::int64_t t, std::int64_t padded, std::int64_t d, std::int64_t dh, std::int64_t h,
               PackedHead& p) {
    const std::int64_t ld = 3 * d;
    const std::int64_t key_blocks = padded / tile_rows, dim_steps = dh / depth;
    const std::int64_t key_steps = padded / depth, dim_blocks = dh / pair_cols;
    p.keys.assign(static_cast<std::size_t>(key_blocks * dim_steps * 2 * tile_values), 0);
    p.values.assign(static_cast<std::size_t>(key_steps * dim_blocks * 2 * tile_values), 0);
    std::vector<std::uint16_t> hi(static_cast<std::size_t>(dh)), lo(static_cast<std::size_t>(dh));
    for (std::int64_t key = 0; key < t; ++key) {
        const float* k = qkv + key * ld + d + h * dh;
        split_row(k, dh, hi.data(), lo.data());
        const std::int64_t kb = key / tile_rows, j = key % tile_rows;
        for (std::int64_t c = 0; c < dh; ++c) {
            const std::int64_t ks = c / depth, pair = (c % depth) / 2, e = c % 2;
            std::uint16_t* tile = p.keys.data() + ((kb * dim_steps + ks) * 2) * tile_values;
            const std::int64_t at = (pair * pair_cols + j) * 2 + e;
            tile[at] = hi[static_cast<std::size_t>(c)];
            tile[tile_values + at] = lo[static_cast<std::size_t>(c)];
        }
        const float* v = qkv + key * ld + 2 * d + h * dh;
        split_row(v, dh, hi.data(), lo.data());
        const std::int64_t vs = key / depth, pair = (key % depth) / 2, e = key % 2;
        for (std::int64_t c = 0; c < dh; ++c) {
            const std::int64_t cb = c / pair_cols, col = c % pair_cols;
            std::uint16_t* tile = p.values.data() + ((vs * dim_blocks + cb) * 2) * tile_values;
            const std::int64_t at = (pair * pair_cols + col) * 2 + e;
            tile[at] = hi[static_cast<std::size_t>(c)];
            tile[tile_values + at] = lo[static_cast<std::size_t>(c)];
        }
    }
}

struct Scratch {
    std::vector<std::uint16_t> q;                // [step][hi/lo][16 rows][32]
    std::vector<float> scores;                   // [16][padded]
    std::vector<std::uint16_t> p_hi, p_lo;       // [16][padded]
    std::vector<std::uint16_t> hi, lo;           // one row of a head, split
    alignas(64) float out[tile_rows * 64] = {};  // [16][64]
};

// Scores of 16 queries against `blocks` (up to 4) blocks of 16 keys from key block kb.
__attribute__((target("amx-tile,amx-bf16"))) void score_blocks(const std::uint16_t* q, const PackedHead& p,
                                                               std::int64_t kb, int blocks, std::int64_t dim_steps,
                                                               float* scores, std::int64_t ld_scores) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    ASR_MEMORY_BARRIER();
    for (std::int64_t ks = 0; ks < dim_steps; ++ks) {
        const std::uint16_t* qs = q + ks * 2 * tile_rows * depth;
        _tile_loadd(4, qs, depth * 2);
        _tile_loadd(5, qs + std::ptrdiff_t{tile_rows} * depth, depth * 2);
        auto key_tile = [&](int j) { return p.keys.data() + (((kb + j) * dim_steps + ks) * 2) * tile_values; };
        _tile_loadd(6, key_tile(0), 64);
        _tile_loadd(7, key_tile(0) + tile_values, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(0, 5, 6);
        _tile_dpbf16ps(0, 4, 7);
        if (blocks > 1) {
            _tile_loadd(6, key_tile(1), 64);
            _tile_loadd(7, key_tile(1) + tile_values, 64);
            _tile_dpbf16ps(1, 4, 6);
            _tile_dpbf16ps(1, 5, 6);
            _tile_dpbf16ps(1, 4, 7);
        }
        if (blocks > 2) {
            _tile_loadd(6, key_tile(2), 64);
            _tile_loadd(7, key_tile(2) + tile_values, 64);
            _tile_dpbf16ps(2, 4, 6);
            _tile_dpbf16ps(2, 5, 6);
            _tile_dpbf16ps(2, 4, 7);
        }
        if (blocks > 3) {
            _tile_loadd(6, key_tile(3), 64);
            _tile_loadd(7, key_tile(3) + tile_values, 64);
            _tile_dpbf16ps(3, 4, 6);
            _tile_dpbf16ps(3, 5, 6);
            _tile_dpbf16ps(3, 4, 7);
        }
    }
    const std::int64_t stride = ld_scores * 4;
    _tile_stored(0, scores, stride);
    if (blocks > 1) _tile_stored(1, scores + 16, stride);
    if (blocks > 2) _tile_stored(2, scores + 32, stride);
    if (blocks > 3) _tile_stored(3, scores + 48, stride);
    ASR_MEMORY_BARRIER();
}

// out (16 x 64) = P (16 x padded, as hi and lo) · V, for a head 64 wide.
__attribute__((target("amx-tile,amx-bf16"))) void weigh_values(const std::uint16_t* p_hi, const std::uint16_t* p_lo,
                                                               std::int64_t padded, const PackedHead& p, float* out) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    ASR_MEMORY_BARRIER();
    const std::int64_t steps = padded / depth, stride = padded * 2;
    for (std::int64_t s = 0; s < steps; ++s) {
        _tile_loadd(4, p_hi + s * depth, stride);
        _tile_loadd(5, p_lo + s * depth, stride);
        const std::uint16_t* v = p.values.data() + s * 4 * 2 * tile_values;
        _tile_loadd(6, v, 64);
        _tile_loadd(7, v + tile_values, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(0, 5, 6);
        _tile_dpbf16ps(0, 4, 7);
        _tile_loadd(6, v + 2 * tile_values, 64);
        _tile_loadd(7, v + 3 * tile_values, 64);
        _tile_dpbf16ps(1, 4, 6);
        _tile_dpbf16ps(1, 5, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_loadd(6, v + 4 * tile_values, 64);
        _tile_loadd(7, v + 5 * tile_values, 64);
        _tile_dpbf16ps(2, 4, 6);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(2, 4, 7);
        _tile_loadd(6, v + 6 * tile_values, 64);
        _tile_loadd(7, v + 7 * tile_values, 64);
        _tile_dpbf16ps(3, 4, 6);
        _tile_dpbf16ps(3, 5, 6);
        _tile_dpbf16ps(3, 4, 7);
    }
    _tile_stored(0, out, 64 * 4);
    _tile_stored(1, out + 16, 64 * 4);
    _tile_stored(2, out + 32, 64 * 4);
    _tile_stored(3, out + 48, 64 * 4);
    ASR_MEMORY_BARRIER();
}

__attribute__((target("amx-tile"))) void release_tiles() { _tile_release(); }

// 16 queries (rows r0.. of the head) through the whole attention.
void query_block(const float* qkv, std::int64_t t, std::int64_t padded, std::int64_t d, std::int64_t dh, std::int64_t h,
                 std::int64_t r0, float scale, const PackedHead& p, Scratch& s, float* ctx) {
    const std::int64_t ld = 3 * d, dim_steps = dh / depth, rows = std::min<std::int64_t>(tile_rows, t - r0);
    s.q.assign(static_cast<std::size_t>(dim_steps * 2 * tile_rows * depth), 0);
    s.hi.resize(static_cast<std::size_t>(dh));
    s.lo.resize(static_cast<std::size_t>(dh));
    for (std::int64_t i = 0; i < rows; ++i) {
        split_row(qkv + (r0 + i) * ld + h * dh, dh, s.hi.data(), s.lo.data());
        for (std::int64_t c = 0; c < dh; ++c) {
            std::uint16_t* step = s.q.data() + (c / depth) * 2 * tile_rows * depth;
            step[i * depth + c % depth] = s.hi[static_cast<std::size_t>(c)];
            step[std::int64_t{tile_rows} * depth + i * depth + c % depth] = s.lo[static_cast<std::size_t>(c)];
        }
    }
    s.scores.resize(static_cast<std::size_t>(tile_rows * padded));
    const std::int64_t key_blocks = padded / tile_rows;
    for (std::int64_t kb = 0; kb < key_blocks; kb += 4)
        score_blocks(s.q.data(), p, kb, static_cast<int>(std::min<std::int64_t>(4, key_blocks - kb)), dim_steps,
                     s.scores.data() + kb * tile_rows, padded);
    s.p_hi.assign(static_cast<std::size_t>(tile_rows * padded), 0);
    s.p_lo.assign(static_cast<std::size_t>(tile_rows * padded), 0);
    for (std::int64_t i = 0; i < rows; ++i) {
        float* row = s.scores.data() + i * padded;
        for (std::int64_t j = 0; j < t; ++j) row[j] *= scale;
        softmax_row(row, t);
        split_row(row, t, s.p_hi.data() + i * padded, s.p_lo.data() + i * padded);
    }
    weigh_values(s.p_hi.data(), s.p_lo.data(), padded, p, s.out);
    for (std::int64_t i = 0; i < rows; ++i)
        std::memcpy(ctx + (r0 + i) * d + h * dh, s.out + i * 64, 64 * sizeof(float));
}

}  // namespace

bool encoder_attention_amx(const float* qkv, std::int64_t t, std::int64_t d, std::int64_t heads, float* ctx,
                           ThreadPool& pool) {
    const std::int64_t dh = d / heads;
    if (dh != 64 || d % heads != 0 || !amx_available()) return false;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::int64_t padded = (t + depth - 1) / depth * depth;
    thread_local std::vector<PackedHead> packed;
    std::vector<PackedHead>& heads_packed = packed;
    heads_packed.resize(static_cast<std::size_t>(heads));
    pool.parallel_for(static_cast<int>(heads),
                      [&](int h) { pack_head(qkv, t, padded, d, dh, h, heads_packed[static_cast<std::size_t>(h)]); });
    const std::int64_t blocks = (t + tile_rows - 1) / tile_rows;
    // Tasks of 4 query blocks of one head, so that a task's tile configuration pays off.
    const std::int64_t per_task = 4, tasks_per_head = (blocks + per_task - 1) / per_task;
    pool.parallel_for(static_cast<int>(heads * tasks_per_head), [&](int task) {
        thread_local Scratch scratch;
        const std::int64_t h = task / tasks_per_head, b0 = (task % tasks_per_head) * per_task;
        detail::load_tile_config();
        for (std::int64_t b = b0; b < std::min(blocks, b0 + per_task); ++b)
            query_block(qkv, t, padded, d, dh, h, b * tile_rows, scale, heads_packed[static_cast<std::size_t>(h)],
                        scratch, ctx);
        release_tiles();
    });
    return true;
}

#else

bool encoder_attention_amx(const float*, std::int64_t, std::int64_t, std::int64_t, float*, ThreadPool&) {
    return false;
}

#endif

}  // namespace hakowake::asr
