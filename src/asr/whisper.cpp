/*
 * Recognises speech step by step. A Transcription owns a State, and next() hands out the queued
 * segments one at a time, calling produce() under the model's lock when the queue runs dry. The
 * sequential state walks the log-mel frames of the recording with a seek position that the decoded
 * timestamps move. The batched state decodes chunks of joined speech together and maps their times
 * back to the recording. Its chunks must be set before they can be decoded, either at creation or
 * by a first produce() that runs the voice filter. Both states share ownership of the model, so it
 * lives as long as a transcription needs it.
 */
#include "asr/whisper.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "asr/alignment.h"
#include "asr/decoding.h"
#include "asr/features.h"
#include "asr/model.h"
#include "asr/stage_timer.h"
#include "asr/transformer.h"
#include "asr/whisper_internal.h"

namespace hakowake::asr {

namespace {

// Python's str.isspace() for the characters a transcript can hold, so that "blank" means what
// the reference's text.strip() means.
bool is_blank(const std::string& s) {
    // The index moves only in the body, by the byte length of the sequence recognised. An empty
    // string never enters the loop and counts as blank.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
            ++i;
            continue;
        }
        // compare() clips the range at the end of the string, so a sequence cut off there is
        // unequal and nothing past the end is read.
        auto starts = [&](const char* seq) { return s.compare(i, std::char_traits<char>::length(seq), seq) == 0; };
        static const char* const wide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                           "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        for (const char* seq : wide) {
            if (starts(seq)) {
                i += std::char_traits<char>::length(seq);
                matched = true;
                break;
            }
        }
        // U+2000 to U+200A
        if (!matched && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        // The first byte that starts no whitespace sequence settles the answer, so ordinary text
        // costs one step.
        if (!matched) return false;
    }
    return true;
}

// A piece of one window's result before it is known to be worth keeping. Times are seconds in the
// recording, and the tokens still include their timestamp tokens.
struct PendingSegment {
    double start;
    double end;
    std::vector<int> tokens;
};

}  // namespace

// What every recognition in progress shares: the segments made and not yet handed out, the stop
// query, and the step that makes the next ones.
struct Transcription::State {
    // Transcription destroys the derived states through a pointer to this type, so the destructor
    // has to be virtual.
    virtual ~State() = default;
    // next() asks this only when `ready` is empty, so segments still queued are not counted as
    // work.
    virtual bool more() const = 0;  // work remains
    // A step may append nothing, for a silent window or the voice filter's pass, which is why
    // next() calls it in a loop.
    virtual void produce() = 0;     // one window or batch: appends to `ready`
    virtual std::vector<std::vector<SpeechStretch>> speech_chunks() const { return {}; }

    std::shared_ptr<Model> model;
    std::function<bool()> stop;
    double duration = 0;
    // Once set, next() returns nothing from then on. It is set at the natural end as well as at a
    // stop.
    bool finished = false;
    // Set only together with `finished`, to tell a stop from the natural end.
    bool stopped = false;
    // Counts windows (sequential) or chunks (batched) whose first decoding was cut by the loop
    // guard. Further cuts of the same audio at other temperatures are not counted again.
    int loop_guard_fired = 0;
    int loop_guard_recovered = 0;
    std::deque<Segment> ready;
};

namespace {

// The recognition of the whole samples window after window of 30 s (faster-whisper's
// sequential transcribe).
struct SequentialState final : Transcription::State {
    // With less audio than one hop, content_frames stays 0 and the recognition ends before any
    // window is decoded.
    bool more() const override { return seek < content_frames; }
    void produce() override { process_window(); }

    RecognitionOptions options;
    LogMel mel;
    std::int64_t content_frames = 0;
    // The next window's first mel frame. split_by_timestamps moves it, or process_window itself
    // when the window is skipped as silence.
    std::int64_t seek = 0;
    std::vector<int> sot_sequence;
    std::vector<int> all_tokens;  // text of the segments so far, for conditioning
    // Index into all_tokens where the prompt for the next window may begin. Moving it to the end
    // forgets the earlier text for conditioning without deleting it.
    std::size_t prompt_reset_since = 0;
    WindowDecodingOptions decoding;

