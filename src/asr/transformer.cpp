/*
 * Turns a window of mel features into scores over the vocabulary: encode makes the audio rows,
 * start_decoding or start_batch_decoding turns those into per-layer cross-attention keys and
 * values, the decode functions feed tokens and return one hidden row per token, and project maps
 * hidden rows to logits. Each transformer layer adds its results onto a running array x, with a
 * normalised copy going into every sub-block. The decoder state carries the caches, the count of
 * accepted tokens and the scratch buffers from one call to the next, so a state has to be started
 * before tokens are fed to it. The single-window path keeps its cross-attention cache in floats,
 * the batch path in 8-bit rows with one scale each.
 */
#include "asr/transformer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "asr/stage_timer.h"

namespace hakowake::asr {

namespace {

// out (out_positions x d) = GELU(conv1d(in)): the input columns of each output position
// (channel-major, 3 taps each) go through the convolution's weight as one product.
// `in_at(t, c, tap)` reads the input of output position t, channel c, tap (zero outside).
template <typename InAt>
void convolution(const Model& m, const Linear& conv, std::int64_t channels, std::int64_t out_positions, InAt in_at,
                 float* out) {
    // One gathered row holds three taps for each channel, so 80 channels make rows of 240 floats.
    const std::int64_t k = channels * 3;
    std::vector<float> cols(static_cast<std::size_t>(out_positions * k));
    m.pool->parallel_ranges(
        out_positions, 64,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t t = b; t < e; ++t) {
                float* row = &cols[static_cast<std::size_t>(t * k)];
                // The three taps of a channel lie side by side, and the weight of conv must use
                // the same order: channel 2, tap 1 is column 7.
                for (std::int64_t c = 0; c < channels; ++c)
                    for (int j = 0; j < 3; ++j) row[c * 3 + j] = in_at(t, c, j);
            }
        },
        2);
    // `out` needs room for out_positions * d_model floats, because GELU then runs in place over
    // that many.
    conv.forward(cols.data(), out_positions, out, *m.pool);
    gelu(out, out_positions * m.d_model, *m.pool);
}

// Self-attention of the encoder: every position attends to every other, head by head.
void encoder_attention(const Model& m, const float* qkv, std::int64_t t, float* ctx) {
    // Each row of qkv is [query | key | value], d floats each, and a head owns dh columns of every
    // part. With d = 512 and 8 heads, dh is 64 and the key of head 2 starts at column 512 + 128 =
    // 640.
    const std::int64_t d = m.d_model, heads = m.encoder_heads, dh = d / heads, ld = 3 * d;
    // The 8-bit compute type on a processor with AMX tiles: there, near float precision.
    if (m.compute_type == ComputeType::int8 && m.isa == Isa::amx &&
        encoder_attention_amx(qkv, t, d, heads, ctx, *m.pool))
        return;
    // Dividing by the square root of the head's width keeps the dot products from growing with it
    // and saturating the softmax; a width of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::int64_t chunk = 256;  // rows of scores per task: 1.5 MB, within a core's L2
    // Rounds up so that the last, shorter chunk is counted: 1500 positions make 6 chunks, the last
    // with 220 rows.
    const std::int64_t chunks = (t + chunk - 1) / chunk;
    m.pool->parallel_for(static_cast<int>(heads * chunks), [&](int task) {
        // A task number packs the head and the chunk. With 6 chunks, task 13 is head 2, chunk 1,
        // so rows 256 up to but not including 512.
        const std::int64_t h = task / chunks, r0 = (task % chunks) * chunk, r1 = std::min(t, r0 + chunk);
        // Each thread keeps its buffer between tasks, which saves an allocation per task. Old
        // scores left in it do no harm, since the product below overwrites them (its factor for
        // the old contents is 0).
        thread_local std::vector<float> scores;
        scores.resize(static_cast<std::size_t>((r1 - r0) * t));
        const float* q = qkv + r0 * ld + h * dh;
        const float* k = qkv + d + h * dh;
        const float* v = qkv + 2 * d + h * dh;
        // The leading `true` takes the keys transposed: (rows x dh) times (dh x t) gives one row
        // of t scores per query.
        sgemm(true, r1 - r0, t, dh, scale, q, ld, k, ld, 0.0f, scores.data(), t);
        for (std::int64_t r = 0; r < r1 - r0; ++r) softmax_row(scores.data() + r * t, t);
        // The result goes straight into this head's dh columns of ctx, with a stride of d. Tasks
        // differ in rows or in head, so they write to separate places and need no lock.
        sgemm(false, r1 - r0, dh, t, 1.0f, scores.data(), t, v, ld, 0.0f, ctx + r0 * d + h * dh, d);
    });
}

