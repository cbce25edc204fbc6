// Word times and forced scores of real Japanese speech (Open JTalk, built from pieces so that the
// test knows where each part begins) with the real model, against the reference (faster-whisper on
// CTranslate2) aligning the same tokens in the same audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <utility>

#include "asr/alignment.h"
#include "asr/features.h"
#include "asr/model.h"
#include "asr/transformer.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

constexpr int kRate = 16000;

// The engine's model behind the public one (the only place the test reaches inside).
const Model& internals(const WhisperModel& model) { return detail::model_of(model); }

// Where speech begins in a piece: the first 10 ms whose level is above -40 dBFS.
double speech_onset(const std::vector<float>& samples) {
    for (std::size_t i = 0; i + 160 <= samples.size(); i += 160) {
        double sum = 0;
        for (std::size_t k = i; k < i + 160; ++k) sum += static_cast<double>(samples[k]) * samples[k];
        if (std::sqrt(sum / 160) > 0.01) return static_cast<double>(i) / kRate;
    }
    throw std::runtime_error("no speech in the piece");
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Window {
    std::vector<float> encoded;
    std::int64_t frames = 0;  // content frames of the audio
};

Window encode_window(const Model& m, const std::vector<float>& samples) {
    const auto& fs = m.config.features;
    const LogMel mel = log_mel(samples, fs, m.pool.get());
    Window w;
    w.frames = mel.frames - 1;
    w.encoded = encode(m, window_features(mel, 0, w.frames, fs.frames_per_window()));
    return w;
}

std::vector<int> sot_sequence(const Model& m) {
    return {m.tokenizer.sot, m.tokenizer.id("<|ja|>"), m.tokenizer.transcribe};
}

nlohmann::json align_reference(const TempDir& dir, const std::filesystem::path& wav, const nlohmann::json& requests,
                               const std::string& compute_type) {
    const auto path = dir.path() / "requests.json";
    std::ofstream(path) << requests.dump();
    return reference("align " + quote(model_dir().string()) + " " + quote(wav.string()) + " " + quote(path.string()) +
                     " --threads 2 --compute-type " + compute_type);
}

class Alignment : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Headings after a sentence, as in a reading (a word at the very start of a window is
        // timed at the window's start: the warping path begins there).
        const char* const texts[] = {
            "秋には山が赤や黄色に染まります。",
            "第五章。",
            "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
            "第6章。",
            "おしまい。",
        };
        std::vector<std::filesystem::path> parts;
        double at = 0;
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            std::string name = "part";
            name += std::to_string(i);
            parts.push_back(dir_->path() / (name + ".wav"));
            synthesize(texts[i], parts.back());
            const auto piece = read_wav(parts.back());
            onsets_.push_back(at + speech_onset(piece));
            at += static_cast<double>(piece.size()) / kRate + kGap;
            text_ += texts[i];
        }
        wav_ = new std::filesystem::path(dir_->path() / "reading.wav");
        concat_with_silence(parts, kGap, *wav_);
        samples_ = read_wav(*wav_);
        int8_ = WhisperModel::load(model_dir(), {ComputeType::int8, 2});
        float32_ = WhisperModel::load(model_dir(), {ComputeType::float32, 2});
    }
    static void TearDownTestSuite() {
        int8_.reset();
        float32_.reset();
        delete wav_;
        delete dir_;
    }

    // What is aligned: the spoken text; what our recogniser heard without timestamps, as one
    // segment (a chunk of the batched recogniser); and its segments with timestamps, as in a
    // window starting at 1.5 s after speech that ended at 0.4 s.
    static const nlohmann::json& requests() {
        if (requests_.is_null()) {
            RecognitionOptions plain;
            plain.with_timestamps = false;
            std::vector<int> heard;
            auto t = int8_->transcribe(samples_, plain);
            while (auto s = t.next()) heard.insert(heard.end(), s->tokens.begin(), s->tokens.end());
            nlohmann::json timed = nlohmann::json::array();
            std::vector<int> timed_text;
            auto u = int8_->transcribe(samples_);
            while (auto s = u.next()) {
                timed.push_back({{"tokens", s->tokens}, {"start", s->start + 1.5}, {"end", s->end + 1.5}});
                for (int token : s->tokens)
                    if (token < internals(*int8_).tokenizer.eot) timed_text.push_back(token);
            }
            // And what was heard with a broken character in the middle (the first byte of a
            // three-byte character alone): a word boundary that the whole text keeps broken.
            const Tokenizer& tok = internals(*int8_).tokenizer;
            std::vector<int> broken = heard;
            for (int id = 0; id < tok.eot; ++id)
                if (tok.piece_bytes(id) == "\xE7") {
                    broken.insert(broken.begin() + static_cast<std::ptrdiff_t>(broken.size() / 2), id);
                    break;
                }
            requests_ = {{{"text", text_}},
                         {{"tokens", heard}},
                         {{"tokens", timed_text}, {"segments", timed}, {"seek", 150}, {"last_speech_timestamp", 0.4}},
                         {{"tokens", broken}}};
        }
        return requests_;
    }

    // The reference's answers, per compute type (asked once: each run loads the model).
    static const nlohmann::json& reference_words(const std::string& compute_type) {
        auto& cached = compute_type == "int8" ? ref_int8_ : ref_float32_;
        if (cached.is_null()) cached = align_reference(*dir_, *wav_, requests(), compute_type);
        return cached;
    }

    // Our word times for a request, as the reference answered it.
    // With `from_batch`, over the keys and values of the second window of a batched decoder (in
    // 8 bits), as the batched recogniser times its words; the first window is silence.
    static std::pair<std::vector<AlignedSegment>, double> align_ours(const Model& m, const nlohmann::json& request,
                                                                     const nlohmann::json& answer,
                                                                     bool from_batch = false) {
        const Window w = encode_window(m, samples_);
        DecoderState window;
        if (from_batch) {
            std::vector<float> both = encode_window(m, std::vector<float>(samples_.size(), 0.0f)).encoded;
            both.insert(both.end(), w.encoded.begin(), w.encoded.end());
            BatchDecoderState batch;
            start_batch_decoding(m, both, 2, 8, batch);
            EXPECT_THROW(start_decoding(m, batch, 2), std::out_of_range);
            window = start_decoding(m, batch, 1);
        } else {
            window = start_decoding(m, w.encoded);
        }
        std::vector<AlignedSegment> segments;
        if (request.contains("segments")) {
            for (const auto& g : request["segments"])
                segments.push_back({g["start"].get<double>(), g["end"].get<double>(), g["tokens"], {}});
        } else {
            segments.push_back({0.0, static_cast<double>(samples_.size()) / kRate, answer["tokens"], {}});
        }
        const double last =
            add_word_timestamps(m, std::move(window), sot_sequence(m), segments, request.value("seek", 0) / 100.0,
                                w.frames, request.value("last_speech_timestamp", 0.0));
        return {std::move(segments), last};
    }

    static constexpr double kGap = 0.8;
    static inline nlohmann::json requests_, ref_int8_, ref_float32_;
    static inline TempDir* dir_ = nullptr;
    static inline std::filesystem::path* wav_ = nullptr;
    static inline std::vector<double> onsets_;
    static inline std::string text_;
    static inline std::vector<float> samples_;
    static inline std::shared_ptr<WhisperModel> int8_, float32_;
};

