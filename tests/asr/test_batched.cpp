// The batched recognition (speech chunks several at a time through the encoder and the greedy
// decoder) on real Japanese speech with noise and music between its parts, against faster-whisper's
// BatchedInferencePipeline on the same samples, model and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "asr/decoding.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

// Where the voice begins in a span of the test's samples (the synthesiser leads in with silence):
// the first 10 ms above -40 dBFS, in seconds.
double speech_onset(const SpeechSpan& span);

std::filesystem::path vad_model() { return source_dir() / ".models" / "vad" / "silero_vad_v6.onnx"; }

class Batched : public ::testing::Test {
protected:
    // Five sentences, with noise, a chord and silence between them; the spans of speech kept.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const char* const texts[] = {
            "第一章。今日は朝から雨が降っていましたが、午後になって晴れてきました。",
            "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
            "第2章。電車の窓から見える景色は、季節によって大きく変わります。",
            "秋には山が赤や黄色に染まり、冬には雪で真っ白になります。",
            "第三章。おじいさんは毎朝早く起きて、畑で野菜を育てていました。",
        };
        const auto scratch = dir_->path() / "scratch.wav";
        const std::vector<std::vector<float>> gaps = {
            lavfi_samples("anoisesrc=c=pink:a=0.02:r=16000", 2.0, scratch),
            lavfi_samples("sine=f=440:r=16000,volume=0.1", 1.5, scratch),
            std::vector<float>(16000, 0.0f),
            lavfi_samples("aevalsrc=0.05*sin(2*PI*262*t)+0.05*sin(2*PI*330*t)+0.05*sin(2*PI*392*t):s=16000", 2.5,
                          scratch),
        };
        samples_ = new std::vector<float>;
        spans_ = new std::vector<SpeechSpan>;
        for (size_t i = 0; i < std::size(texts); ++i) {
            std::string name = "part";
            name += std::to_string(i);
            const auto wav = dir_->path() / (name + ".wav");
            synthesize(texts[i], wav);
            const auto part = read_wav(wav);
            spans_->push_back({static_cast<std::int64_t>(samples_->size()),
                               static_cast<std::int64_t>(samples_->size() + part.size())});
            samples_->insert(samples_->end(), part.begin(), part.end());
            if (i < gaps.size()) samples_->insert(samples_->end(), gaps[i].begin(), gaps[i].end());
        }
        wav_ = new std::filesystem::path(dir_->path() / "reading.wav");
        write_wav(*wav_, *samples_);
        model_ = WhisperModel::load(model_dir(), {ComputeType::int8, 2});
    }
    static void TearDownTestSuite() {
        model_.reset();
        delete wav_;
        delete spans_;
        delete samples_;
        delete dir_;
    }

    // Every span its own chunk, as the reference takes clip timestamps.
    static std::vector<std::vector<SpeechSpan>> one_span_chunks() {
        std::vector<std::vector<SpeechSpan>> chunks;
        for (const auto& s : *spans_) chunks.push_back({s});
        return chunks;
    }

    static std::string clips_argument() {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string.
        std::string clips;
        for (const auto& s : *spans_) {
            if (!clips.empty()) clips += ',';
            clips += std::to_string(static_cast<double>(s.start) / 16000);
            clips += ',';
            clips += std::to_string(static_cast<double>(s.end) / 16000);
        }
        return clips;
    }

    static nlohmann::json reference_of(const std::string& extra) {
        return reference("batched " + quote(model_dir().string()) + " " + quote(wav_->string()) + " --threads 2 " +
                         extra);
    }

public:
    static const std::vector<float>* samples() { return samples_; }

protected:
    static TempDir* dir_;
    static std::vector<float>* samples_;
    static std::vector<SpeechSpan>* spans_;
    static std::filesystem::path* wav_;
    static std::shared_ptr<WhisperModel> model_;
};
TempDir* Batched::dir_ = nullptr;
std::vector<float>* Batched::samples_ = nullptr;
std::vector<SpeechSpan>* Batched::spans_ = nullptr;
std::filesystem::path* Batched::wav_ = nullptr;
std::shared_ptr<WhisperModel> Batched::model_;

