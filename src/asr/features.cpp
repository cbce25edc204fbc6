/*
 * Computes log-mel spectrograms from audio samples and cuts fixed-size windows out of them.
 * log_mel frames the padded signal, applies a Hann window, transforms each frame with the FFT
 * below, weights the power spectrum with the bank from mel_filters and takes logarithms,
 * optionally over a thread pool. A final pass over the finished matrix clamps and rescales it,
 * because the clamp depends on the overall maximum. window_features then copies a stretch of
 * columns into a zero-filled block.
 */
#include "asr/features.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "asr/thread_pool.h"

namespace hakowake::asr {

namespace {

using cd = std::complex<double>;

// Mixed-radix FFT for the small fixed sizes of the feature windows (400 = 4 * 4 * 5 * 5).
class Fft {
public:
    // Tabulates the n roots of unity exp(-2 pi i k / n) once and splits n into the radices that
    // the recursion consumes in order. For 400 these are 4, 4, 5, 5.
    explicit Fft(int n) : n_(n), twiddles_(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) {
            const double a = -2.0 * std::numbers::pi * i / n;
            twiddles_[static_cast<size_t>(i)] = cd(std::cos(a), std::sin(a));
        }
        int rest = n;
        for (int p : {4, 2, 3, 5}) {
            while (rest % p == 0) {
                factors_.push_back(p);
                rest /= p;
            }
        }
        // Handles sizes with larger prime factors. Trying every odd number is enough: a composite
        // can no longer divide `rest`, since its prime factors have already been taken out.
        for (int p = 7; rest > 1; p += 2) {
            while (rest % p == 0) {
                factors_.push_back(p);
                rest /= p;
            }
        }
    }

    // `in` and `out` must each hold n_ values and must not overlap, as the recursion still reads
    // input after it has begun writing output.
    void transform(const cd* in, cd* out) const { step(in, out, n_, 1, 0); }

private:
    // Decimation in time: the input is split into p interleaved subsequences, each is transformed
    // into its own block of m outputs, and the blocks are combined by p-point butterflies. `fi`
    // selects the radix for this depth.
    void step(const cd* in, cd* out, int n, int stride, size_t fi) const {
        if (n == 1) {
            out[0] = in[0];
            return;
        }
        const int p = factors_[fi];
        const int m = n / p;
        for (std::ptrdiff_t q = 0; q < p; ++q) step(in + q * stride, out + q * m, m, stride * p, fi + 1);
        const int scale = n_ / n;  // twiddle index step for a transform of size n
        cd tmp[16];
        std::vector<cd> big;
        // Radices up to 16 use the stack buffer; a heap allocation happens only for larger prime
        // factors.
        cd* t = tmp;
        if (p > 16) {
            big.resize(static_cast<size_t>(p));
            t = big.data();
        }
        for (int k = 0; k < m; ++k) {
            // The p values are copied out first because the results go back into the very same
            // slots, k + r * m.
            for (int q = 0; q < p; ++q) t[q] = out[q * m + k];
            for (int r = 0; r < p; ++r) {
                const int index = k + r * m;
                // Twiddle q * index * scale (mod n) stepped without a division, and the product
                // written out: std::complex's operator* checks every result for NaN.
                const long step = (static_cast<long>(index) * scale) % n_;
                long tw = 0;
                double re = t[0].real(), im = t[0].imag();
                for (int q = 1; q < p; ++q) {
                    tw += step;
                    // Both `tw` and `step` are below n_, so one subtraction is enough to wrap. For
                    // a sub-transform of 25 within 400, scale is 16 and index 7 gives a step of
                    // 112: the twiddle indices run 112, 224, 336, then 448 - 400 = 48.
                    if (tw >= n_) tw -= n_;
                    const cd& w = twiddles_[static_cast<size_t>(tw)];
                    re += t[q].real() * w.real() - t[q].imag() * w.imag();
                    im += t[q].real() * w.imag() + t[q].imag() * w.real();
                }
                out[index] = cd(re, im);
            }
        }
    }

    int n_;
    std::vector<cd> twiddles_;
    std::vector<int> factors_;
};

}  // namespace

