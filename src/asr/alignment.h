// Known text against audio: one teacher-forced decoder pass gives each token's probability and the
// alignment heads' cross-attention, from which word times follow by dynamic time warping; the
// same pass scores a candidate text (a chapter heading) against a stretch of speech. Computed as
// faster-whisper on CTranslate2 computes them. Callers hold the model's `busy` lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/engine_only.h"
#include "asr/model.h"
#include "asr/transformer.h"
#include "asr/vad.h"

namespace hakowake::asr {

// One pass of the decoder over a whole token sequence in a window.
struct TeacherForcedPass {
    // For every position i of the sequence but the last: the next token, tokens[i + 1], given
    // tokens[0..i]. Over the whole vocabulary, and over the text tokens alone (ids below
    // <|endoftext|>; -inf for the others), which is how the reference reports token probabilities.
    std::vector<float> log_probs;
    std::vector<float> text_log_probs;
    // The alignment heads' cross-attention scores (before the softmax): heads blocks of
    // tokens.size() rows of audio_ctx values, in the order of the model's alignment_heads.
    std::vector<float> attention;
    int heads = 0;
};

// `window`: a state prepared for the window's audio (start_decoding), consumed by the pass.
TeacherForcedPass teacher_forced_pass(const Model& model, DecoderState window, std::span<const int> tokens,
                                      bool with_attention = true);

struct TimedWord {
    std::string word;  // UTF-8; after punctuation merging it may be empty (then it is no word)
    std::vector<int> tokens;
    double start = 0;  // seconds
    double end = 0;
    double probability = 0;  // mean of its tokens' probabilities
};

// The words of `text_tokens` with their times in the window (0 = the window's start), from one
// decoder pass over start_sequence + <|notimestamps|> + text + <|endoftext|>. `start_sequence`
// is <|startoftranscript|>, language, task, optionally preceded by a previous-text prompt.
// `num_frames` is the feature frames of the window's audio (the attention is read over
// num_frames / 2 encoder positions). Japanese (and the other languages without spaces) are split
// where the tokens end whole characters, the others at spaces.
std::vector<TimedWord> find_alignment(const Model& model, DecoderState window, std::span<const int> start_sequence,
                                      std::span<const int> text_tokens, std::int64_t num_frames,
                                      const std::string& language = "ja", int median_filter_width = 7);

// A piece of one window's text with its times (seconds of the recording, or of the audio the
// window was cut from), as the recogniser produced it.
struct AlignedSegment {
    double start = 0;
    double end = 0;
    std::vector<int> tokens;       // timestamp tokens and <|endoftext|> are ignored
    std::vector<TimedWord> words;  // filled by add_word_timestamps
};

struct Punctuation {
    std::string prepended = "\"'\u201c\u00bf([{-";
    std::string appended = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
};

// Word times of the segments of one window: aligns their text together, clamps overlong words at
// sentence ends, merges punctuation into its neighbours, shifts by `time_offset` (the window's
// start, seconds) and adjusts the first and last word of each segment (and the segment's own
// start and end) as the reference does. `last_speech_timestamp` is the end of the speech before
// this window (0 at the start); the new one is returned. Times are rounded to 0.01 s.
double add_word_timestamps(const Model& model, DecoderState window, std::span<const int> start_sequence,
                           std::vector<AlignedSegment>& segments, double time_offset, std::int64_t num_frames,
                           double last_speech_timestamp, const std::string& language = "ja",
                           const Punctuation& punctuation = {});

// Times of segments and words on the speech-only time line (chunks of speech laid end to end) back
// to the recording: each word by the span that holds its middle, so that its start and end move
// together; a segment then spans its words (without words, its start and end are mapped alone).
void restore_speech_timestamps(std::vector<AlignedSegment>& segments, const SpeechTimestampsMap& map);

// A candidate text scored against audio by forced decoding.
struct ForcedScore {
    std::vector<float> log_probs;  // per text token, normalised over the text tokens
    double mean_log_prob = 0;      // their mean; NaN without tokens
};

// Scores `text_tokens` in a window whose encoder output is given, after `start_sequence` (as in
// find_alignment) and <|notimestamps|>.
ForcedScore forced_score(const Model& model, std::span<const float> encoder_output, std::span<const int> start_sequence,
                         std::span<const int> text_tokens);

// Several candidates in one window (the next chapter number in kanji and in digits, ...): the
// start sequence goes through the decoder once, then each candidate continues it. The same
// scores as forced_score of each.
std::vector<ForcedScore> forced_scores(const Model& model, std::span<const float> encoder_output,
                                       std::span<const int> start_sequence,
                                       const std::vector<std::vector<int>>& candidates);

// Scores `text_tokens` against `samples` (16 kHz, at most one window of 30 s, zero-padded to it),
// optionally after previous text (`prompt_tokens`, of which the last text_ctx / 2 - 1 are used).
// `sot_sequence` is <|startoftranscript|>, language, task.
ForcedScore score_audio(const Model& model, std::span<const float> samples, std::span<const int> sot_sequence,
                        std::span<const int> text_tokens, std::span<const int> prompt_tokens = {});
// The same for several candidates, the audio encoded once. With `short_window` the encoder sees the
// audio and a second of silence instead of a whole window: several times faster for a few seconds
// of audio, with scores close to, not equal to, those of the whole window.
std::vector<ForcedScore> score_audio(const Model& model, std::span<const float> samples,
                                     std::span<const int> sot_sequence, const std::vector<std::vector<int>>& candidates,
                                     std::span<const int> prompt_tokens = {}, bool short_window = false);

// The start sequence the reference builds for a window: <|startofprev|> and the end of the
// prompt when there is one, then `sot_sequence`.
std::vector<int> start_sequence_with_prompt(const Model& model, std::span<const int> sot_sequence,
                                            std::span<const int> prompt_tokens);

namespace detail {

// The cheapest monotonic path through the negated matrix (rows x cols): pairs (row, column).
std::vector<std::pair<int, int>> negative_dtw(const float* x, int rows, int cols);

// Median of each window of `width` values along each row of `cols` values, mirrored at the ends
// (without repeating the edge). Rows no longer than width / 2 are left as they are.
void median_filter(std::vector<float>& x, std::int64_t rows, std::int64_t cols, int width);

// Splits tokens into words: at every token after which the text so far decodes without a
// broken character (a broken one that stays broken in the whole text counts as whole).
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_tokens_on_unicode(const Tokenizer& tokenizer,
                                                                                           std::span<const int> tokens);
// The same, then joined at spaces: a piece that starts without a space and is no punctuation
// belongs to the word before.
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_tokens_on_spaces(const Tokenizer& tokenizer,
                                                                                          std::span<const int> tokens);

// Opening punctuation joins the word after it, closing punctuation the word before it.
void merge_punctuations(std::vector<TimedWord>& words, std::string_view prepended, std::string_view appended);

}  // namespace detail

}  // namespace hakowake::asr
