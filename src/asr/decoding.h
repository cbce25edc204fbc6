// Greedy decoding of one 30-second window with Whisper's token rules, as CTranslate2 applies
// them for faster-whisper: suppressed tokens, no blank start, and the timestamp rules.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "asr/engine_only.h"
#include "asr/transformer.h"

namespace hakowake::asr {

struct WindowDecodingOptions {
    int max_length = 448;                  // prompt plus new tokens (the model's context)
    std::vector<int> suppress;             // never produced
    std::vector<int> suppress_at_start;    // not produced as the first token
    int max_initial_timestamp_index = 50;  // in 0.02 s steps, with timestamps
    bool return_no_speech_prob = true;
    bool loop_guard = false;  // cut a sequence that falls into a loop (see loop_cut_length)
    // 0: the likeliest token at every step. Above 0: tokens drawn from the softmax of the
    // logits divided by it (the fallback of a window that went wrong), from a generator seeded
    // with `seed` (plus the sequence's index in a batch), so that a run can be repeated.
    float temperature = 0;
    std::uint32_t seed = 0;
    // Asked every few tokens by the batched decoding; when it answers true, the decoding ends
    // with no results.
    std::function<bool()> stop;
    // Told by the batched decoding, on its own thread, how many sequences of the batch have
    // ended, each time that number grows.
    std::function<void(int)> ended;
};

struct WindowDecodingResult {
    std::vector<int> tokens;  // without the closing <|endoftext|>
    float score = 0;          // sum of the chosen tokens' log-probabilities, <|endoftext|> included
    float no_speech_prob = 0;
    bool loop_cut = false;  // ended by the loop guard
};

// Decodes after `prompt` (which holds <|startoftranscript|>, then the task tokens, ending with
// <|notimestamps|> when timestamps are not wanted) in the state of a window.
WindowDecodingResult greedy_decode(const Model& model, DecoderState& state, std::span<const int> prompt,
                                   const WindowDecodingOptions& options);

// Greedy decoding of the windows of a batch together, each after the same `prompt` (which must
// end with <|notimestamps|>): one result per sequence of `state`, prepared by
// start_batch_decoding with room for the prompt and the new tokens. Empty when options.stop
// answered true.
std::vector<WindowDecodingResult> greedy_decode_batch(const Model& model, BatchDecoderState& state,
                                                      std::span<const int> prompt,
                                                      const WindowDecodingOptions& options);

// The guard against greedy loops: when the end of `tokens` repeats one phrase of up to 40
// tokens at least 4 times, over at least 16 tokens, the length that keeps the phrase's first
// occurrence; otherwise 0. Real speech repeats a word or two, rarely four phrases in a row;
// a stuck decoder repeats one until its window is full.
std::size_t loop_cut_length(std::span<const int> tokens);

// The token chosen from one row of masked logits: the likeliest at temperature 0, else drawn
// from softmax(logits / temperature) with `rng`.
int choose_token(const float* logits, int vocab, float temperature, std::mt19937& rng);

// zlib's compression ratio of a text (its bytes over their compressed size), the reference's
// measure of a window that repeats itself.
double compression_ratio(const std::string& text);

// The token list of faster-whisper's suppress_tokens option: -1 expands to the model's list; the
// task and special tokens are always added, unless the list is empty (then nothing is suppressed).
std::vector<int> resolve_suppressed_tokens(const Model& model, const std::vector<int>& requested);

}  // namespace hakowake::asr