    void process_window();
    std::vector<PendingSegment> split_by_timestamps(const std::vector<int>& tokens, double time_offset,
                                                    std::int64_t segment_size, double segment_duration);
};

// Cuts the tokens between each pair of adjacent timestamps and moves `seek` as a side effect. With
// B for ts_begin, the tokens B, a, B+120, B+120, b, B+250, B+250 are cut at 3 and 6. This gives 0
// to 2.40 s and 2.40 to 5.00 s after time_offset, and seek moves by 250 * 2 = 500 frames.
std::vector<PendingSegment> SequentialState::split_by_timestamps(const std::vector<int>& tokens, double time_offset,
                                                                 std::int64_t segment_size, double segment_duration) {
    // faster-whisper's _split_segments_by_timestamps, step for step.
    const int ts_begin = model->tokenizer.timestamp_begin;
    // Seconds per timestamp step, matched by the two mel frames of input_stride. The two agree
    // with the caller's time_offset only while a mel frame lasts 10 ms.
    const double precision = 0.02;
    const std::int64_t input_stride = 2;
    std::vector<PendingSegment> out;
    const std::size_t n = tokens.size();
    // Text followed by one lone timestamp means that nothing was begun after it, so the whole
    // window counts as consumed.
    const bool single_timestamp_ending = n >= 2 && tokens[n - 2] < ts_begin && ts_begin <= tokens[n - 1];
    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < n; ++i)
        if (tokens[i] >= ts_begin && tokens[i - 1] >= ts_begin) slices.push_back(i);
    if (!slices.empty()) {
        // The tail after the last pair becomes a slice of its own. n cannot be in the list
        // already, and the slice is never empty, because the token before the last is text.
        if (single_timestamp_ending) slices.push_back(n);
        std::size_t last_slice = 0;
        for (std::size_t current : slices) {
            std::vector<int> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice),
                                    tokens.begin() + static_cast<std::ptrdiff_t>(current));
            // Slices are never empty: the cut positions start at 1 or later and strictly increase,
            // so front() and back() are valid.
            const int start_pos = sliced.front() - ts_begin;
            const int end_pos = sliced.back() - ts_begin;
            out.push_back({time_offset + start_pos * precision, time_offset + end_pos * precision, std::move(sliced)});
            last_slice = current;
        }
        if (single_timestamp_ending) {
            seek += segment_size;
        } else {
            // Whatever follows the last closed pair is left out of the result and heard again,
            // because the next window starts at this timestamp.
            const int last_timestamp_pos = tokens[last_slice - 1] - ts_begin;
            seek += last_timestamp_pos * input_stride;
        }
    } else {
        // Without a pair the window is one segment. A last timestamp other than the zero one sets
        // its end, so B, a, B+150 ends after 3.00 s, while seek still moves by the whole segment.
        // No tokens at all give an empty piece, which the caller drops as blank.
        double duration = segment_duration;
        int last_timestamp = -1;
        for (int t : tokens)
            if (t >= ts_begin) last_timestamp = t;
        if (last_timestamp >= 0 && last_timestamp != ts_begin) duration = (last_timestamp - ts_begin) * precision;
        out.push_back({time_offset, time_offset + duration, tokens});
        seek += segment_size;
    }
    return out;
}

