// Log-mel features of 16 kHz mono samples, computed the way faster-whisper's FeatureExtractor
// does (Whisper's recipe: 25 ms Hann windows every 10 ms, Slaney mel bank, log10, 8-decade clamp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

class ThreadPool;

struct FeatureSettings {
    int n_mels = 80;
    int n_fft = 400;
    int hop_length = 160;
    int sampling_rate = 16000;
    int chunk_length = 30;  // seconds per window

    int frames_per_window() const { return chunk_length * sampling_rate / hop_length; }
};

// n_mels rows of frames, row-major: value(m, t) = data[m * frames + t].
struct LogMel {
    int n_mels = 0;
    std::int64_t frames = 0;
    std::vector<float> data;

    float at(int m, std::int64_t t) const { return data[static_cast<size_t>(m * frames + t)]; }
};

// The mel filter bank, n_mels rows of n_fft / 2 + 1 weights (row-major).
std::vector<float> mel_filters(const FeatureSettings& settings);

// Features of the whole recording. As in the reference, the samples get hop_length zeros
// appended, every frame is centred (reflect padding), the last frame is dropped, and the clamp
// at (maximum - 8) uses the maximum over the whole recording: frames = samples / hop + 1.
LogMel log_mel(std::span<const float> samples, const FeatureSettings& settings, ThreadPool* pool = nullptr);

// The window of `frames` columns starting at `start`, zero-padded (not silence-padded, as the
// reference does) to the window length: n_mels rows of frames_per_window() values.
std::vector<float> window_features(const LogMel& mel, std::int64_t start, std::int64_t frames, int window_frames);

}  // namespace hakowake::asr