// Builds n_mels overlapping triangles from n_mels + 2 edge frequencies: filter m rises from edge m
// to edge m + 1 and falls to zero at edge m + 2.
std::vector<float> mel_filters(const FeatureSettings& s) {
    // The spectrum of a real signal mirrors itself past the middle, so n_fft / 2 + 1 bins suffice:
    // 201 for 400 samples, 40 Hz apart at 16 kHz.
    const int n_freqs = s.n_fft / 2 + 1;
    std::vector<double> fftfreqs(static_cast<size_t>(n_freqs));
    const double bin_hz = 1.0 / (s.n_fft * (1.0 / s.sampling_rate));  // as numpy's rfftfreq rounds it
    for (int i = 0; i < n_freqs; ++i) fftfreqs[static_cast<size_t>(i)] = i * bin_hz;

    // Slaney's mel scale: linear below 1 kHz, logarithmic above; the band edges span 0 Hz to
    // the mel value the reference hard-codes (that of 8 kHz).
    const int n_points = s.n_mels + 2;
    const double min_mel = 0.0;
    const double max_mel = 45.245640471924965;
    const double f_sp = 200.0 / 3;
    const double min_log_hz = 1000.0;
    // The linear part reaches 1000 Hz at 15 mel. Above that, every 27 mel multiply the frequency
    // by 6.4, so 42 mel is 6400 Hz.
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    std::vector<double> freqs(static_cast<size_t>(n_points));
    for (int i = 0; i < n_points; ++i) {
        // np.linspace: start + i * step, with the last point exactly the stop value.
        const double step = (max_mel - min_mel) / (n_points - 1);
        const double mel = i == n_points - 1 ? max_mel : min_mel + i * step;
        freqs[static_cast<size_t>(i)] =
            mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
    }
    std::vector<float> weights(static_cast<size_t>(s.n_mels * n_freqs));
    for (int m = 0; m < s.n_mels; ++m) {
        const double fdiff_lo = freqs[static_cast<size_t>(m) + 1] - freqs[static_cast<size_t>(m)];
        const double fdiff_hi = freqs[static_cast<size_t>(m) + 2] - freqs[static_cast<size_t>(m) + 1];
        // Scales each triangle to unit area over frequency, so wide high-frequency filters do not
        // collect more energy merely by their width. A filter 200 Hz wide peaks at 2 / 200 = 0.01.
        const double enorm = 2.0 / (freqs[static_cast<size_t>(m) + 2] - freqs[static_cast<size_t>(m)]);
        for (int f = 0; f < n_freqs; ++f) {
            const double lower = -(freqs[static_cast<size_t>(m)] - fftfreqs[static_cast<size_t>(f)]) / fdiff_lo;
            const double upper = (freqs[static_cast<size_t>(m) + 2] - fftfreqs[static_cast<size_t>(f)]) / fdiff_hi;
            // Inside the triangle the smaller slope is the active one; outside it one slope is
            // negative, and the clamp turns that into 0.
            const double w = std::max(0.0, std::min(lower, upper)) * enorm;
            weights[static_cast<size_t>(m) * n_freqs + f] = static_cast<float>(w);
        }
    }
    return weights;
}

