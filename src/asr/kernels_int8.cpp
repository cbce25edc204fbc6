// The 8-bit matrix product for each instruction set. Weights are packed in blocks of `block`
// output rows by 4 inputs, so that one vector load holds 4 inputs of `block` outputs and one
// broadcast of 4 activation bytes feeds them all (the layout vpdpbusd wants).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "asr/amx_tiles.h"
#include "asr/kernels.h"
#include "asr/thread_pool.h"

#if defined(__x86_64__) || defined(_M_X64)
#define HAKOWAKE_ASR_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
#if HAKOWAKE_ASR_X86 && defined(__linux__)
#define HAKOWAKE_ASR_AMX 1
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace hakowake::asr {

namespace {

#if HAKOWAKE_ASR_X86
// AVX-VNNI is reported in leaf 7, subleaf 1, EAX bit 4, apart from the AVX-512 form of the same
// instructions.
bool cpu_has_avx_vnni() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
    return (eax >> 4) & 1u;
}
#endif

// AMX needs the processor's tiles (leaf 7: AMX-TILE, AMX-INT8), the system's saving of their
// state (XCR0 bits 17 and 18) and, on Linux, the process's request for that state.
bool amx_usable() {
#if HAKOWAKE_ASR_AMX
    // The result is kept because the last step asks the kernel for a permission, which has to be
    // done just once for the process.
    static const bool usable = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        if (!((edx >> 24) & 1u) || !((edx >> 25) & 1u)) return false;
        // xgetbv is an illegal instruction unless the system has enabled it, so this bit must be
        // tested before the next step.
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !((ecx >> 27) & 1u)) return false;  // OSXSAVE
        unsigned xcr0_low = 0, xcr0_high = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        constexpr unsigned tile_state = (1u << 17) | (1u << 18);
        // Both the tile configuration and the tile data must be saved by the system, or a task
        // switch would lose them.
        if ((xcr0_low & tile_state) != tile_state) return false;
        constexpr long request_permission = 0x1023;  // ARCH_REQ_XCOMP_PERM
        constexpr long tile_data = 18;               // XFEATURE_XTILEDATA
        // Linux withholds the large tile state until the process asks for it; a refusal makes AMX
        // count as unavailable.
        return syscall(SYS_arch_prctl, request_permission, tile_data) == 0;
    }();
    return usable;
#else
    return false;
#endif
}

// The block is the number of 32-bit sums in one vector: 16 in 512 bits, 8 in 256. The plain code
// takes one output at a time.
int block_for(Isa isa) {
    switch (isa) {
        case Isa::avx512_vnni:
        case Isa::amx:
            return 16;
        case Isa::avx2:
        case Isa::avx_vnni:
            return 8;
        case Isa::generic:
            break;
    }
    return 1;
}

// vpdpbusd and tdpbusd multiply unsigned by signed bytes, so their activations get 128 added and
// the packed matrix carries a compensation. The AVX2 and plain kernels work on signed activations
// and need none.
bool shifts_to_u8(Isa isa) { return isa == Isa::avx512_vnni || isa == Isa::avx_vnni || isa == Isa::amx; }

// Inputs per AMX tile row: the packed columns are rounded up to it.
constexpr std::int64_t amx_k = 64;

// Output of one product: rows of `ldy` floats.
struct Epilogue {
    const float* a_inv_scale;  // per input row: 1 / activation scale
    const float* w_scale;      // per output: weight scale
    const std::int32_t* comp;  // per output, or null
    const float* bias;         // per output, or null
    float* y;
    std::int64_t ldy;
    std::int64_t n;  // valid outputs
};

// ---- generic -------------------------------------------------------------------------------

void tile_generic(const std::int8_t* a, std::int64_t lda, std::int64_t m0, std::int64_t m1, const Int8Matrix& w,
                  std::int64_t n0, std::int64_t n1, const Epilogue& e) {
    for (std::int64_t m = m0; m < m1; ++m) {
        const std::int8_t* ar = a + m * lda;
        for (std::int64_t n = n0; n < n1; ++n) {
            // Relies on a block of 1, where the packed rows lie one after the other as in an
            // ordinary matrix. The padding at the end of a row is zero on the weight side and adds
            // nothing.
            const std::int8_t* wr = w.packed.data() + n * w.padded_cols;
            std::int32_t acc = 0;
            for (std::int64_t k = 0; k < w.padded_cols; ++k) acc += static_cast<std::int32_t>(ar[k]) * wr[k];
            // As the reference rounds it: times the activation's inverse scale, then divided by
            // the weight's scale.
            float v = static_cast<float>(acc) * e.a_inv_scale[m];
            v = v / e.w_scale[n];
            if (e.bias) v += e.bias[n];
            e.y[m * e.ldy + n] = v;
        }
    }
}

