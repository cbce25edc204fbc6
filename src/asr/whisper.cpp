#include "asr/whisper.h"

#include <cmath>
#include <deque>
#include <limits>

#include "asr/decoding.h"
#include "asr/features.h"
#include "asr/model.h"
#include "asr/transformer.h"

namespace hakowake::asr {

namespace {

// Python's str.isspace() for the characters a transcript can hold, so that "blank" means what
// the reference's text.strip() means.
bool is_blank(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
            ++i;
            continue;
        }
        auto starts = [&](const char* seq) { return s.compare(i, std::char_traits<char>::length(seq), seq) == 0; };
        static const char* const wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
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
        if (!matched) return false;
    }
    return true;
}

struct PendingSegment {
    double start;
    double end;
    std::vector<int> tokens;
};

}  // namespace

struct Transcription::State {
    std::shared_ptr<Model> model;
    RecognitionOptions options;
    std::function<bool()> stop;
    LogMel mel;
    double duration = 0;
    std::int64_t content_frames = 0;
    std::int64_t seek = 0;
    bool finished = false;
    bool stopped = false;
    std::vector<int> sot_sequence;
    std::vector<int> all_tokens;  // text of the segments so far, for conditioning
    std::size_t prompt_reset_since = 0;
    WindowDecodingOptions decoding;
    std::deque<Segment> ready;

    void process_window();
    std::vector<PendingSegment> split_by_timestamps(const std::vector<int>& tokens, double time_offset,
                                                    std::int64_t segment_size, double segment_duration);
};

std::vector<PendingSegment> Transcription::State::split_by_timestamps(const std::vector<int>& tokens, double time_offset,
                                                                       std::int64_t segment_size,
                                                                       double segment_duration) {
    // faster-whisper's _split_segments_by_timestamps, step for step.
    const int ts_begin = model->tokenizer.timestamp_begin;
    const double precision = 0.02;
    const std::int64_t input_stride = 2;
    std::vector<PendingSegment> out;
    const std::size_t n = tokens.size();
    const bool single_timestamp_ending = n >= 2 && tokens[n - 2] < ts_begin && ts_begin <= tokens[n - 1];
    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < n; ++i)
        if (tokens[i] >= ts_begin && tokens[i - 1] >= ts_begin) slices.push_back(i);
    if (!slices.empty()) {
        if (single_timestamp_ending) slices.push_back(n);
        std::size_t last_slice = 0;
        for (std::size_t current : slices) {
            std::vector<int> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice),
                                    tokens.begin() + static_cast<std::ptrdiff_t>(current));
            const int start_pos = sliced.front() - ts_begin;
            const int end_pos = sliced.back() - ts_begin;
            out.push_back({time_offset + start_pos * precision, time_offset + end_pos * precision, std::move(sliced)});
            last_slice = current;
        }
        if (single_timestamp_ending) {
            seek += segment_size;
        } else {
            const int last_timestamp_pos = tokens[last_slice - 1] - ts_begin;
            seek += last_timestamp_pos * input_stride;
        }
    } else {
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

void Transcription::State::process_window() {
    const Model& m = *model;
    const auto& fs = m.config.features;
    const std::int64_t window = fs.frames_per_window();
    const double time_per_frame = static_cast<double>(fs.hop_length) / fs.sampling_rate;
    const double time_offset = static_cast<double>(seek) * time_per_frame;
    const std::int64_t segment_size = std::min(window, content_frames - seek);
    const double segment_duration = static_cast<double>(segment_size) * time_per_frame;

    const std::vector<float> features = window_features(mel, seek, segment_size, static_cast<int>(window));
    const std::vector<float> encoded = encode(m, features);
    DecoderState state = start_decoding(m, encoded);

    std::vector<int> prompt;
    const std::vector<int> previous(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since), all_tokens.end());
    if (!previous.empty()) {
        prompt.push_back(m.tokenizer.sot_prev);
        const std::size_t keep = std::min<std::size_t>(previous.size(), static_cast<std::size_t>(m.text_ctx / 2 - 1));
        prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
    }
    prompt.insert(prompt.end(), sot_sequence.begin(), sot_sequence.end());
    if (!options.with_timestamps) prompt.push_back(m.tokenizer.no_timestamps);

    WindowDecodingOptions o = decoding;
    o.max_length = options.max_new_tokens > 0 ? static_cast<int>(prompt.size()) + options.max_new_tokens : m.text_ctx;
    if (o.max_length > m.text_ctx) throw std::invalid_argument("the prompt and max_new_tokens exceed the model's context");
    const WindowDecodingResult r = greedy_decode(m, state, prompt, o);

    // The reference's average: the score over the tokens and the end token; undefined (and so
    // never above a threshold) when the window produced nothing.
    const std::size_t length = r.tokens.size();
    const double avg_logprob =
        length == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r.score) / static_cast<double>(length + 1);
    if (options.no_speech_threshold) {
        bool skip = r.no_speech_prob > *options.no_speech_threshold;
        if (options.log_prob_threshold && avg_logprob > *options.log_prob_threshold) skip = false;
        if (skip) {
            seek += segment_size;
            return;
        }
    }

    const auto pieces = split_by_timestamps(r.tokens, time_offset, segment_size, segment_duration);
    for (const auto& p : pieces) {
        std::string text = m.tokenizer.decode(p.tokens);
        if (p.start == p.end || is_blank(text)) continue;
        all_tokens.insert(all_tokens.end(), p.tokens.begin(), p.tokens.end());
        Segment s;
        s.start = p.start;
        s.end = p.end;
        s.text = std::move(text);
        s.tokens = p.tokens;
        s.avg_logprob = avg_logprob;
        s.no_speech_prob = r.no_speech_prob;
        ready.push_back(std::move(s));
    }
    if (!options.condition_on_previous_text) prompt_reset_since = all_tokens.size();
}

