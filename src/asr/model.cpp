/*
 * Turns a Whisper model folder in CTranslate2's format into a ready Model, in floats or in 8-bit
 * rows, and gives its linear layers their multiply, row lookup and size count. Loading runs one
 * way: the JSON settings and tokenizer come first, then the weight file streams its variables into
 * a Builder, then aliases are registered, and last the layers are taken from the Builder by name
 * with their shapes checked. Taking a tensor normally empties its entry, so aliases must be known
 * before the first take. Sizes such as width, mel bands and vocabulary come from weight shapes and
 * are checked against the settings.
 */
#include "asr/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "asr/model_file.h"

namespace hakowake::asr {

// An empty w is what marks an 8-bit layer, so the loader must fill exactly one of w and q. x holds
// m input rows of `in` values and y receives m rows of `out` values.
void Linear::forward(const float* x, std::int64_t m, float* y, ThreadPool& pool) const {
    // A layer without bias passes null rather than a pointer to an empty vector, so both kernels
    // have one way to tell that nothing is to be added.
    const float* b = bias.empty() ? nullptr : bias.data();
    if (w.empty()) {
        int8_linear(x, m, q, b, y, pool);
    } else {
        float_linear(x, m, w.data(), out, in, b, y, pool);
    }
}

// Copies or unpacks weight row r as floats. dst needs room for `in` values, and r must lie below
// `out`, since nothing here checks it.
void Linear::row(std::int64_t r, float* dst) const {
    if (w.empty()) {
        q.dequantize_row(r, dst);
    } else {
        std::copy_n(w.data() + r * in, in, dst);
    }
}

std::size_t Linear::bytes() const { return q.bytes() + (w.size() + bias.size()) * sizeof(float); }

// Needs a loaded model, because embeddings and projection are dereferenced. Counts the weights
// alone, not the tokenizer, the configuration or the thread pool.
std::size_t Model::weight_bytes() const {
    std::size_t n =
        conv1.bytes() + conv2.bytes() + (encoder_positions.size() + decoder_positions.size()) * sizeof(float);
    auto norm = [](const Norm& x) { return (x.gamma.size() + x.beta.size()) * sizeof(float); };
    for (const auto& l : encoder_layers)
        n += norm(l.attention_norm) + l.qkv.bytes() + l.attention_out.bytes() + norm(l.ffn_norm) + l.ffn_in.bytes() +
             l.ffn_out.bytes();
    for (const auto& l : decoder_layers)
        n += norm(l.self_norm) + l.self_qkv.bytes() + l.self_out.bytes() + norm(l.cross_norm) + l.cross_q.bytes() +
             l.cross_kv.bytes() + l.cross_out.bytes() + norm(l.ffn_norm) + l.ffn_in.bytes() + l.ffn_out.bytes();
    n += embeddings->bytes();
    // With tied weights both pointers refer to the same Linear, so it is counted once.
    if (projection != embeddings) n += projection->bytes();
    return n + norm(encoder_norm) + norm(decoder_norm);
}

namespace {

// A variable as kept between reading and building: floats, or 8-bit rows with their scales.
struct Stored {
    DType dtype = DType::f32;  // as in the file
    std::vector<std::int64_t> shape;
    // Filled for float variables. Either f or q holds the values at a given moment, and an empty q
    // means that f is the form to read.
    std::vector<float> f;
    std::vector<std::int8_t> q;
    // One scale per row of q, where the real value is the code divided by the scale. Stays empty
    // for weights stored in 8 bits until someone needs them and fetches the separate scale
    // variable.
    std::vector<float> scales;
    // Used in place of the vectors when shape is empty.
    double scalar = 0;
};

// Formats a shape for error messages: {80, 3} gives "[80, 3]" and an empty shape gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The length test has to come first: the sizes are unsigned, so subtracting a longer suffix
    // would wrap around to a huge position.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The reference's rule for which weights it keeps in 8 bits: linear and embedding weights, never
// the convolutions (measured against CTranslate2 4.9: its encoder output agrees with float
// convolutions, not with 8-bit ones).
bool quantizable(const std::string& name) {
    // "decoder/embeddings/weight" passes, "encoder/conv1/weight" does not, and neither does a name
    // ending in "weight_scale".
    return ends_with(name, "weight") && name.find("conv") == std::string::npos;
}

// Reads the i-th value of a variable as float, whatever its stored type. The index counts
// elements, not bytes, and is not checked against the variable's size.
float element(const VariableHeader& h, const std::uint8_t* data, std::int64_t i) {
    switch (h.dtype) {
        case DType::f32: {
            float v;
            // memcpy rather than a pointer cast, since the bytes in the file buffer need not be
            // aligned for the type.
            std::memcpy(&v, data + i * 4, 4);
            return v;
        }
        case DType::f16: {
            std::uint16_t v;
            std::memcpy(&v, data + i * 2, 2);
            return half_to_float(v);
        }
        case DType::bf16: {
            std::uint16_t v;
            std::memcpy(&v, data + i * 2, 2);
            return bfloat16_to_float(v);
        }
        case DType::i8:
            // The inner cast restores the sign: byte 0xFF must become -1, not 255.
            return static_cast<float>(static_cast<std::int8_t>(data[i]));
        case DType::i16: {
            std::int16_t v;
            std::memcpy(&v, data + i * 2, 2);
            return v;
        }
        case DType::i32: {
            std::int32_t v;
            std::memcpy(&v, data + i * 4, 4);
            return static_cast<float>(v);
        }
    }
    // Reached only when dtype matches none of the cases above.
    return 0;
}

// Holds the file's variables by name between reading and building. Use it in order: add for the
// variables, alias for the shared names, then the taking methods. An unshared tensor can be taken
// once; its shape remains afterwards but its values are gone.
class Builder {
public:
    Builder(const std::filesystem::path& dir, ComputeType compute) : dir_(dir), compute_(compute) {}