// The spoken text and what the recogniser heard, aligned by both sides in both compute types:
// the same words, times within 0.05 s at the median (float32: 0.02 s), the same probabilities;
// in 8 bits also over a batched decoder's keys and values.
TEST_F(Alignment, WordTimesAgreeWithTheReference) {
    ASSERT_LT(samples_.size(), 30u * kRate);

    struct Case {
        const char* compute_type;
        std::shared_ptr<WhisperModel> model;
        double median_limit;
        double probability_limit;  // the largest difference of a word's probability
        bool from_batch = false;   // the keys and values rounded to 8 bits as well
    };
    for (const Case& c : {Case{"int8", int8_, 0.05, 0.1}, Case{"int8", int8_, 0.05, 0.12, true},
                          Case{"float32", float32_, 0.02, 2e-3}}) {
        const Model& m = internals(*c.model);
        const auto& ref = reference_words(c.compute_type);
        ASSERT_EQ(ref.size(), requests().size());
        ASSERT_FALSE(ref[1]["tokens"].empty());
        ASSERT_GE(ref[2]["segments"].size(), 2u);
        ASSERT_EQ(ref[3]["tokens"].size(), ref[1]["tokens"].size() + 1);
        std::vector<double> start_diffs, end_diffs;
        for (std::size_t k = 0; k < ref.size(); ++k) {
            const auto [ours, last] = align_ours(m, requests()[k], ref[k], c.from_batch);
            const auto& theirs = ref[k]["segments"];
            ASSERT_EQ(ours.size(), theirs.size());
            double max_probability_diff = 0;
            std::size_t word_count = 0;
            for (std::size_t g = 0; g < ours.size(); ++g) {
                const auto& words = theirs[g]["words"];
                ASSERT_EQ(ours[g].words.size(), words.size()) << c.compute_type << " request " << k << " segment " << g;
                for (std::size_t i = 0; i < words.size(); ++i) {
                    EXPECT_EQ(ours[g].words[i].word, words[i]["word"].get<std::string>()) << c.compute_type << " " << i;
                    start_diffs.push_back(std::abs(ours[g].words[i].start - words[i]["start"].get<double>()));
                    end_diffs.push_back(std::abs(ours[g].words[i].end - words[i]["end"].get<double>()));
                    max_probability_diff =
                        std::max(max_probability_diff,
                                 std::abs(ours[g].words[i].probability - words[i]["probability"].get<double>()));
                }
                word_count += words.size();
                EXPECT_NEAR(ours[g].start, theirs[g]["start"].get<double>(), c.median_limit * 2) << "segment " << g;
                EXPECT_NEAR(ours[g].end, theirs[g]["end"].get<double>(), c.median_limit * 2) << "segment " << g;
            }
            EXPECT_NEAR(last, ref[k]["last_speech_timestamp"].get<double>(), c.median_limit * 2);
            EXPECT_LE(max_probability_diff, c.probability_limit) << c.compute_type;
            std::cout << c.compute_type << " request " << k << ": " << ours.size() << " segments, " << word_count
                      << " words, largest probability difference " << max_probability_diff << "\n";
        }
        const double start_median = median_of(start_diffs), end_median = median_of(end_diffs);
        std::cout << c.compute_type << " word_start_median_diff: " << start_median << "\n"
                  << c.compute_type << " word_end_median_diff: " << end_median << "\n"
                  << c.compute_type << " word_time_max_diff: "
                  << std::max(*std::max_element(start_diffs.begin(), start_diffs.end()),
                              *std::max_element(end_diffs.begin(), end_diffs.end()))
                  << "\n";
        EXPECT_LE(start_median, c.median_limit) << c.compute_type;
        EXPECT_LE(end_median, c.median_limit) << c.compute_type;
    }
}

