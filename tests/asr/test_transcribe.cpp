// Recognition of real Japanese speech (made with Open JTalk, with chapter markers) by the real
// model, compared with the reference (faster-whisper on CTranslate2) on the same samples, model
// and settings: greedy decoding, no voice filter, no word times, no conditioning on earlier text.
#include <gtest/gtest.h>

#include <cmath>

#include "asr/model.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

Result run_ours(const WhisperModel& model, const std::vector<float>& samples, const RecognitionOptions& options = {}) {
    return collect(model.transcribe(samples, options));
}

class Transcribe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Two windows' worth of readings with chapter markers in kanji and Arabic numerals.
        std::vector<std::filesystem::path> parts;
        const char* const texts[] = {
            "第三章。駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
            "次回までに、教科書の五十ページから六十ページまでを読んでおいてください。",
            "第四章。電車の窓から見える景色は、季節によって大きく変わります。",
            "第2章。秋には山が赤や黄色に染まり、冬には雪で真っ白になります。",
            "第十二章。おじいさんは毎朝早く起きて、畑で野菜を育てていました。",
        };
        for (size_t i = 0; i < std::size(texts); ++i) {
            std::string name = "part";  // appended: GCC 12 warns falsely (-Wrestrict) on "part" + ...
            name += std::to_string(i);
            parts.push_back(dir_->path() / (name + ".wav"));
            synthesize(texts[i], parts.back());
        }
        long_wav_ = new std::filesystem::path(dir_->path() / "chapters.wav");
        concat_with_silence(parts, 1.0, *long_wav_);
        short_wav_ = new std::filesystem::path(dir_->path() / "short.wav");
        synthesize("第一章。今日は朝から雨が降っていましたが、午後になって晴れてきました。", *short_wav_);
        model_ = WhisperModel::load(model_dir(), {ComputeType::int8, 2});
    }
    static void TearDownTestSuite() {
        model_.reset();
        delete long_wav_;
        delete short_wav_;
        delete dir_;
    }

    static nlohmann::json reference_of(const std::filesystem::path& wav, const std::string& extra = "") {
        return reference("transcribe " + quote(model_dir().string()) + " " + quote(wav.string()) + " --threads 2 " +
                         extra);
    }

    // The comparison the engine answers to: the same segments and text, or a character error
    // rate of at most 2 %; segment times within 0.1 s.
    static void expect_agreement(const Result& ours, const nlohmann::json& ref) {
        const auto& segs = ref["segments"];
        ASSERT_FALSE(segs.empty());
        const double cer = character_error_rate(reference_text(ref), ours.text);
        EXPECT_LE(cer, 0.02) << describe(ours, ref);
        ASSERT_EQ(ours.segments.size(), segs.size()) << describe(ours, ref);
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_NEAR(ours.segments[i].start, segs[i]["start"].get<double>(), 0.1) << "segment " << i;
            EXPECT_NEAR(ours.segments[i].end, segs[i]["end"].get<double>(), 0.1) << "segment " << i;
        }
    }

    static TempDir* dir_;
    static std::filesystem::path* long_wav_;
    static std::filesystem::path* short_wav_;
    static std::shared_ptr<WhisperModel> model_;
};
TempDir* Transcribe::dir_ = nullptr;
std::filesystem::path* Transcribe::long_wav_ = nullptr;
std::filesystem::path* Transcribe::short_wav_ = nullptr;
std::shared_ptr<WhisperModel> Transcribe::model_;

TEST_F(Transcribe, Int8AgreesWithTheReference) {
    const auto samples = read_wav(*long_wav_);
    ASSERT_GT(samples.size(), 16000u * 30);  // more than one window
    const Result ours = run_ours(*model_, samples);
    expect_agreement(ours, reference_of(*long_wav_));
}

TEST_F(Transcribe, Int8WithoutTimestampsAgreesWithTheReference) {
    const auto samples = read_wav(*long_wav_);
    RecognitionOptions options;
    options.with_timestamps = false;
    const Result ours = run_ours(*model_, samples, options);
    expect_agreement(ours, reference_of(*long_wav_, "--without-timestamps"));
    // One segment per window, none with timestamp tokens.
    for (const auto& s : ours.segments)
        for (int t : s.tokens) EXPECT_LT(t, detail::model_of(*model_).tokenizer.eot);
}

