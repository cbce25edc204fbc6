// Attention over keys and values kept as IEEE half floats: the batched decoder reads every
// sequence's cross-attention memory at every token, so half the bytes is nearly half the time.
#include <cmath>
#include <cstring>

#include "asr/kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#define HAKOWAKE_ASR_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace hakowake::asr {

namespace {

// Expands one half float by moving its fields into the wider layout. Nothing is rounded, as a
// float can hold any half exactly.
float half_value(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            // Keeps the sign, so -0 stays -0.
            bits = sign;
        } else {  // subnormal: normalise
            // Starts at the exponent of 2^-14 and lowers it for each shift that brings the leading
            // one up to bit 10. Mantissa 0x200 needs one shift and gives 2^-15; mantissa 1 needs
            // ten and gives 2^-24. The loop ends because the mantissa is not zero here.
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else if (exponent == 31) {
        // A zero mantissa gives infinity; any other stays nonzero after the shift and so remains a
        // NaN.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        // The exponent bias grows from 15 to 127 and the mantissa from 10 to 23 bits. 0x3c00 has
        // exponent 15, which becomes 127, so it reads as 1.0.
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Round to nearest even, overflow to infinity, small values to subnormals or zero.
std::uint16_t half_of(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t abs = x & 0x7fffffffu;
    // Infinity stays infinity, and a NaN becomes a quiet NaN with its sign; without the extra bit
    // its mantissa could be cut to zero and read as infinity.
    if (abs >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
    // This bound is 65520, halfway between the largest half, 65504, and the next step, 65536. The
    // tie goes to the even side, which is infinity.
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds beyond 65504
    if (abs < 0x38800000u) {                                                    // below the smallest normal half
        // Below 2^-25, half of the smallest subnormal, the value rounds to a signed zero. This
        // also keeps the shift below at 24 or less.
        if (abs < 0x33000000u) return sign;
        const std::uint32_t e = abs >> 23;
        const std::uint32_t m = (abs & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - e;  // the value in units of 2^-24, the half's subnormal step
        std::uint32_t half_m = m >> shift;
        const std::uint32_t rest = m & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        // Ties go to the even neighbour: exactly 2^-25 has half_m = 0 with the rest at halfway,
        // and stays 0. If rounding up reaches 0x400, those bits are already the smallest normal
        // half, so the carry needs no care.
        if (rest > halfway || (rest == halfway && (half_m & 1u))) ++half_m;
        return static_cast<std::uint16_t>(sign | half_m);
    }
    // Subtracting 112 << 23 changes the exponent bias from 127 to 15, and the shift drops 13
    // mantissa bits. 1.0 is 0x3f800000, leaving 0x07800000, which shifts to 0x3c00.
    std::uint32_t h = ((abs - 0x38000000u) >> 13);
    const std::uint32_t rest = abs & 0x1fffu;
    // A carry out of the mantissa runs into the exponent, which is the right next value. It cannot
    // get as far as infinity, because inputs from 65520 up have returned above.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

void to_half_generic(const float* x, std::int64_t n, std::uint16_t* out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = half_of(x[i]);
}

// Works for any width and is also where the vector versions send widths other than 64. The strides
// ldk and ldv count half floats, not bytes.
void attend_half_generic(const float* q, const std::uint16_t* k, std::int64_t ldk, const std::uint16_t* v,
                         std::int64_t ldv, std::int64_t n, std::int64_t dim, float scale, float* scores, float* out) {
    for (std::int64_t j = 0; j < n; ++j) {
        float sum = 0;
        for (std::int64_t c = 0; c < dim; ++c) sum += q[c] * half_value(k[j * ldk + c]);
        scores[j] = sum * scale;
    }
    // Turns the scores into weights in place, through the dispatch of the float kernels.
    softmax_row(scores, n);
    for (std::int64_t c = 0; c < dim; ++c) out[c] = 0.0f;
    for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t c = 0; c < dim; ++c) out[c] += scores[j] * half_value(v[j * ldv + c]);
}

#if HAKOWAKE_ASR_X86

// GCC 12 reports the deliberately undefined pass-through operand inside _mm512_cvtph_ps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Half floats to float vectors (macros: a lambda would not carry the functions' target).
#define HALF16(p) _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))
#define HALF8(p) _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))

// AVX-512F includes this conversion itself, so the top tier needs no F16C test. The last n % 16
// values go through half_of, which rounds to nearest even as the vector conversion does.
__attribute__((target("avx512f"))) void to_half_avx512(const float* x, std::int64_t n, std::uint16_t* out) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i) out[i] = half_of(x[i]);
}

__attribute__((target("avx512f"))) void attend_half_avx512(const float* q, const std::uint16_t* k, std::int64_t ldk,
                                                           const std::uint16_t* v, std::int64_t ldv, std::int64_t n,
                                                           std::int64_t dim, float scale, float* scores, float* out) {
    // The code below is written for exactly 64 values, four vectors of 16, and has no remainder
    // handling.
    if (dim != 64) return attend_half_generic(q, k, ldk, v, ldv, n, dim, scale, scores, out);
    // The query is loaded once and stays in four registers for all n keys.
    const __m512 q0 = _mm512_loadu_ps(q), q1 = _mm512_loadu_ps(q + 16), q2 = _mm512_loadu_ps(q + 32),
                 q3 = _mm512_loadu_ps(q + 48);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::uint16_t* kr = k + j * ldk;
        __m512 a = _mm512_mul_ps(q0, HALF16(kr));
        a = _mm512_fmadd_ps(q1, HALF16(kr + 16), a);
        a = _mm512_fmadd_ps(q2, HALF16(kr + 32), a);
        a = _mm512_fmadd_ps(q3, HALF16(kr + 48), a);
        // Adds the 16 partial sums into one number before scaling.
        scores[j] = _mm512_reduce_add_ps(a) * scale;
    }
    softmax_row(scores, n);
    // The whole output row stays in registers while the values are summed and is stored once at
    // the end, so n = 0 stores zeros.
    __m512 o0 = _mm512_setzero_ps(), o1 = _mm512_setzero_ps(), o2 = _mm512_setzero_ps(), o3 = _mm512_setzero_ps();
    for (std::int64_t j = 0; j < n; ++j) {
        const __m512 p = _mm512_set1_ps(scores[j]);
        const std::uint16_t* vr = v + j * ldv;
        o0 = _mm512_fmadd_ps(p, HALF16(vr), o0);
        o1 = _mm512_fmadd_ps(p, HALF16(vr + 16), o1);
        o2 = _mm512_fmadd_ps(p, HALF16(vr + 32), o2);
        o3 = _mm512_fmadd_ps(p, HALF16(vr + 48), o3);
    }
    _mm512_storeu_ps(out, o0);
    _mm512_storeu_ps(out + 16, o1);
    _mm512_storeu_ps(out + 32, o2);
    _mm512_storeu_ps(out + 48, o3);
}

__attribute__((target("avx2,fma,f16c"))) void to_half_f16c(const float* x, std::int64_t n, std::uint16_t* out) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // The remaining up to 7 values take the scalar conversion with the same rounding.
    for (; i < n; ++i) out[i] = half_of(x[i]);
}

__attribute__((target("avx2,fma,f16c"))) void attend_half_f16c(const float* q, const std::uint16_t* k, std::int64_t ldk,
                                                               const std::uint16_t* v, std::int64_t ldv, std::int64_t n,
                                                               std::int64_t dim, float scale, float* scores,
                                                               float* out) {
    // As in the AVX-512 version, 64 is the one width handled here: eight vectors of 8.
    if (dim != 64) return attend_half_generic(q, k, ldk, v, ldv, n, dim, scale, scores, out);
    __m256 qv[8];
    for (std::int64_t c = 0; c < 8; ++c) qv[c] = _mm256_loadu_ps(q + 8 * c);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::uint16_t* kr = k + j * ldk;
        __m256 a = _mm256_mul_ps(qv[0], HALF8(kr));
        for (std::int64_t c = 1; c < 8; ++c) a = _mm256_fmadd_ps(qv[c], HALF8(kr + 8 * c), a);
        // Folds eight partial sums into one: the upper four onto the lower four, then two onto
        // two, then one onto one.
        const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        const __m128 s2 = _mm_add_ps(s, _mm_movehl_ps(s, s));
        scores[j] = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1))) * scale;
    }
    softmax_row(scores, n);
    __m256 o[8];
    for (int c = 0; c < 8; ++c) o[c] = _mm256_setzero_ps();
    for (std::int64_t j = 0; j < n; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j]);
        const std::uint16_t* vr = v + j * ldv;
        // Each value row is widened as it is read, so the table is never expanded to floats in
        // memory.
        for (std::int64_t c = 0; c < 8; ++c) o[c] = _mm256_fmadd_ps(p, HALF8(vr + 8 * c), o[c]);
    }
    for (std::int64_t c = 0; c < 8; ++c) _mm256_storeu_ps(out + 8 * c, o[c]);
}