void add_in_place(float* x, const float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace

// Runs the convolutions and all encoder layers over one window and returns t rows of d floats.
// `mel` is laid out band by band, each band holding all its frames. `stop` may be an empty
// function; otherwise it is asked once before each layer, and a true answer ends the work with an
// empty result.
std::vector<float> encode(const Model& m, std::span<const float> mel, const std::function<bool()>& stop) {
    // conv2 moves two frames per output position, so 3000 frames give t = 1500.
    const std::int64_t d = m.d_model, frames = static_cast<std::int64_t>(mel.size()) / m.n_mels, t = frames / 2;
    // The division above rounds down, so multiplying back finds a partial row: 241 values with 80
    // bands give 3 frames, and 240 is not 241. The bound on t also keeps the position table from
    // being read past its end further down.
    if (static_cast<std::int64_t>(mel.size()) != m.n_mels * frames || frames % 2 != 0 || t < 1 || t > m.audio_ctx)
        throw std::invalid_argument("encode: the window must hold n_mels rows of an even count of frames up to 3000");
    ThreadPool& pool = *m.pool;
    StageTimer timer(Stage::encoder_conv);

    // conv1: stride 1, padding 1, over the mel bands.
    std::vector<float> h1(static_cast<std::size_t>(frames * d));
    convolution(
        m, m.conv1, m.n_mels, frames,
        [&](std::int64_t pos, std::int64_t c, int j) {
            // Position 0 reads frames -1, 0 and 1, and the first of them is padding; the last
            // position has its padding on the right.
            const std::int64_t at = pos + j - 1;
            // The mel input is indexed band first, while h1 below is indexed position first,
            // because convolution writes one row of d floats per position.
            return at < 0 || at >= frames ? 0.0f : mel[static_cast<std::size_t>(c * frames + at)];
        },
        h1.data());
    // conv2: stride 2, padding 1.
    std::vector<float> x(static_cast<std::size_t>(t * d));
    convolution(
        m, m.conv2, d, t,
        [&](std::int64_t pos, std::int64_t c, int j) {
            // Position 0 reads rows -1, 0 and 1, position 1 reads rows 1, 2 and 3. With 3000
            // frames the last position reads 2997 to 2999, so an even count meets padding on the
            // left side alone.
            const std::int64_t at = 2 * pos + j - 1;
            return at < 0 || at >= frames ? 0.0f : h1[static_cast<std::size_t>(at * d + c)];
        },
        x.data());
    timer.next(Stage::encoder_other);
    h1 = {};
    // The table is read from its first row, so a window shorter than audio_ctx uses just the first
    // t positions.
    add_in_place(x.data(), m.encoder_positions.data(), t * d);

    std::vector<float> h(static_cast<std::size_t>(t * d)), ctx(static_cast<std::size_t>(t * d));
    // Shared by the two halves of a layer: first the query, key and value rows, then the wider
    // feed-forward activations. Each half sets the size it needs before writing.
    std::vector<float> big;
    for (const auto& layer : m.encoder_layers) {
        // A caller can tell a stopped run by the empty vector, since t is at least 1 in a finished
        // one.
        if (stop && stop()) return {};
        timer.next(Stage::encoder_norm);
        // The normalised copy goes to h and x stays as it was, because the attention result is
        // added to the unnormalised x.
        layer_norm(x.data(), layer.attention_norm.gamma.data(), layer.attention_norm.beta.data(), h.data(), t, d, pool);
        timer.next(Stage::encoder_matmul);
        big.resize(static_cast<std::size_t>(t * 3 * d));
        layer.qkv.forward(h.data(), t, big.data(), pool);
        timer.next(Stage::encoder_attention);
        encoder_attention(m, big.data(), t, ctx.data());
        timer.next(Stage::encoder_matmul);
        // h can be reused as the output here: its normalised rows were consumed by the qkv
        // product.
        layer.attention_out.forward(ctx.data(), t, h.data(), pool);
        timer.next(Stage::encoder_other);
        add_in_place(x.data(), h.data(), t * d);

        timer.next(Stage::encoder_norm);
        layer_norm(x.data(), layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), h.data(), t, d, pool);
        timer.next(Stage::encoder_matmul);
        big.resize(static_cast<std::size_t>(t * layer.ffn_in.out));
        layer.ffn_in.forward(h.data(), t, big.data(), pool);
        timer.next(Stage::encoder_gelu);
        gelu(big.data(), t * layer.ffn_in.out, pool);
        timer.next(Stage::encoder_matmul);
        layer.ffn_out.forward(big.data(), t, h.data(), pool);
        timer.next(Stage::encoder_other);
        add_in_place(x.data(), h.data(), t * d);
    }
    timer.next(Stage::encoder_norm);
    // The last normalisation has nothing to add back to, so it reads and writes x in place.
    layer_norm(x.data(), m.encoder_norm.gamma.data(), m.encoder_norm.beta.data(), x.data(), t, d, pool);
    return x;
}

