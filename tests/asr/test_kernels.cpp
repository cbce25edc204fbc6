// The engine's numeric kernels: every instruction set's 8-bit product agrees exactly with the
// plain one, the plain one with float arithmetic within quantisation error, and the float
// helpers with the standard library.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "asr/kernels.h"
#include "asr/thread_pool.h"

namespace hakowake::asr {
namespace {

// Draws from a normal distribution with mean 0 and standard deviation `scale`. The generator comes
// in by reference and moves on with each call, so a test's data depends on its seed and on the
// order of its calls: an added call changes everything drawn after it.
std::vector<float> random_floats(size_t n, std::mt19937& rng, float scale = 1.0f) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Quantises each row with a scale of its own, then packs the result for `isa`. `w` is row-major
// and must hold rows * cols values. The scales kept here are multipliers from float to 8-bit, as
// quantize_row returns them, not the step size. Since quantize_row isn't told the instruction set,
// matrices made for two sets from the same `w` differ only in their packing.
Int8Matrix quantized(const std::vector<float>& w, std::int64_t rows, std::int64_t cols, Isa isa) {
    std::vector<std::int8_t> q(w.size());
    std::vector<float> scales(static_cast<size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r)
        scales[static_cast<size_t>(r)] =
            quantize_row(&w[static_cast<size_t>(r * cols)], cols, &q[static_cast<size_t>(r * cols)]);
    return pack_int8(q.data(), scales.data(), rows, cols, isa);
}

TEST(Kernels, QuantizeRowRoundsHalfToEven) {
    // The largest magnitude is 127, so the scale is 127 / 127 = 1 and the expected bytes show the
    // rounding alone: 0.5 goes to 0, 1.5 and 2.5 both to 2, -3.5 to -4.
    const std::vector<float> x = {127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -3.5f, 126.6f};
    std::vector<std::int8_t> q(x.size());
    EXPECT_FLOAT_EQ(quantize_row(x.data(), static_cast<std::int64_t>(x.size()), q.data()), 1.0f);
    EXPECT_EQ(q, (std::vector<std::int8_t>{127, 0, 2, 2, 0, -4, 127}));
    // A row of zeros has no largest magnitude to divide by; the scale has to come back as 1, so
    // that callers can still take its inverse.
    const std::vector<float> zeros(5, 0.0f);
    EXPECT_FLOAT_EQ(quantize_row(zeros.data(), 5, q.data()), 1.0f);
}

// Rows of every length the vector loops split differently, values on and off the halves: the
// kernel's rounding is the plain formula's, value for value.
TEST(Kernels, QuantizeRowIsThePlainFormula) {
    std::mt19937 rng(4);
    for (std::int64_t n : {1, 7, 16, 31, 32, 33, 64, 100, 768}) {
        auto x = random_floats(static_cast<size_t>(n), rng, 5.0f);
        // Some values that land exactly on a half once scaled: max 127 makes the scale 1.
        x[0] = n > 1 ? 127.0f : x[0];
        // Gives halves between -4.5 and 3.5, such as -3.5 at i = 1 and 1.5 at i = 6. They stay
        // halves because the scale is 1. For n = 1 the loop does nothing and the single random
        // value must map to 127 or -127.
        for (std::int64_t i = 1; i < n; i += 5) x[static_cast<size_t>(i)] = static_cast<float>(i % 9) - 4.5f;
        std::vector<std::int8_t> q(static_cast<size_t>(n));
        const float scale = quantize_row(x.data(), n, q.data());
        float amax = 0;
        for (const float v : x) amax = std::max(amax, std::fabs(v));
        // Compared exactly, not within a tolerance: the kernel has to find the same maximum and do
        // the same single float division.
        EXPECT_EQ(scale, 127.0f / amax) << n;
        for (std::int64_t i = 0; i < n; ++i) {
            // nearbyint follows the current rounding mode, by default half to even, whereas
            // std::round would take halves away from zero. The clamp keeps the range symmetric, so
            // -128 never occurs.
            const float r = std::clamp(std::nearbyint(x[static_cast<size_t>(i)] * scale), -127.0f, 127.0f);
            EXPECT_EQ(q[static_cast<size_t>(i)], static_cast<int>(r)) << "length " << n << " at " << i;
        }
    }
}

// Rounding moves a value by at most half a step, and a step is the row's largest magnitude / 127.
// With a maximum of 2.54 the step is 0.02 and the tolerance 0.010002; the bit above one half
// leaves room for float rounding.
TEST(Kernels, DequantizedRowsComeBack) {
    std::mt19937 rng(1);
    const std::int64_t rows = 37, cols = 30;
    const auto w = random_floats(static_cast<size_t>(rows * cols), rng);
    // No isa_supported check here, unlike in the product test: packing for a tier and reading rows
    // back must work on a processor that can't run that tier's product.
    for (Isa isa : {Isa::generic, Isa::avx2, Isa::avx_vnni, Isa::avx512_vnni, Isa::amx}) {
        const auto m = quantized(w, rows, cols, isa);
        std::vector<float> row(static_cast<size_t>(cols));
        for (std::int64_t r = 0; r < rows; ++r) {
            m.dequantize_row(r, row.data());
            float amax = 0;
            for (std::int64_t c = 0; c < cols; ++c)
                amax = std::max(amax, std::fabs(w[static_cast<size_t>(r * cols + c)]));
            for (std::int64_t c = 0; c < cols; ++c)
                EXPECT_NEAR(row[static_cast<size_t>(c)], w[static_cast<size_t>(r * cols + c)], amax / 127.0f * 0.5001f);
        }
    }
}

TEST(Kernels, EveryInstructionSetGivesTheSameProduct) {
    std::mt19937 rng(7);
    ThreadPool pool(2);
    // The generic tier is left out because it supplies the expected values.
    std::vector<Isa> isas;
    for (Isa isa : {Isa::avx2, Isa::avx_vnni, Isa::avx512_vnni, Isa::amx})
        if (isa_supported(isa)) isas.push_back(isa);
    if (isas.empty()) GTEST_SKIP() << "only the plain kernel runs on this processor";
    const std::vector<std::int64_t> ms = {1, 2, 3, 5, 17, 97, 200};
    const std::vector<std::int64_t> ns = {1, 7, 16, 33, 69, 300};
    // The 8-bit dot-product instructions add four neighbouring products into one 32-bit sum, so
    // depths 3 and 130 (32 * 4 + 2) end in a partial group, while 4, 64 and 512 divide evenly.
    const std::vector<std::int64_t> ks = {3, 4, 64, 130, 512};
    for (auto k : ks) {
        for (auto n : ns) {
            const auto w = random_floats(static_cast<size_t>(n * k), rng, 0.1f);
            const auto bias = random_floats(static_cast<size_t>(n), rng);
            const auto plain = quantized(w, n, k, Isa::generic);
            for (auto m : ms) {
                const auto x = random_floats(static_cast<size_t>(m * k), rng, 3.0f);
                std::vector<float> expected(static_cast<size_t>(m * n));
                int8_linear(x.data(), m, plain, bias.data(), expected.data(), pool);
                for (Isa isa : isas) {
                    const auto packed = quantized(w, n, k, isa);
                    // Filled with -1 where `expected` starts at 0, so an element that a kernel
                    // fails to write shows up as a difference.
                    std::vector<float> got(static_cast<size_t>(m * n), -1.0f);
                    int8_linear(x.data(), m, packed, bias.data(), got.data(), pool);
                    // Exact: the integer sums agree, and the epilogue rounds the same way.
                    ASSERT_EQ(got, expected) << isa_name(isa) << " m=" << m << " n=" << n << " k=" << k;
                }
            }
        }
    }
}

// A benchmark of one tier forces it: every tier the processor has is taken (the encoder's AMX
// attention only with the AMX tier), one it lacks is refused and changes nothing.
TEST(Kernels, ATierIsForcedOnlyWhereTheProcessorHasIt) {
    // Read before the loop, since force_isa changes the choice for the whole process. The checks
    // in the loop are EXPECT, not ASSERT: a failure must not leave the test before the choice is
    // put back.
    const Isa best = detect_isa();
    const bool amx = amx_available();
    for (Isa isa : {Isa::generic, Isa::avx2, Isa::avx_vnni, Isa::avx512_vnni, Isa::amx}) {
        // Read again on each pass, because a refused tier must leave the last forced one in place,
        // not the processor's best. With AVX2 but no AVX-VNNI, the refusal of the latter must
        // still leave avx2 selected.
        const Isa before = detect_isa();
        const bool forced = force_isa(isa);
        EXPECT_EQ(forced, isa_supported(isa)) << isa_name(isa);
        EXPECT_EQ(detect_isa(), forced ? isa : before) << isa_name(isa);
        if (forced) {
            EXPECT_EQ(amx_available(), isa == Isa::amx) << isa_name(isa);
        }
    }
    EXPECT_TRUE(force_isa(best));  // the processor's own choice again, for the tests after this one
    EXPECT_EQ(amx_available(), amx);
}

TEST(Kernels, Int8ProductApproximatesFloatProduct) {
    std::mt19937 rng(3);
    ThreadPool pool(2);
    const std::int64_t m = 50, n = 90, k = 256;
    const auto w = random_floats(static_cast<size_t>(n * k), rng, 0.05f);
    const auto x = random_floats(static_cast<size_t>(m * k), rng);
    // One tier is enough here, the one in use: the exact comparison between tiers carries the
    // result over to the others.
    const auto packed = quantized(w, n, k, detect_isa());
    std::vector<float> got(static_cast<size_t>(m * n)), exact(static_cast<size_t>(m * n));
    int8_linear(x.data(), m, packed, nullptr, got.data(), pool);
    float_linear(x.data(), m, w.data(), n, k, nullptr, exact.data(), pool);
    // The error is taken over the whole matrix, as the root of summed squared differences over
    // summed squares. A ratio per element would blow up wherever an exact product lies near zero.
    double err = 0, norm = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        err += (got[i] - exact[i]) * (got[i] - exact[i]);
        norm += exact[i] * exact[i];
    }
    // Two 8-bit roundings of Gaussian data: about 1 % relative error.
    EXPECT_LT(std::sqrt(err / norm), 0.02);
}

// The encoder's attention on AMX tiles against float attention (attend), for lengths that fill
// whole tiles and lengths that do not.
TEST(Kernels, EncoderAttentionOnAmxTilesIsNearFloat) {
    if (!amx_available()) GTEST_SKIP() << "no AMX tiles on this machine";
    std::mt19937 rng(11);
    ThreadPool pool(2);
    const std::int64_t d = 512, heads = 8, dh = 64;
    for (const std::int64_t t : {1, 37, 300, 1500}) {
        // Queries and keys of the size the encoder's reach (scores up to about +-20).
        const auto qkv = random_floats(static_cast<size_t>(t * 3 * d), rng, 2.0f);
        std::vector<float> got(static_cast<size_t>(t * d), -1.0f), expected(static_cast<size_t>(t * d));
        // Fatal on false, because `got` would then hold no result to compare.
        ASSERT_TRUE(encoder_attention_amx(qkv.data(), t, d, heads, got.data(), pool));
        std::vector<float> scores(static_cast<size_t>(t));
        // Each frame is a row of 3 * d floats: queries, then keys at d, then values at 2 * d, each
        // split into heads of dh = 64. The query of frame 2, head 3 starts at 2 * 1536 + 192 =
        // 3264. Keys and values of successive frames are therefore 3 * d apart, and 1/8 is 1 /
        // sqrt(64).
        for (std::int64_t h = 0; h < heads; ++h)
            for (std::int64_t r = 0; r < t; ++r)
                attend(qkv.data() + r * 3 * d + h * dh, qkv.data() + d + h * dh, 3 * d, qkv.data() + 2 * d + h * dh,
                       3 * d, t, dh, 1.0f / 8.0f, scores.data(), expected.data() + r * d + h * dh);
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(got[i] - expected[i])));
        std::cout << "t=" << t << ": largest difference " << worst << "\n";
        // About 1e-4 of values up to 8: far below the 8-bit products' error around it (about 1 %).
        EXPECT_LT(worst, 5e-4) << "t=" << t;
    }
}