#if HAKOWAKE_ASR_X86

// GCC 12 reports the deliberately undefined pass-through operand inside _mm512_cvtepi32_ps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// ---- AVX-512 VNNI: 16 outputs per vector --------------------------------------------------

// The epilogue's constants for the block of 16 outputs from n; valid lanes in `mask`.
struct EpilogueBlock {
    __mmask16 mask;
    __m512i comp;
    __m512 wscale;
    __m512 bias;
};

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline EpilogueBlock epilogue_block(const Epilogue& e,
                                                                                         std::int64_t n) {
    const std::int64_t valid = std::min<std::int64_t>(16, e.n - n);
    // With 5 outputs left the mask is 31, the low five lanes; with 16 it is 65535. The shift is
    // done in 32 bits so that 16 is still in range.
    const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1u);
    // Masked loads do not read beyond the end of the arrays. Unused lanes get a weight scale of 1,
    // so the division there is harmless.
    return {mask, _mm512_maskz_loadu_epi32(mask, e.comp + n),
            _mm512_mask_loadu_ps(_mm512_set1_ps(1.0f), mask, e.w_scale + n),
            e.bias ? _mm512_maskz_loadu_ps(mask, e.bias + n) : _mm512_setzero_ps()};
}

// Row m of that block, from its 16 accumulators: the one epilogue every AVX-512 and AMX path takes,
// so that their results agree exactly.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_epilogue_row(const EpilogueBlock& b, __m512i acc,
                                                                                    const Epilogue& e, std::int64_t m,
                                                                                    std::int64_t n) {
    // The shifted activations add 128 * w to each product, so the sum is too large by 128 times
    // the row sum of the weights. It is taken off while still an integer, hence exactly: for a =
    // 3, 131w - 128w = 3w.
    const __m512 v = _mm512_cvtepi32_ps(_mm512_sub_epi32(acc, b.comp));
    const __m512 scaled = _mm512_div_ps(_mm512_mul_ps(v, _mm512_set1_ps(e.a_inv_scale[m])), b.wscale);
    // The masked store leaves memory beyond the last output alone; there the next row of y begins,
    // which may belong to another thread.
    _mm512_mask_storeu_ps(e.y + m * e.ldy + n, b.mask, _mm512_add_ps(scaled, b.bias));
}

// Multiplies MR activation rows by NR blocks of 16 outputs. `groups` counts the steps of 4 inputs
// and block_stride is the distance in bytes between blocks.
template <int MR, int NR>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void tile_avx512(
    const std::uint8_t* a, std::int64_t lda, std::int64_t m0, const std::int8_t* wblocks, std::int64_t block_stride,
    std::int64_t groups, std::int64_t n0, const Epilogue& e) {
    // At the largest size, 4 by 4, the 16 sums, 4 weight vectors and the broadcast fit in the 32
    // registers of AVX-512.
    __m512i acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_si512();
    const std::uint8_t* ar[MR];
    for (int i = 0; i < MR; ++i) ar[i] = a + (m0 + i) * lda;
    for (std::int64_t g = 0; g < groups; ++g) {
        __m512i wv[NR];
        for (int j = 0; j < NR; ++j)
            wv[j] = _mm512_loadu_si512(reinterpret_cast<const void*>(wblocks + j * block_stride + g * 64));
        for (int i = 0; i < MR; ++i) {
            std::int32_t four;
            // Takes four activation bytes as one 32-bit value; memcpy allows any alignment and
            // avoids reading the bytes through a pointer of another type.
            std::memcpy(&four, ar[i] + g * 4, 4);
            const __m512i av = _mm512_set1_epi32(four);
            // Each 32-bit lane adds four products, one per input of the group, so lane l gathers
            // the sum for output l of the block.
            for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_dpbusd_epi32(acc[i][j], av, wv[j]);
        }
    }
    for (int j = 0; j < NR; ++j) {
        const std::int64_t n = n0 + std::int64_t{j} * 16;
        if (n >= e.n) break;
        const EpilogueBlock block = epilogue_block(e, n);
        for (int i = 0; i < MR; ++i) store_epilogue_row(block, acc[i][j], e, m0 + i, n);
    }
}