Transcription::Transcription(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transcription::Transcription(Transcription&&) noexcept = default;
Transcription& Transcription::operator=(Transcription&&) noexcept = default;
Transcription::~Transcription() = default;

std::optional<Segment> Transcription::next() {
    State& s = *state_;
    while (!s.finished) {
        // Asked before every segment, so that a stop takes effect between any two of them.
        if (s.stop && s.stop()) {
            s.finished = true;
            s.stopped = true;
            s.ready.clear();
            break;
        }
        if (!s.ready.empty()) {
            Segment out = std::move(s.ready.front());
            s.ready.pop_front();
            return out;
        }
        if (s.seek >= s.content_frames) {
            s.finished = true;
            break;
        }
        std::lock_guard<std::mutex> lock(s.model->busy);
        s.process_window();
    }
    return std::nullopt;
}

double Transcription::duration() const { return state_->duration; }
bool Transcription::stopped() const { return state_->stopped; }

WhisperModel::WhisperModel(std::shared_ptr<Model> model) : model_(std::move(model)) {}
WhisperModel::~WhisperModel() = default;

std::shared_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& model_dir, const LoadOptions& options) {
    return std::shared_ptr<WhisperModel>(new WhisperModel(load_model(model_dir, options, detect_isa())));
}

Transcription WhisperModel::transcribe(std::span<const float> samples, const RecognitionOptions& options,
                                       std::function<bool()> stop) const {
    auto s = std::make_unique<Transcription::State>();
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
        s->sot_sequence = {tok.sot};
    }
    s->decoding.suppress = resolve_suppressed_tokens(m, options.suppress_tokens);
    if (options.suppress_blank) s->decoding.suppress_at_start = m.config.suppress_ids_begin;
    s->decoding.max_initial_timestamp_index = static_cast<int>(std::lround(options.max_initial_timestamp / 0.02));

    const auto& fs = m.config.features;
    s->duration = static_cast<double>(samples.size()) / fs.sampling_rate;
    // Less than one hop holds no complete frame: nothing to recognise (as in the reference).
    if (samples.size() >= static_cast<std::size_t>(fs.hop_length)) {
        std::lock_guard<std::mutex> lock(m.busy);
        s->mel = log_mel(samples, fs, m.pool.get());
        s->content_frames = s->mel.frames - 1;
    }
    return Transcription(std::move(s));
}

bool WhisperModel::multilingual() const { return model_->multilingual(); }
int WhisperModel::n_mels() const { return model_->n_mels; }
int WhisperModel::threads() const { return model_->pool->size(); }
std::size_t WhisperModel::weight_bytes() const { return model_->weight_bytes(); }
std::string WhisperModel::kernel_name() const { return isa_name(model_->isa); }

}  // namespace hakowake::asr