TEST(Kernels, ErfAndExpMatchTheStandardLibrary) {
    double max_erf = 0, max_exp = 0;
    for (double v = -6; v <= 6; v += 1e-3) {
        // The reference is computed from the rounded float, not from `v`, so the error of the
        // conversion isn't charged to the kernel.
        const float x = static_cast<float>(v);
        max_erf = std::max(max_erf, std::fabs(static_cast<double>(fast_erf(x)) - std::erf(static_cast<double>(x))));
    }
    // Within this range the result is a normal float: e^88 is about 1.7e38 and e^-87 about
    // 1.6e-38. The error is relative since the results span some 76 orders of magnitude.
    for (double v = -87; v <= 88; v += 1e-2) {
        const float x = static_cast<float>(v);
        const double ref = std::exp(static_cast<double>(x));
        max_exp = std::max(max_exp, std::fabs(static_cast<double>(fast_exp(x)) - ref) / ref);
    }
    EXPECT_LT(max_erf, 1e-6);
    EXPECT_LT(max_exp, 5e-7);
    EXPECT_EQ(fast_exp(-INFINITY), 0.0f);
    // e^-100, about 3.7e-44, would still fit a denormal float; fast_exp has to return exactly zero
    // instead.
    EXPECT_EQ(fast_exp(-100.0f), 0.0f);
}