namespace {

// A state for `audio` rows of encoder output with every layer's caches present and empty.
DecoderState empty_state(const Model& m, std::int64_t audio) {
    DecoderState s;
    s.audio = static_cast<int>(audio);
    const std::size_t layers = m.decoder_layers.size();
    // One vector per layer, each still without elements: decode grows the self-attention ones as
    // tokens arrive, and the two callers fill the cross-attention ones.
    s.self_kv.resize(layers);
    s.cross_k.resize(layers);
    s.cross_v.resize(layers);
    return s;
}

}  // namespace

// Computes the cross-attention keys and values of every layer once, since they depend on the audio
// alone and each later decoding step can reuse them. Accepts any window of 1 to audio_ctx whole
// rows; the state remembers how many in `audio`.
DecoderState start_decoding(const Model& m, std::span<const float> encoder_output) {
    const std::int64_t d = m.d_model, t = static_cast<std::int64_t>(encoder_output.size()) / d;
    if (static_cast<std::int64_t>(encoder_output.size()) != t * d || t < 1 || t > m.audio_ctx)
        throw std::invalid_argument("start_decoding: the encoder output has the wrong size");
    const std::int64_t heads = m.decoder_heads, dh = d / heads;
    DecoderState s = empty_state(m, t);
    const std::size_t layers = m.decoder_layers.size();
    std::vector<float> kv(static_cast<std::size_t>(t * 2 * d));
    for (std::size_t i = 0; i < layers; ++i) {
        m.decoder_layers[i].cross_kv.forward(encoder_output.data(), t, kv.data(), *m.pool);
        auto& k = s.cross_k[i];
        auto& v = s.cross_v[i];
        k.resize(static_cast<std::size_t>(t * d));
        v.resize(static_cast<std::size_t>(t * d));
        for (std::int64_t h = 0; h < heads; ++h)
            for (std::int64_t r = 0; r < t; ++r) {
                // Regroups from position order to head order, so that a head finds its rows in one
                // unbroken block with a stride of dh. With dh = 64 and t = 1500, row 10 of head 2
                // lands at (2 * 1500 + 10) * 64 = 192640.
                std::copy_n(kv.data() + r * 2 * d + h * dh, dh, k.data() + (h * t + r) * dh);
                std::copy_n(kv.data() + r * 2 * d + d + h * dh, dh, v.data() + (h * t + r) * dh);
            }
    }
    return s;
}

// Starts a single-window state from one window of a batch without needing the encoder output
// again: the 8-bit cross-attention rows are scaled back to floats. They carry the rounding of the
// 8-bit form, so they are close to what the other overload computes, not equal to it. The tokens
// already decoded in the batch are not taken over.
DecoderState start_decoding(const Model& m, const BatchDecoderState& batch, int item) {
    if (item < 0 || item >= batch.items) throw std::out_of_range("start_decoding: no such window in the batch");
    const std::int64_t d = m.d_model, t = m.audio_ctx, heads = m.decoder_heads, dh = d / heads;
    DecoderState s = empty_state(m, t);
    auto restore = [&](const std::vector<std::int8_t>& q, const std::vector<float>& scale, std::vector<float>& out) {
        out.resize(static_cast<std::size_t>(t * d));
        // The values of a window take t * d bytes, its scales heads * t floats, one per head and
        // position, so the two offsets differ.
        const std::int8_t* src = q.data() + item * t * d;
        const float* row_scale = scale.data() + item * heads * t;
        // Both layouts are head first, so the block can be walked as heads * t flat rows, each
        // with its own factor. A stored -50 with a factor of 0.02 comes back as -1.0.
        m.pool->parallel_ranges(heads * t, 64, [&](std::int64_t r0, std::int64_t r1) {
            for (std::int64_t r = r0; r < r1; ++r)
                for (std::int64_t c = 0; c < dh; ++c)
                    out[static_cast<std::size_t>(r * dh + c)] = static_cast<float>(src[r * dh + c]) * row_scale[r];
        });
    };
    for (std::size_t i = 0; i < m.decoder_layers.size(); ++i) {
        restore(batch.cross_k[i], batch.cross_k_scale[i], s.cross_k[i]);
        restore(batch.cross_v[i], batch.cross_v_scale[i], s.cross_v[i]);
    }
    return s;
}