double speech_onset(const SpeechSpan& span) {
    const auto& x = *Batched::samples();
    for (std::int64_t i = span.start; i + 160 <= span.end; i += 160) {
        double sum = 0;
        for (std::int64_t k = i; k < i + 160; ++k)
            sum += static_cast<double>(x[static_cast<size_t>(k)]) * x[static_cast<size_t>(k)];
        if (std::sqrt(sum / 160) > 0.01) return static_cast<double>(i) / 16000;
    }
    throw std::runtime_error("no voice in the span");
}

// Given chunks with an initial prompt: the reference's text (8-bit rounding moves a character
// here and there: a character error rate of at most 5 %) and times, chunk for chunk.
TEST_F(Batched, ChunksAgreeWithTheReference) {
    struct Case {
        std::string initial_prompt;
    };
    for (const auto& c : {Case{"第一章、第二章、第三章。"}}) {
        BatchedOptions options;
        options.word_timestamps = false;
        options.initial_prompt = c.initial_prompt;
        const Result ours = collect(detail::transcribe_chunks(*model_, *samples_, one_span_chunks(), options));
        std::string extra = "--no-word-timestamps --clips ";
        extra += clips_argument();
        if (!c.initial_prompt.empty()) {
            extra += " --initial-prompt ";
            extra += quote(c.initial_prompt);
        }
        const auto ref = reference_of(extra);
        const auto& segs = ref["segments"];
        ASSERT_EQ(ours.segments.size(), segs.size()) << describe(ours, ref);
        EXPECT_LE(character_error_rate(reference_text(ref), ours.text), 0.05) << describe(ours, ref);
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_NEAR(ours.segments[i].start, segs[i]["start"].get<double>(), 0.011) << "segment " << i;
            EXPECT_NEAR(ours.segments[i].end, segs[i]["end"].get<double>(), 0.011) << "segment " << i;
        }
    }
}

// The prompt the decoder is given: previous text, then the start sequence without timestamps.
TEST_F(Batched, InitialPromptIsTheDecodersPreviousText) {
    const Model& m = detail::model_of(*model_);
    const auto& tok = m.tokenizer;
    const std::vector<int> plain = {tok.sot, tok.id("<|ja|>"), tok.transcribe, tok.no_timestamps};
    EXPECT_EQ(detail::batched_prompt(m, "ja", ""), plain);
    const std::string text = "第一章、第二章、第三章。";
    std::vector<int> primed = {tok.sot_prev};
    const auto encoded = model_->tokenize(text);
    ASSERT_FALSE(encoded.empty());
    primed.insert(primed.end(), encoded.begin(), encoded.end());
    primed.insert(primed.end(), plain.begin(), plain.end());
    EXPECT_EQ(detail::batched_prompt(m, "ja", text), primed);
    // A long text keeps its end, within half the decoder's context.
    std::string long_text;
    for (int i = 0; i < 200; ++i) {
        long_text += "第";
        long_text += std::to_string(i);
        long_text += "章、";
    }
    const auto long_prompt = detail::batched_prompt(m, "ja", long_text);
    EXPECT_EQ(long_prompt.size(), static_cast<size_t>(m.text_ctx / 2 - 1 + 1 + plain.size()));
    const auto long_tokens = model_->tokenize(long_text);
    EXPECT_EQ(long_prompt[long_prompt.size() - plain.size() - 1], long_tokens.back());
    EXPECT_THROW(detail::batched_prompt(m, "tlh", ""), std::invalid_argument);
}

// Chunks of several spans, in batches of 8, 2 and 1: the same tokens whatever the batch, since
// every row of a batched product is quantised and computed on its own.
TEST_F(Batched, BatchingGivesTheSameResultAsOneByOne) {
    const auto& sp = *spans_;
    const std::vector<std::vector<SpeechSpan>> chunks = {{sp[0], sp[1]}, {sp[2]}, {sp[3], sp[4]}};
    std::vector<Result> results;
    for (int batch : {8, 2, 1}) {
        BatchedOptions options;
        options.word_timestamps = false;
        options.batch_size = batch;
        results.push_back(collect(detail::transcribe_chunks(*model_, *samples_, chunks, options)));
    }
    ASSERT_EQ(results[0].segments.size(), 3u);
    for (size_t r = 1; r < results.size(); ++r) {
        ASSERT_EQ(results[r].segments.size(), results[0].segments.size());
        for (size_t i = 0; i < results[0].segments.size(); ++i) {
            EXPECT_EQ(results[r].segments[i].tokens, results[0].segments[i].tokens);
            EXPECT_DOUBLE_EQ(results[r].segments[i].avg_logprob, results[0].segments[i].avg_logprob);
        }
    }
    // A chunk of two spans starts at its first span and ends at its last, in recording time.
    EXPECT_NEAR(results[0].segments[0].start, static_cast<double>(sp[0].start) / 16000, 0.01);
    EXPECT_NEAR(results[0].segments[0].end, static_cast<double>(sp[1].end) / 16000, 0.01);
    EXPECT_NEAR(results[0].segments[2].start, static_cast<double>(sp[3].start) / 16000, 0.01);
    EXPECT_NEAR(results[0].segments[2].end, static_cast<double>(sp[4].end) / 16000, 0.01);
}