TEST(Kernels, SoftmaxGeluAndLayerNorm) {
    std::mt19937 rng(5);
    ThreadPool pool(2);
    auto x = random_floats(1500, rng, 4.0f);
    // softmax_row and gelu work in place, so each gets a copy and `x` stays as the input for the
    // reference.
    auto s = x;
    softmax_row(s.data(), static_cast<std::int64_t>(s.size()));
    double m = -1e30, sum = 0;
    // Subtracting the maximum makes the largest term exp(0) = 1, which keeps the reference sum
    // from overflowing.
    for (float v : x) m = std::max(m, static_cast<double>(v));
    for (float v : x) sum += std::exp(v - m);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s[i], std::exp(x[i] - m) / sum, 1e-7);

    auto g = x;
    gelu(g.data(), static_cast<std::int64_t>(g.size()), pool);
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        // The reference is GELU in its exact erf form, not the tanh approximation. The tolerance
        // grows with the input: 1e-5 near 0, 1e-4 at 9.
        EXPECT_NEAR(g[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-5 * (1 + std::fabs(v)));
    }

    const std::int64_t rows = 40, dim = 100;
    const auto in = random_floats(static_cast<size_t>(rows * dim), rng, 2.0f);
    const auto gamma = random_floats(static_cast<size_t>(dim), rng);
    const auto beta = random_floats(static_cast<size_t>(dim), rng);
    std::vector<float> out(in.size());
    layer_norm(in.data(), gamma.data(), beta.data(), out.data(), rows, dim, pool);
    for (std::int64_t r = 0; r < rows; ++r) {
        // Mean and variance belong to one row, while gamma and beta hold one value per column,
        // shared by the rows. The variance divides by dim, not dim - 1, and the 1e-5 is added
        // under the root.
        double mean = 0, var = 0;
        for (std::int64_t c = 0; c < dim; ++c) mean += in[static_cast<size_t>(r * dim + c)];
        mean /= dim;
        for (std::int64_t c = 0; c < dim; ++c) var += std::pow(in[static_cast<size_t>(r * dim + c)] - mean, 2);
        var /= dim;
        for (std::int64_t c = 0; c < dim; ++c) {
            const double e =
                (in[static_cast<size_t>(r * dim + c)] - mean) / std::sqrt(var + 1e-5) * gamma[static_cast<size_t>(c)] +
                beta[static_cast<size_t>(c)];
            EXPECT_NEAR(out[static_cast<size_t>(r * dim + c)], e, 1e-4);
        }
    }
}