// ---- AVX-VNNI: 8 outputs per vector -------------------------------------------------------

template <int MR, int NR>
__attribute__((target("avx2,fma,avxvnni"))) void tile_avxvnni(const std::uint8_t* a, std::int64_t lda, std::int64_t m0,
                                                              const std::int8_t* wblocks, std::int64_t block_stride,
                                                              std::int64_t groups, std::int64_t n0, const Epilogue& e) {
    // The sizes used are at most 2 by 4 or 4 by 1: with 8 sums, 4 weight vectors and the
    // broadcast, 13 of the 16 registers are taken.
    __m256i acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_si256();
    const std::uint8_t* ar[MR];
    for (int i = 0; i < MR; ++i) ar[i] = a + (m0 + i) * lda;
    for (std::int64_t g = 0; g < groups; ++g) {
        __m256i wv[NR];
        for (int j = 0; j < NR; ++j)
            wv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wblocks + j * block_stride + g * 32));
        for (int i = 0; i < MR; ++i) {
            std::int32_t four;
            std::memcpy(&four, ar[i] + g * 4, 4);
            const __m256i av = _mm256_set1_epi32(four);
            for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_dpbusd_avx_epi32(acc[i][j], av, wv[j]);
        }
    }
    for (int j = 0; j < NR; ++j) {
        const std::int64_t n = n0 + std::int64_t{j} * 8;
        if (n >= e.n) break;
        const std::int64_t valid = std::min<std::int64_t>(8, e.n - n);
        alignas(32) float tmp[8];
        alignas(32) std::int32_t comp[8] = {};
        alignas(32) float wscale[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        alignas(32) float bias[8] = {};
        // The constants are copied into full-width arrays so that a partial last block does not
        // read past the end of the sources. Lanes without an output keep a scale of 1 and zeros
        // elsewhere.
        std::memcpy(comp, e.comp + n, static_cast<size_t>(valid) * 4);
        std::memcpy(wscale, e.w_scale + n, static_cast<size_t>(valid) * 4);
        if (e.bias) std::memcpy(bias, e.bias + n, static_cast<size_t>(valid) * 4);
        const __m256i compv = _mm256_load_si256(reinterpret_cast<const __m256i*>(comp));
        const __m256 wsv = _mm256_load_ps(wscale);
        const __m256 bv = _mm256_load_ps(bias);
        for (int i = 0; i < MR; ++i) {
            const __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc[i][j], compv));
            const __m256 scaled = _mm256_div_ps(_mm256_mul_ps(v, _mm256_set1_ps(e.a_inv_scale[m0 + i])), wsv);
            const __m256 out = _mm256_add_ps(scaled, bv);
            float* dst = e.y + (m0 + i) * e.ldy + n;
            // A partial block goes through tmp, because a full store would run over the start of
            // the next row of y.
            if (valid == 8) {
                _mm256_storeu_ps(dst, out);
            } else {
                _mm256_store_ps(tmp, out);
                std::memcpy(dst, tmp, static_cast<size_t>(valid) * 4);
            }
        }
    }
}

// ---- AVX2: signed products through vpmaddubsw (|a| times w with a's sign) -----------------