    // Receives one variable while the file is being read and copies what it needs out of data, so
    // the buffer may be reused after the call. A second variable of the same name replaces the
    // first.
    void add(const VariableHeader& h, const std::uint8_t* data) {
        Stored s;
        s.dtype = h.dtype;
        s.shape = h.shape;
        const std::int64_t n = h.elements();
        if (h.shape.empty()) {
            // Single values are handled before the type checks, so integer settings such as head
            // counts get through although integer tensors are refused below.
            s.scalar = element(h, data, 0);
        } else if (h.dtype == DType::i16 || h.dtype == DType::i32) {
            // CTranslate2's int16 compute type; converting such a model again from its source
            // with float16 or int8 weights gives one this program reads.
            throw ModelError(where() + ": " + h.name + " holds " + dtype_name(h.dtype) +
                             " values; only float16, bfloat16, float32 and int8 weights are supported");
        } else if (h.dtype == DType::i8) {
            // Stored 8-bit weights keep their values; the scale follows as <name>_scale.
            s.q.assign(reinterpret_cast<const std::int8_t*>(data), reinterpret_cast<const std::int8_t*>(data) + n);
        } else if (compute_ == ComputeType::int8 && quantizable(h.name) && h.shape.size() >= 2 && n > 0 &&
                   (h.dtype == DType::f32 || h.dtype == DType::f16 || h.dtype == DType::bf16)) {
            // Quantised row by row as it arrives, so that no float copy of the matrix is made.
            const std::int64_t rows = h.shape[0], cols = n / rows;
            // Dimensions after the first are folded into the columns. A 4 by 6 matrix gets 24
            // codes and 4 scales, and row 2 starts at code 12. The n > 0 test above rules out zero
            // rows and with them a division by zero.
            s.q.resize(static_cast<std::size_t>(n));
            s.scales.resize(static_cast<std::size_t>(rows));
            std::vector<float> row(static_cast<std::size_t>(cols));
            for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t c = 0; c < cols; ++c)
                    row[static_cast<std::size_t>(c)] = element(h, data, r * cols + c);
                // quantize_row writes the codes in place and returns the scale that dequantize
                // later divides by.
                s.scales[static_cast<std::size_t>(r)] =
                    quantize_row(row.data(), cols, &s.q[static_cast<std::size_t>(r * cols)]);
            }
        } else {
            // Whatever stays in floats ends here: all float tensors under a float compute type,
            // and under int8 the convolutions, biases, norms and position tables.
            s.f.resize(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) s.f[static_cast<std::size_t>(i)] = element(h, data, i);
        }
        vars_[h.name] = std::move(s);
    }