// Encodes the window at `seek` once, decodes it at rising fallback steps until a result is
// acceptable, and queues its segments. Every path that returns moves `seek` through a skip or
// split_by_timestamps.
void SequentialState::process_window() {
    const Model& m = *model;
    const auto& fs = m.config.features;
    const std::int64_t window = fs.frames_per_window();
    const double time_per_frame = static_cast<double>(fs.hop_length) / fs.sampling_rate;
    // Taken before `seek` moves, since the pieces' times are relative to where this window began.
    const double time_offset = static_cast<double>(seek) * time_per_frame;
    // The last window may hold fewer frames than the model takes. This real length, not the padded
    // one, bounds the segment's duration and the advance of seek.
    const std::int64_t segment_size = std::min(window, content_frames - seek);
    const double segment_duration = static_cast<double>(segment_size) * time_per_frame;

    const std::vector<float> features = window_features(mel, seek, segment_size, static_cast<int>(window));
    const std::vector<float> encoded = encode(m, features);
    DecoderState state = start_decoding(m, encoded);

    std::vector<int> prompt;
    const std::vector<int> previous(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since),
                                    all_tokens.end());
    if (!previous.empty()) {
        prompt.push_back(m.tokenizer.sot_prev);
        // With a context of 448 at most 223 earlier tokens are kept, the latest ones. Together
        // with the marker before them they fill half of it and leave room for new text.
        const std::size_t keep = std::min<std::size_t>(previous.size(), static_cast<std::size_t>(m.text_ctx / 2 - 1));
        prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
    }
    prompt.insert(prompt.end(), sot_sequence.begin(), sot_sequence.end());
    if (!options.with_timestamps) prompt.push_back(m.tokenizer.no_timestamps);

    WindowDecodingOptions o = decoding;
    // The limit counts the prompt as well as the new tokens, so the same max_new_tokens may fit
    // one window and exceed the context in a later one with a longer prompt.
    o.max_length = options.max_new_tokens > 0 ? static_cast<int>(prompt.size()) + options.max_new_tokens : m.text_ctx;
    if (o.max_length > m.text_ctx)
        throw std::invalid_argument("the prompt and max_new_tokens exceed the model's context");
    o.loop_guard = options.loop_guard;

    // The reference's average: the score over the tokens and the end token; undefined (and so
    // never above a threshold) when the window produced nothing.
    auto average = [](const WindowDecodingResult& x) {
        // The empty case gives NaN, and since every comparison with NaN is false, such a window
        // cannot fall back because of its log probability.
        const std::size_t n = x.tokens.size();
        return n == 0 ? std::numeric_limits<double>::quiet_NaN()
                      : static_cast<double>(x.score) / static_cast<double>(n + 1);
    };
    // The reference's generate_with_fallback, with the loop guard as one more reason.
    struct Attempt {
        WindowDecodingResult result;
        double avg_logprob;
        // True also when no compression threshold is set, so that all attempts then stay in the
        // running.
        bool within_ratio;
    };
    std::vector<Attempt> attempts;
    // An empty list still needs one attempt, made at temperature 0.
    const std::vector<float> temperatures =
        options.temperatures.empty() ? std::vector<float>{0.0f} : options.temperatures;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        // Decoding has used up the state, so each retry needs a new one. It is built from the same
        // encoding, which spares a second run of the encoder.
        if (i > 0) state = start_decoding(m, encoded);
        o.temperature = temperatures[i];
        // The seed depends only on the window's position, so decoding the same window again draws
        // from the same seed.
        o.seed = static_cast<std::uint32_t>(seek);
        WindowDecodingResult x = greedy_decode(m, state, prompt, o);
        const double avg = average(x);
        const bool within_ratio =
            !options.compression_ratio_threshold ||
            compression_ratio(m.tokenizer.decode(x.tokens)) <= *options.compression_ratio_threshold;
        bool needs_fallback = !within_ratio || x.loop_cut;
        if (options.log_prob_threshold && avg < *options.log_prob_threshold) needs_fallback = true;
        // A probably silent window with a poor score is accepted as it is, since another
        // temperature would not make speech of it. This test comes last and so overrides the
        // compression ratio and the loop guard too.
        if (options.no_speech_threshold && x.no_speech_prob > *options.no_speech_threshold &&
            options.log_prob_threshold && avg < *options.log_prob_threshold)
            needs_fallback = false;
        if (i == 0 && x.loop_cut) ++loop_guard_fired;
        // The result is moved away here, so x must not be read after this line.
        attempts.push_back({std::move(x), avg, within_ratio});
        if (!needs_fallback) {
            chosen = i;
            break;
        }
    }
    if (!chosen) {
        // Every temperature needed the fallback: the best average among the results within the
        // compression ratio, else among all (NaN, no text, counts as the worst).
        const bool any_within =
            std::any_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.within_ratio; });
        // Averages of -1.4, NaN and -1.1 choose the third: NaN does not beat -1.4, but -1.1 does.
        // A NaN in first place gives way to whatever candidate follows. There is at least one
        // attempt, so `chosen` is set when the loop ends.
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (any_within && !attempts[i].within_ratio) continue;
            if (!chosen || attempts[i].avg_logprob > attempts[*chosen].avg_logprob ||
                std::isnan(attempts[*chosen].avg_logprob))
                chosen = i;
        }
    }
    // Counts as recovered only when the first attempt looped and the one used did not.
    if (*chosen > 0 && attempts[0].result.loop_cut && !attempts[*chosen].result.loop_cut) ++loop_guard_recovered;
    const WindowDecodingResult r = std::move(attempts[*chosen].result);
    const double avg_logprob = attempts[*chosen].avg_logprob;
    // A window judged silent is passed over unless its text scored above the log probability
    // threshold. With no such threshold, the no-speech probability decides alone.
    if (options.no_speech_threshold) {
        bool skip = r.no_speech_prob > *options.no_speech_threshold;
        if (options.log_prob_threshold && avg_logprob > *options.log_prob_threshold) skip = false;
        if (skip) {
            // No segment is made and the conditioning text is left as it was.
            seek += segment_size;
            return;
        }
    }

    // This call also advances `seek`, so it has to run exactly once for a window that is kept.
    const auto pieces = split_by_timestamps(r.tokens, time_offset, segment_size, segment_duration);
    for (const auto& p : pieces) {
        std::string text = m.tokenizer.decode(p.tokens);
        // Dropped pieces do not enter all_tokens either, so they cannot influence the prompt of
        // later windows.
        if (p.start == p.end || is_blank(text)) continue;
        all_tokens.insert(all_tokens.end(), p.tokens.begin(), p.tokens.end());
        Segment s;
        s.start = p.start;
        s.end = p.end;
        s.text = std::move(text);
        s.tokens = p.tokens;
        // The score belongs to the whole window, so all segments cut from it carry the same value.
        s.avg_logprob = avg_logprob;
        s.no_speech_prob = r.no_speech_prob;
        ready.push_back(std::move(s));
    }
    // Done after the window's tokens were added, so that the next window sees none of them.
    if (!options.condition_on_previous_text) prompt_reset_since = all_tokens.size();
}

}  // namespace

namespace detail {

Transcription Internals::make(std::unique_ptr<Transcription::State> state) { return Transcription(std::move(state)); }

// Copied field by field: an option added to both structs needs a line here, or the voice filter
// runs with its default.
VadOptions vad_options(const VoiceFilterOptions& o) {
    VadOptions v;
    v.threshold = o.threshold;
    v.neg_threshold = o.neg_threshold;
    v.min_speech_duration_ms = o.min_speech_duration_ms;
    v.max_speech_duration_s = o.max_speech_duration_s;
    v.min_silence_duration_ms = o.min_silence_duration_ms;
    v.speech_pad_ms = o.speech_pad_ms;
    return v;
}

// Builds the start of decoding: the optional earlier text behind its marker, the start token,
// language and task for a multilingual model, then the no-timestamps token. The task is always
// transcription, and a model with one language ignores `language`.
std::vector<int> batched_prompt(const Model& m, const std::string& language, const std::string& initial_prompt) {
    const auto& tok = m.tokenizer;
    std::vector<int> prompt;
    if (!initial_prompt.empty()) {
        const std::vector<int> previous = tok.encode(initial_prompt);
        if (!previous.empty()) {
            prompt.push_back(tok.sot_prev);
            // As in the reference: at most half the context, the end of the text kept.
            const std::size_t keep =
                std::min<std::size_t>(previous.size(), static_cast<std::size_t>(m.text_ctx / 2 - 1));
            prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
        }
    }
    prompt.push_back(tok.sot);
    if (m.multilingual()) {
        const int id = tok.id("<|" + language + "|>");
        if (id < 0) throw std::invalid_argument("the model knows no language \"" + language + "\"");
        prompt.push_back(id);
        prompt.push_back(tok.transcribe);
    }
    // Must stay the last token, because callers that need the sequence without it remove it with
    // pop_back().
    prompt.push_back(tok.no_timestamps);
    return prompt;
}

}  // namespace detail