template <int MR, int NR>
__attribute__((target("avx2,fma"))) void tile_avx2(const std::int8_t* a, std::int64_t lda, std::int64_t m0,
                                                   const std::int8_t* wblocks, std::int64_t block_stride,
                                                   std::int64_t groups, std::int64_t n0, const Epilogue& e) {
    __m256i acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_si256();
    const std::int8_t* ar[MR];
    for (int i = 0; i < MR; ++i) ar[i] = a + (m0 + i) * lda;
    // Multiplying by ones and adding neighbours widens pairs of 16-bit sums to the 32-bit lanes of
    // the accumulator.
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::int64_t g = 0; g < groups; ++g) {
        __m256i wv[NR];
        for (int j = 0; j < NR; ++j)
            wv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wblocks + j * block_stride + g * 32));
        for (int i = 0; i < MR; ++i) {
            std::int32_t four;
            std::memcpy(&four, ar[i] + g * 4, 4);
            const __m256i av = _mm256_set1_epi32(four);
            // vpmaddubsw wants one unsigned factor. Taking |a| and moving its sign to the weight
            // keeps the product: -3 * 5 becomes 3 * -5. A pair sums to at most 2 * 127 * 127 =
            // 32258, below the 16-bit limit of 32767, whereas activations shifted by 128 could
            // reach 2 * 255 * 127 = 64770.
            const __m256i abs_a = _mm256_abs_epi8(av);
            for (int j = 0; j < NR; ++j) {
                // |a| * (w * sign a) never saturates: both factors lie in [-127, 127].
                const __m256i p16 = _mm256_maddubs_epi16(abs_a, _mm256_sign_epi8(wv[j], av));
                acc[i][j] = _mm256_add_epi32(acc[i][j], _mm256_madd_epi16(p16, ones));
            }
        }
    }
    for (int j = 0; j < NR; ++j) {
        const std::int64_t n = n0 + std::int64_t{j} * 8;
        if (n >= e.n) break;
        const std::int64_t valid = std::min<std::int64_t>(8, e.n - n);
        alignas(32) float tmp[8];
        alignas(32) float wscale[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        alignas(32) float bias[8] = {};
        std::memcpy(wscale, e.w_scale + n, static_cast<size_t>(valid) * 4);
        if (e.bias) std::memcpy(bias, e.bias + n, static_cast<size_t>(valid) * 4);
        const __m256 wsv = _mm256_load_ps(wscale);
        const __m256 bv = _mm256_load_ps(bias);
        for (int i = 0; i < MR; ++i) {
            // No compensation is subtracted, as the activations were never shifted for this
            // kernel.
            const __m256 v = _mm256_cvtepi32_ps(acc[i][j]);
            const __m256 scaled = _mm256_div_ps(_mm256_mul_ps(v, _mm256_set1_ps(e.a_inv_scale[m0 + i])), wsv);
            const __m256 out = _mm256_add_ps(scaled, bv);
            float* dst = e.y + (m0 + i) * e.ldy + n;
            if (valid == 8) {
                _mm256_storeu_ps(dst, out);
            } else {
                _mm256_store_ps(tmp, out);
                std::memcpy(dst, tmp, static_cast<size_t>(valid) * 4);
            }
        }
    }
}

// ---- AMX: 16 x 64-byte tiles, tdpbusd ----------------------------------------------------
// The AVX-512 packing is already the layout tdpbusd wants for its second operand: a block of
// 16 outputs holds, for each group of 4 inputs, one 64-byte row; 16 such rows (64 inputs) are
// one tile. The activations are rows of u8 in the first operand. Tiles 0-3 accumulate, 4-5 hold
// activations, 5-7 weights. The accumulators go through a buffer to the same epilogue as the
// AVX-512 kernel, so the results agree exactly.

#if HAKOWAKE_ASR_AMX

// Accumulators of `tall` x 16 rows by `blocks` x 16 outputs (tall 2: up to 2 blocks; tall 1:
// up to 4) over `ksteps` x 64 inputs, stored to `c` (rows of 64 int32).
__attribute__((target("amx-tile,amx-int8"))) void amx_product(const std::uint8_t* a, std::int64_t lda, int tall,
                                                              const std::int8_t* wb, std::int64_t block_stride,
                                                              int blocks, std::int64_t ksteps, std::int32_t* c) {
    // A weight tile is 1024 bytes, so step k starts k * 1024 bytes into the block while the
    // activations advance by 64 bytes per row.
    constexpr std::int64_t tile_bytes = std::int64_t{16} * 64;  // one tile of weights: 16 groups of 4 inputs
    constexpr std::int64_t ldc = std::int64_t{64} * 4;
    // The tiles must already be configured by amx_task(). The four sums start at zero because each
    // step below adds to them.
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    ASR_MEMORY_BARRIER();
    // In this shape tiles 0 and 1 hold the upper 16 rows for two blocks, and 2 and 3 the lower 16
    // rows for the same blocks, so each loaded tile serves two products.
    if (tall == 2) {
        for (std::int64_t k = 0; k < ksteps; ++k) {
            _tile_loadd(4, a + k * amx_k, lda);
            _tile_loadd(5, a + 16 * lda + k * amx_k, lda);
            _tile_loadd(6, wb + k * tile_bytes, 64);
            _tile_dpbusd(0, 4, 6);
            _tile_dpbusd(2, 5, 6);
            if (blocks > 1) {
                _tile_loadd(7, wb + block_stride + k * tile_bytes, 64);
                _tile_dpbusd(1, 4, 7);
                _tile_dpbusd(3, 5, 7);
            }
        }
        // The buffer has 64 integers per row. Blocks lie 16 integers apart and the lower 16 rows
        // start at 16 * 64 = 1024. When there is one block, tiles 1 and 3 store zeros that the
        // epilogue does not read.
        _tile_stored(0, c, ldc);
        _tile_stored(1, c + 16, ldc);
        _tile_stored(2, c + std::ptrdiff_t{16} * 64, ldc);
        _tile_stored(3, c + std::ptrdiff_t{16} * 64 + 16, ldc);
    } else {
        for (std::int64_t k = 0; k < ksteps; ++k) {
            _tile_loadd(4, a + k * amx_k, lda);
            _tile_loadd(5, wb + k * tile_bytes, 64);
            _tile_dpbusd(0, 4, 5);
            if (blocks > 1) {
                _tile_loadd(6, wb + block_stride + k * tile_bytes, 64);
                _tile_dpbusd(1, 4, 6);
            }
            if (blocks > 2) {
                _tile_loadd(7, wb + 2 * block_stride + k * tile_bytes, 64);
                _tile_dpbusd(2, 4, 7);
            }
            if (blocks > 3) {
                // All eight tiles are in use, so the fourth block's weights replace the first
                // block's in tile 5. That product is already done, and the next step loads tile 5
                // afresh.
                _tile_loadd(5, wb + 3 * block_stride + k * tile_bytes, 64);
                _tile_dpbusd(3, 4, 5);
            }
        }
        _tile_stored(0, c, ldc);
        _tile_stored(1, c + 16, ldc);
        _tile_stored(2, c + 32, ldc);
        _tile_stored(3, c + 48, ldc);
    }
    ASR_MEMORY_BARRIER();
}