#undef HALF16
#undef HALF8

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

#if HAKOWAKE_ASR_X86
// From the processor itself (leaf 1, ECX bit 29): not every compiler's __builtin_cpu_supports knows "f16c".
bool cpu_has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A processor that does not report this leaf is treated as having no F16C.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx >> 29) & 1u;
}
#endif

// 2: AVX-512, 1: AVX2 with F16C, 0: plain.
int half_isa() {
    // Chosen once, on first use. It starts from detect_isa(), so a tier forced before that first
    // use applies here as well.
    static const int isa = [] {
#if HAKOWAKE_ASR_X86
        const Isa best = detect_isa();
        if (best == Isa::avx512_vnni || best == Isa::amx) return 2;
        // F16C is a feature bit of its own, so AVX2 alone is not enough to enter functions built
        // for it.
        if ((best == Isa::avx2 || best == Isa::avx_vnni) && cpu_has_f16c()) return 1;
#endif
        return 0;
    }();
    return isa;
}

}  // namespace

float half_to_float_value(std::uint16_t h) { return half_value(h); }
std::uint16_t float_to_half_value(float f) { return half_of(f); }

void to_half(const float* x, std::int64_t n, std::uint16_t* out) {
#if HAKOWAKE_ASR_X86
    // Both vector cases return, so the plain version after the switch serves tier 0 as well as
    // processors other than x86.
    switch (half_isa()) {
        case 2:
            return to_half_avx512(x, n, out);
        case 1:
            return to_half_f16c(x, n, out);
        default:
            break;
    }
#endif
    to_half_generic(x, n, out);
}

void attend_half(const float* q, const std::uint16_t* k, std::int64_t ldk, const std::uint16_t* v, std::int64_t ldv,
                 std::int64_t n, std::int64_t dim, float scale, float* scores, float* out) {
#if HAKOWAKE_ASR_X86
    switch (half_isa()) {
        case 2:
            return attend_half_avx512(q, k, ldk, v, ldv, n, dim, scale, scores, out);
        case 1:
            return attend_half_f16c(q, k, ldk, v, ldv, n, dim, scale, scores, out);
        default:
            break;
    }
#endif
    attend_half_generic(q, k, ldk, v, ldv, n, dim, scale, scores, out);
}

}  // namespace hakowake::asr