namespace {

// The batched recognition: chunks of joined speech, `batch_size` of them through the encoder
// and the decoder at a time, each chunk one segment. With the voice filter, its pass over the
// whole recording is the first step.
struct BatchedState final : Transcription::State {
    // A voice filter still present counts as work, since the number of chunks is not known until
    // its pass is done.
    bool more() const override { return vad.has_value() || next_chunk < chunks.size(); }
    void produce() override;
    // Appends to the chunks, starts the offsets at 0 and builds the time map from the given spans
    // only, so it is meant to be called once per recognition.
    void set_chunks(const std::vector<std::vector<SpeechSpan>>& chunks);
    std::vector<std::vector<SpeechStretch>> speech_chunks() const override;
    // Decodes the chunks of the batch that the loop guard cut again at the fallback temperatures;
    // false when a stop was asked meanwhile.
    bool retry_loops(std::vector<WindowDecodingResult>& results, int capacity);
    // Reports the work done: the voice filter's pass, then `chunks_done` chunks (parts of a chunk
    // count: see kEncodingShare).
    void report_progress(double chunks_done) const;
    // A stop asked inside a batch: the batch's work is dropped and nothing more comes.
    void abandon() {
        finished = true;
        stopped = true;
        ready.clear();
    }

    // Read again for every batch, so whatever it reads from has to stay valid until the
    // recognition ends.
    SampleSource samples;
    BatchedOptions options;
    std::optional<SileroVad> vad;  // until its pass is done
    std::vector<std::vector<SpeechSpan>> chunks;
    // Runs parallel to `chunks`: the same index means the same chunk.
    std::vector<double> chunk_offset;  // seconds of joined speech before each chunk
    // Filled by set_chunks. produce() dereferences it without a test, which holds because there
    // are no chunks to decode before that.
    std::optional<SpeechTimestampsMap> time_map;
    // The first chunk not yet taken by a batch. It moves at the start of a batch, not at its end.
    std::size_t next_chunk = 0;
    std::vector<int> prompt;
    std::vector<int> sot_sequence;  // the alignment pass's start (without the prompt, as the reference)
    WindowDecodingOptions decoding;
    double last_speech_timestamp = 0;  // on the speech time line, carried from chunk to chunk
    // Kept from batch to batch.
    std::vector<float> audio, encoded;
    // After decoding it still holds the batch's state, from which each chunk's word alignment
    // starts.
    BatchDecoderState decoder;
};

void BatchedState::set_chunks(const std::vector<std::vector<SpeechSpan>>& given) {
    // Spans inside the samples only, empty ones dropped; chunks in order of time.
    const auto& fs = model->config.features;
    const std::int64_t total = samples.count;
    std::vector<SpeechSpan> all_spans;
    double offset = 0;
    for (auto& chunk : given) {
        std::vector<SpeechSpan> kept;
        std::int64_t length = 0;
        for (auto span : chunk) {
            span.start = std::clamp<std::int64_t>(span.start, 0, total);
            // Clamped from the start upwards, so a reversed span becomes empty rather than
            // negative. With 16000 samples, 15000 to 20000 becomes 15000 to 16000, and 17000 to
            // 18000 becomes empty and is dropped.
            span.end = std::clamp<std::int64_t>(span.end, span.start, total);
            if (span.end == span.start) continue;
            kept.push_back(span);
            length += span.end - span.start;
        }
        // Chunks left without a span take no place in the batch, and this also removes the empty
        // ones that merge_speech_chunks can give.
        if (kept.empty()) continue;
        all_spans.insert(all_spans.end(), kept.begin(), kept.end());
        chunks.push_back(std::move(kept));
        // Stored before this chunk's own length is added: chunks of 12 s and 20 s get the offsets
        // 0 and 12.
        chunk_offset.push_back(offset);
        offset += static_cast<double>(length) / fs.sampling_rate;
    }
    // The map gets the same clamped spans in the same order as the offsets were summed, otherwise
    // speech times would be restored to the wrong place.
    time_map.emplace(all_spans, fs.sampling_rate);
}

// Before the voice filter's pass has ended there are no chunks and the result is empty.
std::vector<std::vector<SpeechStretch>> BatchedState::speech_chunks() const {
    const double rate = model->config.features.sampling_rate;
    std::vector<std::vector<SpeechStretch>> out;
    out.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        std::vector<SpeechStretch>& stretches = out.emplace_back();
        for (const SpeechSpan& span : chunk)
            stretches.push_back({static_cast<double>(span.start) / rate, static_cast<double>(span.end) / rate});
    }
    return out;
}