    // A variable that other names alias (the writer stores equal tensors once) is taken by each of
    // them: it is copied out, not moved.
    void alias(const std::string& alias, const std::string& target) {
        aliases_[alias] = target;
        // Recording the target is enough to protect both names, because shared() resolves a name
        // before looking it up.
        shared_.insert(target);
    }

    // Follows one step only: if the target were itself an alias, it would not be resolved further.
    std::string resolve(const std::string& name) const {
        const auto it = aliases_.find(name);
        return it == aliases_.end() ? name : it->second;
    }

    bool has(const std::string& name) const { return vars_.count(resolve(name)) > 0; }

    // The error quotes the name that was asked for, not the alias target. The returned reference
    // survives work on other entries, since unordered_map does not move its elements.
    Stored& get(const std::string& name) {
        const auto it = vars_.find(resolve(name));
        if (it == vars_.end()) throw ModelError(where() + " lacks the variable " + name);
        return it->second;
    }

    // A missing setting yields the fallback, while one present as a tensor is an error, even with
    // shape {1}.
    double scalar(const std::string& name, double fallback) {
        if (!has(name)) return fallback;
        Stored& s = get(name);
        if (!s.shape.empty()) throw ModelError(where() + ": " + name + " should be a single value");
        return s.scalar;
    }

    // A float tensor of the given shape (stored 8-bit values are scaled back).
    std::vector<float> floats(const std::string& name, const std::vector<std::int64_t>& shape) {
        Stored& s = get(name);
        // Checked before any conversion, as dequantize derives its rows and columns from the
        // stored shape.
        check_shape(name, s, shape);
        if (!s.q.empty()) dequantize(name, s);
        if (shared(name)) return s.f;
        // Moving avoids holding two copies of the tensor. A second call for the same unshared name
        // would still pass the shape check but return an empty vector.
        return std::move(s.f);
    }

    Norm norm(const std::string& scope, std::int64_t d) {
        return {floats(scope + "/gamma", {d}), floats(scope + "/beta", {d})};
    }