// Each spoken heading's first word starts within 0.3 s of where its speech begins.
TEST_F(Alignment, SpokenMarkersAreTimedWhereTheirSpeechBegins) {
    const Model& m = internals(*int8_);
    const auto& ref = reference_words("int8");
    const auto segments = align_ours(m, requests()[0], ref[0]).first;
    ASSERT_EQ(segments.size(), 1u);
    const AlignedSegment& ours = segments[0];
    std::vector<double> marker_starts;
    for (std::size_t i = 0; i + 1 < ours.words.size(); ++i)
        if (ours.words[i].word == "第") marker_starts.push_back(ours.words[i].start);
    ASSERT_EQ(marker_starts.size(), 2u);
    const double expected[] = {onsets_[1], onsets_[3]};
    for (std::size_t k = 0; k < 2; ++k) {
        std::cout << "marker " << k << ": word " << marker_starts[k] << " s, speech " << expected[k] << " s\n";
        EXPECT_NEAR(marker_starts[k], expected[k], 0.3) << "marker " << k;
    }
    // Words are in order and within the audio.
    double last = 0;
    for (const auto& w : ours.words) {
        EXPECT_GE(w.start, last - 1e-9) << w.word;
        EXPECT_LE(w.start, w.end) << w.word;
        last = w.start;
    }
    EXPECT_LE(ours.words.back().end, static_cast<double>(samples_.size()) / kRate + 0.01);
}

