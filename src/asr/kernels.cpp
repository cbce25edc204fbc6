// The float kernels around the 8-bit products. Each is written once as plain loops and compiled
// for several instruction sets (see ASR_FOR_EACH_ISA); detect_isa() picks one at run time.
#include "asr/kernels.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "asr/thread_pool.h"

namespace hakowake::asr {

namespace {

// The inlining is forced because a body has to be compiled inside the function that carries the
// target attribute. As a separate function it would be built once for the baseline instruction
// set, and the AVX2 and AVX-512 variants would merely call it.
#define ASR_INLINE inline __attribute__((always_inline))

// exp after Cephes (range reduction to [-ln2/2, ln2/2], degree-6 polynomial, 2^n from the
// exponent bits); about 1 ulp, 0 below -87.3, no branches so the loops vectorise.
ASR_INLINE float exp_impl(float x) {
    // These bounds keep the exponent built below in the normal range: 88.3 gives n = 127, stored
    // as 254, the largest finite exponent, and -87.3 gives n = -126, stored as 1, the smallest
    // normal one.
    const float lo = -87.3f, hi = 88.3f;
    const float xc = std::min(std::max(x, lo), hi);
    // n is the integer nearest to x / ln 2. For x = 1 that is floor(1.4427 + 0.5) = 1, which
    // leaves r = 1 - 0.6931 = 0.3069 for the polynomial.
    const float fx = std::floor(xc * 1.44269504088896341f + 0.5f);
    // ln 2 is subtracted in two parts. The first, 355/512, has so few bits that its product with n
    // is exact, and the next line takes off the small rest, so r keeps its low bits even for large
    // n.
    float r = xc - fx * 0.693359375f;
    r = r - fx * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    // The terms 1 + r are added last, after the small higher terms, which keeps the rounding error
    // low.
    p = p * r * r + r + 1.0f;
    // Adding the bias and shifting by the 23 mantissa bits gives the float 2^n directly: n = 1
    // becomes 128 << 23, which reads as 2.0.
    const std::int32_t e = (static_cast<std::int32_t>(fx) + 127) << 23;
    const float result = p * std::bit_cast<float>(e);
    // The clamp alone would turn -inf into exp(-87.3), tiny but not zero. Returning a true 0 here
    // lets a score of -inf get no weight at all in the softmax.
    return x < lo ? 0.0f : result;
}

// erf as a rational function of x (odd numerator of degree 13, even denominator of degree 8)
// on [-4, 4], where erf reaches ±1 in float; the fit keeps the error within a few ulp.
ASR_INLINE float erf_impl(float x) {
    // Outside the fitted interval the rational function would drift away from ±1, so larger inputs
    // take the value at the nearer end.
    const float xc = std::min(std::max(x, -4.0f), 4.0f);
    const float z = xc * xc;
    float p = -2.72614225801306e-10f;
    p = p * z + 2.77068142495902e-08f;
    p = p * z + -2.10102402082508e-06f;
    p = p * z + -5.69250639462346e-05f;
    p = p * z + -7.34990630326855e-04f;
    p = p * z + -2.95459980854025e-03f;
    p = p * z + -1.60960333262415e-02f;
    // A single factor of x makes the numerator odd, so erf(-x) = -erf(x) and erf(0) = 0 hold
    // exactly.
    p = p * xc;
    float q = -1.45660718464996e-05f;
    q = q * z + -2.13374055278905e-04f;
    q = q * z + -1.68282697438203e-03f;
    q = q * z + -7.37332916720468e-03f;
    q = q * z + -1.42647390514189e-02f;
    // Both constant terms are negative and their signs cancel: near zero the quotient is x *
    // 0.0160960 / 0.0142647 = 1.12838 x, the slope 2/√π of erf. The denominator stays away from
    // zero, as all its coefficients are negative and z is not.
    return p / q;
}

// Computes x/2 * (1 + erf(x/√2)). For x = 1, erf(0.7071) is 0.6827 and the result 0.8413. Elements
// do not depend on one another, which lets gelu() cut the array anywhere.
ASR_INLINE void gelu_impl(float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + erf_impl(v * 0.7071067811865475f));
    }
}

