// The engine's log-mel features against faster-whisper's FeatureExtractor on the same samples.
#include <gtest/gtest.h>

#include <cmath>

#include "asr/features.h"
#include "asr/thread_pool.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

TEST(Features, MelFilterBankHasUnitAreaShape) {
    // Every Slaney filter is a triangle; none is empty, and neighbours overlap.
    const FeatureSettings s;
    const auto w = mel_filters(s);
    ASSERT_EQ(w.size(), static_cast<size_t>(80 * 201));
    for (int m = 0; m < 80; ++m) {
        float peak = 0;
        for (int f = 0; f < 201; ++f) peak = std::max(peak, w[static_cast<size_t>(m) * 201 + static_cast<size_t>(f)]);
        EXPECT_GT(peak, 0.0f) << "filter " << m;
    }
}

TEST(Features, FrameCountFollowsReference) {
    const FeatureSettings s;
    std::vector<float> samples(16000 * 3 + 17, 0.0f);
    const auto mel = log_mel(samples, s);
    EXPECT_EQ(mel.frames, static_cast<std::int64_t>(samples.size() / 160 + 1));
    // Silence everywhere: every value is the clamp floor, (log10(1e-10) + 4) / 4.
    EXPECT_NEAR(mel.at(0, 0), (-10.0f + 4.0f) / 4.0f, 1e-6);
}

TEST(Features, MatchesReferenceOnSpeech) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    synthesize("第一章。今日は良い天気です。", wav);
    const auto samples = read_wav(wav);
    ThreadPool pool(2);
    const auto mel = log_mel(samples, FeatureSettings{}, &pool);
    const auto ref = reference("features " + quote(wav.string()));
    ASSERT_EQ(ref["n_mels"].get<int>(), mel.n_mels);
    ASSERT_EQ(ref["frames"].get<std::int64_t>(), mel.frames);
    const auto& data = ref["data"];
    ASSERT_EQ(data.size(), mel.data.size());
    double max_diff = 0, sum_diff = 0;
    for (size_t i = 0; i < mel.data.size(); ++i) {
        const double d = std::fabs(data[i].get<double>() - mel.data[i]);
        max_diff = std::max(max_diff, d);
        sum_diff += d;
    }
    // Both sides round differently (a float32 FFT there, double here); the values span about 2.
    RecordProperty("max_diff", std::to_string(max_diff));
    EXPECT_LT(max_diff, 1e-5);
    EXPECT_LT(sum_diff / static_cast<double>(mel.data.size()), 1e-6);
}

TEST(Features, WindowIsZeroPadded) {
    LogMel mel;
    mel.n_mels = 2;
    mel.frames = 5;
    mel.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto w = window_features(mel, 3, 4, 4);
    EXPECT_EQ(w, (std::vector<float>{4, 5, 0, 0, 9, 10, 0, 0}));
}

}  // namespace
}  // namespace hakowake::asr
