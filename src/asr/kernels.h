// Numeric kernels of the speech engine: 8-bit integer matrix products (weights quantised per
// row, activations per row at run time) and the float work around them (norms, GELU, softmax).
// The instruction set is chosen at run time, so one build serves every x86-64 processor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

class ThreadPool;

enum class Isa {
    generic,      // plain C++
    avx2,         // 32 bytes at a time, signed products through vpmaddubsw
    avx_vnni,     // 32 bytes, vpdpbusd (Alder Lake and later)
    avx512_vnni,  // 64 bytes, vpdpbusd (Ice Lake / Zen 4 and later)
    amx,          // AMX tiles, tdpbusd on 16 x 64 byte tiles (Sapphire Rapids and later), AVX-512 around
};

// The best instruction set this processor and system support, or the one force_isa() chose.
Isa detect_isa();
bool isa_supported(Isa isa);
// The tier of the float kernels, chosen on their first use: 2 AVX-512, 1 AVX2, 0 plain.
int float_isa();
// Makes every kernel use `isa` (which the processor must support: false, nothing changed, when it
// does not), as a benchmark of one tier on a processor with a better one needs. Only before the
// first model is loaded: the float kernels keep the tier they chose on their first use.
bool force_isa(Isa isa);
std::string isa_name(Isa isa);

// A weight matrix of `rows` outputs by `cols` inputs in 8-bit integers, one scale per row
// (w ≈ q / scale), packed for the kernels of one instruction set.
struct Int8Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t padded_cols = 0;  // cols rounded up to 4 (to 64 for AMX tiles)
    int block = 1;                 // output rows interleaved per packed block
    Isa isa = Isa::generic;
    std::vector<std::int8_t> packed;
    std::vector<float> scales;
    std::vector<std::int32_t> compensation;  // 128 * row sum, for kernels that shift inputs to u8

    // Row r dequantised into out[0, cols).
    void dequantize_row(std::int64_t r, float* out) const;
    std::size_t bytes() const { return packed.size() + (scales.size() + compensation.size()) * 4; }
};

// Packs row-major int8 rows (rows x cols) with their scales.
Int8Matrix pack_int8(const std::int8_t* q, const float* scales, std::int64_t rows, std::int64_t cols, Isa isa);

// Quantises one row as the reference does: scale = 127 / max|x| (1 when all zero),
// q = round-half-even(x * scale). Returns the scale.
float quantize_row(const float* x, std::int64_t n, std::int8_t* q);

// y[m, :] = dequant(x[m, :] · wᵀ) + bias, x being m rows of w.cols floats quantised per row.
// `bias` may be null. y has m rows of w.rows floats.
void int8_linear(const float* x, std::int64_t m, const Int8Matrix& w, const float* bias, float* y, ThreadPool& pool);

// y = x · wᵀ + bias in float (w: rows x cols row-major), through BLAS.
void float_linear(const float* x, std::int64_t m, const float* w, std::int64_t rows, std::int64_t cols,
                  const float* bias, float* y, ThreadPool& pool);

// AMX tiles can be used here (processor, system and the process's permission).
bool amx_available();

// The encoder's self-attention of all heads (64 wide) on AMX tiles: ctx (t rows of d) from the
// fused query, key, value rows (t rows of 3d), with products near float precision (each value
// split into two bfloat16). False, with nothing done, where AMX cannot be used.
bool encoder_attention_amx(const float* qkv, std::int64_t t, std::int64_t d, std::int64_t heads, float* ctx,
                           ThreadPool& pool);

// C = alpha * A · op(B) + beta * C, row-major, single-threaded (callers split the work).
void sgemm(bool transpose_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// Row-wise layer normalisation with epsilon 1e-5, in place allowed.
void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows, std::int64_t dim,
                ThreadPool& pool);

// GELU with the exact erf form, in place.
void gelu(float* x, std::int64_t n, ThreadPool& pool);
void gelu_serial(float* x, std::int64_t n);

// Softmax of each row in place.
void softmax_row(float* x, std::int64_t n);

// One query's attention over n keys and values (rows of `dim` floats at strides ldk, ldv):
// out = softmax(scale * q · kᵀ) · v. `scores` is scratch of n floats.
void attend(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t n,
            std::int64_t dim, float scale, float* scores, float* out);

// attend() over keys and values stored as 8-bit rows of `dim` values one after the other, row j
// standing for its integers times k_scale[j] (v_scale[j]).
void attend_int8(const float* q, const std::int8_t* k, const float* k_scale, const std::int8_t* v, const float* v_scale,
                 std::int64_t n, std::int64_t dim, float scale, float* scores, float* out);

// log Σ exp(x) over n values (-inf when all are -inf), and the largest value.
float log_sum_exp(const float* x, std::int64_t n);
float max_value(const float* x, std::int64_t n);

// erf and exp as the kernels compute them (exposed for tests).
float fast_erf(float x);
float fast_exp(float x);

}  // namespace hakowake::asr