// Decodes only the cut chunks again, one temperature after another, and replaces a result once a
// retry passes. If chunks 1 and 4 looped and 4 passes at the first temperature, the second decodes
// chunk 1 alone. A chunk that never passes keeps its cut result.
bool BatchedState::retry_loops(std::vector<WindowDecodingResult>& results, int capacity) {
    const Model& m = *model;
    // Number of floats in one chunk's encoding, the stride between chunks in `encoded`.
    const std::size_t block = static_cast<std::size_t>(m.audio_ctx) * static_cast<std::size_t>(m.d_model);
    std::vector<std::size_t> looping;
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].loop_cut) looping.push_back(i);
    loop_guard_fired += static_cast<int>(looping.size());
    std::vector<float> retry_encoded;
    // The retries decode in a state of their own: the batch's keeps every window's keys and
    // values for the word times.
    BatchDecoderState retry;
    for (const float temperature : options.fallback_temperatures) {
        if (looping.empty()) break;
        // The encodings of the looping chunks are packed side by side, since the batch decoder
        // takes them as one contiguous block. Position j there belongs to chunk looping[j] of the
        // batch.
        retry_encoded.resize(looping.size() * block);
        for (std::size_t j = 0; j < looping.size(); ++j)
            std::copy_n(encoded.begin() + static_cast<std::ptrdiff_t>(looping[j] * block), block,
                        retry_encoded.begin() + static_cast<std::ptrdiff_t>(j * block));
        start_batch_decoding(m, retry_encoded, static_cast<int>(looping.size()), capacity, retry);
        WindowDecodingOptions o = decoding;
        o.temperature = temperature;
        // produce() has already moved next_chunk past this batch, so the seed differs from batch
        // to batch but is the same in every run with the same chunks and batch size.
        o.seed = static_cast<std::uint32_t>(next_chunk);
        auto retried = greedy_decode_batch(m, retry, prompt, o);
        // At least one chunk was handed in, so an empty answer can only mean a stop.
        if (retried.empty()) return false;
        std::vector<std::size_t> still;
        for (std::size_t j = 0; j < looping.size(); ++j) {
            WindowDecodingResult& r = retried[j];
            // Leaving the loop is not enough: text that compresses better than 2.4 to 1 is still
            // too repetitive and is tried again.
            if (!r.loop_cut && compression_ratio(m.tokenizer.decode(r.tokens)) <= 2.4) {
                results[looping[j]] = std::move(r);
                ++loop_guard_recovered;
            } else {
                still.push_back(looping[j]);
            }
        }
        looping = std::move(still);
    }
    return true;
}

// Shares of the work as measured on a reading with base: the voice filter's pass over the whole
// recording is about a hundredth of the recognition; a chunk's work is its encoding, its share of
// the batch's decoding and its word alignment, in these parts (the rest is the alignment's).
constexpr double kVoiceFilterShare = 0.01;
constexpr double kEncodingShare = 0.55;
constexpr double kDecodingShare = 0.25;

// Maps chunks done onto the part of the scale left after the voice filter. With the filter and 2
// of 4 chunks done it reports 0.01 + 0.99 * 0.5 = 0.505.
void BatchedState::report_progress(double chunks_done) const {
    if (!options.progress) return;
    const double filter = options.voice_filter ? kVoiceFilterShare : 0.0;
    const double chunk_share = chunks.empty() ? 0.0 : chunks_done / static_cast<double>(chunks.size());
    options.progress(std::min(1.0, filter + (1.0 - filter) * chunk_share));
}