namespace {

// decode_tokens, and with `lengths` the continuations of decode_continuations after `shared` tokens
// that all of them see.
std::vector<float> decode(const Model& m, DecoderState& s, std::span<const int> tokens, CrossAttentionCapture* capture,
                          std::span<const int> lengths, std::int64_t shared = 0) {
    const std::int64_t d = m.d_model, n = static_cast<std::int64_t>(tokens.size());
    const std::int64_t heads = m.decoder_heads, dh = d / heads, audio = s.audio;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // Counts every token fed, even where continuations take the same positions, because each one
    // gets its own row in the self-attention cache.
    if (s.length + n > m.text_ctx) throw std::length_error("decode_tokens: beyond the decoder's context");
    ThreadPool& pool = *m.pool;
    if (capture) {
        for (const auto& [layer, head] : capture->heads)
            if (layer < 0 || layer >= static_cast<int>(m.decoder_layers.size()) || head < 0 || head >= heads)
                throw std::out_of_range("decode_tokens: no such cross-attention head");
        // One block of n x audio scores for each requested head, in the order of capture->heads.
        capture->scores.assign(capture->heads.size() * static_cast<std::size_t>(n * audio), 0.0f);
    }

    // How far each token stands from the position it takes: 0 for the shared ones (all of them
    // without continuations), the start of its continuation past the shared ones for the others.
    std::vector<std::int64_t> run_start(static_cast<std::size_t>(n), 0);
    // With shared = 2 and lengths 3 and 2, the seven tokens get 0, 0, 0, 0, 0, 3, 3: the second
    // continuation starts three places after the point where it belongs.
    if (!lengths.empty()) {
        if (shared < 0 || shared > n) throw std::invalid_argument("decode_continuations: wrong shared count");
        std::int64_t at = shared;
        for (const int length : lengths) {
            if (length < 0 || at + length > n) throw std::invalid_argument("decode_continuations: wrong lengths");
            std::fill_n(run_start.begin() + at, length, at - shared);
            at += length;
        }
        // The loop refuses lengths that run past the tokens; this refuses lengths that leave some
        // tokens without a continuation.
        if (at != n) throw std::invalid_argument("decode_continuations: wrong lengths");
    }
    // The self-attention cache grows with the tokens fed: a scoring pass holds a few dozen rows, and
    // zeroing the whole context's worth for each (11 MB in the base model) cost more than its layers.
    for (auto& cache : s.self_kv) {
        const auto rows = static_cast<std::size_t>((s.length + n) * 2 * d);
        // Growing keeps the rows of earlier tokens. The cache is not shrunk, so after a shorter
        // run it may hold rows beyond s.length, which are overwritten before they are read.
        if (cache.size() < rows) cache.resize(rows);
    }
    s.x.resize(static_cast<std::size_t>(n * d));
    s.h.resize(static_cast<std::size_t>(n * d));
    s.ctx.resize(static_cast<std::size_t>(n * d));
    for (std::int64_t i = 0; i < n; ++i) {
        const int token = tokens[static_cast<std::size_t>(i)];
        // Thrown before s.length or any cached row changes, so the tokens accepted so far stay
        // valid.
        if (token < 0 || token >= m.vocab) throw std::out_of_range("decode_tokens: token id out of range");
        float* row = s.x.data() + i * d;
        m.embeddings->row(token, row);
        // In the example above, with 10 tokens already accepted, the first continuation takes
        // positions 12 to 14 and the second, at i = 5 and 6, takes 12 and 13.
        const std::int64_t position = s.length + i - run_start[static_cast<std::size_t>(i)];
        add_in_place(row, m.decoder_positions.data() + position * d, d);
    }

    for (std::size_t li = 0; li < m.decoder_layers.size(); ++li) {
        const auto& layer = m.decoder_layers[li];
        float* cache = s.self_kv[li].data();
        const float* cross_k = s.cross_k[li].data();
        const float* cross_v = s.cross_v[li].data();

        // Self-attention over the cache plus the new tokens, each seeing only its past.
        layer_norm(s.x.data(), layer.self_norm.gamma.data(), layer.self_norm.beta.data(), s.h.data(), n, d, pool);
        s.qkv.resize(static_cast<std::size_t>(n * 3 * d));
        layer.self_qkv.forward(s.h.data(), n, s.qkv.data(), pool);
        for (std::int64_t i = 0; i < n; ++i) {
            // Skips the query and keeps [key | value]. This has to happen before the attention,
            // because every token also attends to its own row.
            std::copy_n(s.qkv.data() + i * 3 * d + d, 2 * d, cache + (s.length + i) * 2 * d);
        }
        const std::int64_t total = s.length + n;
        // Runs one head for all the tokens and writes only that head's columns of ctx, so the
        // heads can run side by side.
        auto self_head = [&](int h) {
            thread_local std::vector<float> scores;
            scores.resize(static_cast<std::size_t>(total));
            // The shared tokens (all of them without continuations) see the rows before them.
            const std::int64_t plain = lengths.empty() ? n : shared;
            for (std::int64_t i = 0; i < plain; ++i) {
                // The row count does the work of a causal mask: with 10 rows cached, token i = 2
                // sees 13 of them, itself included, and not the ones after it.
                attend(s.qkv.data() + i * 3 * d + h * dh, cache + h * dh, 2 * d, cache + d + h * dh, 2 * d,
                       s.length + i + 1, dh, scale, scores.data(), s.ctx.data() + i * d + h * dh);
            }
            if (lengths.empty()) return;
            // Each continuation sees the rows before it (the shared ones included) and its own: this
            // head's keys and values of both, gathered into one block.
            thread_local std::vector<float> kv;
            const std::int64_t before = s.length + shared;
            std::int64_t at = shared;
            for (const int length : lengths) {
                const std::int64_t rows = before + length;
                kv.resize(static_cast<std::size_t>(rows * 2 * dh));
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Rows up to `before` are common; later ones skip over the other
                    // continuations. With s.length = 10, shared = 2 and the second continuation at
                    // 5, before is 12 and r = 12 reads cache row 15, which is where token 5 was
                    // stored.
                    const std::int64_t from = r < before ? r : r + at - shared;
                    std::copy_n(cache + from * 2 * d + h * dh, dh, kv.data() + r * 2 * dh);
                    std::copy_n(cache + from * 2 * d + d + h * dh, dh, kv.data() + r * 2 * dh + dh);
                }
                for (std::int64_t j = 0; j < length; ++j) {
                    const std::int64_t i = at + j;
                    // The gathered block has this head's key and value next to each other, hence
                    // the stride of 2 * dh and the value pointer dh further on. Token j sees the
                    // common rows, its predecessors in the continuation and itself.
                    attend(s.qkv.data() + i * 3 * d + h * dh, kv.data(), 2 * dh, kv.data() + dh, 2 * dh, before + j + 1,
                           dh, scale, scores.data(), s.ctx.data() + i * d + h * dh);
                }
                at += length;
            }
        };
        pool.parallel_for(static_cast<int>(heads), self_head);
        layer.self_out.forward(s.ctx.data(), n, s.h.data(), pool);
        add_in_place(s.x.data(), s.h.data(), n * d);

        // Cross-attention to the window's audio.
        layer_norm(s.x.data(), layer.cross_norm.gamma.data(), layer.cross_norm.beta.data(), s.h.data(), n, d, pool);
        // The buffer now holds queries alone, d per token; the self-attention keys and values it
        // held are already in the cache.
        s.qkv.resize(static_cast<std::size_t>(n * d));
        layer.cross_q.forward(s.h.data(), n, s.qkv.data(), pool);
        pool.parallel_for(static_cast<int>(heads), [&](int h) {
            thread_local std::vector<float> scores;
            const float* k = cross_k + h * audio * dh;
            const float* v = cross_v + h * audio * dh;
            // Token by token: few tokens, or continuations scored against each other, whose rows must
            // come out the same whatever else shares their pass (their activations are rounded to 8
            // bits next, where a last-bit difference can move a step).
            if (n < 8 || !lengths.empty()) {
                scores.resize(static_cast<std::size_t>(audio));
                for (std::int64_t i = 0; i < n; ++i)
                    attend(s.qkv.data() + i * d + h * dh, k, dh, v, dh, audio, dh, scale, scores.data(),
                           s.ctx.data() + i * d + h * dh);
                return;
            }
            // Many tokens at once (the alignment pass): two products, so that the keys and values
            // are read once for all of them rather than once per token.
            scores.resize(static_cast<std::size_t>(n * audio));
            // Scores of all tokens against all audio rows, overwriting whatever the thread's
            // buffer held; the second product below mixes the values with them.
            sgemm(true, n, audio, dh, scale, s.qkv.data() + h * dh, d, k, dh, 0.0f, scores.data(), audio);
            for (std::int64_t i = 0; i < n; ++i) softmax_row(scores.data() + i * audio, audio);
            sgemm(false, n, dh, audio, 1.0f, scores.data(), audio, v, dh, 0.0f, s.ctx.data() + h * dh, d);
        });
        // Computes the requested heads' scores again from the same queries, scaled but without the
        // softmax, so the capture holds raw scores rather than weights. It has to run before the
        // next layer overwrites s.qkv.
        if (capture) {
            const auto& wanted = capture->heads;
            pool.parallel_for(static_cast<int>(wanted.size()), [&](int c) {
                const auto [layer, h] = wanted[static_cast<std::size_t>(c)];
                // Heads of other layers return at once and leave their block for the pass of their
                // own layer. Each task writes block c alone.
                if (layer != static_cast<int>(li)) return;
                sgemm(true, n, audio, dh, scale, s.qkv.data() + h * dh, d, cross_k + h * audio * dh, dh, 0.0f,
                      capture->scores.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(n * audio),
                      audio);
            });
        }
        layer.cross_out.forward(s.ctx.data(), n, s.h.data(), pool);
        add_in_place(s.x.data(), s.h.data(), n * d);

        // Feed-forward.
        layer_norm(s.x.data(), layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), s.h.data(), n, d, pool);
        s.big.resize(static_cast<std::size_t>(n * layer.ffn_in.out));
        layer.ffn_in.forward(s.h.data(), n, s.big.data(), pool);
        gelu(s.big.data(), n * layer.ffn_in.out, pool);
        layer.ffn_out.forward(s.big.data(), n, s.h.data(), pool);
        add_in_place(s.x.data(), s.h.data(), n * d);
    }
    // Continuations are tried, not accepted: with 10 tokens cached and 2 shared, the length
    // becomes 12 and the next call writes over the rows of the continuations.
    s.length += static_cast<int>(lengths.empty() ? n : shared);
    std::vector<float> out(static_cast<std::size_t>(n * d));
    layer_norm(s.x.data(), m.decoder_norm.gamma.data(), m.decoder_norm.beta.data(), out.data(), n, d, pool);
    return out;
}

}  // namespace