TEST_F(Batched, StopsBetweenBatchesAndInsideThem) {
    BatchedOptions options;
    options.word_timestamps = false;
    options.batch_size = 2;
    bool stop = false;
    int asked = 0;
    auto t = detail::transcribe_chunks(*model_, *samples_, one_span_chunks(), options, [&] {
        ++asked;
        return stop;
    });
    ASSERT_TRUE(t.next().has_value());  // asked before the batch, inside it, before the segment
    const int first = asked;
    EXPECT_GE(first, 4);
    ASSERT_TRUE(t.next().has_value());  // the batch's second segment, no new work
    EXPECT_EQ(asked, first + 1);
    stop = true;
    EXPECT_FALSE(t.next().has_value());
    EXPECT_TRUE(t.stopped());
    EXPECT_EQ(asked, first + 2);
    EXPECT_FALSE(t.next().has_value());  // stays stopped, without asking or working again
    EXPECT_EQ(asked, first + 2);

    // A stop anywhere inside the first batch: before a layer of a chunk's encoder, after a chunk's
    // encoding, at a token. The batch is dropped, nothing comes, and the stop is not asked again.
    for (int turn : {2, 3, 5, 9, 16, 20}) {
        int n = 0;
        auto u = detail::transcribe_chunks(*model_, *samples_, one_span_chunks(), options, [&] { return ++n >= turn; });
        EXPECT_FALSE(u.next().has_value()) << turn;
        EXPECT_TRUE(u.stopped()) << turn;
        EXPECT_EQ(n, turn);
        EXPECT_FALSE(u.next().has_value());
        EXPECT_EQ(n, turn);
    }
}

// The chunks the voice filter made are reported once its pass is done, blank ones included: in
// time order, at most 30 s of speech each, every word inside its chunk and every sentence's speech
// inside a chunk. The share of work done rises piece by piece, several steps per chunk, to 1.
TEST_F(Batched, ReportsTheChunksOfTheVoiceFilterAndItsProgress) {
    BatchedOptions options;
    options.voice_filter_model = vad_model();
    options.batch_size = 2;
    std::vector<double> shares;
    options.progress = [&shares](double share) { shares.push_back(share); };
    Transcription t = model_->transcribe_batched(*samples_, options);
    EXPECT_TRUE(t.speech_chunks().empty());
    std::vector<Segment> segments;
    while (std::optional<Segment> s = t.next()) segments.push_back(std::move(*s));
    const std::vector<std::vector<SpeechStretch>> chunks = t.speech_chunks();
    ASSERT_FALSE(chunks.empty());
    ASSERT_GE(shares.size(), 3 * chunks.size());
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GT(shares.front(), 0.0);
    EXPECT_LE(shares.front(), 0.01);  // the voice filter's pass comes first, and is reported too
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    double previous_end = 0;
    for (const auto& chunk : chunks) {
        ASSERT_FALSE(chunk.empty());
        double speech = 0;
        for (const SpeechStretch& s : chunk) {
            EXPECT_GE(s.start, previous_end);
            EXPECT_LT(s.start, s.end);
            speech += s.end - s.start;
            previous_end = s.end;
        }
        EXPECT_LE(speech, 30.0 + 1e-6);
    }
    auto inside = [&chunks](double from, double to) {
        return std::any_of(chunks.begin(), chunks.end(), [&](const std::vector<SpeechStretch>& c) {
            return c.front().start <= from + 0.02 && to <= c.back().end + 0.02;
        });
    };
    for (const Segment& s : segments)
        for (const Word& w : s.words) EXPECT_TRUE(inside(w.start, w.end)) << w.text << " at " << w.start;
    for (const SpeechSpan& span : *spans_)
        EXPECT_TRUE(inside(speech_onset(span), static_cast<double>(span.end) / 16000 - 0.5)) << span.start;
}