// Reductions keep 16 partial results so that they vectorise without reassociation flags.
ASR_INLINE float max_impl(const float* x, std::int64_t n) {
    // Lane j sees elements j, j + 16, j + 32 and so on. Starting from -inf makes untouched lanes
    // harmless when n < 16, and makes the result -inf when n is 0.
    float part[16];
    for (int j = 0; j < 16; ++j) part[j] = -INFINITY;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) part[j] = part[j] > x[i + j] ? part[j] : x[i + j];
    float m = -INFINITY;
    for (int j = 0; j < 16; ++j) m = std::max(m, part[j]);
    for (; i < n; ++i) m = std::max(m, x[i]);
    return m;
}

// The lanes are added up first and the last n % 16 elements after them, so the low bits can differ
// from those of a left-to-right sum. An empty input gives 0.
ASR_INLINE float sum_impl(const float* x, std::int64_t n) {
    float part[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) part[j] += x[i + j];
    float sum = 0;
    for (int j = 0; j < 16; ++j) sum += part[j];
    for (; i < n; ++i) sum += x[i];
    return sum;
}

// Subtracting the maximum leaves the result unchanged but makes the largest exponential 1, so
// nothing overflows and the sum is at least 1. Scores {1000, 999} become {1, 0.3679} and then
// {0.731, 0.269}. The maximum must be finite, since -inf minus -inf is NaN.
ASR_INLINE void softmax_impl(float* x, std::int64_t n) {
    const float m = max_impl(x, n);
    for (std::int64_t i = 0; i < n; ++i) x[i] = exp_impl(x[i] - m);
    const float inv = 1.0f / sum_impl(x, n);
    for (std::int64_t i = 0; i < n; ++i) x[i] *= inv;
}

ASR_INLINE float log_sum_exp_impl(const float* x, std::int64_t n) {
    const float m = max_impl(x, n);
    // Covers both an empty input and one of nothing but -inf; going on would compute -inf minus
    // -inf, which is NaN.
    if (m == -INFINITY) return -INFINITY;
    // The exponentials are summed as they are computed, because x is const and there is no scratch
    // to keep them in.
    float part[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) part[j] += exp_impl(x[i + j] - m);
    float sum = 0;
    for (int j = 0; j < 16; ++j) sum += part[j];
    for (; i < n; ++i) sum += exp_impl(x[i] - m);
    // The maximum taken out of the exponentials comes back as a plain addition: log(e^m * s) = m +
    // log s. For {0, 0} that is 0 + log 2 = 0.693.
    return m + std::log(sum);
}

// A second name for max_impl, needed because ASR_DEFINE_VARIANTS forms the name of the body by
// adding _impl to the public name.
ASR_INLINE float max_value_impl(const float* x, std::int64_t n) { return max_impl(x, n); }