// Feeds the tokens as one causal run and accepts them all: the state moves on by tokens.size(),
// and the result has one row of d_model floats per token.
std::vector<float> decode_tokens(const Model& m, DecoderState& s, std::span<const int> tokens,
                                 CrossAttentionCapture* capture) {
    return decode(m, s, tokens, capture, {});
}

std::vector<float> decode_continuations(const Model& m, DecoderState& s, std::span<const int> tokens,
                                        std::span<const int> lengths, int shared) {
    // Without this check decode would take the empty list for an ordinary run and accept every
    // token into the cache.
    if (lengths.empty()) throw std::invalid_argument("decode_continuations: no continuations");
    return decode(m, s, tokens, nullptr, lengths, shared);
}

// Prepares `s` for up to `capacity` tokens in each of `items` windows. Every window must fill
// audio_ctx rows, unlike in start_decoding, because decode_batch uses that one length for all of
// them. A used state may be passed again: its buffers are resized and its lengths start from 0.
void start_batch_decoding(const Model& m, std::span<const float> encoder_outputs, int items, int capacity,
                          BatchDecoderState& s) {
    const std::int64_t d = m.d_model, t = m.audio_ctx, heads = m.decoder_heads, dh = d / heads;
    if (items <= 0 || static_cast<std::int64_t>(encoder_outputs.size()) != items * t * d)
        throw std::invalid_argument("start_batch_decoding: the encoder outputs have the wrong size");
    if (capacity <= 0 || capacity > m.text_ctx)
        throw std::invalid_argument("start_batch_decoding: capacity beyond the context");
    StageTimer timer(Stage::cross_kv);
    s.items = items;
    s.capacity = capacity;
    s.length.assign(static_cast<std::size_t>(items), 0);
    const std::size_t layers = m.decoder_layers.size();
    s.self_kv.resize(layers);
    s.cross_k.resize(layers);
    s.cross_v.resize(layers);
    s.cross_k_scale.resize(layers);
    s.cross_v_scale.resize(layers);
    // Float scratch for one window at a time; what stays in the state is the 8-bit copy.
    s.kv.resize(static_cast<std::size_t>(t * 2 * d));
    for (std::size_t i = 0; i < layers; ++i) {
        // Reserved in full at the start, so that sequence b keeps its place at row b * capacity
        // however long the others grow.
        s.self_kv[i].resize(static_cast<std::size_t>(items) * static_cast<std::size_t>(std::int64_t{capacity} * 2 * d));
        s.cross_k[i].resize(static_cast<std::size_t>(items * t * d));
        s.cross_v[i].resize(static_cast<std::size_t>(items * t * d));
        s.cross_k_scale[i].resize(static_cast<std::size_t>(items * heads * t));
        s.cross_v_scale[i].resize(static_cast<std::size_t>(items * heads * t));
        for (std::int64_t b = 0; b < items; ++b) {
            timer.next(Stage::cross_kv);
            m.decoder_layers[i].cross_kv.forward(encoder_outputs.data() + b * t * d, t, s.kv.data(), *m.pool);
            timer.next(Stage::decoder_other);
            std::int8_t* k = s.cross_k[i].data() + b * t * d;
            std::int8_t* v = s.cross_v[i].data() + b * t * d;
            float* k_scale = s.cross_k_scale[i].data() + b * heads * t;
            float* v_scale = s.cross_v_scale[i].data() + b * heads * t;
            const float* kv = s.kv.data();
            // Position by position, so that each reads its [key | value] row once and in order.
            m.pool->parallel_ranges(t, 32, [&](std::int64_t r0, std::int64_t r1) {
                for (std::int64_t r = r0; r < r1; ++r) {
                    const float* row = kv + r * 2 * d;
                    for (std::int64_t h = 0; h < heads; ++h) {
                        // quantize_row returns the factor it multiplied by, and its inverse is
                        // stored, so that readers multiply to get floats back: a factor of 100 is
                        // kept as 0.01. Ranges of positions write separate rows, so they can run
                        // in parallel.
                        k_scale[h * t + r] = 1.0f / quantize_row(row + h * dh, dh, k + (h * t + r) * dh);
                        v_scale[h * t + r] = 1.0f / quantize_row(row + d + h * dh, dh, v + (h * t + r) * dh);
                    }
                }
            });
        }
    }
}

