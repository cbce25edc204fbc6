/*
 * Finds the speech in audio with a small recurrent network and turns its output into spans, chunks
 * and a way back to the original times. SileroVad::load reads an ONNX file, refuses any graph that
 * differs from the arithmetic written here, and lays the weights out for matrix products.
 * speech_probabilities then gives one value per 512 samples; the LSTM's state lives inside the
 * call, so windows must run in order but separate calls do not affect each other.
 * speech_timestamps_from_probabilities turns those values into padded spans by hysteresis and
 * length limits, and merge_speech_chunks groups the spans into chunks whose audio
 * collect_chunk_audio joins. SpeechTimestampsMap undoes that joining, adding the removed silence
 * back to a time measured in the joined speech.
 */
#include "asr/vad.h"

#include <cblas.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "asr/kernels.h"
#include "asr/onnx_reader.h"
#include "asr/whisper.h"

namespace hakowake::asr {

namespace {

// The network, per window of 576 samples: a short-time Fourier transform (256-point frames,
// hop 128, on the window reflected by 128 at both ends; the first of its five frames unused)
// to 4 x 129 magnitudes, four 3-tap convolutions with ReLU (129 -> 128, -> 64 stride 2,
// -> 64 stride 2, -> 128) down to one vector of 128, one LSTM step (128 cells) carried from
// window to window, then ReLU, a dot product and a sigmoid.
constexpr int kWindow = VAD_WINDOW_SAMPLES + VAD_CONTEXT_SAMPLES;  // 576
constexpr int kReflect = 128;
constexpr int kPadded = kWindow + 2 * kReflect;  // 832
constexpr int kFft = 256;
constexpr int kHop = 128;
constexpr int kFrames = 4;
constexpr int kBins = 129;
constexpr int kSpectrum = 2 * kBins;  // a frame's real parts, then its imaginary parts
constexpr int kHidden = 128;
constexpr int kGates = 4 * kHidden;  // ONNX order: input, output, forget, cell
// Bounds the working buffers whatever the audio's length, and sets how often go_on is asked: once
// per 256 windows, or 131072 samples.
constexpr int kBlock = 256;          // windows whose convolutions run as one matrix product
// Largest magnitude float_tensor accepts for a weight.
constexpr float kMaxWeight = 1e4f;

struct ConvShape {
    const char* name;
    int in_channels;
    int out_channels;
    int stride;
};
// Each row's output channels must equal the next row's input channels. check_graph and load both
// read this table, but speech_probabilities sizes its activation buffers with literal channel
// counts, so a change here must be made there too.
constexpr ConvShape kConvs[4] = {{"encoder.conv_layers.0", kBins, 128, 1},
                                 {"encoder.conv_layers.1", 128, 64, 2},
                                 {"encoder.conv_layers.2", 64, 64, 2},
                                 {"encoder.conv_layers.3", 64, 128, 1}};

// Steps left by a 3-tap convolution padded by one zero at each end. A window's 4 frames go 4 -> 4
// at stride 1, then (4 + 2 - 3) / 2 + 1 = 2 and (2 + 2 - 3) / 2 + 1 = 1 at stride 2, and stay 1 in
// the last layer.
constexpr int conv_out_length(int length, int stride) { return (length + 2 - 3) / stride + 1; }

// For a very negative x the exponential becomes infinite and the quotient 0, so the ends need no
// special case.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// Through exp, which is several times faster than the library's tanh; exact to a few units of
// the last place, and ±1 without overflow trouble at the ends.
float tanh_fast(float x) { return 1.0f - 2.0f / (1.0f + std::exp(2.0f * x)); }

}  // namespace

// Filled once by load and only read afterwards. The matrices are row-major with one row per
// output, so that each product is a dot product of an input row with a weight row.
struct SileroVad::Weights {
    std::vector<float> basis;  // [258][256]: 129 real rows, then 129 imaginary rows
    struct Conv {
        int in_channels = 0, out_channels = 0, stride = 1;
        std::vector<float> weight;  // [out][tap][in], taps outermost so that a column is 3 input rows
        std::vector<float> bias;
    } conv[4];
    std::vector<float> lstm_input;      // [512][128]
    std::vector<float> lstm_recurrent;  // [512][128]
    // speech_probabilities adds this once per window, before the recurrent product.
    std::vector<float> lstm_bias;       // input and recurrent biases summed, [512]
    std::vector<float> out_weight;      // [128]
    float out_bias = 0;
};

namespace {

// Being noreturn, it lets callers use a pointer right after the check that refuses a null one.
[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& what) {
    throw ModelError("the voice activity model " + path.string() + " is not Silero VAD v6: " + what);
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// Returns a reference into the graph, valid only while the graph lives: load copies what it keeps
// before its model goes out of scope. Type and shape are compared exactly, so the index arithmetic
// in load can rely on the expected dimensions.
const std::vector<float>& float_tensor(const OnnxGraph& g, const std::filesystem::path& path, const std::string& name,
                                       const std::vector<std::int64_t>& dims) {
    const OnnxTensor* t = g.initializer(name);
    if (!t) refuse(path, "the weights '" + name + "' are missing");
    if (t->data_type != static_cast<std::int32_t>(OnnxType::float32))
        refuse(path, "the weights '" + name + "' are not float32");
    if (t->dims != dims)
        refuse(path,
               "the weights '" + name + "' have the shape " + dims_text(t->dims) + " instead of " + dims_text(dims));
    // The network's weights are all below 40 in magnitude. A damaged value (a flipped exponent
    // bit) is far larger or not a number; bounded weights keep every activation finite.
    for (float v : t->floats)
        if (!(std::abs(v) <= kMaxWeight))
            refuse(path, "the weights '" + name + "' hold the damaged value " + std::to_string(v));
    return t->floats;
}

// Nodes are found by the weights they consume, so neither their order nor their own names matter.
// Returns the first match, or null when there is none.
const OnnxNode* node_with_input(const OnnxGraph& g, const std::string& op, const std::string& input) {
    for (const auto& n : g.nodes)
        if (n.op_type == op && std::find(n.inputs.begin(), n.inputs.end(), input) != n.inputs.end()) return &n;
    return nullptr;
}

// A missing attribute gives an empty list, which equals none of the lists check_graph expects, so
// it is refused just like a wrong value.
std::vector<std::int64_t> ints_attribute(const OnnxNode& n, const std::string& name) {
    const OnnxAttribute* a = n.attribute(name);
    return a ? a->ints : std::vector<std::int64_t>{};
}

// The graph must compute what this file's code computes: the operators around the weights and
// the attributes that fix the frame, padding and stride arithmetic.
void check_graph(const OnnxGraph& g, const std::filesystem::path& path) {
    const OnnxNode* stft = node_with_input(g, "Conv", "encoder.feature_extractor.forward_basis_buffer");
    if (!stft || ints_attribute(*stft, "strides") != std::vector<std::int64_t>{kHop} ||
        ints_attribute(*stft, "kernel_shape") != std::vector<std::int64_t>{kFft})
        refuse(path, "the Fourier transform is not 256 points with hop 128");
    bool reflect = false;
    for (const auto& n : g.nodes) {
        if (n.op_type != "Pad") continue;
        const OnnxAttribute* mode = n.attribute("mode");
        // ONNX lists the padding at the start of every axis, then at the end of every axis: {0,
        // 128, 0, 128} leaves the batch axis alone and pads the samples by 128 on both sides. The
        // amounts must be an initializer, as a computed input could not be checked here.
        const OnnxTensor* pads = n.inputs.size() > 1 ? g.initializer(n.inputs[1]) : nullptr;
        reflect =
            mode && mode->s == "reflect" && pads && pads->ints == std::vector<std::int64_t>{0, kReflect, 0, kReflect};
    }
    if (!reflect) refuse(path, "the window is not reflected by 128 samples at both ends");
    // The stride decides the step counts in conv_relu and the pads {1, 1} its zero rows, so both
    // must match the table exactly.
    for (const auto& c : kConvs) {
        const OnnxNode* n = node_with_input(g, "Conv", std::string(c.name) + ".weight");
        if (!n || ints_attribute(*n, "strides") != std::vector<std::int64_t>{c.stride} ||
            ints_attribute(*n, "pads") != std::vector<std::int64_t>{1, 1})
            refuse(path, std::string("the convolution ") + c.name + " has other strides or padding");
    }
    const OnnxNode* lstm = nullptr;
    for (const auto& n : g.nodes)
        if (n.op_type == "LSTM") lstm = &n;
    // Inputs 1 to 3 are the input weights, recurrent weights and biases. load indexes them without
    // a check of its own and relies on this one.
    if (!lstm || lstm->inputs.size() < 4) refuse(path, "there is no LSTM");
    const OnnxAttribute* hidden = lstm->attribute("hidden_size");
    if (!hidden || hidden->i != kHidden) refuse(path, "the LSTM does not have 128 cells");
    // Each of these would change the LSTM's equations. An integer 0 is let through because it is
    // the ONNX default for input_forget and layout; a list of activations or a floating-point clip
    // is refused whatever it holds.
    for (const char* unsupported : {"activations", "clip", "input_forget", "layout"}) {
        const OnnxAttribute* a = lstm->attribute(unsupported);
        if (a && !(a->kind == OnnxAttribute::Kind::i && a->i == 0))
            refuse(path, std::string("the LSTM sets '") + unsupported + "'");
    }
    // ONNX takes a missing direction as forward.
    const OnnxAttribute* direction = lstm->attribute("direction");
    if (direction && direction->s != "forward") refuse(path, "the LSTM is not a forward one");
}

}  // namespace

SileroVad SileroVad::load(const std::filesystem::path& onnx) {
    const OnnxModel model = read_onnx(onnx);
    const OnnxGraph& g = model.graph;
    // Must come before the weights are read: the LSTM node looked up below is used without a null
    // check.
    check_graph(g, onnx);
    auto w = std::make_unique<Weights>();
    w->basis = float_tensor(g, onnx, "encoder.feature_extractor.forward_basis_buffer", {kSpectrum, 1, kFft});
    for (int i = 0; i < 4; ++i) {
        const ConvShape& s = kConvs[i];
        auto& c = w->conv[i];
        c.in_channels = s.in_channels;
        c.out_channels = s.out_channels;
        c.stride = s.stride;
        const auto& weight = float_tensor(g, onnx, std::string(s.name) + ".weight", {s.out_channels, s.in_channels, 3});
        c.bias = float_tensor(g, onnx, std::string(s.name) + ".bias", {s.out_channels});
        // ONNX stores [out][in][tap], while conv_relu wants the taps outside the channels, so that
        // a gathered column is three whole input rows copied one after the other. For the first
        // layer, output 1, input 5, tap 2 moves from (1 * 129 + 5) * 3 + 2 = 404 to (1 * 3 + 2) *
        // 129 + 5 = 650.
        c.weight.resize(weight.size());
        for (int o = 0; o < s.out_channels; ++o)
            for (int ci = 0; ci < s.in_channels; ++ci)
                for (int j = 0; j < 3; ++j)
                    c.weight[(static_cast<std::size_t>(o) * 3 + j) * s.in_channels + ci] =
                        weight[(static_cast<std::size_t>(o) * s.in_channels + ci) * 3 + j];
    }
    // The LSTM's weights are found through its node, their names being the exporter's numbering.
    const OnnxNode* lstm = nullptr;
    // The same search as in check_graph, so it ends on the node whose attributes were checked
    // there.
    for (const auto& n : g.nodes)
        if (n.op_type == "LSTM") lstm = &n;
    w->lstm_input = float_tensor(g, onnx, lstm->inputs[1], {1, kGates, kHidden});
    const auto& recurrent = float_tensor(g, onnx, lstm->inputs[2], {1, kGates, kHidden});
    const auto& bias = float_tensor(g, onnx, lstm->inputs[3], {1, 2 * std::int64_t{kGates}});
    // Input 4 is optional in ONNX, and an omitted optional input may appear as an empty name. Real
    // sequence lengths would have no counterpart in the loop of speech_probabilities.
    if (lstm->inputs.size() > 4 && !lstm->inputs[4].empty()) refuse(onnx, "the LSTM takes sequence lengths");
    w->lstm_recurrent = recurrent;
    w->lstm_bias.resize(kGates);
    // The file holds 512 input biases followed by 512 recurrent ones. Both are added to the same
    // gate sums, so one vector of their sums gives the same equations with one addition fewer per
    // window.
    for (int r = 0; r < kGates; ++r) w->lstm_bias[r] = bias[r] + bias[kGates + r];
    w->out_weight = float_tensor(g, onnx, "decoder.conv1d.weight", {1, kHidden, 1});
    w->out_bias = float_tensor(g, onnx, "decoder.conv1d.bias", {1})[0];
    return SileroVad(std::move(w));
}

// The constructor, moves and destructor are defined here because the unique_ptr needs the complete
// Weights type to delete it.
SileroVad::SileroVad(std::unique_ptr<Weights> weights) : weights_(std::move(weights)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

namespace {

// A 3-tap convolution with zero padding 1 over `count` windows of `length` steps, rows of
// `in_channels` values per step, as one matrix product over gathered columns; then ReLU.
void conv_relu(const SileroVad::Weights::Conv& c, const float* in, int count, int length, float* columns, float* out) {
    const int out_length = conv_out_length(length, c.stride);
    const int k = 3 * c.in_channels;
    const std::size_t row_bytes = sizeof(float) * static_cast<std::size_t>(c.in_channels);
    for (int b = 0; b < count; ++b) {
        for (int t = 0; t < out_length; ++t) {
            // One row per output step, holding the three input steps its taps cover. The row
            // order, window then step, is also the order of the product's output, so the next
            // layer can read it directly.
            float* col = columns + (static_cast<std::size_t>(b) * out_length + t) * k;
            for (int j = 0; j < 3; ++j) {
                // The - 1 is the padding. With 4 steps and stride 2, output 0 covers steps -1, 0,
                // 1 and output 1 covers 1, 2, 3; step -1 becomes a row of zeros. A window never
                // reaches into its neighbour's steps, although they lie side by side in memory.
                const int at = t * c.stride + j - 1;
                float* dst = col + static_cast<std::size_t>(j) * c.in_channels;
                if (at < 0 || at >= length)
                    std::memset(dst, 0, row_bytes);
                else
                    std::memcpy(dst, in + (static_cast<std::size_t>(b) * length + at) * c.in_channels, row_bytes);
            }
        }
    }
    const std::int64_t rows = static_cast<std::int64_t>(count) * out_length;
    // Each output value is the dot product of one gathered row with one output channel's 3 *
    // in_channels weights. The factor 0 overwrites what the previous block left in `out`.
    sgemm(true, rows, c.out_channels, k, 1.0f, columns, k, c.weight.data(), k, 0.0f, out, c.out_channels);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* y = out + r * c.out_channels;
        const float* bias = c.bias.data();
        for (int o = 0; o < c.out_channels; ++o) y[o] = std::max(y[o] + bias[o], 0.0f);
    }
}

}  // namespace

std::vector<float> SileroVad::speech_probabilities(std::span<const float> samples,
                                                   const std::function<bool(double)>& go_on) const {
    return speech_probabilities(samples_in_memory(samples), go_on);
}

// Runs blocks of up to 256 windows through the network and returns one probability per window, or
// an empty vector when go_on says no. A completed run is never empty, which is how
// get_speech_timestamps tells the two apart.
std::vector<float> SileroVad::speech_probabilities(const SampleSource& samples,
                                                   const std::function<bool(double)>& go_on) const {
    const Weights& w = *weights_;
    const std::int64_t length = samples.count;
    // The + 1 holds even for an exact multiple of 512: 1024 samples give 3 windows, the last
    // without samples of its own, and no samples give 1. For 1500 samples there are 3 windows,
    // padded_length is 1536 and visible is 1472, so the last 28 samples are never read.
    const std::int64_t windows = length / VAD_WINDOW_SAMPLES + 1;
    const std::int64_t padded_length = windows * VAD_WINDOW_SAMPLES;
    // The reference clears the padded audio's last 64 samples to make the first window's context
    // zero, and so also hides them from the last window.
    const std::int64_t visible = std::min(length, padded_length - VAD_CONTEXT_SAMPLES);

    std::vector<float> probabilities(static_cast<std::size_t>(windows));
    const std::size_t block = static_cast<std::size_t>(std::min<std::int64_t>(windows, kBlock));
    std::vector<float> frames(block * kFrames * kFft);
    std::vector<float> spectrum(block * kFrames * kSpectrum);
    std::vector<float> magnitude(block * kFrames * kBins);
    // Shared by all four convolutions and sized for the first, which needs the most: 4 steps of 3
    // * 129 values per window, against 2 steps of 3 * 128 for the second.
    std::vector<float> columns(block * kFrames * 3 * kBins);
    std::vector<float> act0(block * kFrames * 128), act1(block * 2 * 64), act2(block * 64), act3(block * kHidden);
    std::vector<float> gates(block * kGates);
    // h and cell are declared outside the block loop because the recurrence runs on across blocks;
    // resetting them there would make the probabilities depend on kBlock.
    std::vector<float> g(kGates), h(kHidden, 0.0f), cell(kHidden, 0.0f);
    float padded[kPadded];
    std::vector<float> piece;  // the visible samples the block's windows see

    for (std::int64_t first = 0; first < windows; first += kBlock) {
        const int count = static_cast<int>(std::min<std::int64_t>(kBlock, windows - first));
        // The block's range starts 64 samples early for its first window's context, so consecutive
        // blocks read those 64 samples twice: the second block starts at 131072 - 64 = 131008.
        // Clamping the end to at least `from` keeps the size from going negative.
        const std::int64_t from =
            std::clamp<std::int64_t>(first * VAD_WINDOW_SAMPLES - VAD_CONTEXT_SAMPLES, 0, visible);
        const std::int64_t to = std::clamp<std::int64_t>((first + count) * VAD_WINDOW_SAMPLES, from, visible);
        piece.resize(static_cast<std::size_t>(to - from));
        if (to > from) samples.read(from, piece);
        for (int b = 0; b < count; ++b) {
            // The window: the previous window's last 64 samples, then its own 512.
            const std::int64_t origin = (first + b) * VAD_WINDOW_SAMPLES - VAD_CONTEXT_SAMPLES;
            // x points past the left margin, so x[-128] to x[703] are all inside `padded`.
            float* x = padded + kReflect;
            for (int k = 0; k < kWindow; ++k) {
                const std::int64_t at = origin + k;
                // Positions before the audio (the first window's context) and at or beyond
                // `visible` become silence.
                x[k] = at >= from && at < to ? piece[static_cast<std::size_t>(at - from)] : 0.0f;
            }
            // The edge sample itself is not repeated: x[-1] takes x[1], and x[576] takes x[574].
            for (int k = 1; k <= kReflect; ++k) {
                x[-k] = x[k];
                x[kWindow - 1 + k] = x[kWindow - 1 - k];
            }
            // Skipping the unused first frame, the four copied here start at 128, 256, 384 and 512
            // in `padded`; the last ends at 768, 64 samples into the right reflection.
            for (int f = 0; f < kFrames; ++f)
                std::memcpy(&frames[(static_cast<std::size_t>(b) * kFrames + f) * kFft],
                            padded + (static_cast<std::size_t>(f) + 1) * kHop, sizeof(float) * kFft);
        }
        const std::int64_t rows = static_cast<std::int64_t>(count) * kFrames;
        // The basis rows are the transform's cosine and sine parts, so one product yields all real
        // and imaginary parts of every frame in the block.
        sgemm(true, rows, kSpectrum, kFft, 1.0f, frames.data(), kFft, w.basis.data(), kFft, 0.0f, spectrum.data(),
              kSpectrum);
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* re = &spectrum[static_cast<std::size_t>(r) * kSpectrum];
            const float* im = re + kBins;
            float* m = &magnitude[static_cast<std::size_t>(r) * kBins];
            for (int k = 0; k < kBins; ++k) m[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
        }
        // The step counts passed here are what conv_out_length gives for the layer before: 4, 4,
        // 2, 1. After the last layer each window is a single row of 128, the LSTM's input.
        conv_relu(w.conv[0], magnitude.data(), count, kFrames, columns.data(), act0.data());
        conv_relu(w.conv[1], act0.data(), count, kFrames, columns.data(), act1.data());
        conv_relu(w.conv[2], act1.data(), count, 2, columns.data(), act2.data());
        conv_relu(w.conv[3], act2.data(), count, 1, columns.data(), act3.data());
        // The LSTM's input part for all windows at once; only the recurrent part is sequential.
        sgemm(true, count, kGates, kHidden, 1.0f, act3.data(), kHidden, w.lstm_input.data(), kHidden, 0.0f,
              gates.data(), kGates);
        for (int b = 0; b < count; ++b) {
            const float* pre = &gates[static_cast<std::size_t>(b) * kGates];
            for (int r = 0; r < kGates; ++r) g[r] = pre[r] + w.lstm_bias[r];
            // Adds the recurrent part onto g (the factor 1 before g keeps what is there). It must
            // finish before the loop below, which overwrites h with this window's output while the
            // product needs the previous window's.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, kHidden, 1.0f, w.lstm_recurrent.data(), kHidden, h.data(),
                        1, 1.0f, g.data(), 1);
            float logit = w.out_bias;
            // Gates follow the ONNX order noted at kGates. The new cell value mixes the old one,
            // by the forget gate, with the candidate, by the input gate; the hidden output is
            // taken from the updated cell. The final ReLU and dot product are folded into the same
            // loop.
            for (int k = 0; k < kHidden; ++k) {
                const float i = sigmoid(g[k]);
                const float o = sigmoid(g[kHidden + k]);
                const float f = sigmoid(g[2 * kHidden + k]);
                const float c = tanh_fast(g[3 * kHidden + k]);
                cell[k] = f * cell[k] + i * c;
                h[k] = o * tanh_fast(cell[k]);
                logit += std::max(h[k], 0.0f) * w.out_weight[k];
            }
            probabilities[static_cast<std::size_t>(first + b)] = sigmoid(logit);
        }
        // Reports the share of windows done; 600 windows report 256/600, 512/600 and 1. A refusal
        // discards everything, even after the last block.
        if (go_on && !go_on(static_cast<double>(first + count) / static_cast<double>(windows))) return {};
    }
    return probabilities;
}

std::vector<SpeechSpan> speech_timestamps_from_probabilities(std::span<const float> probabilities,
                                                             std::int64_t sample_count, const VadOptions& options) {
    // Written as faster-whisper's get_speech_timestamps, step by step: the sample counts are
    // Python floats there (doubles here), the comparisons with the probabilities float32.
    constexpr double rate = VAD_SAMPLE_RATE;
    constexpr std::int64_t window = VAD_WINDOW_SAMPLES;
    const float threshold = options.threshold;
    // A negative option means the default: 0.15 under the threshold but at least 0.01, so 0.5
    // gives 0.35 and 0.1 gives 0.01. Between the two thresholds speech neither starts nor begins
    // to end.
    const float neg_threshold = options.neg_threshold < 0
                                    ? static_cast<float>(std::max(static_cast<double>(threshold) - 0.15, 0.01))
                                    : options.neg_threshold;
    const double min_speech_samples = rate * options.min_speech_duration_ms / 1000;
    const double speech_pad_samples = rate * options.speech_pad_ms / 1000;
    // A window and the padding of both ends are taken off beforehand, as the padding is only added
    // after the spans are cut. An infinite duration stays infinite, and the length check below is
    // then never true.
    const double max_speech_samples =
        rate * static_cast<double>(options.max_speech_duration_s) - window - 2 * speech_pad_samples;
    const double min_silence_samples = rate * options.min_silence_duration_ms / 1000;
    // A pause longer than this is remembered as a place to cut should the span grow too long, even
    // if it is too short to end the span by itself.
    const double min_silence_samples_at_max_speech = rate * 98 / 1000;

    struct Speech {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    std::vector<Speech> speeches;
    bool triggered = false;
    bool current = false;  // the reference's current_speech holds a start
    Speech current_speech;
    // temp_end is where the present pause began, prev_end the last pause long enough to cut at,
    // next_start where speech resumed after it. 0 means unset; it cannot be a real position, since
    // a pause is only recorded after a span has started, at 512 or later.
    std::int64_t temp_end = 0, prev_end = 0, next_start = 0;

    for (std::size_t idx = 0; idx < probabilities.size(); ++idx) {
        const float p = probabilities[idx];
        const std::int64_t at = window * static_cast<std::int64_t>(idx);
        // Speech has resumed, so the pause is over. next_start is set only when a newer cut point
        // lacks its resumption; with no cut point both are 0 and nothing is recorded.
        if (p >= threshold && temp_end) {
            temp_end = 0;
            if (next_start < prev_end) next_start = at;
        }
        if (p >= threshold && !triggered) {
            triggered = true;
            current_speech.start = at;
            current = true;
            continue;
        }
        // The span is too long. It is cut at the last remembered pause if there is one, otherwise
        // right here. Spans closed this way are kept without the minimum length test.
        if (triggered && static_cast<double>(at - current_speech.start) > max_speech_samples) {
            if (prev_end) {
                current_speech.end = prev_end;
                speeches.push_back(current_speech);
                current = false;
                // Silence had been reached (below neg_threshold) and speech has not resumed.
                if (next_start < prev_end) {
                    triggered = false;
                } else {
                    // The rest of the speech goes on as a new span from where it resumed, so only
                    // the pause is left out. There is no `continue` here: this window may still
                    // begin a pause in the new span.
                    current_speech.start = next_start;
                    current = true;
                }
                prev_end = next_start = temp_end = 0;
            } else {
                // With no pause to use, the span ends at this window and the next can start at the
                // following window at the earliest.
                current_speech.end = at;
                speeches.push_back(current_speech);
                current = false;
                prev_end = next_start = temp_end = 0;
                triggered = false;
                continue;
            }
        }
        if (p < neg_threshold && triggered) {
            // The start of the pause is kept while it lasts, so the span later ends where the
            // probability first fell rather than where the silence became long enough.
            if (!temp_end) temp_end = at;
            if (static_cast<double>(at - temp_end) > min_silence_samples_at_max_speech) prev_end = temp_end;
            if (static_cast<double>(at - temp_end) < min_silence_samples) continue;
            current_speech.end = temp_end;
            // The length is measured before padding; a span exactly at the minimum is dropped.
            if (static_cast<double>(current_speech.end - current_speech.start) > min_speech_samples)
                speeches.push_back(current_speech);
            current = false;
            prev_end = next_start = temp_end = 0;
            triggered = false;
            continue;
        }
    }
    // Speech still open at the end of the audio runs to its last sample, even if a pause had
    // begun, and must pass the same minimum.
    if (current && static_cast<double>(sample_count - current_speech.start) > min_speech_samples) {
        current_speech.end = sample_count;
        speeches.push_back(current_speech);
    }

    std::vector<std::int64_t> onsets;  // where each span's speech begins, before the padding
    onsets.reserve(speeches.size());
    for (const auto& s : speeches) onsets.push_back(s.start);
    const auto clamp_start = [](double v) { return static_cast<std::int64_t>(std::max(0.0, v)); };
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        Speech& s = speeches[i];
        // Only the first span pads its own start. Every later start is moved while its predecessor
        // is handled, so `silence` below is measured between two unpadded edges.
        if (i == 0) s.start = clamp_start(static_cast<double>(s.start) - speech_pad_samples);
        if (i + 1 != speeches.size()) {
            Speech& next = speeches[i + 1];
            const std::int64_t silence = next.start - s.end;
            // When the full padding would make neighbours overlap, they share the gap instead:
            // with a padding of 400, a gap of 301 gives 150 to each side and leaves one sample
            // between them.
            if (static_cast<double>(silence) < 2 * speech_pad_samples) {
                // Python's // rounds towards minus infinity.
                const std::int64_t half = silence >= 0 ? silence / 2 : -((-silence + 1) / 2);
                s.end += half;
                next.start = std::max<std::int64_t>(0, next.start - half);
            } else {
                s.end = static_cast<std::int64_t>(
                    std::min(static_cast<double>(sample_count), static_cast<double>(s.end) + speech_pad_samples));
                next.start = clamp_start(static_cast<double>(next.start) - speech_pad_samples);
            }
        } else {
            s.end = static_cast<std::int64_t>(
                std::min(static_cast<double>(sample_count), static_cast<double>(s.end) + speech_pad_samples));
        }
    }
    std::vector<SpeechSpan> spans;
    spans.reserve(speeches.size());
    for (std::size_t i = 0; i < speeches.size(); ++i) spans.push_back({speeches[i].start, speeches[i].end, onsets[i]});
    return spans;
}

std::vector<SpeechSpan> get_speech_timestamps(std::span<const float> samples, const SileroVad& vad,
                                              const VadOptions& options, const std::function<bool(double)>& go_on) {
    return get_speech_timestamps(samples_in_memory(samples), vad, options, go_on);
}

std::vector<SpeechSpan> get_speech_timestamps(const SampleSource& samples, const SileroVad& vad,
                                              const VadOptions& options, const std::function<bool(double)>& go_on) {
    const auto probabilities = vad.speech_probabilities(samples, go_on);
    // The run was stopped; without probabilities there is nothing to judge.
    if (probabilities.empty()) return {};
    return speech_timestamps_from_probabilities(probabilities, samples.count, options);
}

// Groups spans in order into chunks of at most max_chunk_seconds of speech. Chunk positions count
// samples of joined speech, not of the original audio. Spans are never split, so one that is
// longer than the limit gives a chunk beyond it, and no spans give a single default chunk rather
// than an empty list.
std::vector<SpeechChunk> merge_speech_chunks(const std::vector<SpeechSpan>& spans, double max_chunk_seconds) {
    std::vector<SpeechChunk> chunks;
    if (spans.empty()) {
        chunks.emplace_back();
        return chunks;
    }
    const double limit = max_chunk_seconds * VAD_SAMPLE_RATE;
    SpeechChunk current;
    std::int64_t total = 0;  // samples of speech in the chunks already closed
    for (const auto& span : spans) {
        const std::int64_t length = span.end - span.start;
        const std::int64_t duration = current.end - current.start;
        // With a limit of 100 samples, spans of 60, 30 and 50 put the first two together; the
        // third would make 140, so the chunk is closed, total becomes 90 and the new chunk covers
        // 90 to 140.
        if (static_cast<double>(duration + length) > limit) {
            total += duration;
            chunks.push_back(std::move(current));
            current = SpeechChunk{total, total + length, {span}};
        } else {
            current.end += length;
            current.spans.push_back(span);
        }
    }
    // The loop closes a chunk only when the next span does not fit, so the last one is still open
    // here.
    chunks.push_back(std::move(current));
    return chunks;
}

std::vector<float> collect_chunk_audio(std::span<const float> samples, const SpeechChunk& chunk) {
    std::vector<float> audio;
    audio.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, chunk.end - chunk.start)));
    const auto n = static_cast<std::int64_t>(samples.size());
    for (const auto& span : chunk.spans) {
        // Python's slicing clamps to the array.
        const std::int64_t b = std::clamp<std::int64_t>(span.start, 0, n);
        // Clamping to at least b makes a span outside the samples, or one whose end lies before
        // its start, contribute nothing.
        const std::int64_t e = std::clamp<std::int64_t>(span.end, b, n);
        audio.insert(audio.end(), samples.begin() + b, samples.begin() + e);
    }
    return audio;
}