ASR_INLINE float dot_impl(const float* a, const float* b, std::int64_t n) {
    float part[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) part[j] += a[i + j] * b[i + j];
    float sum = 0;
    for (int j = 0; j < 16; ++j) sum += part[j];
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Whisper's heads are 64 wide; with the width fixed the output row stays in registers.
template <int D>
ASR_INLINE void attend_fixed(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
                             std::int64_t n, float scale, float* scores, float* out) {
    // D has to be a multiple of 16, as the inner loops step through whole groups of 16 without a
    // remainder loop.
    for (std::int64_t j = 0; j < n; ++j) {
        const float* kr = k + j * ldk;
        float part[16] = {};
        for (int c = 0; c < D; c += 16)
            for (int i = 0; i < 16; ++i) part[i] += q[c + i] * kr[c + i];
        float sum = 0;
        for (int i = 0; i < 16; ++i) sum += part[i];
        scores[j] = sum * scale;
    }
    // From here on scores holds the attention weights rather than the raw products.
    softmax_impl(scores, n);
    // The sum is built in a local array, which cannot overlap v, so the compiler need not store it
    // after each row. With n = 0 the output is all zeros.
    float acc[D] = {};
    for (std::int64_t j = 0; j < n; ++j) {
        const float p = scores[j];
        const float* vr = v + j * ldv;
        for (int c = 0; c < D; ++c) acc[c] += p * vr[c];
    }
    for (int c = 0; c < D; ++c) out[c] = acc[c];
}

ASR_INLINE void attend_impl(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
                            std::int64_t n, std::int64_t dim, float scale, float* scores, float* out) {
    // Other widths take the loops below, which accumulate straight into out; out must therefore
    // not overlap v.
    if (dim == 64) return attend_fixed<64>(q, k, ldk, v, ldv, n, scale, scores, out);
    for (std::int64_t j = 0; j < n; ++j) scores[j] = dot_impl(q, k + j * ldk, dim) * scale;
    softmax_impl(scores, n);
    for (std::int64_t c = 0; c < dim; ++c) out[c] = 0.0f;
    for (std::int64_t j = 0; j < n; ++j) {
        const float p = scores[j];
        const float* vr = v + j * ldv;
        for (std::int64_t c = 0; c < dim; ++c) out[c] += p * vr[c];
    }
}

// Round half to even (the current rounding mode) and clamp to the symmetric 8-bit range.
ASR_INLINE float quantize_row_impl(const float* x, std::int64_t n, std::int8_t* q) {
    // Magnitudes are never negative, so 0 is a fitting start for the lanes and remains the maximum
    // of an all-zero row.
    float part[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) {
            const float a = std::fabs(x[i + j]);
            part[j] = part[j] > a ? part[j] : a;
        }
    float amax = 0;
    for (int j = 0; j < 16; ++j) amax = std::max(amax, part[j]);
    for (; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    // The largest magnitude maps to ±127. With a maximum of 2 the scale is 63.5, so 2 becomes 127
    // and -1 becomes -63.5, rounded to the even -64. A row of zeros takes scale 1, which avoids a
    // division by zero here and when callers invert the scale.
    const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
    for (std::int64_t k = 0; k < n; ++k) {
        const float v = std::nearbyint(x[k] * scale);
        // The clamp excludes -128, so that the magnitude of a quantised value fits in 127; the
        // AVX2 product relies on this.
        q[k] = static_cast<std::int8_t>(static_cast<int>(std::min(std::max(v, -127.0f), 127.0f)));
    }
    return scale;
}

// Mean and variance from the sums of x and x², as the reference computes them.
ASR_INLINE void layer_norm_impl(const float* x, const float* gamma, const float* beta, float* y, std::int64_t dim) {
    // Both sums are gathered in one pass. For {1, 3} they are 4 and 10, giving a mean of 2 and a
    // variance of 10/2 - 4 = 1.
    float s[16] = {}, s2[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= dim; i += 16) {
        for (int j = 0; j < 16; ++j) {
            s[j] += x[i + j];
            s2[j] += x[i + j] * x[i + j];
        }
    }
    float sum = 0, sum_sq = 0;
    for (int j = 0; j < 16; ++j) {
        sum += s[j];
        sum_sq += s2[j];
    }
    for (; i < dim; ++i) {
        sum += x[i];
        sum_sq += x[i] * x[i];
    }
    const float mean = sum / static_cast<float>(dim);
    // On a nearly constant row, rounding can push the difference slightly below zero; the max
    // keeps the square root defined.
    const float variance = std::max(sum_sq / static_cast<float>(dim) - mean * mean, 0.0f);
    const float rstd = 1.0f / std::sqrt(variance + 1e-5f);
    // Written after all sums are complete, so y may be the same array as x.
    for (std::int64_t k = 0; k < dim; ++k) y[k] = (x[k] - mean) * rstd * gamma[k] + beta[k];
}

// One function per instruction set around each body above.
#if defined(__x86_64__) || defined(_M_X64)
#define ASR_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define ASR_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))
// Defines name_generic, name_avx2 and name_avx512 around name_impl. The parameter and argument
// lists are passed with their parentheses so that the commas inside them do not split the macro's
// arguments.
#define ASR_DEFINE_VARIANTS(name, params, args)                          \
    auto name##_generic params { return name##_impl args; }              \
    ASR_TARGET_AVX2 auto name##_avx2 params { return name##_impl args; } \
    ASR_TARGET_AVX512 auto name##_avx512 params { return name##_impl args; }
// Expands to a switch in which each case returns, so it ends the function it stands in. Used
// inside a loop it needs a function of its own, as in layer_norm().
#define ASR_DISPATCH(name, args)        \
    switch (float_isa()) {              \
        case 2:                         \
            return name##_avx512 args;  \
        case 1:                         \
            return name##_avx2 args;    \
        default:                        \
            return name##_generic args; \
    }
#else
#define ASR_DEFINE_VARIANTS(name, params, args) \
    auto name##_generic params { return name##_impl args; }
#define ASR_DISPATCH(name, args) return name##_generic args;
#endif

ASR_DEFINE_VARIANTS(gelu, (float* x, std::int64_t n), (x, n))
ASR_DEFINE_VARIANTS(softmax, (float* x, std::int64_t n), (x, n))
ASR_DEFINE_VARIANTS(log_sum_exp, (const float* x, std::int64_t n), (x, n))
ASR_DEFINE_VARIANTS(max_value, (const float* x, std::int64_t n), (x, n))
ASR_DEFINE_VARIANTS(attend,
                    (const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t n,
                     std::int64_t dim, float scale, float* scores, float* out),
                    (q, k, ldk, v, ldv, n, dim, scale, scores, out))
#if defined(__x86_64__) || defined(_M_X64)
auto quantize_row_generic(const float* x, std::int64_t n, std::int8_t* q) { return quantize_row_impl(x, n, q); }

// quantize_row_impl in vectors, to the same values (the compiler leaves its loops scalar): the
// largest magnitude lane by lane, then 32 values at a time rounded half to even, clamped and packed.
ASR_TARGET_AVX2 float quantize_row_avx2(const float* x, std::int64_t n, std::int8_t* q) {
    // -0.0f has just the sign bit set, so andnot with it clears the sign and gives the absolute
    // value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 part0 = _mm256_setzero_ps(), part1 = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        part0 = _mm256_max_ps(part0, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
        part1 = _mm256_max_ps(part1, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i + 8)));
    }
    alignas(32) float part[16];
    _mm256_store_ps(part, part0);
    _mm256_store_ps(part + 8, part1);
    float amax = 0;
    for (const float p : part) amax = std::max(amax, p);
    for (; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    // The same rule as in quantize_row_impl, zero row included; the two must change together, or
    // the tiers would quantise differently.
    const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
    const __m256 sv = _mm256_set1_ps(scale), lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
// Eight values scaled, rounded and clamped, as integers (a macro: a lambda would not carry the target).
#define ASR_QUANTIZED8(p)                                                                                          \
    _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(p), sv),          \
                                                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), \
                                                   lo),                                                            \
                                     hi))
    // The pack instructions work within 128-bit halves, so four packed vectors a, b, c, d come out
    // as a-low, b-low, c-low, d-low, a-high, b-high, c-high, d-high in groups of four bytes.
    // Picking groups 0, 4, 1, 5, 2, 6, 3, 7 restores the input order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        // The packs saturate, but the values already lie within ±127, so narrowing to 16 and then
        // 8 bits changes none of them.
        const __m256i ab = _mm256_packs_epi32(ASR_QUANTIZED8(x + k), ASR_QUANTIZED8(x + k + 8));
        const __m256i cd = _mm256_packs_epi32(ASR_QUANTIZED8(x + k + 16), ASR_QUANTIZED8(x + k + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + k),
                            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order));
    }
    for (; k < n; ++k) {
        const float v = std::nearbyint(x[k] * scale);
        q[k] = static_cast<std::int8_t>(static_cast<int>(std::min(std::max(v, -127.0f), 127.0f)));
    }
    return scale;
}
#undef ASR_QUANTIZED8