// The AVX-512 kernel's epilogue over `rows` rows of `c` from row m0 and `blocks` blocks from n0.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void amx_epilogue(const std::int32_t* c, std::int64_t m0,
                                                                       std::int64_t rows, std::int64_t n0, int blocks,
                                                                       const Epilogue& e) {
    // Reads the buffer in the layout amx_product() stores: row i at i * 64, block j 16 integers
    // further along. `rows` counts the real rows, which is where results from padding rows are
    // left out.
    for (int j = 0; j < blocks; ++j) {
        const std::int64_t n = n0 + std::int64_t{j} * 16;
        if (n >= e.n) break;
        const EpilogueBlock block = epilogue_block(e, n);
        for (std::int64_t i = 0; i < rows; ++i)
            store_epilogue_row(block,
                               _mm512_loadu_si512(reinterpret_cast<const void*>(c + i * 64 + std::ptrdiff_t{j} * 16)),
                               e, m0 + i, n);
    }
}

// Rows [m0, m1) by `blocks` (up to 4) blocks of outputs from n0. The activation rows are padded
// to whole tiles (their results are dropped).
__attribute__((target("amx-tile,amx-int8"))) void amx_task(const std::uint8_t* a, std::int64_t lda, std::int64_t m0,
                                                           std::int64_t m1, const std::int8_t* wb,
                                                           std::int64_t block_stride, int blocks, std::int64_t n0,
                                                           const Epilogue& e) {
    // Tile state belongs to the thread, and tasks run on different pool threads, so each task
    // loads the configuration itself and releases it at the end.
    detail::load_tile_config();
    // Room for the largest result in either shape: 32 rows, or one tile of 16 rows with four
    // blocks, at 64 integers a row.
    alignas(64) std::int32_t c[32 * 64];
    // Exact, because packing for AMX rounds the padded columns up to a multiple of 64.
    const std::int64_t ksteps = lda / amx_k;
    // With up to 16 rows one activation tile is enough, and the freed tiles let four blocks be
    // done at once. More rows are taken 32 at a time against pairs of blocks.
    if (m1 - m0 <= 16) {
        amx_product(a + m0 * lda, lda, 1, wb, block_stride, blocks, ksteps, c);
        amx_epilogue(c, m0, m1 - m0, n0, blocks, e);
    } else {
        for (std::int64_t m = m0; m < m1; m += 32) {
            for (int b = 0; b < blocks; b += 2) {
                const int pair = std::min(2, blocks - b);
                amx_product(a + m * lda, lda, 2, wb + b * block_stride, block_stride, pair, ksteps, c);
                // The product covers 32 rows whatever is left, so the count is cut here. For m =
                // 100 the buffer has 128 rows; the last chunk has rows 96 to 99 and takes the
                // branch above.
                amx_epilogue(c, m, std::min<std::int64_t>(32, m1 - m), n0 + std::int64_t{b} * 16, pair, e);
            }
        }
    }
    _tile_release();
}

#endif  // HAKOWAKE_ASR_AMX

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // HAKOWAKE_ASR_X86