// Walks the spans in time order and sums the silence removed before each. Spans 100..300 and
// 500..800 give silences of 100 and 300 samples and ends in the joined speech of 200 and 500.
// chunk_index searches those ends by bisection, so the spans must be sorted.
SpeechTimestampsMap::SpeechTimestampsMap(const std::vector<SpeechSpan>& spans, int sample_rate, int time_precision)
    : sample_rate_(sample_rate), time_precision_(time_precision) {
    std::int64_t previous_end = 0;
    std::int64_t silent_samples = 0;
    for (const auto& span : spans) {
        silent_samples += span.start - previous_end;
        previous_end = span.end;
        chunk_end_sample_.push_back(span.end - silent_samples);
        total_silence_before_.push_back(static_cast<double>(silent_samples) / sample_rate_);
    }
}

std::size_t SpeechTimestampsMap::chunk_index(double time, bool is_end) const {
    if (chunk_end_sample_.empty()) return 0;
    const auto sample = static_cast<std::int64_t>(time * sample_rate_);
    // A time on the border of two spans is ambiguous. With ends 200 and 500, sample 200 as the end
    // of a word belongs to span 0, but as a start it falls through to the search below and gives
    // span 1.
    if (is_end) {
        const auto it = std::find(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
        if (it != chunk_end_sample_.end()) return static_cast<std::size_t>(it - chunk_end_sample_.begin());
    }
    const auto after = std::upper_bound(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
    // Times at or past the last end are held to the last span.
    return std::min(static_cast<std::size_t>(after - chunk_end_sample_.begin()), chunk_end_sample_.size() - 1);
}

// With a rate of 100 and the spans 100..300 and 500..800, joined time 2.5 s lies in span 1, has 3
// s of silence before it and gives 5.5 s. An index without an entry adds nothing, so with no spans
// the time is only rounded.
double SpeechTimestampsMap::original_time(double time, std::size_t index) const {
    const double silence = index < total_silence_before_.size() ? total_silence_before_[index] : 0.0;
    return detail::round_decimal(silence + time, time_precision_);
}

namespace detail {

// Rounds through decimal text, which works from the exact value of the double, as Python's round
// does. Scaling would not: 2.675 is stored slightly below its name and gives 2.67 here, while
// 2.675 * 100 comes out as 267.5 and would round up to 2.68.
double round_decimal(double x, int digits) {
    if (!std::isfinite(x)) return x;
    // The largest double has 309 digits before the point, so 400 characters leave room for more
    // than 80 decimals. If the text does not fit, x is returned unrounded.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
    if (r.ec != std::errc()) return x;
    double v = x;
    std::from_chars(buf, r.ptr, v);
    return v;
}

}  // namespace detail

}  // namespace hakowake::asr