// In float32 nothing is left to rounding chance: the same tokens, times and scores, also for
// silence, where the model invents text and timestamps past the end, and when the token limit
// cuts windows short (the path of the 448-token context, reached here with a small limit).
TEST_F(Transcribe, Float32MatchesTheReferenceExactly) {
    const auto model = WhisperModel::load(model_dir(), {ComputeType::float32, 2});
    const auto silence = dir_->path() / "silence.wav";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 3 -c:a pcm_s16le " +
        quote(silence.string()));
    struct Case {
        std::filesystem::path wav;
        int max_new_tokens;
    };
    for (const auto& c : {Case{*short_wav_, 0}, Case{silence, 0}, Case{*short_wav_, 9}}) {
        RecognitionOptions options;
        options.max_new_tokens = c.max_new_tokens;
        const Result ours = run_ours(*model, read_wav(c.wav), options);
        const auto ref = reference_of(
            c.wav, "--compute-type float32" +
                       (c.max_new_tokens ? " --max-new-tokens " + std::to_string(c.max_new_tokens) : std::string()));
        const auto& segs = ref["segments"];
        ASSERT_EQ(ours.segments.size(), segs.size()) << describe(ours, ref);
        ASSERT_FALSE(segs.empty());
        for (size_t i = 0; i < segs.size(); ++i) {
            const auto& o = ours.segments[i];
            EXPECT_EQ(o.tokens, segs[i]["tokens"].get<std::vector<int>>()) << "segment " << i;
            EXPECT_EQ(o.text, segs[i]["text"].get<std::string>());
            EXPECT_NEAR(o.start, segs[i]["start"].get<double>(), 1e-9);
            EXPECT_NEAR(o.end, segs[i]["end"].get<double>(), 1e-9);
            EXPECT_NEAR(o.avg_logprob, segs[i]["avg_logprob"].get<double>(), 2e-3);
            EXPECT_NEAR(o.no_speech_prob, segs[i]["no_speech_prob"].get<double>(), 2e-3);
            if (c.max_new_tokens) {
                EXPECT_LE(o.tokens.size(), static_cast<size_t>(c.max_new_tokens));
            }
        }
    }
}

TEST_F(Transcribe, StopsBetweenSegments) {
    const auto samples = read_wav(*long_wav_);
    bool stop = false;
    int windows_or_segments_asked = 0;
    auto t = model_->transcribe(samples, {}, [&] {
        ++windows_or_segments_asked;
        return stop;
    });
    const auto first = t.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(t.stopped());
    stop = true;
    EXPECT_FALSE(t.next().has_value());
    EXPECT_TRUE(t.stopped());
    const int asked = windows_or_segments_asked;
    EXPECT_FALSE(t.next().has_value());  // stays stopped, without asking or working again
    EXPECT_EQ(windows_or_segments_asked, asked);
}

TEST_F(Transcribe, ReportsDurationAndHandlesEmptyInput) {
    const auto samples = read_wav(*short_wav_);
    auto t = model_->transcribe(samples);
    EXPECT_DOUBLE_EQ(t.duration(), static_cast<double>(samples.size()) / 16000.0);
    auto empty = model_->transcribe(std::vector<float>{});
    EXPECT_EQ(empty.duration(), 0.0);
    EXPECT_FALSE(empty.next().has_value());
    EXPECT_FALSE(empty.stopped());
    auto tiny = model_->transcribe(std::vector<float>(100, 0.25f));
    EXPECT_FALSE(tiny.next().has_value());
    RecognitionOptions klingon;
    klingon.language = "tlh";
    EXPECT_THROW(model_->transcribe(samples, klingon), std::invalid_argument);
}

TEST_F(Transcribe, SegmentsAreOrderedWithinTheAudio) {
    const auto samples = read_wav(*long_wav_);
    const Result ours = run_ours(*model_, samples);
    ASSERT_FALSE(ours.segments.empty());
    double last_start = -1;
    for (const auto& s : ours.segments) {
        EXPECT_GE(s.start, last_start);
        EXPECT_LT(s.start, s.end);
        EXPECT_FALSE(s.text.empty());
        last_start = s.start;
    }
}

}  // namespace
}  // namespace hakowake::asr