// Feeds n new tokens to each sequence named in `items`, with the tokens laid out sequence by
// sequence, and writes one hidden row per token to `out` in the same order. Sequences may have
// different lengths and may be left out of a call. An item must be listed once at most, as two
// copies would share cache rows and advance its length twice.
void decode_batch(const Model& m, BatchDecoderState& s, std::span<const int> items, std::span<const int> tokens, int n,
                  std::vector<float>& out) {
    const std::int64_t d = m.d_model, heads = m.decoder_heads, dh = d / heads, audio = m.audio_ctx;
    const std::int64_t batch = static_cast<std::int64_t>(items.size()), rows = batch * n;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    if (static_cast<std::int64_t>(tokens.size()) != rows) throw std::invalid_argument("decode_batch: token count");
    // Every sequence is checked before any is touched, so a throw here leaves the whole batch as
    // it was.
    for (int item : items) {
        if (item < 0 || item >= s.items) throw std::out_of_range("decode_batch: no such sequence");
        if (s.length[static_cast<std::size_t>(item)] + n > s.capacity)
            throw std::length_error("decode_batch: beyond the sequence's capacity");
    }
    ThreadPool& pool = *m.pool;
    const std::int64_t cache_rows = s.capacity;
    StageTimer timer(Stage::decoder_other);

    s.x.resize(static_cast<std::size_t>(rows * d));
    s.h.resize(static_cast<std::size_t>(rows * d));
    s.ctx.resize(static_cast<std::size_t>(rows * d));
    for (std::int64_t b = 0; b < batch; ++b) {
        const int item = items[static_cast<std::size_t>(b)];
        for (std::int64_t i = 0; i < n; ++i) {
            const int token = tokens[static_cast<std::size_t>(b * n + i)];
            if (token < 0 || token >= m.vocab) throw std::out_of_range("decode_batch: token id out of range");
            float* row = s.x.data() + (b * n + i) * d;
            m.embeddings->row(token, row);
            // Each sequence counts positions from its own length: with n = 1, one holding 4 tokens
            // and one holding 7 take positions 4 and 7 in the same pass.
            add_in_place(row, m.decoder_positions.data() + (s.length[static_cast<std::size_t>(item)] + i) * d, d);
        }
    }

    for (std::size_t li = 0; li < m.decoder_layers.size(); ++li) {
        const auto& layer = m.decoder_layers[li];
        float* cache = s.self_kv[li].data();

        // Self-attention: each sequence over its own cache plus its new tokens, causally.
        timer.next(Stage::decoder_norm);
        layer_norm(s.x.data(), layer.self_norm.gamma.data(), layer.self_norm.beta.data(), s.h.data(), rows, d, pool);
        timer.next(Stage::decoder_matmul);
        s.qkv.resize(static_cast<std::size_t>(rows * 3 * d));
        layer.self_qkv.forward(s.h.data(), rows, s.qkv.data(), pool);
        timer.next(Stage::decoder_other);
        for (std::int64_t b = 0; b < batch; ++b) {
            const int item = items[static_cast<std::size_t>(b)];
            // The cache is indexed by the sequence's number in the state, the working rows by its
            // place b in this call; the two differ once some sequences are left out.
            float* item_cache = cache + item * cache_rows * 2 * d;
            for (std::int64_t i = 0; i < n; ++i)
                std::copy_n(s.qkv.data() + (b * n + i) * 3 * d + d, 2 * d,
                            item_cache + (s.length[static_cast<std::size_t>(item)] + i) * 2 * d);
        }
        timer.next(Stage::decoder_self_attention);
        pool.parallel_for(static_cast<int>(batch * heads), [&](int task) {
            // With 8 heads, task 19 is the third sequence of the call (b = 2) and head 3.
            const std::int64_t b = task / heads, h = task % heads;
            const int item = items[static_cast<std::size_t>(b)];
            const std::int64_t past = s.length[static_cast<std::size_t>(item)];
            const float* item_cache = cache + item * cache_rows * 2 * d;
            thread_local std::vector<float> scores;
            scores.resize(static_cast<std::size_t>(past + n));
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t r = b * n + i;
                attend(s.qkv.data() + r * 3 * d + h * dh, item_cache + h * dh, 2 * d, item_cache + d + h * dh, 2 * d,
                       past + i + 1, dh, scale, scores.data(), s.ctx.data() + r * d + h * dh);
            }
        });
        timer.next(Stage::decoder_matmul);
        layer.self_out.forward(s.ctx.data(), rows, s.h.data(), pool);
        timer.next(Stage::decoder_other);
        add_in_place(s.x.data(), s.h.data(), rows * d);

        // Cross-attention, each sequence to its own window's audio.
        timer.next(Stage::decoder_norm);
        layer_norm(s.x.data(), layer.cross_norm.gamma.data(), layer.cross_norm.beta.data(), s.h.data(), rows, d, pool);
        timer.next(Stage::decoder_matmul);
        s.qkv.resize(static_cast<std::size_t>(rows * d));
        layer.cross_q.forward(s.h.data(), rows, s.qkv.data(), pool);
        timer.next(Stage::decoder_cross_attention);
        const std::int8_t* cross_k = s.cross_k[li].data();
        const std::int8_t* cross_v = s.cross_v[li].data();
        const float* k_scale = s.cross_k_scale[li].data();
        const float* v_scale = s.cross_v_scale[li].data();
        pool.parallel_for(static_cast<int>(batch * heads), [&](int task) {
            const std::int64_t b = task / heads, h = task % heads;
            const std::int64_t item = items[static_cast<std::size_t>(b)];
            // rows_at counts rows and indexes the scales; times dh it indexes the 8-bit values.
            // Item 1, head 2 of 8 with 1500 audio rows gives row 15000, and with dh = 64 byte
            // 960000.
            const std::int64_t rows_at = (item * heads + h) * audio, at = rows_at * dh;
            thread_local std::vector<float> scores;
            scores.resize(static_cast<std::size_t>(audio));
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t r = b * n + i;
                attend_int8(s.qkv.data() + r * d + h * dh, cross_k + at, k_scale + rows_at, cross_v + at,
                            v_scale + rows_at, audio, dh, scale, scores.data(), s.ctx.data() + r * d + h * dh);
            }
        });
        timer.next(Stage::decoder_matmul);
        layer.cross_out.forward(s.ctx.data(), rows, s.h.data(), pool);
        timer.next(Stage::decoder_other);
        add_in_place(s.x.data(), s.h.data(), rows * d);

        // Feed-forward.
        timer.next(Stage::decoder_norm);
        layer_norm(s.x.data(), layer.ffn_norm.gamma.data(), layer.ffn_norm.beta.data(), s.h.data(), rows, d, pool);
        timer.next(Stage::decoder_matmul);
        s.big.resize(static_cast<std::size_t>(rows * layer.ffn_in.out));
        layer.ffn_in.forward(s.h.data(), rows, s.big.data(), pool);
        timer.next(Stage::decoder_gelu);
        gelu(s.big.data(), rows * layer.ffn_in.out, pool);
        timer.next(Stage::decoder_matmul);
        layer.ffn_out.forward(s.big.data(), rows, s.h.data(), pool);
        timer.next(Stage::decoder_other);
        add_in_place(s.x.data(), s.h.data(), rows * d);
    }
    // Moved on after the last layer, because every layer places and reads its cache rows from the
    // old length.
    for (int item : items) s.length[static_cast<std::size_t>(item)] += n;
    out.resize(static_cast<std::size_t>(rows * d));
    timer.next(Stage::decoder_norm);
    layer_norm(s.x.data(), m.decoder_norm.gamma.data(), m.decoder_norm.beta.data(), out.data(), rows, d, pool);
}

// Writes `rows` rows of vocab scores into the caller's buffer, which can be kept between steps to
// save the allocation.
void project(const Model& m, const float* hidden, std::int64_t rows, std::vector<float>& logits) {
    const StageTimer timer(Stage::projection);
    logits.resize(static_cast<std::size_t>(rows * m.vocab));
    m.projection->forward(hidden, rows, logits.data(), *m.pool);
}

// The same product for callers without a buffer of their own; it is not counted under the
// projection stage.
std::vector<float> project(const Model& m, const float* hidden, std::int64_t rows) {
    std::vector<float> logits(static_cast<std::size_t>(rows * m.vocab));
    m.projection->forward(hidden, rows, logits.data(), *m.pool);
    return logits;
}

}  // namespace hakowake::asr