// ASR_DISPATCH needs a function of this name for its top tier; the AVX2 code does the work there
// too.
ASR_TARGET_AVX512 float quantize_row_avx512(const float* x, std::int64_t n, std::int8_t* q) {
    return quantize_row_avx2(x, n, q);
}
#else
ASR_DEFINE_VARIANTS(quantize_row, (const float* x, std::int64_t n, std::int8_t* q), (x, n, q))
#endif
ASR_DEFINE_VARIANTS(layer_norm, (const float* x, const float* g, const float* b, float* y, std::int64_t d),
                    (x, g, b, y, d))

void set_blas_single_threaded() {
    // Our pool splits the work; OpenBLAS must not start its own threads inside each task.
    static std::once_flag once;
    // The setting is global to the library, so once per process is enough; call_once also makes
    // concurrent first callers wait until it is in place.
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

int float_isa() {
    // Fixed at the first call, so a later force_isa() does not change the float kernels.
    static const int isa = [] {
        switch (detect_isa()) {
            case Isa::avx512_vnni:
            case Isa::amx:
                return 2;
            case Isa::avx2:
            case Isa::avx_vnni:
                return 1;
            case Isa::generic:
                break;
        }
        return 0;
    }();
    return isa;
}

// These two run the body as compiled for the baseline instruction set, not through the dispatch,
// so the last bits may differ from a tier that fuses multiply and add.
float fast_erf(float x) { return erf_impl(x); }
float fast_exp(float x) { return exp_impl(x); }

void gelu_serial(float* x, std::int64_t n) { ASR_DISPATCH(gelu, (x, n)) }

void gelu(float* x, std::int64_t n, ThreadPool& pool) {
    // Short arrays stay on the calling thread and do not touch the pool.
    if (n < 65536) return gelu_serial(x, n);
    pool.parallel_ranges(
        n, 16384, [&](std::int64_t b, std::int64_t e) { gelu_serial(x + b, e - b); }, 2);
}

void softmax_row(float* x, std::int64_t n) { ASR_DISPATCH(softmax, (x, n)) }

float log_sum_exp(const float* x, std::int64_t n) { ASR_DISPATCH(log_sum_exp, (x, n)) }

float max_value(const float* x, std::int64_t n) { ASR_DISPATCH(max_value, (x, n)) }

float quantize_row(const float* x, std::int64_t n, std::int8_t* q) { ASR_DISPATCH(quantize_row, (x, n, q)) }

void attend(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t n,
            std::int64_t dim, float scale, float* scores, float* out) {
    ASR_DISPATCH(attend, (q, k, ldk, v, ldv, n, dim, scale, scores, out))
}

void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows, std::int64_t dim,
                ThreadPool& pool) {
    auto run = [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
            // The dispatch macro returns from the function around it. The lambda called on the
            // spot confines that return to one row; without it the loop would end after the first.
            [&] { ASR_DISPATCH(layer_norm, (x + r * dim, gamma, beta, y + r * dim, dim)) }();
        }
    };
    if (rows < 32) return run(0, rows);
    pool.parallel_ranges(rows, 16, run, 2);
}