// Runs tile<MR, NR> for rows [m0, m1) and the packed blocks from `b0` (NR blocks) with run-time
// remainders for the last rows.
template <typename A, int MR, int NR,
          void (*Tile1)(const A*, std::int64_t, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t,
                        std::int64_t, const Epilogue&),
          void (*Tile2)(const A*, std::int64_t, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t,
                        std::int64_t, const Epilogue&),
          void (*TileFull)(const A*, std::int64_t, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t,
                           std::int64_t, const Epilogue&)>
void rows_loop(const A* a, std::int64_t lda, std::int64_t m0, std::int64_t m1, const std::int8_t* wblocks,
               std::int64_t block_stride, std::int64_t groups, std::int64_t n0, const Epilogue& e) {
    // The number of rows is a template parameter of the tiles, so a remainder needs smaller tiles:
    // with MR = 4, seven rows run as 4 + 2 + 1. TileFull must handle MR rows, Tile2 two and Tile1
    // one.
    std::int64_t m = m0;
    for (; m + MR <= m1; m += MR) TileFull(a, lda, m, wblocks, block_stride, groups, n0, e);
    for (; m + 2 <= m1; m += 2) Tile2(a, lda, m, wblocks, block_stride, groups, n0, e);
    for (; m < m1; ++m) Tile1(a, lda, m, wblocks, block_stride, groups, n0, e);
}

// The tier a benchmark forced (force_isa), as an Isa value; -1: none.
std::atomic<int> forced_isa{-1};

// The best tier of this processor and system.
Isa best_isa() {
#if HAKOWAKE_ASR_X86
    __builtin_cpu_init();
    // AMX is considered only together with these AVX-512 features, since its epilogue is AVX-512
    // code.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vnni"))
        return amx_usable() ? Isa::amx : Isa::avx512_vnni;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        if (cpu_has_avx_vnni()) return Isa::avx_vnni;
        return Isa::avx2;
    }
#endif
    return Isa::generic;
}

}  // namespace

// Also false when a lower tier has been forced on a processor that has AMX.
bool amx_available() { return amx_usable() && detect_isa() == Isa::amx; }

Isa detect_isa() {
    // Relaxed order is enough: the value stands alone and no other data is published with it.
    const int forced = forced_isa.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<Isa>(forced) : best_isa();
}

bool force_isa(Isa isa) {
    // Tested before the store, so a refused tier leaves the previous choice in force.
    if (!isa_supported(isa)) return false;
    forced_isa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

bool isa_supported(Isa isa) {
    // Asks for the processor's best tier and not detect_isa(), so that forcing a low tier does not
    // stop a later call from choosing a higher one.
    const Isa best = best_isa();
    switch (isa) {
        case Isa::generic:
            return true;
        case Isa::avx2:
            return best != Isa::generic;
        case Isa::avx_vnni:
#if HAKOWAKE_ASR_X86
            // Having AVX-512 does not imply AVX-VNNI, so its own bit is tested even when the best
            // tier is higher.
            return best != Isa::generic && cpu_has_avx_vnni();
#else
            return false;
#endif
        case Isa::avx512_vnni:
            return best == Isa::avx512_vnni || best == Isa::amx;
        case Isa::amx:
            return best == Isa::amx;
    }
    return false;
}

std::string isa_name(Isa isa) {
    switch (isa) {
        case Isa::generic:
            return "generic";
        case Isa::avx2:
            return "avx2";
        case Isa::avx_vnni:
            return "avx-vnni";
        case Isa::avx512_vnni:
            return "avx512-vnni";
        case Isa::amx:
            return "amx-int8";
    }
    return "?";
}

Int8Matrix pack_int8(const std::int8_t* q, const float* scales, std::int64_t rows, std::int64_t cols, Isa isa) {
    Int8Matrix w;
    w.rows = rows;
    w.cols = cols;
    // 10 columns become 12, or 64 for AMX. int8_linear() uses this as the length of its activation
    // rows too, so both sides step through the same groups.
    w.padded_cols = isa == Isa::amx ? (cols + amx_k - 1) / amx_k * amx_k : (cols + 3) / 4 * 4;
    w.block = block_for(isa);
    w.isa = isa;
    const std::int64_t blocks = (rows + w.block - 1) / w.block;
    const std::int64_t groups = w.padded_cols / 4;
    // Zero filling matters: the padding columns and the missing outputs of the last block are
    // multiplied like the rest and must add nothing.
    w.packed.assign(static_cast<size_t>(blocks * w.block * w.padded_cols), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t b = r / w.block, j = r % w.block;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::int64_t g = c / 4, i = c % 4;
            // Order from outside in: block, group of 4 inputs, output within the block, input
            // within the group. With 16 outputs per block and 8 columns, row 18 and column 6 give
            // b = 1, j = 2, g = 1, i = 2, and byte ((1 * 2 + 1) * 16 + 2) * 4 + 2 = 202.
            w.packed[static_cast<size_t>(((b * groups + g) * w.block + j) * 4 + i)] = q[r * cols + c];
        }
    }
    w.scales.assign(scales, scales + rows);
    if (shifts_to_u8(isa)) {
        w.compensation.assign(static_cast<size_t>(rows), 0);
        for (std::int64_t r = 0; r < rows; ++r) {
            std::int32_t sum = 0;
            for (std::int64_t c = 0; c < cols; ++c) sum += q[r * cols + c];
            // What the shift by 128 adds to this output's sum. It covers the real columns alone,
            // as the padding weights are zero.
            w.compensation[static_cast<size_t>(r)] = 128 * sum;
        }
    }
    return w;
}