LogMel log_mel(std::span<const float> samples, const FeatureSettings& s, ThreadPool* pool) {
    if (s.n_fft <= 0 || s.hop_length <= 0 || s.n_mels <= 0) throw std::invalid_argument("invalid feature settings");
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t padded = n + s.hop_length;  // the reference appends one hop of zeros
    const int half = s.n_fft / 2;
    // Reflection at the start reads up to index `half`, so the padded signal has to be longer than
    // that.
    if (padded <= half) throw std::invalid_argument("too few samples for one feature frame");
    // One second at the default settings is 16000 samples, padded to 16160, which gives 101
    // frames.
    const std::int64_t frames = padded / s.hop_length;  // 1 + (padded - n_fft + 2 * half) / hop, minus the last

    // Sample i of the padded, reflect-extended signal.
    auto sample = [&](std::int64_t i) -> float {
        i -= half;
        // Mirrors without repeating the edge sample. With half = 200, position 0 reads sample 200
        // and position 199 reads sample 1; the far end folds around padded - 1 in the same way.
        // Indices from n on fall in the appended zeros.
        if (i < 0) i = -i;
        if (i >= padded) i = 2 * (padded - 1) - i;
        return i < n ? samples[static_cast<size_t>(i)] : 0.0f;
    };

    std::vector<float> window(static_cast<size_t>(s.n_fft));
    for (int i = 0; i < s.n_fft; ++i) {
        // Dividing by n_fft rather than n_fft - 1 gives the periodic Hann window: 0 at the first
        // sample, 1 at n_fft / 2, and no second 0 at the end.
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / s.n_fft));
    }
    const std::vector<float> filters = mel_filters(s);
    const int n_freqs = s.n_fft / 2 + 1;
    // Each filter is non-zero over a short run of bins; only that run is summed.
    std::vector<int> first(static_cast<size_t>(s.n_mels), n_freqs), last(static_cast<size_t>(s.n_mels), -1);
    for (int m = 0; m < s.n_mels; ++m) {
        for (int f = 0; f < n_freqs; ++f) {
            // A filter too narrow to cover any bin keeps first = n_freqs and last = -1, so its
            // summing loop runs zero times and its energy stays 0.
            if (filters[static_cast<size_t>(m) * n_freqs + f] != 0.0f) {
                first[static_cast<size_t>(m)] = std::min(first[static_cast<size_t>(m)], f);
                last[static_cast<size_t>(m)] = f;
            }
        }
    }

    LogMel mel;
    mel.n_mels = s.n_mels;
    mel.frames = frames;
    mel.data.assign(static_cast<size_t>(s.n_mels * frames), 0.0f);
    const Fft fft(s.n_fft);

    // Computes the frames [begin, end). The work buffers are local and each frame writes only its
    // own column, so ranges can run concurrently while sharing the read-only filters, window and
    // FFT.
    auto run = [&](std::int64_t begin, std::int64_t end) {
        std::vector<cd> in(static_cast<size_t>(s.n_fft)), out(static_cast<size_t>(s.n_fft));
        std::vector<float> power(static_cast<size_t>(n_freqs));
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t offset = t * s.hop_length;
            for (int i = 0; i < s.n_fft; ++i) {
                // The reference multiplies in single precision before the transform.
                const float v = sample(offset + i) * window[static_cast<size_t>(i)];
                in[static_cast<size_t>(i)] = cd(v, 0.0);
            }
            fft.transform(in.data(), out.data());
            for (int f = 0; f < n_freqs; ++f) {
                const float re = static_cast<float>(out[static_cast<size_t>(f)].real());
                const float im = static_cast<float>(out[static_cast<size_t>(f)].imag());
                const float mag = std::hypot(re, im);
                power[static_cast<size_t>(f)] = mag * mag;
            }
            for (int m = 0; m < s.n_mels; ++m) {
                float acc = 0.0f;
                const float* w = &filters[static_cast<size_t>(m) * n_freqs];
                for (int f = first[static_cast<size_t>(m)]; f <= last[static_cast<size_t>(m)]; ++f) {
                    acc += w[f] * power[static_cast<size_t>(f)];
                }
                // The lower bound of 1e-10 keeps log10 finite for silent frames, where it gives
                // -10.
                mel.data[static_cast<size_t>(m * frames + t)] = std::log10(std::max(acc, 1e-10f));
            }
        }
    };
    if (pool) {
        pool->parallel_ranges(frames, 256, run, 4);
    } else {
        run(0, frames);
    }

    float max_value = -std::numeric_limits<float>::infinity();
    for (float v : mel.data) max_value = std::max(max_value, v);
    // Limits the range to 8 decades below the loudest value, then shifts and scales. With a
    // maximum of 1.5 the floor is -6.5, and the results lie between -0.625 and 1.375. All frames
    // must be finished before this point.
    const float floor = max_value - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> window_features(const LogMel& mel, std::int64_t start, std::int64_t frames, int window_frames) {
    std::vector<float> out(static_cast<size_t>(mel.n_mels) * static_cast<size_t>(window_frames), 0.0f);
    // The copied width is limited by the recording's end, by `frames` and by the window. With 3500
    // frames in total, start 3000 and both lengths 3000, 500 columns are copied and the other 2500
    // stay 0.
    const std::int64_t available = std::clamp<std::int64_t>(mel.frames - start, 0, frames);
    const std::int64_t count = std::min<std::int64_t>(available, window_frames);
    for (int m = 0; m < mel.n_mels; ++m) {
        // Source rows are mel.frames apart and destination rows window_frames apart, so each mel
        // row is copied separately.
        const float* src = &mel.data[static_cast<size_t>(m * mel.frames + start)];
        std::copy(src, src + count, &out[static_cast<size_t>(m) * static_cast<size_t>(window_frames)]);
    }
    return out;
}

}  // namespace hakowake::asr
