// Speed of the voice filter against the reference's (Silero VAD v6 in onnxruntime, one thread, as
// faster-whisper runs it) on the same minutes of Japanese speech with pauses and a little noise.
// The last lines are the figures:
//   vad_audio_seconds_per_second: seconds of audio our filter gets through per second (one thread)
//   vad_reference_audio_seconds_per_second: the same for the reference
//   vad_time_ratio: ours / reference (probability computation time)
//   vad_max_probability_diff: the largest difference between the two sides' probabilities
//   vad_same_spans: 1 when both find the same speech spans
//
//   bench_asr_vad [--minutes N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "asr/vad.h"
#include "asr_test_util.h"

namespace {

using namespace hakowake::asr;
using hakowake::asr::testing::quote;

const char* const kTexts[] = {
    "第一章。今日は朝から雨が降っていましたが、午後になって晴れてきました。",
    "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
    "この講義では、日本の近代文学について、代表的な作品を読みながら考えます。",
    "次回までに、教科書の五十ページから六十ページまでを読んでおいてください。",
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run_bench(int argc, char** argv) {
    double minutes = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--minutes") minutes = std::atof(argv[i + 1]);

    hakowake::asr::testing::TempDir dir;
    std::vector<std::filesystem::path> parts;
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        parts.push_back(dir.path() / ("part" + std::to_string(i) + ".wav"));
        hakowake::asr::testing::synthesize(kTexts[i], parts.back());
    }
    const auto joined = dir.path() / "joined.wav";
    hakowake::asr::testing::concat_with_silence(parts, 1.5, joined);
    const auto piece = hakowake::asr::testing::read_wav(joined);
    // The readings over and over, under quiet noise, to the length asked for.
    const auto total = static_cast<std::size_t>(minutes * 60 * VAD_SAMPLE_RATE);
    std::vector<float> samples(total);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (std::size_t i = 0; i < total; ++i)
        samples[i] = std::clamp(std::round((piece[i % piece.size()] + noise(rng)) * 32768.0f) / 32768.0f, -1.0f,
                                32767.0f / 32768.0f);
    const auto wav = dir.path() / "bench.wav";
    hakowake::asr::testing::write_wav(wav, samples);
    const double seconds = static_cast<double>(total) / VAD_SAMPLE_RATE;
    std::printf("audio: %.0f s\n", seconds);

    const double t0 = now_seconds();
    const auto vad = SileroVad::load(hakowake::asr::testing::source_dir() / ".models" / "vad" / "silero_vad_v6.onnx");
    std::printf("load: %.3f s\n", now_seconds() - t0);
    double best = 1e30;
    std::vector<float> probabilities;
    for (int r = 0; r < 3; ++r) {
        const double a = now_seconds();
        probabilities = vad.speech_probabilities(samples);
        best = std::min(best, now_seconds() - a);
    }
    const auto spans = speech_timestamps_from_probabilities(probabilities, static_cast<std::int64_t>(total));
    std::printf("ours: %.3f s for the probabilities, %zu spans\n", best, spans.size());

    const auto ref = hakowake::asr::testing::reference("vad " + quote(wav.string()));
    const double ref_seconds = ref["probability_seconds"].get<double>();
    double diff = 0;
    const auto& theirs = ref["probabilities"];
    if (theirs.size() != probabilities.size()) {
        diff = 1;
    } else {
        for (std::size_t i = 0; i < probabilities.size(); ++i)
            diff = std::max(diff, std::abs(static_cast<double>(probabilities[i]) - theirs[i].get<double>()));
    }
    bool same = ref["spans"].size() == spans.size();
    for (std::size_t i = 0; same && i < spans.size(); ++i)
        same = ref["spans"][i]["start"].get<std::int64_t>() == spans[i].start &&
               ref["spans"][i]["end"].get<std::int64_t>() == spans[i].end;
    std::printf("reference: %.3f s for the probabilities, %zu spans\n", ref_seconds, ref["spans"].size());

    std::printf("vad_audio_seconds_per_second: %.0f\n", seconds / best);
    std::printf("vad_reference_audio_seconds_per_second: %.0f\n", seconds / ref_seconds);
    std::printf("vad_time_ratio: %.3f\n", best / ref_seconds);
    std::printf("vad_max_probability_diff: %.3g\n", diff);
    std::printf("vad_same_spans: %d\n", same ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_asr_vad: %s\n", e.what());
    }
    return 1;
}