void Int8Matrix::dequantize_row(std::int64_t r, float* out) const {
    // The index must mirror the one in pack_int8(); a change of layout there has to be made here
    // as well.
    const std::int64_t b = r / block, j = r % block, groups = padded_cols / 4;
    // The stored integers are w * scale, so dividing by the scale gives back the weight to within
    // the rounding of its quantisation.
    const float inv = 1.0f / scales[static_cast<size_t>(r)];
    for (std::int64_t c = 0; c < cols; ++c) {
        const std::int64_t g = c / 4, i = c % 4;
        out[c] = static_cast<float>(packed[static_cast<size_t>(((b * groups + g) * block + j) * 4 + i)]) * inv;
    }
}

void int8_linear(const float* x, std::int64_t m, const Int8Matrix& w, const float* bias, float* y, ThreadPool& pool) {
    if (m <= 0 || w.rows == 0) return;
    const std::int64_t lda = w.padded_cols;
    // Quantised activations: s8, or s8 + 128 for the kernels that multiply u8 by s8.
    // Scratch of the calling thread; the lambdas below see it through these references, not
    // through the workers' own thread_local copies.
    thread_local std::vector<std::int8_t> aq_buffer;
    thread_local std::vector<float> a_inv_buffer;
    std::vector<std::int8_t>& aq = aq_buffer;
    std::vector<float>& a_inv = a_inv_buffer;
    // AMX reads whole tiles of 16 or 32 rows: the rows beyond m are zeros whose results are dropped.
    const std::int64_t padded_rows = w.isa == Isa::amx ? (m + 31) / 32 * 32 : m;
    // Clears whatever the previous call left, so the columns from w.cols to lda and the AMX
    // padding rows start at zero each time.
    aq.assign(static_cast<size_t>(padded_rows * lda), 0);
    a_inv.resize(static_cast<size_t>(m));
    const bool shift = shifts_to_u8(w.isa);
    auto quantize = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            std::int8_t* dst = aq.data() + r * lda;
            const float scale = quantize_row(x + r * w.cols, w.cols, dst);
            a_inv[static_cast<size_t>(r)] = 1.0f / scale;
            if (shift) {
                // Flipping the top bit adds 128 when the byte is read as unsigned: 3 becomes 131,
                // 0 becomes 128 and -127 becomes 1. The padding columns change too, but meet zero
                // weights.
                for (std::int64_t c = 0; c < lda; ++c) dst[c] = static_cast<std::int8_t>(dst[c] ^ 0x80);
            }
        }
    };
    if (m >= 16) {
        pool.parallel_ranges(m, 8, quantize, 2);
    } else {
        quantize(0, m);
    }
    // Holds pointers into the buffers, so these must not be resized from here on. Quantising is
    // finished at this point, and the tiles just read the activations.
    const Epilogue e{a_inv.data(), w.scales.data(), w.compensation.empty() ? nullptr : w.compensation.data(), bias, y,
                     w.rows,       w.rows};
    const std::int8_t* a8 = aq.data();
    const auto* au8 = reinterpret_cast<const std::uint8_t*>(aq.data());
    const std::int64_t groups = lda / 4;
    const std::int64_t block_stride = groups * 4 * w.block;  // bytes from one packed block to the next
    const std::int64_t blocks = (w.rows + w.block - 1) / w.block;

    // Tiles: NR blocks of outputs by up to 96 rows, handed out dynamically.
    int nr = 4;
    // The plain kernel has one output per block and takes its blocks one by one.
    if (w.isa == Isa::generic) nr = 1;
    const std::int64_t block_groups = (blocks + nr - 1) / nr;
    // 96 is a multiple of the 32 rows of a tall AMX step and of the 4 rows of the vector tiles, so
    // short remainders arise only in the last chunk.
    const std::int64_t row_chunk = 96;
    const std::int64_t row_chunks = (m + row_chunk - 1) / row_chunk;
    // For m = 200 and 1280 outputs in blocks of 16 there are 80 blocks, hence 20 block groups,
    // times 3 row chunks: 60 tiles.
    const std::int64_t tiles = block_groups * row_chunks;

    auto run_tile = [&](int t) {
        // In that example tile 25 is row chunk 1 and block group 5: rows 96 to 191 and outputs
        // from 20 * 16 = 320. No two tiles share an element of y, so they can run in any order.
        const std::int64_t rc = t / block_groups, bg = t % block_groups;
        const std::int64_t m0 = rc * row_chunk, m1 = std::min(m, m0 + row_chunk);
        const std::int64_t b0 = bg * nr;
        const std::int64_t nb = std::min<std::int64_t>(nr, blocks - b0);
        const std::int64_t n0 = b0 * w.block;
        const std::int8_t* wb = w.packed.data() + b0 * block_stride;
        // Goes by the tier the matrix was packed for, not by detect_isa(), since each layout fits
        // its own kernel.
        switch (w.isa) {
#if HAKOWAKE_ASR_AMX
            case Isa::amx:
                amx_task(au8, lda, m0, m1, wb, block_stride, static_cast<int>(nb), n0, e);
                break;
#endif
#if HAKOWAKE_ASR_X86
            case Isa::avx512_vnni:
                // Four full blocks run together; a smaller last group goes block by block, so just
                // two widths of each kernel have to be compiled.
                if (nb == 4)
                    rows_loop<std::uint8_t, 4, 4, tile_avx512<1, 4>, tile_avx512<2, 4>, tile_avx512<4, 4>>(
                        au8, lda, m0, m1, wb, block_stride, groups, n0, e);
                else
                    for (std::int64_t b = 0; b < nb; ++b)
                        rows_loop<std::uint8_t, 4, 1, tile_avx512<1, 1>, tile_avx512<2, 1>, tile_avx512<4, 1>>(
                            au8, lda, m0, m1, wb + b * block_stride, block_stride, groups, n0 + b * 16, e);
                break;
            case Isa::avx_vnni:
                // Tiles of four blocks take two rows here instead of four, to stay within the 16
                // registers; single blocks leave room for four rows.
                if (nb == 4)
                    rows_loop<std::uint8_t, 2, 4, tile_avxvnni<1, 4>, tile_avxvnni<2, 4>, tile_avxvnni<2, 4>>(
                        au8, lda, m0, m1, wb, block_stride, groups, n0, e);
                else
                    for (std::int64_t b = 0; b < nb; ++b)
                        rows_loop<std::uint8_t, 4, 1, tile_avxvnni<1, 1>, tile_avxvnni<2, 1>, tile_avxvnni<4, 1>>(
                            au8, lda, m0, m1, wb + b * block_stride, block_stride, groups, n0 + b * 8, e);
                break;
            case Isa::avx2:
                if (nb == 4)
                    rows_loop<std::int8_t, 2, 4, tile_avx2<1, 4>, tile_avx2<2, 4>, tile_avx2<2, 4>>(
                        a8, lda, m0, m1, wb, block_stride, groups, n0, e);
                else
                    for (std::int64_t b = 0; b < nb; ++b)
                        rows_loop<std::int8_t, 4, 1, tile_avx2<1, 1>, tile_avx2<2, 1>, tile_avx2<4, 1>>(
                            a8, lda, m0, m1, wb + b * block_stride, block_stride, groups, n0 + b * 8, e);
                break;
#endif
            default:
                // The end is cut to w.rows, because this kernel writes each output it is given and
                // has no mask for missing ones.
                tile_generic(a8, lda, m0, m1, w, n0, std::min(w.rows, n0 + nb * w.block), e);
                break;
        }
    };
    // A single tile runs on the calling thread without going through the pool.
    if (tiles == 1) {
        run_tile(0);
    } else {
        pool.parallel_for(static_cast<int>(tiles), run_tile);
    }
}

}  // namespace hakowake::asr