void sgemm(bool transpose_b, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    // Has to come before the product, so that a call from within a pool task does not start
    // further threads. The sizes and strides are narrowed to int for the CBLAS interface and must
    // fit in it.
    set_blas_single_threaded();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb),
                beta, c, static_cast<int>(ldc));
}

void float_linear(const float* x, std::int64_t m, const float* w, std::int64_t rows, std::int64_t cols,
                  const float* bias, float* y, ThreadPool& pool) {
    set_blas_single_threaded();
    // Rows [b, e) of x give the same rows of y, so tasks write separate memory. A beta of 0 makes
    // BLAS overwrite y, whose old contents do not matter; the bias is added afterwards.
    auto run = [&](std::int64_t b, std::int64_t e) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(e - b), static_cast<int>(rows),
                    static_cast<int>(cols), 1.0f, x + b * cols, static_cast<int>(cols), w, static_cast<int>(cols), 0.0f,
                    y + b * rows, static_cast<int>(rows));
        if (bias)
            for (std::int64_t r = b; r < e; ++r)
                for (std::int64_t c = 0; c < rows; ++c) y[r * rows + c] += bias[c];
    };
    // With a pool of size 8 the split is by input rows from m = 16 on; below that there would be
    // too few rows to go round.
    if (m >= 2 * std::int64_t{pool.size()}) {
        pool.parallel_ranges(m, 16, run, 1);
    } else {
        // Few rows (the decoder): split the outputs instead.
        pool.parallel_ranges(rows, 256, [&](std::int64_t b, std::int64_t e) {
            // Outputs [b, e) use rows b to e of w and land in columns b to e of y. The stride
            // stays at the full `rows`, so the tasks fill neighbouring column strips without
            // overlap, and each adds the bias to its own strip.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(e - b),
                        static_cast<int>(cols), 1.0f, x, static_cast<int>(cols), w + b * cols, static_cast<int>(cols),
                        0.0f, y + b, static_cast<int>(rows));
            if (bias)
                for (std::int64_t r = 0; r < m; ++r)
                    for (std::int64_t c = b; c < e; ++c) y[r * rows + c] += bias[c];
        });
    }
}

}  // namespace hakowake::asr