// Read piece by piece from a source, the recognition gives exactly what it gives on the samples in
// memory, asking only for the voice filter's blocks of windows and each chunk's stretches, in time
// order within each pass: never more than 30 s at once, every sample at most twice (once for the
// filter, once for its chunk).
TEST_F(Batched, ReadPieceByPieceGivesTheSameResult) {
    BatchedOptions options;
    options.voice_filter_model = vad_model();
    options.batch_size = 2;
    std::vector<std::pair<std::int64_t, std::size_t>> reads;
    SampleSource source{static_cast<std::int64_t>(samples_->size()),
                        [&reads](std::int64_t first, std::span<float> out) {
                            reads.emplace_back(first, out.size());
                            std::copy_n(samples_->begin() + first, out.size(), out.begin());
                        }};
    const Result held = collect(model_->transcribe_batched(*samples_, options));
    const Result read = collect(model_->transcribe_batched(std::move(source), options));
    ASSERT_FALSE(held.segments.empty());
    ASSERT_FALSE(held.segments.front().words.empty());
    ASSERT_EQ(read.segments.size(), held.segments.size());
    for (size_t i = 0; i < held.segments.size(); ++i) {
        const Segment& a = held.segments[i];
        const Segment& b = read.segments[i];
        EXPECT_EQ(b.text, a.text);
        EXPECT_EQ(b.tokens, a.tokens);
        EXPECT_EQ(b.start, a.start);
        EXPECT_EQ(b.end, a.end);
        ASSERT_EQ(b.words.size(), a.words.size());
        for (size_t w = 0; w < a.words.size(); ++w) {
            EXPECT_EQ(b.words[w].text, a.words[w].text);
            EXPECT_EQ(b.words[w].start, a.words[w].start);
            EXPECT_EQ(b.words[w].end, a.words[w].end);
        }
    }
    ASSERT_GT(reads.size(), 3u);
    std::size_t total = 0;
    std::int64_t previous = -1;
    int passes = 1;  // the voice filter's, then the chunks'
    for (const auto& [first, count] : reads) {
        EXPECT_GE(first, 0);
        EXPECT_LE(first + static_cast<std::int64_t>(count), static_cast<std::int64_t>(samples_->size()));
        EXPECT_LE(count, 30u * 16000u);
        if (first <= previous) ++passes;
        previous = first;
        total += count;
    }
    EXPECT_EQ(passes, 2);
    EXPECT_LE(total, 2 * samples_->size());
}

// A stop is heard inside the voice filter's pass, which takes seconds on a long recording.
TEST_F(Batched, StopsInsideTheVoiceFiltersPass) {
    BatchedOptions options;
    options.voice_filter_model = vad_model();
    double reached = 0;
    options.progress = [&reached](double share) { reached = share; };
    int asked = 0;
    // Asked once by next() before the pass, then after the pass's first block of windows.
    Transcription t = model_->transcribe_batched(*samples_, options, [&asked] { return ++asked >= 2; });
    EXPECT_FALSE(t.next().has_value());
    EXPECT_TRUE(t.stopped());
    EXPECT_EQ(asked, 2);
    EXPECT_GT(reached, 0.0);
    EXPECT_LT(reached, 0.01);
    EXPECT_TRUE(t.speech_chunks().empty());
}