// Candidate headings scored against the first seconds of the heading's speech, with and without
// a previous-text prompt: per-token log-probabilities as the reference's, and the spoken number
// ahead of the others.
TEST_F(Alignment, ForcedScoresAgreeWithTheReference) {
    const auto stretch = dir_->path() / "stretch.wav";
    const double from = std::max(0.0, onsets_[3] - 0.3);
    run("ffmpeg -nostdin -loglevel error -y -i " + quote(wav_->string()) + " -ss " + std::to_string(from) +
        " -t 4 -c:a pcm_s16le " + quote(stretch.string()));
    const auto audio = read_wav(stretch);
    const char* const candidates[] = {"第6章", "第六章", "第五章", "第三者"};
    const std::string prompt = "第一章、第二章、第三章。";
    nlohmann::json requests = nlohmann::json::array();
    for (const char* c : candidates) {
        requests.push_back({{"text", c}});
        requests.push_back({{"text", c}, {"prompt", prompt}});
    }
    requests.push_back({{"text", prompt}});  // only for its tokens

    // The int8 side is the rounding of two different 8-bit engines: unlikely tokens (log-probability
    // -10) move more than likely ones, as the reference's own int8 and float32 scores do. On a
    // processor without VNNI the reference's 8-bit products take another road and round otherwise:
    // there ours are held to the reference's float32 scores instead, within the rounding of 8 bits
    // (measured: up to a quarter nat on a token near -1).
    const Isa isa = detect_isa();
    const bool vnni = isa == Isa::avx_vnni || isa == Isa::avx512_vnni || isa == Isa::amx;
    const auto ref_float = align_reference(*dir_, stretch, requests, "float32");
    struct Case {
        const char* compute_type;
        std::shared_ptr<WhisperModel> model;
        double absolute, relative;
    };
    for (const Case& c : {Case{"int8", int8_, 0.05, 0.03}, Case{"float32", float32_, 1e-3, 0}}) {
        const Model& m = internals(*c.model);
        const auto ref = align_reference(*dir_, stretch, requests, c.compute_type);
        ASSERT_EQ(ref.size(), requests.size());
        const auto prompt_tokens = ref.back()["tokens"].get<std::vector<int>>();
        const Window w = encode_window(m, audio);
        double largest = 0;
        std::vector<double> means;
        for (std::size_t i = 0; i + 1 < ref.size(); ++i) {
            const auto tokens = ref[i]["tokens"].get<std::vector<int>>();
            const bool prompted = requests[i].contains("prompt");
            const auto start =
                start_sequence_with_prompt(m, sot_sequence(m), prompted ? prompt_tokens : std::vector<int>{});
            EXPECT_EQ(start, ref[i]["start_sequence"].get<std::vector<int>>());
            const ForcedScore ours = forced_score(m, w.encoded, start, tokens);
            const auto probs = ref[i]["text_token_probs"].get<std::vector<double>>();
            ASSERT_EQ(ours.log_probs.size(), probs.size());
            // The public entry, from text (the first candidate, with and without the prompt; each
            // call encodes the audio again): the reference's tokens and the same scores.
            const std::string text = requests[i]["text"];
            EXPECT_EQ(c.model->tokenize(text), tokens) << text;
            if (i < 2) {
                const auto public_scores = c.model->score_text(audio, text, prompted ? prompt : std::string());
                ASSERT_EQ(public_scores.size(), tokens.size());
                for (std::size_t k = 0; k < tokens.size(); ++k) EXPECT_NEAR(public_scores[k], ours.log_probs[k], 1e-5);
            }
            const auto float_probs = ref_float[i]["text_token_probs"].get<std::vector<double>>();
            ASSERT_EQ(float_probs.size(), probs.size());
            double ref_sum = 0, float_sum = 0;
            for (std::size_t k = 0; k < probs.size(); ++k) {
                const double ref_log = std::log(probs[k]), float_log = std::log(float_probs[k]);
                const double ours_log = ours.log_probs[k];
                const double diff = std::abs(ours_log - ref_log);
                largest = std::max(largest, diff);
                if (vnni || c.absolute < 0.01)
                    EXPECT_LE(diff, 2 * (c.absolute + c.relative * std::abs(ref_log)))
                        << c.compute_type << " " << requests[i].dump() << " token " << k;
                else
                    EXPECT_LE(std::abs(ours_log - float_log), 2 * (0.1 + 0.05 * std::abs(float_log)))
                        << c.compute_type << " " << requests[i].dump() << " token " << k << ": ours " << ours_log
                        << ", reference " << ref_log << ", reference in float32 " << float_log;
                ref_sum += ref_log;
                float_sum += float_log;
            }
            const double ref_mean = ref_sum / static_cast<double>(probs.size());
            const double float_mean = float_sum / static_cast<double>(probs.size());
            if (vnni || c.absolute < 0.01)
                EXPECT_NEAR(ours.mean_log_prob, ref_mean, c.absolute + c.relative * std::abs(ref_mean))
                    << c.compute_type << " " << requests[i].dump();
            else
                EXPECT_NEAR(ours.mean_log_prob, float_mean, 0.1 + 0.05 * std::abs(float_mean))
                    << c.compute_type << " " << requests[i].dump();
            means.push_back(ours.mean_log_prob);
            std::cout << c.compute_type << " " << requests[i].dump() << ": ours " << ours.mean_log_prob
                      << ", reference " << ref_mean << "\n";
        }
        std::cout << c.compute_type << " forced_score_max_token_diff: " << largest << "\n";
        // The spoken heading (in digits or kanji) beats the other number and 「第三者」.
        for (int prompted = 0; prompted < 2; ++prompted) {
            const double spoken = std::max(means[0 + prompted], means[2 + prompted]);
            for (std::size_t other = 2; other < std::size(candidates); ++other)
                EXPECT_GT(spoken, means[2 * other + prompted]) << c.compute_type << " " << candidates[other];
        }
        // All candidates in one pass with the start sequence, from the samples: the same scores as
        // each scored alone in its own pass (whatever else shares a pass, a row comes out the same),
        // and as the scoring of the whole sequence at once, up to the rounding of another order of
        // summation (far below any margin a decision uses; in 8 bits that rounding can move an
        // activation by a step, as far as the reference's).
        const Window whole = encode_window(m, audio);
        for (int prompted = 0; prompted < 2; ++prompted) {
            std::vector<std::vector<int>> all;
            for (std::size_t i = 0; i < std::size(candidates); ++i)
                all.push_back(ref[2 * i + static_cast<std::size_t>(prompted)]["tokens"].get<std::vector<int>>());
            const auto together =
                score_audio(m, audio, sot_sequence(m), all, prompted ? prompt_tokens : std::vector<int>{});
            ASSERT_EQ(together.size(), all.size());
            const auto start =
                start_sequence_with_prompt(m, sot_sequence(m), prompted ? prompt_tokens : std::vector<int>{});
            for (std::size_t i = 0; i < all.size(); ++i) {
                const auto alone = forced_scores(m, whole.encoded, start, {all[i]});
                if (c.absolute > 0.01) {
                    EXPECT_EQ(together[i].log_probs, alone[0].log_probs)
                        << c.compute_type << " " << candidates[i] << (prompted ? " prompted" : "");
                } else {
                    // The float32 layers are OpenBLAS products, whose kernels for a few rows may sum in
                    // another order with another number of rows (those for AVX2 do): no 8-bit
                    // rounding follows, so the difference stays in the last bits.
                    for (std::size_t k = 0; k < alone[0].log_probs.size(); ++k)
                        EXPECT_NEAR(together[i].log_probs[k], alone[0].log_probs[k], 1e-4)
                            << c.compute_type << " " << candidates[i] << (prompted ? " prompted" : "");
                }
                const double sequence = means[2 * i + static_cast<std::size_t>(prompted)];
                EXPECT_NEAR(together[i].mean_log_prob, sequence,
                            c.absolute > 0.01 ? c.absolute + c.relative * std::abs(sequence) : 1e-4)
                    << c.compute_type << " " << candidates[i] << (prompted ? " prompted" : "");
            }
            // So many candidates that they are fed in several groups, with an empty one and one of a
            // single token among them: each scored as on its own, token by token (the 8-bit products
            // of a hundred rows and of a few round a little differently).
            std::vector<std::vector<int>> many;
            constexpr int rounds = 16;
            for (int round = 0; round < rounds; ++round) {
                many.insert(many.end(), all.begin(), all.end());
                many.push_back({});
                many.push_back({all[0].back()});
            }
            const auto grouped = forced_scores(m, whole.encoded, start, many);
            ASSERT_EQ(grouped.size(), many.size());
            const std::size_t per_round = many.size() / rounds;
            std::vector<ForcedScore> singles;
            for (std::size_t i = 0; i < per_round; ++i)
                singles.push_back(forced_score(m, whole.encoded, start, many[i]));
            for (std::size_t i = 0; i < many.size(); ++i) {
                const ForcedScore& alone = singles[i % per_round];
                ASSERT_EQ(grouped[i].log_probs.size(), many[i].size());
                for (std::size_t k = 0; k < many[i].size(); ++k)
                    EXPECT_NEAR(grouped[i].log_probs[k], alone.log_probs[k],
                                c.absolute > 0.01 ? c.absolute + c.relative * std::abs(alone.log_probs[k]) : 1e-4)
                        << c.compute_type << " " << i << " token " << k;
                EXPECT_EQ(std::isnan(grouped[i].mean_log_prob), many[i].empty());
            }
            // Candidates that begin alike (the words heard before a marker), in several groups: the
            // tokens they share go through once, and each is scored as on its own. Checked in
            // float32, where only the summation order differs: in 8 bits, a product of other rows
            // before a layer can move one of its rounding steps, whether or not tokens are shared.
            if (c.absolute <= 0.01) {
                std::vector<std::vector<int>> alike;
                for (int round = 0; round < rounds; ++round)
                    for (const auto& a : all) {
                        std::vector<int> tokens = all[3];
                        tokens.insert(tokens.end(), a.begin(), a.end());
                        alike.push_back(std::move(tokens));
                    }
                const auto shared = forced_scores(m, whole.encoded, start, alike);
                ASSERT_EQ(shared.size(), alike.size());
                for (std::size_t i = 0; i < all.size(); ++i) {
                    const ForcedScore alone = forced_score(m, whole.encoded, start, alike[i]);
                    for (std::size_t r = i; r < alike.size(); r += all.size()) {
                        ASSERT_EQ(shared[r].log_probs.size(), alike[i].size());
                        for (std::size_t k = 0; k < alike[i].size(); ++k)
                            EXPECT_NEAR(shared[r].log_probs[k], alone.log_probs[k], 1e-4)
                                << "alike " << r << " token " << k;
                        EXPECT_NEAR(shared[r].mean_log_prob, alone.mean_log_prob, 1e-4) << "alike " << r;
                    }
                }
            }
            // A window cut to the audio and a second of silence: the spoken heading still ahead.
            const auto cut =
                score_audio(m, audio, sot_sequence(m), all, prompted ? prompt_tokens : std::vector<int>{}, true);
            ASSERT_EQ(cut.size(), all.size());
            const double spoken = std::max(cut[0].mean_log_prob, cut[1].mean_log_prob);
            for (std::size_t other = 2; other < std::size(candidates); ++other)
                EXPECT_GT(spoken, cut[other].mean_log_prob) << c.compute_type << " cut " << candidates[other];
            for (std::size_t i = 0; i < all.size(); ++i)
                std::cout << c.compute_type << " " << candidates[i] << (prompted ? " prompted" : "") << ": cut window "
                          << cut[i].mean_log_prob << ", whole " << together[i].mean_log_prob << "\n";
        }
    }
}