// Attention over 8-bit rows with their scales is attention over the floats they stand for; the
// rows' rounding moves the result little from attention over the floats they were made from.
TEST(Kernels, AttentionOverEightBitRows) {
    std::mt19937 rng(6);
    for (std::int64_t dim : {64, 40}) {
        const std::int64_t n = 1500;
        const auto q = random_floats(static_cast<size_t>(dim), rng);
        const auto k = random_floats(static_cast<size_t>(n * dim), rng);
        const auto v = random_floats(static_cast<size_t>(n * dim), rng);
        std::vector<std::int8_t> k8(k.size()), v8(v.size());
        std::vector<float> k_scale(static_cast<size_t>(n)), v_scale(static_cast<size_t>(n));
        std::vector<float> kr(k.size()), vr(v.size());
        for (std::int64_t j = 0; j < n; ++j) {
            const std::size_t at = static_cast<std::size_t>(j * dim);
            // quantize_row returns the multiplier to 8-bit, while attend_int8 takes the factor
            // back to float, hence the inverse. A largest magnitude of 2.54 gives 50, stored as
            // 0.02.
            k_scale[static_cast<size_t>(j)] = 1.0f / quantize_row(k.data() + at, dim, k8.data() + at);
            v_scale[static_cast<size_t>(j)] = 1.0f / quantize_row(v.data() + at, dim, v8.data() + at);
            for (std::int64_t c = 0; c < dim; ++c) {
                kr[at + static_cast<size_t>(c)] = k8[at + static_cast<size_t>(c)] * k_scale[static_cast<size_t>(j)];
                vr[at + static_cast<size_t>(c)] = v8[at + static_cast<size_t>(c)] * v_scale[static_cast<size_t>(j)];
            }
        }
        std::vector<float> scores(static_cast<size_t>(n)), of_rows(static_cast<size_t>(dim)),
            of_floats(static_cast<size_t>(dim)), got(static_cast<size_t>(dim));
        // Two references separate the errors: `of_rows` uses the dequantised floats, so it shows
        // only the kernel's own arithmetic (1e-5), while `of_floats` includes the rounding of the
        // rows (2e-3). The factor 0.125 is the same in the three calls, so it needn't fit dim 40.
        attend(q.data(), kr.data(), dim, vr.data(), dim, n, dim, 0.125f, scores.data(), of_rows.data());
        attend(q.data(), k.data(), dim, v.data(), dim, n, dim, 0.125f, scores.data(), of_floats.data());
        attend_int8(q.data(), k8.data(), k_scale.data(), v8.data(), v_scale.data(), n, dim, 0.125f, scores.data(),
                    got.data());
        for (std::int64_t c = 0; c < dim; ++c) {
            EXPECT_NEAR(got[c], of_rows[c], 1e-5f) << "dim " << dim << " column " << c;
            EXPECT_NEAR(got[c], of_floats[c], 2e-3f) << "dim " << dim << " column " << c;
        }
    }
}

