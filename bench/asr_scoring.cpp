// Where the time of one forced scoring goes: the work that checks a chapter marker against what the
// audio says (a short window of speech, two texts differing in one word). The window is cut from a
// Japanese sentence made with Open JTalk, at the lengths the checks use; each stage is timed over many
// scorings, side by side in one run. The last lines are the figures, per window length L (seconds):
//   scoring_L_features_share, scoring_L_encoder_share, scoring_L_decoder_share: shares of the time
//     of one scoring taken by the log-mel features, the encoder and the decoder (forced decoding of
//     both texts)
//   scoring_L_vs_1s: the time of one scoring of L seconds over that of one of 1 s
//
//   bench_asr_scoring [--repeat N] [--threads T]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "asr/alignment.h"
#include "asr/features.h"
#include "asr/model.h"
#include "asr/transformer.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace {

using namespace hakowake::asr;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Frames of silence after the audio, as the product's scoring pads its windows.
constexpr std::int64_t PADDING_FRAMES = 100;

struct Split {
    double features = 0, encoder = 0, decoder = 0;
    double total() const { return features + encoder + decoder; }
};

Split time_scoring(const Model& m, std::span<const float> audio, const std::vector<std::vector<int>>& texts,
                   int repeat) {
    std::vector<int> sot = detail::batched_prompt(m, "ja", "");
    sot.pop_back();  // <|notimestamps|>, which the scoring adds
    const std::vector<int> start = start_sequence_with_prompt(m, sot, {});
    const std::int64_t hop = m.config.features.hop_length;
    const std::int64_t frames = (static_cast<std::int64_t>(audio.size()) / hop + PADDING_FRAMES + 1) / 2 * 2;
    Split split;
    for (int i = 0; i < repeat + 2; ++i) {
        const auto t0 = Clock::now();
        const LogMel mel = log_mel(audio, m.config.features, m.pool.get());
        const std::vector<float> features =
            window_features(mel, 0, std::min(mel.frames - 1, frames), static_cast<int>(frames));
        const auto t1 = Clock::now();
        const std::vector<float> encoded = encode(m, features);
        const auto t2 = Clock::now();
        const std::vector<ForcedScore> scores = forced_scores(m, encoded, start, texts);
        const auto t3 = Clock::now();
        if (scores.size() != texts.size()) std::abort();
        if (i < 2) continue;  // warming up
        split.features += seconds_between(t0, t1);
        split.encoder += seconds_between(t1, t2);
        split.decoder += seconds_between(t2, t3);
    }
    return split;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 40;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
        if (name == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    }
    try {
        hakowake::asr::testing::TempDir dir;
        const auto wav = dir.path() / "sentence.wav";
        hakowake::asr::testing::synthesize(
            "この物語の第三章である老人が、それを黙って見ていた。夜になって町は静かになった。", wav);
        const std::vector<float> samples = hakowake::asr::testing::read_wav(wav);
        LoadOptions options;
        options.threads = threads;
        const auto model = WhisperModel::load(hakowake::asr::testing::model_dir(), options);
        const Model& m = detail::model_of(*model);
        const std::vector<std::vector<int>> texts = {m.tokenizer.encode("この物語の第3章である老人が、それ"),
                                                     m.tokenizer.encode("この物語の第3者である老人が、それ")};
        double one_second = 0;
        for (const double length : {1.0, 2.3, 3.5}) {
            const std::size_t n = std::min(samples.size(), static_cast<std::size_t>(length * 16000));
            const Split split = time_scoring(m, std::span<const float>(samples.data(), n), texts, repeat);
            if (length == 1.0) one_second = split.total();
            const std::string name = "scoring_" + std::to_string(length).substr(0, 3) + "s";
            std::printf("%s_features_share: %.3f\n", name.c_str(), split.features / split.total());
            std::printf("%s_encoder_share: %.3f\n", name.c_str(), split.encoder / split.total());
            std::printf("%s_decoder_share: %.3f\n", name.c_str(), split.decoder / split.total());
            std::printf("%s_vs_1s: %.3f\n", name.c_str(), split.total() / one_second);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_asr_scoring: %s\n", e.what());
        return 1;
    }
    return 0;
}
