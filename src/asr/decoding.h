// Greedy decoding of one 30-second window with Whisper's token rules, as CTranslate2 applies
// them for faster-whisper: suppressed tokens, no blank start, and the timestamp rules.
#pragma once

#include <span>
#include <vector>

#include "asr/transformer.h"

namespace hakowake::asr {

struct WindowDecodingOptions {
    int max_length = 448;                  // prompt plus new tokens (the model's context)
    std::vector<int> suppress;             // never produced
    std::vector<int> suppress_at_start;    // not produced as the first token
    int max_initial_timestamp_index = 50;  // in 0.02 s steps, with timestamps
    bool return_no_speech_prob = true;
};

struct WindowDecodingResult {
    std::vector<int> tokens;  // without the closing <|endoftext|>
    float score = 0;          // sum of the chosen tokens' log-probabilities, <|endoftext|> included
    float no_speech_prob = 0;
};

// Decodes after `prompt` (which holds <|startoftranscript|>, then the task tokens, ending with
// <|notimestamps|> when timestamps are not wanted) in the state of a window.
WindowDecodingResult greedy_decode(const Model& model, DecoderState& state, std::span<const int> prompt,
                                   const WindowDecodingOptions& options);

// The token list of faster-whisper's suppress_tokens option: -1 expands to the model's list; the
// task and special tokens are always added, unless the list is empty (then nothing is suppressed).
std::vector<int> resolve_suppressed_tokens(const Model& model, const std::vector<int>& requested);

}  // namespace hakowake::asr