    // A linear layer; `stored_shape` is the weight's shape in the file when it is not [out, in]
    // (a convolution's [out, channels, taps]).
    Linear linear(const std::string& scope, std::int64_t out, std::int64_t in, Isa isa, bool with_bias = true,
                  const std::vector<std::int64_t>& stored_shape = {}) {
        Linear l;
        l.out = out;
        l.in = in;
        const std::string wname = scope + "/weight";
        Stored& s = get(wname);
        // A stored_shape must hold out * in elements with out as its first dimension, since the
        // code below treats the data as out rows of `in` values.
        check_shape(wname, s, stored_shape.empty() ? std::vector<std::int64_t>{out, in} : stored_shape);
        // The decision uses the requested name, not the alias target, and wants the same rule that
        // add applied while reading.
        if (compute_ == ComputeType::int8 && quantizable(wname)) {
            // Floats can still turn up here, for example when add saw the tensor under a target
            // name that is not quantizable, or after dequantize has converted the entry.
            if (s.q.empty()) {
                s.q.resize(s.f.size());
                s.scales.resize(static_cast<std::size_t>(out));
                for (std::int64_t r = 0; r < out; ++r)
                    s.scales[static_cast<std::size_t>(r)] = quantize_row(&s.f[static_cast<std::size_t>(r * in)], in,
                                                                         &s.q[static_cast<std::size_t>(r * in)]);
                // A later float reader of a shared entry is served from q through dequantize.
                s.f = {};
            } else if (s.scales.empty()) {
                // The file stored 8-bit codes, so their scales are fetched now, and there must be
                // one per output row. A shared weight keeps them for its next user.
                s.scales = floats(wname + "_scale", {out});
            }
            l.q = pack_int8(s.q.data(), s.scales.data(), out, in, isa);
            // The unpacked codes are released as soon as packing is done, so loading does not pile
            // up both forms of the large matrices. Shared entries stay for their other names.
            if (!shared(wname)) {
                s.q = {};
                s.scales = {};
            }
        } else {
            // Comes up for weights stored in 8 bits when the compute type is a float one, or when
            // the name is a convolution's.
            if (!s.q.empty()) dequantize(wname, s);
            // Copies for a shared weight and moves otherwise, as in floats.
            l.w = shared(wname) ? s.f : std::move(s.f);
        }
        // A layer whose file entry has no bias keeps the vector empty, which forward passes on as
        // null.
        if (with_bias && has(scope + "/bias")) l.bias = floats(scope + "/bias", {out});
        return l;
    }

    std::string where() const { return "the model in " + dir_.string(); }

private:
    bool shared(const std::string& name) const { return shared_.count(resolve(name)) > 0; }

    void check_shape(const std::string& name, const Stored& s, const std::vector<std::int64_t>& shape) const {
        // The whole shape must match, rank included: {384, 1} is not accepted for {384}.
        if (s.shape != shape)
            throw ModelError(where() + ": " + name + " has shape " + shape_text(s.shape) + ", expected " +
                             shape_text(shape));
    }

    // Converts an entry from codes to floats in place. With a scale of 128 for its row, code 64
    // becomes 0.5.
    void dequantize(const std::string& name, Stored& s) {
        const std::int64_t rows = s.shape.empty() ? 1 : s.shape[0];
        // The max avoids dividing by zero for a shape whose first dimension is 0.
        const std::int64_t cols = static_cast<std::int64_t>(s.q.size()) / std::max<std::int64_t>(rows, 1);
        if (s.scales.empty()) {
            Stored& sc = get(name + "_scale");
            if (sc.shape.empty()) {
                // A single scale for the whole tensor is repeated for each row, so the loop below
                // needs one form only.
                s.scales.assign(static_cast<std::size_t>(rows), static_cast<float>(sc.scalar));
            } else {
                check_shape(name + "_scale", sc, {rows});
                // Copied, so the scale variable stays available under its own name.
                s.scales = sc.f;
            }
        }
        s.f.resize(s.q.size());
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c)
                s.f[static_cast<std::size_t>(r * cols + c)] =
                    static_cast<float>(s.q[static_cast<std::size_t>(r * cols + c)]) /
                    s.scales[static_cast<std::size_t>(r)];
        // Emptying q switches the entry to its float form; otherwise the next reader would convert
        // it again.
        s.q = {};
    }

    std::filesystem::path dir_;
    ComputeType compute_;
    std::unordered_map<std::string, Stored> vars_;
    std::unordered_map<std::string, std::string> aliases_;
    std::unordered_set<std::string> shared_;  // the targets of aliases
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError("cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// config.json is required, preprocessor_config.json is optional. Absent keys keep the defaults,
// but a key of the wrong type raises a JSON exception and is reported as damage.
ModelConfig read_config(const std::filesystem::path& dir) {
    ModelConfig c;
    const auto path = dir / "config.json";
    if (!std::filesystem::exists(path)) throw ModelError("the model folder " + dir.string() + " has no config.json");
    try {
        const auto j = nlohmann::json::parse(read_text(path));
        c.suppress_ids = j.value("suppress_ids", std::vector<int>{});
        c.suppress_ids_begin = j.value("suppress_ids_begin", std::vector<int>{});
        c.lang_ids = j.value("lang_ids", std::vector<int>{});
        // at() makes a pair with fewer than two entries throw a JSON exception, which the handler
        // below turns into a ModelError naming the file.
        for (const auto& h : j.value("alignment_heads", nlohmann::json::array()))
            c.alignment_heads.emplace_back(h.at(0).get<int>(), h.at(1).get<int>());
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(path.string() + " is damaged: " + e.what());
    }
    const auto pre = dir / "preprocessor_config.json";
    if (std::filesystem::exists(pre)) {
        try {
            const auto j = nlohmann::json::parse(read_text(pre));
            // The present value serves as its own fallback. The band count is compared with the
            // first convolution once the weights are read.
            c.features.n_mels = j.value("feature_size", c.features.n_mels);
            c.features.hop_length = j.value("hop_length", c.features.hop_length);
            c.features.n_fft = j.value("n_fft", c.features.n_fft);
            c.features.sampling_rate = j.value("sampling_rate", c.features.sampling_rate);
            c.features.chunk_length = j.value("chunk_length", c.features.chunk_length);
        } catch (const nlohmann::json::exception& e) {
            throw ModelError(pre.string() + " is damaged: " + e.what());
        }
    }
    return c;
}

// Counts upwards from layer 0 and stops at the first gap: with layers 0, 1 and 3 in the file the
// result is 2. The probe names a weight that a layer must have.
int count_layers(const Builder& b, const std::string& scope, const std::string& probe) {
    const auto layer = [&](int i) {
        std::string name = scope;
        name.append("/layer_").append(std::to_string(i)).append(probe);
        return name;
    };
    int n = 0;
    while (b.has(layer(n))) ++n;
    return n;
}

}  // namespace