TEST_F(Batched, AgreesWithTheReferencePipeline) {
    BatchedOptions options;
    options.voice_filter_model = vad_model();
    const Result ours = collect(model_->transcribe_batched(*samples_, options));
    const auto ref = reference_of("");
    const auto& segs = ref["segments"];
    ASSERT_EQ(ours.segments.size(), segs.size()) << describe(ours, ref);
    EXPECT_LE(character_error_rate(reference_text(ref), ours.text), 0.05) << describe(ours, ref);
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_NEAR(ours.segments[i].start, segs[i]["start"].get<double>(), 0.1) << "segment " << i;
        EXPECT_NEAR(ours.segments[i].end, segs[i]["end"].get<double>(), 0.1) << "segment " << i;
    }
    // Words of the same text in the same segment: their starts agree.
    std::vector<double> diffs;
    for (size_t i = 0; i < segs.size(); ++i) {
        const auto& ref_words = segs[i]["words"];
        const auto& words = ours.segments[i].words;
        ASSERT_FALSE(words.empty()) << "segment " << i;
        std::string joined;
        for (const auto& w : words) {
            EXPECT_LE(w.start, w.end);
            EXPECT_GE(w.start, ours.segments[i].start - 1e-9);
            EXPECT_LE(w.end, ours.segments[i].end + 1e-9);
            EXPECT_GT(w.probability, 0.0);
            joined += w.text;
        }
        EXPECT_EQ(joined, ours.segments[i].text);
        // Paired along the longest common subsequence of the word texts.
        const size_t n = words.size(), m = ref_words.size();
        std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
        for (size_t a = n; a-- > 0;)
            for (size_t b = m; b-- > 0;)
                common[a][b] = words[a].text == ref_words[b]["word"].get<std::string>()
                                   ? common[a + 1][b + 1] + 1
                                   : std::max(common[a + 1][b], common[a][b + 1]);
        for (size_t a = 0, b = 0; a < n && b < m;) {
            if (words[a].text == ref_words[b]["word"].get<std::string>()) {
                diffs.push_back(std::abs(words[a].start - ref_words[b]["start"].get<double>()));
                ++a;
                ++b;
            } else if (common[a + 1][b] >= common[a][b + 1]) {
                ++a;
            } else {
                ++b;
            }
        }
    }
    ASSERT_GE(diffs.size(), 20u) << describe(ours, ref);
    std::sort(diffs.begin(), diffs.end());
    EXPECT_LE(diffs[diffs.size() / 2], 0.05);
    EXPECT_LE(diffs[diffs.size() * 9 / 10], 0.3);
    for (size_t sentence : {0u, 2u, 4u}) {
        const double spoken = speech_onset((*spans_)[sentence]);
        const Word* heading = nullptr;
        for (const auto& s : ours.segments)
            for (const auto& w : s.words)
                if (!heading && w.text.find("第") != std::string::npos && std::abs(w.start - spoken) < 2) heading = &w;
        ASSERT_NE(heading, nullptr) << "sentence " << sentence;
        // Neither late nor early by more than 0.3 s (the voice filter's padding before the speech
        // is not taken for a word).
        EXPECT_NEAR(heading->start, spoken, 0.3) << heading->text;
    }
}