// With a voice filter present, the call only finds the speech and sets the chunks, and later calls
// decode them. Otherwise it encodes, decodes, retries and aligns one batch, in that order, since
// each step reads what the one before left.
void BatchedState::produce() {
    if (vad) {
        // A stopped pass returns no spans, just as a recording without speech does. This flag
        // tells the two apart.
        bool go_on = true;
        StageTimer timer(Stage::voice_filter);
        const auto spans =
            get_speech_timestamps(samples, *vad, detail::vad_options(options.voice), [this, &go_on](double done) {
                if (options.progress) options.progress(kVoiceFilterShare * done);
                go_on = !(stop && stop());
                return go_on;
            });
        timer.stop();
        // Ends the filter's phase for more() and frees its weights. Without it the next call would
        // run the whole pass again.
        vad.reset();
        if (!go_on) return abandon();
        std::vector<std::vector<SpeechSpan>> joined;
        // Only the spans are taken over. The chunks' places on the speech time line are worked out
        // again in set_chunks.
        for (auto& chunk : merge_speech_chunks(spans, model->config.features.chunk_length))
            joined.push_back(std::move(chunk.spans));
        set_chunks(joined);
        if (chunks.empty() && options.progress) options.progress(1.0);  // nothing to recognise: all done
        return;
    }
    const Model& m = *model;
    const auto& fs = m.config.features;
    const std::int64_t t = m.audio_ctx, d = m.d_model;
    const int window = fs.frames_per_window();
    const std::size_t first = next_chunk;
    // The last batch may be smaller: 20 chunks at a batch size of 8 give 8, 8 and 4. A batch size
    // below 1 is taken as 1, so each call makes progress.
    const int items = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options.batch_size, 1)), chunks.size() - first));
    next_chunk += static_cast<std::size_t>(items);

    // Each chunk's features on their own (their clamp at the maximum is the chunk's), zero-padded
    // to a window. The encoder runs chunk after chunk: at 1500 rows per product its matrices are
    // already as efficient as they get, and one chunk's scratch is all it needs.
    encoded.resize(static_cast<std::size_t>(items * t * d));
    std::vector<double> durations(static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i) {
        audio.clear();
        for (const auto& span : chunks[first + static_cast<std::size_t>(i)]) {
            // The spans are laid end to end without the silence between them. The subspan must be
            // taken after the resize, which may move the buffer.
            const std::size_t at = audio.size();
            audio.resize(at + static_cast<std::size_t>(span.end - span.start));
            samples.read(span.start, std::span<float>(audio).subspan(at));
        }
        // Measured before padding, so that the segment's end and the alignment cover only real
        // audio.
        durations[static_cast<std::size_t>(i)] = static_cast<double>(audio.size()) / fs.sampling_rate;
        StageTimer timer(Stage::features);
        const LogMel mel = log_mel(audio, fs, m.pool.get());
        // The last mel frame is left out, as the sequential way does through content_frames.
        const std::vector<float> features = window_features(mel, 0, mel.frames - 1, window);
        timer.stop();
        const std::vector<float> out = encode(m, features, stop);
        if (out.empty() || (stop && stop())) return abandon();  // empty: stopped inside the encoder
        std::copy(out.begin(), out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(i * t * d));
        report_progress(static_cast<double>(first) + kEncodingShare * (i + 1));
    }

    // All of the prompt but its last token. For 4 prompt tokens and a limit of 448, head is 3,
    // max_steps min(224, 445) = 224 and capacity 227, about half the memory that the full context
    // would take.
    const int head = static_cast<int>(prompt.size()) - 1;
    const int max_steps = std::min(decoding.max_length / 2, decoding.max_length - head);
    const int capacity = std::min(m.text_ctx, head + std::max(max_steps, 1));
    start_batch_decoding(m, encoded, items, capacity, decoder);
    decoding.stop = stop;
    // Called during decoding with the number of chunks that have ended, so the progress bar moves
    // inside a long batch.
    decoding.ended = [this, first, items](int ended) {
        report_progress(static_cast<double>(first) + kEncodingShare * items + kDecodingShare * ended);
    };
    auto results = greedy_decode_batch(m, decoder, prompt, decoding);
    // Cleared before the retries, which copy these options and would otherwise report their own
    // counts as the batch's and move the progress backwards.
    decoding.ended = nullptr;
    if (results.empty()) return abandon();
    if (!retry_loops(results, capacity)) return abandon();

    for (int i = 0; i < items; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        const double offset = chunk_offset[first + static_cast<std::size_t>(i)];
        const double duration = durations[static_cast<std::size_t>(i)];
        // Times on the speech time line first; word times as the reference's batched pipeline
        // computes them (the window's offset in whole frames, the attention read over the
        // chunk's duration rounded up to whole seconds); then back to the recording.
        std::vector<AlignedSegment> pieces(1);
        pieces[0].start = offset;
        pieces[0].end = offset + duration;
        pieces[0].tokens = r.tokens;
        if (options.word_timestamps) {
            // An offset of 12.3456 s is cut to 12.34, and a duration of 7.2 s is read as 8 s, or
            // 800 frames.
            const double time_offset = static_cast<double>(static_cast<std::int64_t>(offset * 100)) / 100;
            const auto num_frames = static_cast<std::int64_t>(std::ceil(duration) * 100);
            const StageTimer timer(Stage::alignment);
            // Each chunk's alignment takes the value left by the one before, so chunks have to be
            // aligned in order. This happens before the blank test, so chunks without text take
            // part too.
            last_speech_timestamp =
                add_word_timestamps(m, start_decoding(m, decoder, i), sot_sequence, pieces, time_offset, num_frames,
                                    last_speech_timestamp, options.language);
        }
        restore_speech_timestamps(pieces, *time_map);
        std::string text = m.tokenizer.decode(r.tokens);
        // Skips this chunk's progress report as well; the report after the loop makes up for it.
        if (is_blank(text)) continue;
        Segment s;
        s.start = pieces[0].start;
        s.end = pieces[0].end;
        s.text = std::move(text);
        s.tokens = r.tokens;
        // One is added for the end token, whose probability is part of the score.
        s.avg_logprob = static_cast<double>(r.score) / static_cast<double>(r.tokens.size() + 1);
        s.no_speech_prob = r.no_speech_prob;
        for (auto& w : pieces[0].words) s.words.push_back({w.start, w.end, std::move(w.word), w.probability});
        // Has to follow the restoring of times, because the spans and their onsets lie on the
        // recording's time line.
        detail::clamp_to_speech_onsets(s.words, chunks[first + static_cast<std::size_t>(i)], fs.sampling_rate);
        ready.push_back(std::move(s));
        report_progress(static_cast<double>(first) + (kEncodingShare + kDecodingShare) * items +
                        (1.0 - kEncodingShare - kDecodingShare) * (i + 1));
    }
    report_progress(static_cast<double>(first + static_cast<std::size_t>(items)));
}

}  // namespace

