// A loaded Whisper model: configuration, vocabulary and weights, the linear layers held in 8-bit
// integers (or float), and the thread pool its computations run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "asr/engine_only.h"
#include "asr/features.h"
#include "asr/kernels.h"
#include "asr/thread_pool.h"
#include "asr/tokenizer.h"
#include "asr/whisper.h"

namespace hakowake::asr {

struct Linear {
    std::int64_t out = 0;
    std::int64_t in = 0;
    Int8Matrix q;             // the int8 compute type
    std::vector<float> w;     // the float32 compute type: out rows of in values
    std::vector<float> bias;  // empty when the layer has none

    // y (m rows of `out`) = x (m rows of `in`) · weightᵀ + bias
    void forward(const float* x, std::int64_t m, float* y, ThreadPool& pool) const;
    // Row r of the weight as floats (the embeddings are read this way).
    void row(std::int64_t r, float* dst) const;
    std::size_t bytes() const;
};

struct Norm {
    std::vector<float> gamma;
    std::vector<float> beta;
};

struct EncoderLayer {
    Norm attention_norm;
    Linear qkv;  // fused query, key, value projections
    Linear attention_out;
    Norm ffn_norm;
    Linear ffn_in;
    Linear ffn_out;
};

struct DecoderLayer {
    Norm self_norm;
    Linear self_qkv;
    Linear self_out;
    Norm cross_norm;
    Linear cross_q;
    Linear cross_kv;  // fused key, value projections of the encoder output
    Linear cross_out;
    Norm ffn_norm;
    Linear ffn_in;
    Linear ffn_out;
};

struct ModelConfig {
    std::vector<int> suppress_ids;
    std::vector<int> suppress_ids_begin;
    std::vector<int> lang_ids;
    std::vector<std::pair<int, int>> alignment_heads;  // (layer, head)
    FeatureSettings features;
};

struct Model {
    ModelConfig config;
    Tokenizer tokenizer;
    ComputeType compute_type = ComputeType::int8;
    Isa isa = Isa::generic;

    int d_model = 0;
    int encoder_heads = 0;
    int decoder_heads = 0;
    int n_mels = 0;
    int audio_ctx = 0;  // encoder positions (1500 for 30 s)
    int text_ctx = 0;   // decoder positions (448)
    int vocab = 0;

    // The convolutions as products over im2col rows: input (channel, tap) pairs in the order of
    // the stored weight [d, channels, 3].
    Linear conv1;  // channels: n_mels
    Linear conv2;  // channels: d

    std::vector<float> encoder_positions;  // [audio_ctx, d]
    std::vector<EncoderLayer> encoder_layers;
    Norm encoder_norm;

    std::shared_ptr<const Linear> embeddings;  // [vocab, d]
    std::shared_ptr<const Linear> projection;  // usually the same matrix as the embeddings
    std::vector<float> decoder_positions;      // [text_ctx, d]
    std::vector<DecoderLayer> decoder_layers;
    Norm decoder_norm;

    std::unique_ptr<ThreadPool> pool;
    mutable std::mutex busy;  // one recognition step at a time

    bool multilingual() const { return vocab >= 51865; }
    std::size_t weight_bytes() const;
};

// Loads config.json, model.bin, the vocabulary and preprocessor_config.json (optional) from
// `dir`. `isa` chooses the layout of the 8-bit weights (normally detect_isa()).
std::shared_ptr<Model> load_model(const std::filesystem::path& dir, const LoadOptions& options, Isa isa);

}  // namespace hakowake::asr
