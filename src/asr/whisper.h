// The speech engine's public face: load a Whisper model in the folder layout faster-whisper uses
// (CTranslate2's config.json, model.bin, vocabulary) and turn 16 kHz mono samples into timed
// text, handed out one segment at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace hakowake::asr {

// A model folder that cannot be used: a missing, truncated or damaged file, an unknown layout.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ComputeType {
    int8,     // every linear layer's product in 8-bit integers, the rest in float
    float32,  // everything in float
};

struct LoadOptions {
    ComputeType compute_type = ComputeType::int8;
    int threads = 0;  // threads of one recognition; 0: the processor count the system reports
};

struct RecognitionOptions {
    std::string language = "ja";  // a language code of the model's vocabulary
    bool translate = false;       // <|translate|> instead of <|transcribe|>
    // With timestamp tokens segments end where the model puts them; without, every window of
    // 30 s is one segment spanning the window (faster, the batched recognisers' choice).
    bool with_timestamps = true;
    double max_initial_timestamp = 1.0;       // seconds: the latest first timestamp of a window
    bool suppress_blank = true;               // no blank and no end of text as the first token
    std::vector<int> suppress_tokens = {-1};  // never produced; -1 stands for the model's list
    // A window is skipped as silent when its no-speech probability is above the first and its
    // average log-probability below the second (either unset: never skipped).
    std::optional<double> no_speech_threshold = 0.6;
    std::optional<double> log_prob_threshold = -1.0;
    bool condition_on_previous_text = false;  // prompt each window with the text so far
    // The fallback: a window that needs it is decoded again at the next temperature (tokens drawn
    // from the softmax of the logits divided by it). It needs it when its text compresses too well
    // (zlib ratio above compression_ratio_threshold), when its average log-probability is below
    // log_prob_threshold (unless it is skipped as silent), or when the loop guard cut it. When
    // every temperature needs it, the result with the best average log-probability among those
    // within the compression ratio (else among all) is kept. {0}: greedy only, as the tests ask
    // of the reference; the reference's own default is {0, 0.2, 0.4, 0.6, 0.8, 1}.
    std::vector<float> temperatures = {0.0f};
    std::optional<double> compression_ratio_threshold = 2.4;
    // A window whose tokens fall into a loop (one phrase repeated 4 times or more) is cut after
    // the phrase's first occurrence, then counts as needing the fallback.
    bool loop_guard = true;
    int max_new_tokens = 0;  // per window; 0: the model's limit (224)
};

// One word of a segment, its times in seconds from the start of the samples.
struct Word {
    double start = 0;
    double end = 0;
    std::string text;  // UTF-8, as the model wrote it (punctuation joined to its neighbour)
    double probability = 0;
};

struct Segment {
    double start = 0;  // seconds from the start of the samples
    double end = 0;
    std::string text;  // UTF-8, as the model wrote it
    std::vector<int> tokens;
    double avg_logprob = 0;     // of its window
    double no_speech_prob = 0;  // of its window
    std::vector<Word> words;    // with word times asked for; empty otherwise
};

// The voice filter (Silero VAD) of the batched recognition; the defaults are the batched
// pipeline's of faster-whisper.
struct VoiceFilterOptions {
    float threshold = 0.5f;    // speech from this probability on
    float neg_threshold = -1;  // silence below this; negative: threshold - 0.15
    int min_speech_duration_ms = 0;
    float max_speech_duration_s = 30;  // longer speech is split
    int min_silence_duration_ms = 160;
    int speech_pad_ms = 400;
};

// The request of the product: speech found by the voice filter, joined into chunks of up to
// 30 s, recognised several chunks at a time (greedy, without timestamp tokens).
struct BatchedOptions {
    std::string language = "ja";
    int batch_size = 8;  // chunks through the encoder and the decoder together
    bool word_timestamps = true;
    // Text the decoder is given as what came before (<|startofprev|>), in every chunk; it
    // steers spelling and vocabulary. Empty: none.
    std::string initial_prompt;
    bool voice_filter = true;
    // silero_vad_v6.onnx; needed with the voice filter. Without it the samples are cut into
    // chunks of 30 s instead.
    std::filesystem::path voice_filter_model;
    VoiceFilterOptions voice;
    // A chunk whose tokens fall into a loop (one phrase repeated 4 times or more) is decoded
    // again at each of these temperatures in turn (tokens drawn from the softmax of the logits
    // divided by it, from a fixed seed) until a decoding neither loops nor compresses better than
    // the reference's threshold (zlib ratio 2.4); when none does, the first decoding is kept, cut
    // after the phrase's first occurrence. Counted by Transcription::loop_guard_fired() and
    // loop_guard_recovered().
    bool loop_guard = true;
    std::vector<float> fallback_temperatures = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    int max_new_tokens = 0;  // per chunk; 0: the model's limit (224)
    // Told the share of the recognition's work done, from 0 to 1, on the thread that calls
    // next(): as the voice filter's pass goes on, as each chunk is encoded and as each chunk's
    // decoding ends, so that a long batch still moves.
    std::function<void(double)> progress;
};