namespace detail {

namespace {

// Prepares everything but the chunks. The caller must then either call set_chunks or put in a
// voice filter, or the recognition ends at once with nothing.
std::unique_ptr<BatchedState> batched_state(const WhisperModel& model, SampleSource samples,
                                            const BatchedOptions& options, std::function<bool()> stop) {
    auto s = std::make_unique<BatchedState>();
    s->model = Internals::shared_model(model);
    const Model& m = *s->model;
    const auto& fs = m.config.features;
    s->stop = std::move(stop);
    // The count is read before the source is moved away on the next line.
    s->duration = static_cast<double>(samples.count) / fs.sampling_rate;
    s->samples = std::move(samples);
    s->options = options;
    s->prompt = batched_prompt(m, options.language, options.initial_prompt);
    // Built without the initial prompt, which therefore steers the decoding but not the alignment.
    s->sot_sequence = batched_prompt(m, options.language, "");
    s->sot_sequence.pop_back();  // <|notimestamps|>: the alignment pass adds it
    s->decoding.suppress = resolve_suppressed_tokens(m, {-1});
    s->decoding.suppress_at_start = m.config.suppress_ids_begin;
    s->decoding.loop_guard = options.loop_guard;
    s->decoding.max_length =
        options.max_new_tokens > 0 ? static_cast<int>(s->prompt.size()) + options.max_new_tokens : m.text_ctx;
    // The batched prompt never changes, so a limit that does not fit is reported at creation and
    // not at the first segment.
    if (s->decoding.max_length > m.text_ctx)
        throw std::invalid_argument("the prompt and max_new_tokens exceed the model's context");

    return s;
}

}  // namespace

// Moves a word that starts in the padding to where speech was heard. With a span from sample 8000,
// onset 14400 and 16 kHz, a word from 0.60 to 1.20 s has its middle in the span and now starts at
// 0.90. One from 0.55 to 0.70 ends before the onset and shrinks to zero length at 0.70.
void clamp_to_speech_onsets(std::vector<Word>& words, std::span<const SpeechSpan> spans, int sample_rate) {
    for (Word& w : words) {
        const double middle = (w.start + w.end) / 2 * sample_rate;
        for (const SpeechSpan& span : spans) {
            // The end is exclusive, so a middle on the border of two touching spans belongs to the
            // later one. A word whose middle lies in no span stays as it is.
            if (middle < static_cast<double>(span.start) || middle >= static_cast<double>(span.end)) continue;
            if (span.onset >= 0) {
                // Rounded to hundredths like the restored word times, so that the two are compared
                // on the same grid.
                const double onset = round_decimal(static_cast<double>(span.onset) / sample_rate, 2);
                if (w.start < onset) w.start = std::min(onset, w.end);
            }
            break;
        }
    }
}

// For chunks chosen by the caller: no voice filter is loaded and the first step already decodes.
// `samples` is not copied and must outlive the Transcription.
Transcription transcribe_chunks(const WhisperModel& model, std::span<const float> samples,
                                const std::vector<std::vector<SpeechSpan>>& chunks, const BatchedOptions& options,
                                std::function<bool()> stop) {
    auto s = batched_state(model, samples_in_memory(samples), options, std::move(stop));
    s->set_chunks(chunks);
    return Internals::make(std::move(s));
}

}  // namespace detail

SampleSource samples_in_memory(std::span<const float> samples) {
    // The function holds a view, not the samples, so their memory must outlive the source. The
    // range is not checked: the caller must ask only for samples below the count.
    return SampleSource{static_cast<std::int64_t>(samples.size()), [samples](std::int64_t first, std::span<float> out) {
                            std::copy_n(samples.begin() + first, out.size(), out.begin());
                        }};
}

Transcription::Transcription(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the old object without a state, so it may then only be destroyed or assigned to.
Transcription::Transcription(Transcription&&) noexcept = default;
Transcription& Transcription::operator=(Transcription&&) noexcept = default;
// Defined here, where State is complete, because unique_ptr cannot delete an incomplete type.
Transcription::~Transcription() = default;

// Repeats stop query, queue, end test and production until a segment is there or the work is over.
// Calls after the end return nothing and ask nothing.
std::optional<Segment> Transcription::next() {
    State& s = *state_;
    while (!s.finished) {
        // Asked before every segment, so that a stop takes effect between any two of them.
        if (s.stop && s.stop()) {
            s.finished = true;
            s.stopped = true;
            // Segments already made but not handed out are dropped, so a stop yields nothing
            // further.
            s.ready.clear();
            break;
        }
        if (!s.ready.empty()) {
            Segment out = std::move(s.ready.front());
            s.ready.pop_front();
            return out;
        }
        if (!s.more()) {
            s.finished = true;
            break;
        }
        // Held for one window or batch only, so several transcriptions on one model take turns.
        // The stop and progress callbacks that run inside produce() do so with this lock held, so
        // they must not call anything that takes it, such as score_text.
        std::lock_guard<std::mutex> lock(s.model->busy);
        s.produce();
    }
    return std::nullopt;
}

double Transcription::duration() const { return state_->duration; }
bool Transcription::stopped() const { return state_->stopped; }
int Transcription::loop_guard_fired() const { return state_->loop_guard_fired; }
int Transcription::loop_guard_recovered() const { return state_->loop_guard_recovered; }
std::vector<std::vector<SpeechStretch>> Transcription::speech_chunks() const { return state_->speech_chunks(); }

WhisperModel::WhisperModel(std::shared_ptr<Model> model) : model_(std::move(model)) {}
WhisperModel::~WhisperModel() = default;

std::shared_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& model_dir, const LoadOptions& options) {
    return std::shared_ptr<WhisperModel>(new WhisperModel(load_model(model_dir, options, detect_isa())));
}

