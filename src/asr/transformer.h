// Whisper's encoder (two convolutions, then pre-norm transformer layers over the 1500 audio
// positions) and decoder (token embeddings, self-attention with a key/value cache,
// cross-attention to the encoder output, output projection onto the vocabulary).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "asr/engine_only.h"
#include "asr/model.h"

namespace hakowake::asr {

// The encoder output of one window: frames / 2 rows of d_model floats, where `mel` holds n_mels
// rows of an even count of frames up to 2 * audio_ctx (a whole window). `stop`, when given, is asked
// before each layer: once it says yes the work ends and the result is empty, so that a stop is heard
// within a layer's time rather than a whole window's.
std::vector<float> encode(const Model& model, std::span<const float> mel, const std::function<bool()>& stop = {});

// A decoding sequence's memory: keys and values of every token so far in every layer, and the
// cross-attention keys and values of its window's encoder output.
struct DecoderState {
    int length = 0;                           // tokens consumed
    int audio = 0;                            // rows of the encoder output (audio_ctx for a full window)
    std::vector<std::vector<float>> self_kv;  // per layer: a row of [key | value] (2d) per token fed
    // Per layer, head-major so that each head's rows lie together: [head][audio_ctx][d / heads].
    std::vector<std::vector<float>> cross_k;
    std::vector<std::vector<float>> cross_v;
    // Scratch, kept between steps to spare allocations.
    std::vector<float> x, h, big, ctx, qkv;
};

// Prepares a state for a window's encoder output (computes the cross-attention keys/values).
DecoderState start_decoding(const Model& model, std::span<const float> encoder_output);

// Cross-attention scores that decode_tokens records on request (word times are read from them):
// for each listed (layer, head), tokens rows of audio_ctx scaled query-key products, before the
// softmax. `scores` holds heads.size() such blocks, in the order of `heads`.
struct CrossAttentionCapture {
    std::vector<std::pair<int, int>> heads;
    std::vector<float> scores;
};

// Feeds `tokens` (attending to each other causally and to everything before) and returns their
// final hidden states, tokens.size() rows of d_model floats, normalised for the projection.
std::vector<float> decode_tokens(const Model& model, DecoderState& state, std::span<const int> tokens,
                                 CrossAttentionCapture* capture = nullptr);

// Feeds several continuations of what `state` holds side by side, so that every layer runs once
// over the rows of all of them: `tokens` holds first `shared` tokens that all of them continue (fed
// as decode_tokens would, and kept in the state), then the continuations one after the other,
// `lengths` their sizes. Each token of a continuation attends to the state's tokens, the shared
// ones and the earlier tokens of its own continuation, at the position it would have alone; the
// rows past the shared ones are scratch. Returns the final hidden states, tokens.size() rows, as
// decode_tokens does.
std::vector<float> decode_continuations(const Model& model, DecoderState& state, std::span<const int> tokens,
                                        std::span<const int> lengths, int shared = 0);

// The decoding memory of a batch of sequences, each over the encoder output of its own window,
// so that every linear layer of a decoding step runs once over the rows of all sequences. It is
// kept from batch to batch: starting a new batch reuses its buffers.
struct BatchDecoderState {
    int items = 0;
    int capacity = 0;         // tokens each sequence may hold
    std::vector<int> length;  // tokens consumed, per sequence
    // Per layer, `items` blocks of `capacity` rows of [key | value] (2d).
    std::vector<std::vector<float>> self_kv;
    // Per layer, `items` blocks of [head][audio_ctx][d / heads] in 8 bits, each row of d / heads
    // with its scale back to floats ([item][head][audio_ctx]): every step reads all of it, so its
    // bytes are its time, and at small's size and eight windows it outweighs the model.
    std::vector<std::vector<std::int8_t>> cross_k;
    std::vector<std::vector<std::int8_t>> cross_v;
    std::vector<std::vector<float>> cross_k_scale;
    std::vector<std::vector<float>> cross_v_scale;
    // Scratch, kept between steps to spare allocations.
    std::vector<float> x, h, big, ctx, qkv, kv;
};

// Prepares `state` for `items` windows whose encoder outputs lie one after the other in
// `encoder_outputs` (items x audio_ctx rows of d_model), each sequence holding at most
// `capacity` tokens.
void start_batch_decoding(const Model& model, std::span<const float> encoder_outputs, int items, int capacity,
                          BatchDecoderState& state);

// A single sequence's state over the keys and values of window `item` of a batch, brought back
// from 8 bits to floats: a second pass over that window (its word times) then needs no product of
// the encoder output of its own.
DecoderState start_decoding(const Model& model, const BatchDecoderState& batch, int item);

// Feeds `n` tokens to each sequence listed in `items` (tokens: items.size() groups of n) and
// writes their final hidden states, normalised for the projection, to `out` (items.size() * n
// rows of d_model, in the order of `tokens`).
void decode_batch(const Model& model, BatchDecoderState& state, std::span<const int> items, std::span<const int> tokens,
                  int n, std::vector<float>& out);

// Vocabulary logits of `rows` hidden states.
std::vector<float> project(const Model& model, const float* hidden, std::int64_t rows);
void project(const Model& model, const float* hidden, std::int64_t rows, std::vector<float>& logits);

}  // namespace hakowake::asr
