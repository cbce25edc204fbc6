/*
 * Produces token sequences from decoder states, for one window or for a batch advancing in
 * lockstep. Both paths check the prompt, feed all but its last token in one call, then loop: feed
 * the newest token, project the hidden state to logits, mask what is forbidden, choose a token and
 * add its log-probability to the score. Each step passes in just one new token per sequence, so
 * the state has to carry the earlier ones and the steps must run in order. The single-window path
 * also applies the timestamp rules, while the batch path refuses prompts that want timestamps.
 */
#include "asr/decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "asr/stage_timer.h"
#include "asr/thread_pool.h"

namespace hakowake::asr {

namespace {

// Minus infinity drops out of every later computation: its exponential is 0, so it adds nothing to
// a softmax or a log-sum, and it can still be tested with ==.
constexpr float kDisabled = -std::numeric_limits<float>::infinity();

// Masks the half-open range [begin, end). Both ends are clamped to the row, so callers may pass
// limits beyond the vocabulary, and a range with begin >= end does nothing.
void disable_range(std::vector<float>& logits, int begin, int end) {
    begin = std::max(begin, 0);
    end = std::min<int>(end, static_cast<int>(logits.size()));
    for (int i = begin; i < end; ++i) logits[static_cast<std::size_t>(i)] = kDisabled;
}

}  // namespace

// At temperature 0 or below the generator is not touched and equal maxima go to the lowest id.
// Otherwise the draw walks the unnormalised weights: with weights 1 and 0.5 the total is 1.5, and
// a draw of 1.2 leaves 0.2 after the first token and -0.3 after the second, which is returned.
int choose_token(const float* logits, int vocab, float temperature, std::mt19937& rng) {
    const int best = static_cast<int>(std::max_element(logits, logits + vocab) - logits);
    if (temperature <= 0) return best;
    // Subtracting the maximum keeps every exponent at or below 0, so a low temperature cannot
    // overflow exp. The common factor cancels because the draw is scaled by the same total.
    const float top = logits[best];
    double total = 0;
    for (int i = 0; i < vocab; ++i)
        if (logits[i] != kDisabled) total += std::exp(static_cast<double>((logits[i] - top) / temperature));
    double at = std::uniform_real_distribution<double>(0.0, total)(rng);
    int last = best;
    for (int i = 0; i < vocab; ++i) {
        // Skipping masked tokens also keeps them out of `last`, the answer used when rounding
        // leaves `at` at 0 or just above it after the final weight.
        if (logits[i] == kDisabled) continue;
        at -= std::exp(static_cast<double>((logits[i] - top) / temperature));
        last = i;
        if (at < 0) return i;
    }
    return last;
}

double compression_ratio(const std::string& text) {
    if (text.empty()) return 0;
    // compressBound gives the worst-case size, so the buffer cannot be too small. compress then
    // overwrites `size` with the bytes really used, which is what the ratio divides by. Empty text
    // and a failed compression both yield 0.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) !=
        Z_OK)
        return 0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// Collects the ids in a set, so the result is sorted and free of duplicates. Negative ids other
// than -1 are dropped: {5, 5, -3} contributes just 5, before the special tokens are added.
std::vector<int> resolve_suppressed_tokens(const Model& m, const std::vector<int>& requested) {
    if (requested.empty()) return {};
    std::set<int> ids;
    for (int id : requested) {
        if (id == -1) {
            ids.insert(m.config.suppress_ids.begin(), m.config.suppress_ids.end());
        } else if (id >= 0) {
            ids.insert(id);
        }
    }
    const auto& t = m.tokenizer;
    // A negative id here means the tokenizer has no such token, so there is nothing to suppress.
    for (int id : {t.transcribe, t.translate, t.sot, t.sot_prev, t.sot_lm, t.no_speech})
        if (id >= 0) ids.insert(id);
    return {ids.begin(), ids.end()};
}

// While the loop runs, `seq` holds exactly `step` tokens at the top of each iteration, and the
// timestamp rules index it on that basis. Any new path through the loop must push one token or
// leave.
WindowDecodingResult greedy_decode(const Model& m, DecoderState& state, std::span<const int> prompt,
                                   const WindowDecodingOptions& o) {
    const auto& tok = m.tokenizer;
    const auto sot_it = std::find(prompt.begin(), prompt.end(), tok.sot);
    // This check also rejects an empty prompt, which makes the later calls to prompt.back() valid.
    if (sot_it == prompt.end()) throw std::invalid_argument("the prompt has no <|startoftranscript|>");
    const std::size_t sot_index = static_cast<std::size_t>(sot_it - prompt.begin());
    // The prompt's special part runs from <|startoftranscript|> through the task tokens.
    std::size_t prompt_length = sot_index;
    // Task tokens are recognised by id range alone, from the start token through no_timestamps.
    // Stopping early means something else follows, so past the next check prompt_length equals
    // prompt.size().
    while (prompt_length < prompt.size() && prompt[prompt_length] >= tok.sot &&
           prompt[prompt_length] <= tok.no_timestamps)
        ++prompt_length;
    if (prompt_length != prompt.size()) throw std::invalid_argument("text after the task tokens is not supported");
    const bool with_timestamps = prompt.back() != tok.no_timestamps;
    const int vocab = m.vocab;
    const int ts_begin = tok.timestamp_begin;
    // Inclusive: timestamps fill the vocabulary from ts_begin to its last id, hence the + 1
    // wherever this becomes the end of a range.
    const int ts_end = vocab - 1;

    WindowDecodingResult result;
    // All but the last prompt token go through the decoder together; the last one starts the loop.
    const std::span<const int> head = prompt.first(prompt_length - 1);
    int start_step = 0;
    // The no-speech probability is read from the output at the start token. If that token is the
    // last of the prompt, its output appears only at step 0 of the loop; otherwise it is already
    // among the rows computed for the head.
    const bool sot_is_start = sot_index == prompt_length - 1;
    if (!head.empty()) {
        const auto hidden = decode_tokens(m, state, head);
        if (o.return_no_speech_prob && !sot_is_start) {
            auto logits = project(m, hidden.data() + sot_index * static_cast<std::size_t>(m.d_model), 1);
            softmax_row(logits.data(), vocab);
            result.no_speech_prob = tok.no_speech >= 0 ? logits[static_cast<std::size_t>(tok.no_speech)] : 0.0f;
        }
        start_step = static_cast<int>(head.size());
    }
    // Two limits apply: half the context, and the room left after the head. With max_length 448, a
    // head of 3 tokens gives min(224, 445) = 224 steps, while a head of 300 gives min(224, 148) =
    // 148.
    const int max_steps = std::min(o.max_length / 2, o.max_length - start_step);
    const int max_initial = ts_begin + o.max_initial_timestamp_index;

    int next = prompt.back();
    std::vector<int>& seq = result.tokens;
    std::mt19937 rng(o.seed);
    for (int step = 0; step < max_steps; ++step) {
        const int input = next;
        const auto hidden = decode_tokens(m, state, std::span<const int>(&input, 1));
        std::vector<float> logits = project(m, hidden.data(), 1);
        if (step == 0 && sot_is_start && o.return_no_speech_prob) {
            // Softmax works in place, so it runs on a copy; the loop still needs the raw logits.
            // This has to precede the suppression below, which may mask the no-speech token
            // itself.
            std::vector<float> probs = logits;
            softmax_row(probs.data(), vocab);
            result.no_speech_prob = tok.no_speech >= 0 ? probs[static_cast<std::size_t>(tok.no_speech)] : 0.0f;
        }
        for (int id : o.suppress)
            if (id >= 0 && id < vocab) logits[static_cast<std::size_t>(id)] = kDisabled;
        if (step == 0)
            for (int id : o.suppress_at_start)
                if (id >= 0 && id < vocab) logits[static_cast<std::size_t>(id)] = kDisabled;

        if (with_timestamps) {
            logits[static_cast<std::size_t>(tok.no_timestamps)] = kDisabled;
            bool check_timestamp_mass = false;
            if (step == 0) {
                // Begin with a timestamp, and not a late one.
                disable_range(logits, 0, ts_begin);
                // max_initial is itself allowed. With the default index of 50, the first token can
                // be any of 51 timestamps, from 0.00 s to 1.00 s.
                disable_range(logits, max_initial + 1, ts_end + 1);
            } else {
                const int last = seq[static_cast<std::size_t>(step - 1)];
                if (last >= ts_begin) {
                    // At step 1 there is only the opening timestamp. Treating it as its own
                    // predecessor makes it count as a complete pair, so the window's first
                    // timestamp is followed by text or the end, not by another timestamp.
                    const int penultimate = step - 1 > 0 ? seq[static_cast<std::size_t>(step - 2)] : last;
                    if (penultimate >= ts_begin) {
                        // A pair is complete: text (or the end) must follow.
                        disable_range(logits, ts_begin, ts_end + 1);
                    } else {
                        // An open pair must be closed by a timestamp or the end.
                        disable_range(logits, 0, tok.eot);
                        check_timestamp_mass = true;
                    }
                } else {
                    check_timestamp_mass = true;
                }
                // Timestamps never go back.
                for (int t = step - 1; t >= 0; --t) {
                    const int token = seq[static_cast<std::size_t>(t)];
                    if (token >= ts_begin) {
                        // The range excludes `token`, so the same time may be produced again:
                        // after 1.00 s, everything earlier is masked but 1.00 s is not. This lets
                        // a segment start exactly where the previous one ended. The backward scan
                        // stops at the latest timestamp, which is enough because each one was held
                        // to the same rule.
                        disable_range(logits, ts_begin, token);
                        break;
                    }
                }
            }
            if (check_timestamp_mass) {
                // When all timestamps together are likelier than any single text token, one of
                // them comes next (the normalisation cancels out of this comparison).
                const float text_max = max_value(logits.data(), ts_begin);
                // The sum is compared with a single maximum, so timestamps can win without holding
                // the likeliest token: three at probability 0.2 total 0.6 and beat a text token at
                // 0.4. Masked entries count for nothing on either side, so this must come after
                // the other rules.
                const float timestamp_mass = log_sum_exp(logits.data() + ts_begin, ts_end - ts_begin + 1);
                if (timestamp_mass > text_max) disable_range(logits, 0, ts_begin);
            }
        }

        const int best = choose_token(logits.data(), vocab, o.temperature, rng);
        // The log-probability is taken over the masked row, so it is relative to the tokens still
        // allowed, and temperature does not enter into it. Adding it before the end test is what
        // includes the closing token in the score.
        result.score += logits[static_cast<std::size_t>(best)] - log_sum_exp(logits.data(), vocab);
        if (best == tok.eot) break;
        seq.push_back(best);
        next = best;
        if (o.loop_guard) {
            // Checked after each new token, so a loop is cut as soon as it meets the thresholds.
            // The score keeps the contributions of the tokens removed here.
            if (const std::size_t keep = loop_cut_length(seq)) {
                seq.resize(keep);
                result.loop_cut = true;
                break;
            }
        }
    }
    return result;
}

// Tries periods from the shortest up. For 5 unrelated tokens followed by A B C repeating over 16
// tokens, n is 21 and period 3 matches 13 positions, so span is 16 and the result is 21 - 16 + 3 =
// 8: the 5 tokens plus one A B C. A hit is at least p, so 0 can only mean no loop.
std::size_t loop_cut_length(std::span<const int> tokens) {
    constexpr std::size_t max_period = 40, min_span = 16, min_repeats = 4;
    const std::size_t n = tokens.size();
    for (std::size_t p = 1; p <= max_period && 2 * p <= n; ++p) {
        // The periodic tail: positions that equal the one a period before them.
        std::size_t run = 0;
        while (run + p < n && tokens[n - 1 - run] == tokens[n - 1 - run - p]) ++run;
        // `run` counts tokens equal to the one a period earlier; the first occurrence has no such
        // partner, so its p tokens are added. A single repeated token thus needs 16 copies, and a
        // phrase of 40 needs 160 tokens.
        const std::size_t span = run + p;
        if (span >= min_span && span >= min_repeats * p) return n - span + p;
    }
    return 0;
}

std::vector<WindowDecodingResult> greedy_decode_batch(const Model& m, BatchDecoderState& state,
                                                      std::span<const int> prompt, const WindowDecodingOptions& o) {
    const auto& tok = m.tokenizer;
    const auto sot_it = std::find(prompt.begin(), prompt.end(), tok.sot);
    if (sot_it == prompt.end()) throw std::invalid_argument("the prompt has no <|startoftranscript|>");
    if (prompt.back() != tok.no_timestamps) throw std::invalid_argument("batched decoding is without timestamps");
    const std::size_t sot_index = static_cast<std::size_t>(sot_it - prompt.begin());
    for (std::size_t i = sot_index; i < prompt.size(); ++i)
        if (prompt[i] < tok.sot || prompt[i] > tok.no_timestamps)
            throw std::invalid_argument("text after the task tokens is not supported");
    const int vocab = m.vocab;
    const int batch = state.items;
    const std::size_t d = static_cast<std::size_t>(m.d_model);
    ThreadPool& pool = *m.pool;

    std::vector<WindowDecodingResult> results(static_cast<std::size_t>(batch));
    // Row j of the inputs, hidden states and logits belongs to sequence active[j], whereas
    // results, next, done and rngs are indexed by the sequence number itself. The two numberings
    // diverge as soon as one sequence ends.
    std::vector<int> active(static_cast<std::size_t>(batch));
    for (int b = 0; b < batch; ++b) active[static_cast<std::size_t>(b)] = b;
    std::vector<int> inputs;
    std::vector<float> hidden, logits, picked;

    auto no_speech_of = [&](const float* row) {
        // Softmax of one row, read at <|nospeech|>, without touching the logits.
        const float lse = log_sum_exp(row, vocab);
        return tok.no_speech >= 0 ? std::exp(row[tok.no_speech] - lse) : 0.0f;
    };

    const std::span<const int> head = prompt.first(prompt.size() - 1);
    const bool sot_is_start = sot_index == prompt.size() - 1;
    if (!head.empty()) {
        inputs.clear();
        for (int b = 0; b < batch; ++b) inputs.insert(inputs.end(), head.begin(), head.end());
        decode_batch(m, state, active, inputs, static_cast<int>(head.size()), hidden);
        if (o.return_no_speech_prob && !sot_is_start) {
            picked.resize(static_cast<std::size_t>(batch) * d);
            // Hidden rows lie sequence after sequence, head.size() rows each. With a head of 3 and
            // the start token at index 0, sequence 2 is read from row 6. Gathering these rows
            // first lets one projection serve the whole batch.
            for (int b = 0; b < batch; ++b)
                std::copy_n(hidden.data() + (static_cast<std::size_t>(b) * head.size() + sot_index) * d, d,
                            picked.data() + static_cast<std::size_t>(b) * d);
            project(m, picked.data(), batch, logits);
            for (int b = 0; b < batch; ++b)
                results[static_cast<std::size_t>(b)].no_speech_prob =
                    no_speech_of(logits.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(vocab));
        }
    }
    const int start_step = static_cast<int>(head.size());
    const int max_steps = std::min(o.max_length / 2, o.max_length - start_step);

    std::vector<int> next(static_cast<std::size_t>(batch), prompt.back());
    // char rather than bool: std::vector<bool> packs several flags into one byte, and the parallel
    // loop below writes flags of different sequences at the same time.
    std::vector<char> done(static_cast<std::size_t>(batch), 0);
    std::vector<std::mt19937> rngs;
    rngs.reserve(static_cast<std::size_t>(batch));
    // One generator per sequence keeps its draws independent of thread scheduling and of when
    // other sequences finish.
    for (int b = 0; b < batch; ++b) rngs.emplace_back(o.seed + static_cast<std::uint32_t>(b));
    // max_steps is negative when the head is longer than max_length, and would turn into a huge
    // size without the clamp.
    for (auto& r : results) r.tokens.reserve(static_cast<std::size_t>(std::max(max_steps, 0)));
    for (int step = 0; step < max_steps && !active.empty(); ++step) {
        // A batch takes seconds: a stop is not left waiting for its end.
        if (o.stop && step % 8 == 0 && o.stop()) return {};
        inputs.clear();
        for (int b : active) inputs.push_back(next[static_cast<std::size_t>(b)]);
        decode_batch(m, state, active, inputs, 1, hidden);
        project(m, hidden.data(), static_cast<std::int64_t>(active.size()), logits);
        const StageTimer timer(Stage::token_choice);
        // Each call touches only its own logits row and its own sequence's entries, so no locking
        // is needed. `active` is read here and must not change until all calls are finished.
        pool.parallel_for(static_cast<int>(active.size()), [&](int j) {
            const int b = active[static_cast<std::size_t>(j)];
            WindowDecodingResult& r = results[static_cast<std::size_t>(b)];
            float* row = logits.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(vocab);
            if (step == 0 && sot_is_start && o.return_no_speech_prob) r.no_speech_prob = no_speech_of(row);
            for (int id : o.suppress)
                if (id >= 0 && id < vocab) row[id] = kDisabled;
            if (step == 0)
                for (int id : o.suppress_at_start)
                    if (id >= 0 && id < vocab) row[id] = kDisabled;
            const int best = choose_token(row, vocab, o.temperature, rngs[static_cast<std::size_t>(b)]);
            r.score += row[best] - log_sum_exp(row, vocab);
            if (best == tok.eot) {
                done[static_cast<std::size_t>(b)] = 1;
                return;
            }
            r.tokens.push_back(best);
            next[static_cast<std::size_t>(b)] = best;
            if (o.loop_guard) {
                if (const std::size_t keep = loop_cut_length(r.tokens)) {
                    r.tokens.resize(keep);
                    r.loop_cut = true;
                    done[static_cast<std::size_t>(b)] = 1;
                }
            }
        });
        const std::size_t before = active.size();
        std::erase_if(active, [&](int b) { return done[static_cast<std::size_t>(b)] != 0; });
        // Reports the total ended so far, not the number ended in this step. Sequences that merely
        // run out of steps stay active and are not reported.
        if (o.ended && active.size() != before) o.ended(batch - static_cast<int>(active.size()));
    }
    return results;
}

}  // namespace hakowake::asr