static std::shared_ptr<Model> load_model_unchecked(const std::filesystem::path& dir, const LoadOptions& options,
                                                   Isa isa);

// Gives callers a ModelError with the folder's name where a malformed file trips a standard
// library range or length check. Running out of memory is not translated.
std::shared_ptr<Model> load_model(const std::filesystem::path& dir, const LoadOptions& options, Isa isa) {
    try {
        return load_model_unchecked(dir, options, isa);
    } catch (const std::out_of_range& e) {
        // Indexing past what a damaged file provides (a shape of too few dimensions, say).
        throw ModelError("the model in " + dir.string() + " is damaged: " + e.what());
    } catch (const std::length_error& e) {
        // A vector asked for more elements than it can ever hold, as an absurd dimension would
        // cause, ends up here.
        throw ModelError("the model in " + dir.string() + " is damaged: " + e.what());
    }
}

static std::shared_ptr<Model> load_model_unchecked(const std::filesystem::path& dir, const LoadOptions& options,
                                                   Isa isa) {
    if (!std::filesystem::is_directory(dir)) throw ModelError("the model folder " + dir.string() + " does not exist");
    auto m = std::make_shared<Model>();
    m->config = read_config(dir);
    m->tokenizer = Tokenizer::load(dir);
    m->compute_type = options.compute_type;
    m->isa = isa;

    Builder b(dir, options.compute_type);
    const auto summary = read_model_file(
        dir / "model.bin", [&](const VariableHeader& h, const std::uint8_t* data) { b.add(h, data); }, "WhisperSpec");
    // Has to precede the first take: without it aliased names would be reported as lacking, and a
    // shared tensor would be moved out by its first user.
    for (const auto& [alias, target] : summary.aliases) b.alias(alias, target);

    const auto& conv1 = b.get("encoder/conv1/weight").shape;
    if (conv1.size() != 3 || conv1[2] != 3)
        throw ModelError(b.where() + ": encoder/conv1/weight has shape " + shape_text(conv1));
    // The first convolution fixes the basic sizes: a weight of shape [384, 80, 3] means a width of
    // 384, 80 mel bands and 3 taps.
    const std::int64_t d = conv1[0];
    m->d_model = static_cast<int>(d);
    m->n_mels = static_cast<int>(conv1[1]);
    if (m->n_mels != m->config.features.n_mels)
        throw ModelError(b.where() + " expects " + std::to_string(m->n_mels) +
                         " mel bands but its preprocessor config has " + std::to_string(m->config.features.n_mels));
    m->encoder_heads = static_cast<int>(b.scalar("encoder/num_heads", 8));
    m->decoder_heads = static_cast<int>(b.scalar("decoder/num_heads", 8));
    // The signs are tested before the remainders, which would otherwise divide by zero. A width of
    // 384 allows 6 heads of 64 values each but not 7.
    if (m->encoder_heads <= 0 || d % m->encoder_heads != 0 || m->decoder_heads <= 0 || d % m->decoder_heads != 0)
        throw ModelError(b.where() + ": the head counts do not divide the model width " + std::to_string(d));
    if (b.scalar("decoder/activation", 3) != 3) throw ModelError(b.where() + " uses an activation other than GELU");
    if (b.scalar("decoder/pre_norm", 1) != 1) throw ModelError(b.where() + " is not a pre-norm transformer");
    // Options of CTranslate2's general decoder that Whisper never sets.
    for (const char* flag : {"decoder/alibi", "decoder/scale_alibi", "decoder/scale_embeddings",
                             "decoder/start_from_zero_embedding", "decoder/rotary_dim", "decoder/parallel_residual",
                             "decoder/multi_query_attention", "decoder/shared_layer_norm"})
        if (b.scalar(flag, 0) != 0) throw ModelError(b.where() + " sets " + flag + ", which Whisper models do not use");

    // The convolution is held as a linear layer over a flattened window: with 80 bands and 3 taps
    // each output row has 240 weights, ordered by channel and then by tap.
    m->conv1 = b.linear("encoder/conv1", d, std::int64_t{m->n_mels} * 3, isa, true, {d, m->n_mels, 3});
    m->conv2 = b.linear("encoder/conv2", d, d * 3, isa, true, {d, d, 3});
    const auto& epos = b.get("encoder/position_encodings/encodings").shape;
    if (epos.size() != 2) throw ModelError(b.where() + ": encoder position encodings have shape " + shape_text(epos));
    m->audio_ctx = static_cast<int>(epos[0]);
    // The encoder has one position for two feature frames, so 1500 positions require windows of
    // 3000 frames.
    if (m->audio_ctx * 2 != m->config.features.frames_per_window())
        throw ModelError(b.where() + ": " + std::to_string(m->audio_ctx) + " encoder positions do not fit windows of " +
                         std::to_string(m->config.features.frames_per_window()) + " frames");
    m->encoder_positions = b.floats("encoder/position_encodings/encodings", {m->audio_ctx, d});

    const int enc_layers = count_layers(b, "encoder", "/self_attention/linear_0/weight");
    const int dec_layers = count_layers(b, "decoder", "/self_attention/linear_0/weight");
    if (enc_layers == 0 || dec_layers == 0) throw ModelError(b.where() + " has no encoder or no decoder layers");
    // The feed-forward width is read once and used for all encoder and decoder layers; one with
    // another width fails its shape check. at() throws for an empty shape, and load_model reports
    // that as damage.
    const std::int64_t ff = b.get("encoder/layer_0/ffn/linear_0/weight").shape.at(0);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string s = "encoder/layer_" + std::to_string(i);
        EncoderLayer l;
        l.attention_norm = b.norm(s + "/self_attention/layer_norm", d);
        // Query, key and value share one matrix, hence 3 * d output rows for an input of width d.
        l.qkv = b.linear(s + "/self_attention/linear_0", 3 * d, d, isa);
        l.attention_out = b.linear(s + "/self_attention/linear_1", d, d, isa);
        l.ffn_norm = b.norm(s + "/ffn/layer_norm", d);
        l.ffn_in = b.linear(s + "/ffn/linear_0", ff, d, isa);
        l.ffn_out = b.linear(s + "/ffn/linear_1", d, ff, isa);
        m->encoder_layers.push_back(std::move(l));
    }
    m->encoder_norm = b.norm("encoder/layer_norm", d);

    const auto& emb = b.get("decoder/embeddings/weight").shape;
    if (emb.size() != 2 || emb[1] != d)
        throw ModelError(b.where() + ": decoder embeddings have shape " + shape_text(emb));
    m->vocab = static_cast<int>(emb[0]);
    // Token ids index the embedding rows, so the tokenizer and the matrix must agree exactly.
    if (static_cast<std::size_t>(m->vocab) != m->tokenizer.size())
        throw ModelError(b.where() + " has " + std::to_string(m->vocab) + " token embeddings but a vocabulary of " +
                         std::to_string(m->tokenizer.size()));
    // True when the file stores the output projection as an alias of the embeddings.
    const bool shared_projection = b.resolve("decoder/projection/weight") == "decoder/embeddings/weight";
    m->embeddings = std::make_shared<const Linear>(b.linear("decoder/embeddings", m->vocab, d, isa, false));
    // Tied weights reuse the same object instead of packing the matrix twice, and weight_bytes
    // relies on this pointer equality.
    m->projection = shared_projection
                        ? m->embeddings
                        : std::make_shared<const Linear>(b.linear("decoder/projection", m->vocab, d, isa));
    const auto& dpos = b.get("decoder/position_encodings/encodings").shape;
    if (dpos.size() != 2) throw ModelError(b.where() + ": decoder position encodings have shape " + shape_text(dpos));
    // The number of rows in the position table sets the longest token sequence that has positions.
    m->text_ctx = static_cast<int>(dpos[0]);
    m->decoder_positions = b.floats("decoder/position_encodings/encodings", {m->text_ctx, d});
    for (int i = 0; i < dec_layers; ++i) {
        const std::string s = "decoder/layer_" + std::to_string(i);
        DecoderLayer l;
        l.self_norm = b.norm(s + "/self_attention/layer_norm", d);
        l.self_qkv = b.linear(s + "/self_attention/linear_0", 3 * d, d, isa);
        l.self_out = b.linear(s + "/self_attention/linear_1", d, d, isa);
        l.cross_norm = b.norm(s + "/attention/layer_norm", d);
        l.cross_q = b.linear(s + "/attention/linear_0", d, d, isa);
        // Keys and values come from one matrix of 2 * d rows, while the query has its own, because
        // in cross-attention they are computed from different inputs.
        l.cross_kv = b.linear(s + "/attention/linear_1", 2 * d, d, isa);
        l.cross_out = b.linear(s + "/attention/linear_2", d, d, isa);
        l.ffn_norm = b.norm(s + "/ffn/layer_norm", d);
        l.ffn_in = b.linear(s + "/ffn/linear_0", ff, d, isa);
        l.ffn_out = b.linear(s + "/ffn/linear_1", d, ff, isa);
        m->decoder_layers.push_back(std::move(l));
    }
    m->decoder_norm = b.norm("decoder/layer_norm", d);

    const auto& t = m->tokenizer;
    // Token ids run from 0 to vocab - 1, so a first timestamp id equal to vocab is already
    // outside.
    if (t.timestamp_begin >= m->vocab) throw ModelError(b.where() + " has no timestamp tokens");
    int threads = options.threads;
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // requested.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Created after all the checks, so a rejected model never gets a pool.
    m->pool = std::make_unique<ThreadPool>(threads);
    return m;
}

}  // namespace hakowake::asr