// Computes the log-mel of the whole recording at once and leaves encoding and decoding to next().
// The state keeps the features and not the samples.
Transcription WhisperModel::transcribe(std::span<const float> samples, const RecognitionOptions& options,
                                       std::function<bool()> stop) const {
    auto s = std::make_unique<SequentialState>();
    s->model = model_;
    s->options = options;
    s->stop = std::move(stop);
    const Model& m = *model_;
    const auto& tok = m.tokenizer;

    int language = -1;
    if (m.multilingual()) {
        language = tok.id("<|" + options.language + "|>");
        if (language < 0) throw std::invalid_argument("the model knows no language \"" + options.language + "\"");
        s->sot_sequence = {tok.sot, language, options.translate ? tok.translate : tok.transcribe};
    } else {
        // A model with one language has no language or task tokens, so options.language and
        // options.translate have no effect here.
        s->sot_sequence = {tok.sot};
    }
    s->decoding.suppress = resolve_suppressed_tokens(m, options.suppress_tokens);
    if (options.suppress_blank) s->decoding.suppress_at_start = m.config.suppress_ids_begin;
    // Turns seconds into timestamp steps of 0.02 s: 1.0 s becomes 50. Rounding avoids losing a
    // step when the quotient falls just below a whole number.
    s->decoding.max_initial_timestamp_index = static_cast<int>(std::lround(options.max_initial_timestamp / 0.02));

    const auto& fs = m.config.features;
    s->duration = static_cast<double>(samples.size()) / fs.sampling_rate;
    // Less than one hop holds no complete frame: nothing to recognise (as in the reference).
    if (samples.size() >= static_cast<std::size_t>(fs.hop_length)) {
        // The log-mel runs on the model's thread pool, which a recognition in progress may be
        // using.
        std::lock_guard<std::mutex> lock(m.busy);
        s->mel = log_mel(samples, fs, m.pool.get());
        // One frame fewer than computed: the last one is not counted as content.
        s->content_frames = s->mel.frames - 1;
    }
    return Transcription(std::move(s));
}

Transcription WhisperModel::transcribe_batched(std::span<const float> samples, const BatchedOptions& options,
                                               std::function<bool()> stop) const {
    return transcribe_batched(samples_in_memory(samples), options, std::move(stop));
}

Transcription WhisperModel::transcribe_batched(SampleSource samples, const BatchedOptions& options,
                                               std::function<bool()> stop) const {
    // Read first, because the source is moved into the state on the next line.
    const std::int64_t total = samples.count;
    auto s = detail::batched_state(*this, std::move(samples), options, std::move(stop));
    if (options.voice_filter) {
        if (options.voice_filter_model.empty())
            throw ModelError("the voice filter needs its model (silero_vad_v6.onnx)");
        // The weights are loaded now, so a bad file fails in this call, while the pass over the
        // recording waits for the first next().
        s->vad.emplace(SileroVad::load(options.voice_filter_model));
    } else {
        // Without the voice filter: the samples in windows of 30 s.
        const auto& fs = model_->config.features;
        const std::int64_t step = static_cast<std::int64_t>(fs.chunk_length) * fs.sampling_rate;
        std::vector<std::vector<SpeechSpan>> chunks;
        // At 16 kHz and 30 s, 800000 samples give 0 to 480000 and 480000 to 800000. No samples
        // give no chunks. The onset keeps its default of -1, so word starts are not moved.
        for (std::int64_t at = 0; at < total; at += step) chunks.push_back({{at, std::min(total, at + step)}});
        s->set_chunks(chunks);
    }
    return detail::Internals::make(std::move(s));
}

// Scores a given text against the audio instead of recognising it. Encoding the texts needs no
// lock; only the pass through the model does.
std::vector<float> WhisperModel::score_text(std::span<const float> audio, const std::string& text,
                                            const std::string& prompt, const std::string& language) const {
    const Model& m = *model_;
    std::vector<int> sot_sequence = detail::batched_prompt(m, language, "");
    sot_sequence.pop_back();  // <|notimestamps|>, which the scoring pass adds
    const std::vector<int> tokens = m.tokenizer.encode(text);
    const std::vector<int> prompt_tokens = prompt.empty() ? std::vector<int>{} : m.tokenizer.encode(prompt);
    std::lock_guard<std::mutex> lock(m.busy);
    return score_audio(m, audio, sot_sequence, tokens, prompt_tokens).log_probs;
}

// Gives one list of log probabilities for each candidate. All candidates go into a single call
// with the same audio and prompt, so the audio is handed over once rather than once per text.
std::vector<std::vector<float>> WhisperModel::score_texts(std::span<const float> audio,
                                                          const std::vector<std::string>& texts,
                                                          const std::string& prompt, const std::string& language,
                                                          bool short_window) const {
    const Model& m = *model_;
    std::vector<int> sot_sequence = detail::batched_prompt(m, language, "");
    sot_sequence.pop_back();  // <|notimestamps|>, which the scoring pass adds
    std::vector<std::vector<int>> candidates;
    candidates.reserve(texts.size());
    for (const std::string& text : texts) candidates.push_back(m.tokenizer.encode(text));
    const std::vector<int> prompt_tokens = prompt.empty() ? std::vector<int>{} : m.tokenizer.encode(prompt);
    std::lock_guard<std::mutex> lock(m.busy);
    std::vector<std::vector<float>> result;
    for (ForcedScore& s : score_audio(m, audio, sot_sequence, candidates, prompt_tokens, short_window))
        result.push_back(std::move(s.log_probs));
    return result;
}

std::vector<int> WhisperModel::tokenize(const std::string& text) const { return model_->tokenizer.encode(text); }

bool WhisperModel::multilingual() const { return model_->multilingual(); }
int WhisperModel::n_mels() const { return model_->n_mels; }
int WhisperModel::threads() const { return model_->pool->size(); }
// The pool belongs to the shared model, so the change reaches every transcription using it,
// although the method is const.
void WhisperModel::set_active_threads(int threads) const { model_->pool->set_active_threads(threads); }
int WhisperModel::active_threads() const { return model_->pool->active_threads(); }
std::size_t WhisperModel::weight_bytes() const { return model_->weight_bytes(); }
std::string WhisperModel::kernel_name() const { return isa_name(model_->isa); }

}  // namespace hakowake::asr
