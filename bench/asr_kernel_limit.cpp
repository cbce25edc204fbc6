// How close the AVX2 tier's 8-bit products come to what this processor's instructions allow. The
// kernel's inner step (each activation's sign moved onto the weights, an unsigned-by-signed
// multiply-add to 16 bits, a widening multiply-add to 32 bits, a sum), with the kernel's tile of two
// rows by four blocks of outputs, runs on registers alone on every thread; the product itself runs at
// the encoder's feed-forward size (1500 rows, 512 by 2048) on as many threads. Exact 8-bit products
// need every one of those instructions, so the first figure is the most the tier can reach here.
// The last lines are the figures:
//   register_limit_gops: 8-bit operations per second (two per multiply-add) of the step alone
//   kernel_gops: the same of the product
//   kernel_of_limit: kernel_gops / register_limit_gops
//
//   bench_asr_kernel_limit [--threads T] [--seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asr/kernels.h"
#include "asr/thread_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using namespace hakowake::asr;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#if defined(__x86_64__)

// The inner step of the AVX2 kernel on registers, `steps` times: 2 rows x 4 blocks of 8 outputs, 32
// multiply-adds each. The empty assembly statements keep the compiler from folding the loop.
__attribute__((target("avx2"))) std::int64_t register_steps(std::int64_t steps, std::int32_t seed) {
    __m256i w0 = _mm256_set1_epi32(seed), w1 = _mm256_set1_epi32(seed + 1), w2 = _mm256_set1_epi32(seed + 2),
            w3 = _mm256_set1_epi32(seed + 3);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c02 = c00, c03 = c00, c10 = c00, c11 = c00, c12 = c00, c13 = c00;
    __m256i x0 = _mm256_set1_epi32(seed * 3), x1 = _mm256_set1_epi32(seed * 5);
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): a lambda would not inherit the function's target
#define STEP(acc, a, abs_a, w) \
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(abs_a, _mm256_sign_epi8(w, a)), ones))
    for (std::int64_t n = 0; n < steps; ++n) {
        __m256i a0 = x0, a1 = x1;
        __asm__ volatile("" : "+x"(a0), "+x"(a1));
        const __m256i b0 = _mm256_abs_epi8(a0), b1 = _mm256_abs_epi8(a1);
        STEP(c00, a0, b0, w0);
        STEP(c01, a0, b0, w1);
        STEP(c02, a0, b0, w2);
        STEP(c03, a0, b0, w3);
        STEP(c10, a1, b1, w0);
        STEP(c11, a1, b1, w1);
        STEP(c12, a1, b1, w2);
        STEP(c13, a1, b1, w3);
        __asm__ volatile("" : "+x"(c00), "+x"(c01), "+x"(c02), "+x"(c03));
        __asm__ volatile("" : "+x"(c10), "+x"(c11), "+x"(c12), "+x"(c13));
        __asm__ volatile("" : "+x"(w0), "+x"(w1), "+x"(w2), "+x"(w3));
    }
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(c00, c01), _mm256_add_epi32(c02, c03)),
                                         _mm256_add_epi32(_mm256_add_epi32(c10, c11), _mm256_add_epi32(c12, c13)));
    return _mm256_extract_epi32(sum, 0);
#undef STEP
}

// Operations per second of the register step on `threads` threads at once.
double register_limit(int threads, double seconds) {
    constexpr std::int64_t batch = 1 << 22;
    constexpr double ops_per_step = 8.0 * 32 * 2;
    std::atomic<bool> go{false};
    std::atomic<std::int64_t> sink{0};  // the loop's results go somewhere, so that its work is kept
    std::vector<std::int64_t> steps(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    std::vector<double> elapsed(static_cast<std::size_t>(threads), 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const double began = now_seconds();
            std::int64_t done = 0;
            while (now_seconds() - began < seconds) {
                sink += register_steps(batch, t + 1);
                done += batch;
            }
            steps[static_cast<std::size_t>(t)] = done;
            elapsed[static_cast<std::size_t>(t)] = now_seconds() - began;
        });
    go = true;
    for (auto& w : workers) w.join();
    double rate = 0;
    for (int t = 0; t < threads; ++t)
        rate += static_cast<double>(steps[static_cast<std::size_t>(t)]) * ops_per_step /
                elapsed[static_cast<std::size_t>(t)];
    return rate;
}

#endif

// Operations per second of the AVX2 tier's product at the encoder's feed-forward size.
double kernel_rate(int threads, double seconds) {
    ThreadPool pool(threads);
    const std::int64_t rows = 1500, in = 512, out = 2048;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> q(-127, 127);
    std::vector<std::int8_t> weights(static_cast<std::size_t>(out * in));
    for (auto& w : weights) w = static_cast<std::int8_t>(q(rng));
    const std::vector<float> scales(static_cast<std::size_t>(out), 100.0f);
    const Int8Matrix w = pack_int8(weights.data(), scales.data(), out, in, Isa::avx2);
    std::vector<float> x(static_cast<std::size_t>(rows * in)), y(static_cast<std::size_t>(rows * out));
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : x) v = u(rng);
    int8_linear(x.data(), rows, w, nullptr, y.data(), pool);
    int runs = 0;
    const double began = now_seconds();
    while (now_seconds() - began < seconds) {
        int8_linear(x.data(), rows, w, nullptr, y.data(), pool);
        ++runs;
    }
    return 2.0 * static_cast<double>(rows * in * out) * runs / (now_seconds() - began);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(0.5, std::stod(argv[++i]));
        } else {
            std::cerr << "usage: " << argv[0] << " [--threads T] [--seconds S]\n";
            return 2;
        }
    }
#if defined(__x86_64__)
    if (!isa_supported(Isa::avx2)) {
        std::cerr << "bench_asr_kernel_limit: this processor lacks AVX2\n";
        return 2;
    }
    // Alternately, so that both see the same clock and the same neighbours.
    double limit = 0, kernel = 0;
    for (int round = 0; round < 2; ++round) {
        limit = std::max(limit, register_limit(threads, seconds / 2));
        kernel = std::max(kernel, kernel_rate(threads, seconds / 2));
    }
    std::printf("%d threads\n", threads);
    std::printf("register_limit_gops: %.1f\n", limit / 1e9);
    std::printf("kernel_gops: %.1f\n", kernel / 1e9);
    std::printf("kernel_of_limit: %.3f\n", kernel / limit);
    return 0;
#else
    std::cerr << "bench_asr_kernel_limit: measures the x86 AVX2 tier only\n";
    return 2;
#endif
}