TEST_F(Alignment, EmptyOrTooShortGivesNoWords) {
    const Model& m = internals(*int8_);
    const Window w =
        encode_window(m, std::vector<float>(samples_.begin(), samples_.begin() + std::ptrdiff_t{3} * kRate));
    EXPECT_TRUE(find_alignment(m, start_decoding(m, w.encoded), sot_sequence(m), {}, w.frames).empty());
    std::vector<int> some;
    for (int id = 0; id < m.tokenizer.eot && some.empty(); ++id)
        if (m.tokenizer.piece_bytes(id) == "第") some.push_back(id);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_TRUE(find_alignment(m, start_decoding(m, w.encoded), sot_sequence(m), some, 1).empty());
    EXPECT_EQ(find_alignment(m, start_decoding(m, w.encoded), sot_sequence(m), some, w.frames).size(), 1u);
    std::vector<AlignedSegment> none;
    EXPECT_EQ(add_word_timestamps(m, start_decoding(m, w.encoded), sot_sequence(m), none, 0, w.frames, 1.5), 1.5);
    EXPECT_THROW(score_audio(m, std::vector<float>(std::size_t{31} * kRate, 0.0f), sot_sequence(m), some),
                 std::invalid_argument);
}

// The attention's median filter: each value the middle of its window, the window reflected at the
// row's ends without repeating the edge; rows no longer than half the window are left as they are.
TEST(MedianFilter, EachValueIsTheMiddleOfItsReflectedWindow) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-3, 3);
    for (const auto& [width, cols] : {std::pair<int, std::int64_t>{7, 1500}, {7, 9}, {7, 4}, {5, 37}, {7, 3}}) {
        const std::int64_t rows = 3, rank = width / 2;
        std::vector<float> x(static_cast<std::size_t>(rows * cols));
        for (float& v : x) v = std::round(value(random) * 4) / 4;  // ties among the values as well
        std::vector<float> filtered = x;
        detail::median_filter(filtered, rows, cols, width);
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t j = 0; j < cols; ++j) {
                float expected = x[static_cast<std::size_t>(r * cols + j)];
                if (cols > rank) {
                    std::vector<float> window;
                    for (std::int64_t k = j - rank; k <= j + rank; ++k) {
                        const std::int64_t at = k < 0 ? -k : k >= cols ? 2 * (cols - 1) - k : k;
                        window.push_back(x[static_cast<std::size_t>(r * cols + at)]);
                    }
                    std::sort(window.begin(), window.end());
                    expected = window[static_cast<std::size_t>(rank)];
                }
                ASSERT_EQ(filtered[static_cast<std::size_t>(r * cols + j)], expected)
                    << "width " << width << ", " << cols << " columns, at " << r << "," << j;
            }
    }
}