TEST(ThreadPool, EveryIndexRunsOnceAndErrorsComeBack) {
    ThreadPool pool(3);
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 1 to 37, so some loops have fewer indices than the pool has threads. The
        // counters show a skipped index as 0 and a repeated one as 2 or more.
        std::vector<std::atomic<int>> hits(static_cast<size_t>(round % 37 + 1));
        pool.parallel_for(static_cast<int>(hits.size()), [&](int i) { hits[static_cast<size_t>(i)].fetch_add(1); });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    // An exception from one index must reach the caller of parallel_for with its type intact,
    // whichever thread ran that index.
    EXPECT_THROW(pool.parallel_for(10,
                                   [](int i) {
                                       if (i == 7) throw std::runtime_error("x");
                                   }),
                 std::runtime_error);
    // Still usable afterwards, and nested loops run inline.
    std::atomic<int> total{0};
    // If an inner loop waited for threads that are themselves busy in the outer one, this could
    // hang. 4 outer times 5 inner indices give 20.
    pool.parallel_for(4, [&](int) { pool.parallel_for(5, [&](int) { total.fetch_add(1); }); });
    EXPECT_EQ(total.load(), 20);
}

// Limited to fewer threads, a loop runs on no more of them, every index still once; the limit is
// kept within 1 and the pool's size, and lifting it brings the others back.
TEST(ThreadPool, ALimitKeepsTheOtherThreadsOut) {
    ThreadPool pool(3);
    // Returns the ids of the threads that ran at least one index. The bodies use locals by
    // reference, so this relies on parallel_for not returning until the last body is done.
    auto threads_of_a_loop = [&pool] {
        std::mutex mutex;
        std::set<std::thread::id> ids;
        std::vector<std::atomic<int>> hits(64);
        pool.parallel_for(64, [&](int i) {
            // Makes the loop last long enough for other threads to join; with empty bodies the
            // caller could finish all 64 indices alone. The sleep comes before the lock, so that
            // threads sleep side by side.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            hits[static_cast<size_t>(i)].fetch_add(1);
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        return ids;
    };
    pool.set_active_threads(1);
    for (int round = 0; round < 5; ++round) {
        const auto ids = threads_of_a_loop();
        ASSERT_EQ(ids.size(), 1u);
        // The one thread left is the caller itself: it takes part in its own loops and counts
        // towards the limit.
        EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
    pool.set_active_threads(2);
    std::size_t most = 0;
    // A thread may wake too late to get an index in a given loop, so the largest count over 20
    // loops is taken. Equality with 2 then checks both sides: the limit is reached at least once
    // and not exceeded in any of them.
    for (int round = 0; round < 20; ++round) most = std::max(most, threads_of_a_loop().size());
    EXPECT_EQ(most, 2u);
    pool.set_active_threads(0);
    EXPECT_EQ(pool.active_threads(), 1);
    pool.set_active_threads(9);
    EXPECT_EQ(pool.active_threads(), 3);
    most = 0;
    for (int round = 0; round < 20; ++round) most = std::max(most, threads_of_a_loop().size());
    EXPECT_EQ(most, 3u);
}

}  // namespace
}  // namespace hakowake::asr
