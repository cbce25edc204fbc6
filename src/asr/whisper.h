// The speech engine's public face: load a Whisper model in the folder layout faster-whisper uses
// (CTranslate2's config.json, model.bin, vocabulary) and turn 16 kHz mono samples into timed
// text, handed out one segment at a time.
#pragma once

#include <cstddef>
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
    bool translate = false;        // <|translate|> instead of <|transcribe|>
    // With timestamp tokens segments end where the model puts them; without, every window of
    // 30 s is one segment spanning the window (faster, the batched recognisers' choice).
    bool with_timestamps = true;
    double max_initial_timestamp = 1.0;  // seconds: the latest first timestamp of a window
    bool suppress_blank = true;          // no blank and no end of text as the first token
    std::vector<int> suppress_tokens = {-1};  // never produced; -1 stands for the model's list
    // A window is skipped as silent when its no-speech probability is above the first and its
    // average log-probability below the second (either unset: never skipped).
    std::optional<double> no_speech_threshold = 0.6;
    std::optional<double> log_prob_threshold = -1.0;
    bool condition_on_previous_text = false;  // prompt each window with the text so far
    int max_new_tokens = 0;                   // per window; 0: the model's limit (224)
};

struct Segment {
    double start = 0;  // seconds from the start of the samples
    double end = 0;
    std::string text;  // UTF-8, as the model wrote it
    std::vector<int> tokens;
    double avg_logprob = 0;     // of its window
    double no_speech_prob = 0;  // of its window
};

class Model;

// One recognition in progress. Each next() does the work up to the next segment (a window of
// 30 s at a time), so a caller that stops asking stops the work. The stop query of
// transcribe() is asked at the start of every next() and before every window.
class Transcription {
public:
    Transcription(Transcription&&) noexcept;
    Transcription& operator=(Transcription&&) noexcept;
    ~Transcription();

    std::optional<Segment> next();  // nothing at the end, or once stop was asked
    double duration() const;        // seconds of audio
    bool stopped() const;           // ended because stop was asked

private:
    friend class WhisperModel;
    struct State;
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

    bool multilingual() const;
    int n_mels() const;
    int threads() const;
    std::size_t weight_bytes() const;  // memory held by the weights
    std::string kernel_name() const;   // the instruction set the 8-bit kernels use

    const Model& model() const { return *model_; }  // the engine's internals, for its tests

private:
    explicit WhisperModel(std::shared_ptr<Model> model);
    std::shared_ptr<Model> model_;
};

}  // namespace hakowake::asr