// Speech from 1 to 3 s and from 5 to 7 s of a recording, laid end to end: 0-2 s and 2-4 s.
TEST(RestoreSpeechTimestamps, WordsFollowTheSpanOfTheirMiddle) {
    const SpeechTimestampsMap map({{16000, 48000}, {80000, 112000}});
    auto word = [](double start, double end) {
        TimedWord w;
        w.word = "語";
        w.start = start;
        w.end = end;
        return w;
    };
    std::vector<AlignedSegment> segments(3);
    segments[0].words = {word(0.5, 0.9), word(1.8, 2.1), word(1.9, 2.3)};
    segments[1].start = 0.2;  // no words: start and end mapped alone, the end staying in its span
    segments[1].end = 2.0;
    segments[2].start = 2.5;
    segments[2].end = 4.0;
    restore_speech_timestamps(segments, map);
    const double expected[][2] = {{1.5, 1.9}, {2.8, 3.1}, {4.9, 5.3}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(segments[0].words[i].start, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(segments[0].words[i].end, expected[i][1]) << i;
    }
    EXPECT_DOUBLE_EQ(segments[0].start, 1.5);
    EXPECT_DOUBLE_EQ(segments[0].end, 5.3);
    EXPECT_DOUBLE_EQ(segments[1].start, 1.2);
    EXPECT_DOUBLE_EQ(segments[1].end, 3.0);
    EXPECT_DOUBLE_EQ(segments[2].start, 5.5);
    EXPECT_DOUBLE_EQ(segments[2].end, 7.0);
}

}  // namespace
}  // namespace hakowake::asr
