// Attention over keys and values kept as 8-bit rows, each row with its own scale: the batched
// decoder reads every sequence's cross-attention memory at every token, so that memory's bytes are
// its time, and at eight windows of Whisper small's size it is the largest thing the engine holds.
// The query and the weights stay in float; a row's integers become floats exactly.
#include <cstring>

#include "asr/kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
// Left undefined on other processors, where the #if tests below read the name as 0 and drop the
// intrinsics, leaving the scalar loop alone.
#define HAKOWAKE_ASR_X86 1
#include <immintrin.h>
#endif

namespace hakowake::asr {

namespace {

// Scalar form of the attention for one query, which takes any `dim`; the vector versions hand it
// widths other than 64. `scores` needs room for n floats and ends up holding the softmax weights;
// `out` is overwritten with `dim` floats.
void attend_int8_generic(const float* q, const std::int8_t* k, const float* k_scale, const std::int8_t* v,
                         const float* v_scale, std::int64_t n, std::int64_t dim, float scale, float* scores,
                         float* out) {
    for (std::int64_t j = 0; j < n; ++j) {
        float sum = 0;
        for (std::int64_t c = 0; c < dim; ++c) sum += q[c] * static_cast<float>(k[j * dim + c]);
        // The row's scale is common to all its products, so it is applied once, after the sum.
        // With q = (0.5, 1), a key row (100, -20), k_scale 0.01 and scale 1, the sum is 50 - 20 =
        // 30 and the score 0.3.
        scores[j] = sum * k_scale[j] * scale;
    }
    // Works in place and needs every score first, so keys and values cannot share one loop.
    softmax_row(scores, n);
    for (std::int64_t c = 0; c < dim; ++c) out[c] = 0.0f;
    for (std::int64_t j = 0; j < n; ++j) {
        // Weight and row scale fold into one factor: weight 0.25 and v_scale 0.02 give 0.005, so a
        // stored 100 adds 0.5.
        const float p = scores[j] * v_scale[j];
        for (std::int64_t c = 0; c < dim; ++c) out[c] += p * static_cast<float>(v[j * dim + c]);
    }
}

#if HAKOWAKE_ASR_X86

// GCC 12 reports the deliberately undefined pass-through operands inside the AVX-512 conversions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Eight or sixteen 8-bit values to floats (macros: a lambda would not carry the functions' target).
#define BYTES8(p) _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))))
// Loads exactly 16 bytes, without alignment, and extends their sign; the last group of a row
// therefore ends at the row's end.
#define BYTES16(p) _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))

// The target attribute compiles this for AVX-512 whatever the build flags, so it may be called
// only once the processor is known to have it.
__attribute__((target("avx512f"))) void attend_int8_avx512(const float* q, const std::int8_t* k, const float* k_scale,
                                                           const std::int8_t* v, const float* v_scale, std::int64_t n,
                                                           std::int64_t dim, float scale, float* scores, float* out) {
    // The unrolled code below covers exactly four registers of 16 floats.
    if (dim != 64) return attend_int8_generic(q, k, k_scale, v, v_scale, n, dim, scale, scores, out);
    const __m512 q0 = _mm512_loadu_ps(q), q1 = _mm512_loadu_ps(q + 16), q2 = _mm512_loadu_ps(q + 32),
                 q3 = _mm512_loadu_ps(q + 48);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int8_t* kr = k + j * 64;
        // Products are added in another order than in the scalar loop, so the last bits of a score
        // can differ between versions.
        const __m512 a = _mm512_fmadd_ps(q0, BYTES16(kr), _mm512_mul_ps(q1, BYTES16(kr + 16)));
        const __m512 b = _mm512_fmadd_ps(q2, BYTES16(kr + 32), _mm512_mul_ps(q3, BYTES16(kr + 48)));
        scores[j] = _mm512_reduce_add_ps(_mm512_add_ps(a, b)) * k_scale[j] * scale;
    }
    softmax_row(scores, n);
    // The sums stay in registers over all rows and are stored once at the end; `out` is never
    // read.
    __m512 o0 = _mm512_setzero_ps(), o1 = _mm512_setzero_ps(), o2 = _mm512_setzero_ps(), o3 = _mm512_setzero_ps();
    for (std::int64_t j = 0; j < n; ++j) {
        const __m512 p = _mm512_set1_ps(scores[j] * v_scale[j]);
        const std::int8_t* vr = v + j * 64;
        o0 = _mm512_fmadd_ps(p, BYTES16(vr), o0);
        o1 = _mm512_fmadd_ps(p, BYTES16(vr + 16), o1);
        o2 = _mm512_fmadd_ps(p, BYTES16(vr + 32), o2);
        o3 = _mm512_fmadd_ps(p, BYTES16(vr + 48), o3);
    }
    _mm512_storeu_ps(out, o0);
    _mm512_storeu_ps(out + 16, o1);
    _mm512_storeu_ps(out + 32, o2);
    _mm512_storeu_ps(out + 48, o3);
}

__attribute__((target("avx2,fma"))) void attend_int8_avx2(const float* q, const std::int8_t* k, const float* k_scale,
                                                          const std::int8_t* v, const float* v_scale, std::int64_t n,
                                                          std::int64_t dim, float scale, float* scores, float* out) {
    if (dim != 64) return attend_int8_generic(q, k, k_scale, v, v_scale, n, dim, scale, scores, out);
    __m256 qv[8];
    for (std::int64_t c = 0; c < 8; ++c) qv[c] = _mm256_loadu_ps(q + 8 * c);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int8_t* kr = k + j * 64;
        // Two chains of products, so that one waits less on the other.
        __m256 a = _mm256_mul_ps(qv[0], BYTES8(kr));
        __m256 b = _mm256_mul_ps(qv[1], BYTES8(kr + 8));
        // With c = 2, 4, 6, `a` gathers the even groups of eight and `b` the odd ones.
        for (std::int64_t c = 2; c < 8; c += 2) {
            a = _mm256_fmadd_ps(qv[c], BYTES8(kr + 8 * c), a);
            b = _mm256_fmadd_ps(qv[c + 1], BYTES8(kr + 8 * c + 8), b);
        }
        a = _mm256_add_ps(a, b);
        // Folds eight lanes to four, then two, then one, to get the row's sum.
        const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        const __m128 s2 = _mm_add_ps(s, _mm_movehl_ps(s, s));
        scores[j] = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1))) * k_scale[j] * scale;
    }
    softmax_row(scores, n);
    __m256 o[8];
    for (std::int64_t c = 0; c < 8; ++c) o[c] = _mm256_setzero_ps();
    for (std::int64_t j = 0; j < n; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j] * v_scale[j]);
        const std::int8_t* vr = v + j * 64;
        for (std::int64_t c = 0; c < 8; ++c) o[c] = _mm256_fmadd_ps(p, BYTES8(vr + 8 * c), o[c]);
    }
    for (std::int64_t c = 0; c < 8; ++c) _mm256_storeu_ps(out + 8 * c, o[c]);
}

#undef BYTES8
#undef BYTES16

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

// Picks the version by the instruction set that float_isa reports at run time. Rows of `k` and `v`
// lie `dim` bytes apart without gaps, with one scale per row.
void attend_int8(const float* q, const std::int8_t* k, const float* k_scale, const std::int8_t* v, const float* v_scale,
                 std::int64_t n, std::int64_t dim, float scale, float* scores, float* out) {
#if HAKOWAKE_ASR_X86
    switch (float_isa()) {
        case 2:
            return attend_int8_avx512(q, k, k_scale, v, v_scale, n, dim, scale, scores, out);
        case 1:
            return attend_int8_avx2(q, k, k_scale, v, v_scale, n, dim, scale, scores, out);
        default:
            break;
    }
#endif
    // Reached for any other float_isa value, and always on processors other than x86-64.
    attend_int8_generic(q, k, k_scale, v, v_scale, n, dim, scale, scores, out);
}

}  // namespace hakowake::asr