// A recording read piece by piece instead of held whole: `count` 16 kHz mono floats in [-1, 1),
// of which `read(first, out)` fills `out` with those from `first` on (first + out.size() <= count).
// The recognition asks for what it works on next (a block of the voice filter's pass, a chunk's
// stretches, in time order), so that its memory does not grow with the recording's length.
struct SampleSource {
    std::int64_t count = 0;
    std::function<void(std::int64_t first, std::span<float> out)> read;
};

// The source over samples already in memory, which must outlive it.
SampleSource samples_in_memory(std::span<const float> samples);

struct Model;
namespace detail {
struct Internals;  // the engine's own access to the classes below (asr/whisper_internal.h)
}

// A stretch of speech the voice filter found, in seconds of the recording (its padding included).
struct SpeechStretch {
    double start = 0;
    double end = 0;
};

// One recognition in progress. Each next() does the work up to the next segment (a window of
// 30 s, or a batch of chunks, at a time), so a caller that stops asking stops the work. The stop query of
// transcribe() is asked at the start of every next() and before every window.
class Transcription {
public:
    Transcription(Transcription&&) noexcept;
    Transcription& operator=(Transcription&&) noexcept;
    ~Transcription();

    std::optional<Segment> next();     // nothing at the end, or once stop was asked
    double duration() const;           // seconds of audio
    bool stopped() const;              // ended because stop was asked
    int loop_guard_fired() const;      // windows or chunks in which the loop guard fired so far
    int loop_guard_recovered() const;  // of those, the ones a fallback decoding replaced
    // The batched recognition's chunks as the voice filter made them (known after the first
    // next()), each its stretches of speech in order; a chunk whose text came out blank gives no
    // segment but is listed. Empty for the recognition window after window.
    std::vector<std::vector<SpeechStretch>> speech_chunks() const;

    struct State;  // the engine's own

private:
    friend class WhisperModel;
    friend struct detail::Internals;
    explicit Transcription(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class WhisperModel {
public:
    // Loads the model folder; throws ModelError (with the file and the fault) when it cannot.
    static std::shared_ptr<WhisperModel> load(const std::filesystem::path& model_dir, const LoadOptions& options = {});
    ~WhisperModel();

    // Starts recognising `samples` (16 kHz mono floats in [-1, 1)). The features are computed
    // here, so `samples` need not outlive the call. One transcription of a model works at a
    // time: next() calls of several transcriptions of one model take turns.
    Transcription transcribe(std::span<const float> samples, const RecognitionOptions& options = {},
                             std::function<bool()> stop = {}) const;

    // The batched recognition of `samples` (16 kHz mono floats in [-1, 1)). Segments come in
    // time order, one chunk at a time; the stop query is asked before every batch and every
    // segment, and inside a batch after each chunk's encoding and every 8 tokens (a stop there
    // drops the batch). `samples` are read batch by batch and must outlive the transcription (an hour's
    // recording is not copied). Throws ModelError when the voice filter's model cannot be read.
    Transcription transcribe_batched(std::span<const float> samples, const BatchedOptions& options = {},
                                     std::function<bool()> stop = {}) const;
    // The same over a source read piece by piece, on the thread that calls next(); whatever the
    // source throws comes out of next(). Only the voice filter's probabilities (4 bytes per 32 ms),
    // the chunks' stretches and one batch's audio are held.
    Transcription transcribe_batched(SampleSource samples, const BatchedOptions& options = {},
                                     std::function<bool()> stop = {}) const;

    // Forced decoding: the log-probability of each token of `text` (among the text tokens, as
    // the reference's alignment reports them) as the continuation of the start sequence
    // (language, <|transcribe|>, <|notimestamps|>) over `audio` (16 kHz mono, at most 30 s,
    // zero-padded as a chunk is), with `prompt` as previous text when not empty. One value per
    // token of the text (tokenize(text)), in order.
    std::vector<float> score_text(std::span<const float> audio, const std::string& text, const std::string& prompt = {},
                                  const std::string& language = "ja") const;

    // score_text of several texts over the same audio, which is encoded once: one list per text.
    // With `short_window` the encoder sees the audio and a second of silence instead of a 30-s
    // window: several times faster for a few seconds of audio, the scores close to the window's.
    std::vector<std::vector<float>> score_texts(std::span<const float> audio, const std::vector<std::string>& texts,
                                                const std::string& prompt = {}, const std::string& language = "ja",
                                                bool short_window = false) const;

    // The token ids of `text` as the model's tokenizer splits it (byte-level BPE).
    std::vector<int> tokenize(const std::string& text) const;

    bool multilingual() const;
    int n_mels() const;
    int threads() const;
    // How many of the threads work, from 1 to threads(): for a process that the system lets run
    // on fewer processors than that. May be changed from any thread while the model works.
    void set_active_threads(int threads) const;
    int active_threads() const;
    std::size_t weight_bytes() const;  // memory held by the weights
    std::string kernel_name() const;   // the instruction set the 8-bit kernels use

private:
    friend struct detail::Internals;
    explicit WhisperModel(std::shared_ptr<Model> model);
    std::shared_ptr<Model> model_;
};

}  // namespace hakowake::asr