// Forced scoring through the public face: one value per token of the text; the sentence that was
// spoken is far likelier than another one, and previous text changes the scores.
TEST_F(Batched, ScoresTextAgainstAudio) {
    const auto& sp = (*spans_)[0];
    const std::span<const float> audio(samples_->data() + sp.start, static_cast<size_t>(sp.end - sp.start));
    const std::string spoken = "第一章。今日は朝から雨が降っていましたが、午後になって晴れてきました。";
    const std::string other = "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。";
    const auto scores = model_->score_text(audio, spoken);
    ASSERT_EQ(scores.size(), model_->tokenize(spoken).size());
    auto mean = [](const std::vector<float>& v) {
        double sum = 0;
        for (float x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    for (float x : scores) EXPECT_LE(x, 0.0f);
    EXPECT_GT(mean(scores), mean(model_->score_text(audio, other)) + 1.0);
    const auto primed = model_->score_text(audio, spoken, "第一章、第二章、第三章。");
    ASSERT_EQ(primed.size(), scores.size());
    EXPECT_NE(primed, scores);
    EXPECT_TRUE(model_->score_text(audio, "").empty());
}

TEST_F(Batched, EmptyAndSilentInputGiveNoSegments) {
    BatchedOptions options;
    options.voice_filter_model = vad_model();
    const std::vector<float> silence(std::size_t{16000} * 5, 0.0f);
    for (const auto& samples : {std::vector<float>{}, silence}) {
        auto t = model_->transcribe_batched(samples, options);
        EXPECT_DOUBLE_EQ(t.duration(), static_cast<double>(samples.size()) / 16000);
        EXPECT_FALSE(t.next().has_value());
        EXPECT_FALSE(t.stopped());
    }
    options.voice_filter_model = dir_->path() / "missing.onnx";
    EXPECT_THROW(model_->transcribe_batched(silence, options), ModelError);
    options.voice_filter_model.clear();
    EXPECT_THROW(model_->transcribe_batched(silence, options), ModelError);
    options.voice_filter = false;
    auto empty = model_->transcribe_batched(std::span<const float>(), options);
    EXPECT_FALSE(empty.next().has_value());
    // Spans outside the samples or empty are no chunks.
    auto nothing = detail::transcribe_chunks(*model_, *samples_, {{{5, 5}}, {{-10, 0}}, {}}, options);
    EXPECT_FALSE(nothing.next().has_value());
}

TEST(LoopGuard, CutsARepeatedPhraseAfterItsFirstOccurrence) {
    struct Case {
        std::vector<int> tokens;
        size_t keep;
    };
    auto repeat = [](std::vector<int> head, const std::vector<int>& unit, int times) {
        for (int i = 0; i < times; ++i) head.insert(head.end(), unit.begin(), unit.end());
        return head;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {repeat({9, 8}, {1, 2}, 7), 0},  // 14 tokens of a pair: short of 16
        {repeat({9, 8}, {1, 2}, 8), 4},  // 16: cut after the first pair
        {repeat({}, {5}, 16), 1},        // one token 16 times
        {repeat({}, {5}, 15), 0},
        {repeat({7}, {1, 2, 3, 4, 5}, 3), 0},         // three sentences alike: not yet
        {repeat({7}, {1, 2, 3, 4, 5}, 4), 6},         // four: cut
        {repeat({}, std::vector<int>(41, 3), 1), 1},  // runs of one token count as period 1
        {repeat({1, 2, 3}, {4, 5, 6}, 2), 0},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(loop_cut_length(cases[i].tokens), cases[i].keep) << "case " << i;
}

// The fallback's two tools: zlib's ratio tells a repeated phrase from a sentence (the reference's
// threshold is 2.4), and a temperature above 0 draws tokens in proportion to their probability.
TEST(Fallback, CompressionRatioAndDrawnTokens) {
    std::string loop;
    for (int i = 0; i < 40; ++i) loop += "山の";
    EXPECT_GT(compression_ratio(loop), 2.4);
    EXPECT_LT(compression_ratio("駅の近くにある図書館で、歴史の本を三冊借りて帰りました。"), 2.4);
    EXPECT_EQ(compression_ratio(""), 0.0);

    const float disabled = -std::numeric_limits<float>::infinity();
    const std::vector<float> logits = {0.0f, std::log(3.0f), disabled, -1.0f};
    struct Case {
        float temperature;
        double share_of_best;  // expected share of token 1
    };
    const double e = std::exp(-1.0);
    for (const Case c : {Case{0.0f, 1.0}, Case{1.0f, 3.0 / (4.0 + e)}, Case{0.5f, 9.0 / (10.0 + e * e)}}) {
        std::mt19937 rng(5);
        int best = 0, never = 0;
        const int draws = 20000;
        for (int i = 0; i < draws; ++i) {
            const int t = choose_token(logits.data(), 4, c.temperature, rng);
            best += t == 1;
            never += t == 2;
        }
        EXPECT_EQ(never, 0) << c.temperature;
        EXPECT_NEAR(static_cast<double>(best) / draws, c.share_of_best, 0.015) << c.temperature;
    }
}

// Words timed inside the padding before a span's speech start at its onset; the others stay.
TEST(SpeechOnsets, WordsStartNoEarlierThanTheSpeechOfTheirSpan) {
    // Two spans of a chunk: speech heard from 1.0 s and from 5.4 s (padded by 0.4 s); a third
    // span whose onset is unknown.
    const std::vector<SpeechSpan> spans = {{9600, 48000, 16000}, {80000, 128000, 86400}, {140000, 160000, -1}};
    struct Case {
        Word word;
        double start;
    };
    const std::vector<Case> cases = {
        {{0.6, 1.2, "first"}, 1.0},      // in the padding: moved to the onset
        {{1.1, 1.4, "later"}, 1.1},      // after the onset: kept
        {{0.6, 0.9, "short"}, 0.9},      // ends before the onset: starts at its end
        {{5.0, 5.8, "second"}, 5.4},     // the second span's onset
        {{2.9, 3.1, "in gap"}, 2.9},     // in no span: kept
        {{8.76, 9.0, "unknown"}, 8.76},  // a span without onset: kept
    };
    for (const auto& c : cases) {
        std::vector<Word> words = {c.word};
        detail::clamp_to_speech_onsets(words, spans, 16000);
        EXPECT_DOUBLE_EQ(words[0].start, c.start) << c.word.text;
        EXPECT_DOUBLE_EQ(words[0].end, c.word.end) << c.word.text;
    }
}

}  // namespace
}  // namespace hakowake::asr
