// Speed at Whisper small's size, ours against faster-whisper's engine: with no small model at hand,
// a model of small's dimensions with random weights (scripts/make_small_shape_model.py, made once
// into a temporary folder unless --model names one), loaded by both. Times the encoder on one
// 30-s window and the greedy decoder on a batch of windows (the product's batch of 8), the end of
// text suppressed on both sides so that every sequence runs to the same number of tokens; the text
// means nothing and is not compared. Each side runs in a process of its own (peak memory its own),
// the same number of threads, one after the other. The last lines are the figures:
//   small_encoder_ms_per_window_ours, _reference, small_encoder_ratio (ours / reference)
//   small_decoder_ms_per_token_ours, _reference (one token of every sequence of the batch, i.e.
//     one decoding step), small_decoder_ratio
//   small_peak_memory_mb_ours, _reference, small_peak_memory_ratio
//
// With --stages, before them, where our time goes: each stage's time per window or per step and its
// share (small_encoder_stage_NAME, small_decoder_stage_NAME).
//
//   bench_asr_small_shape [--threads T] [--batch B] [--tokens N] [--repeat R] [--model DIR] [--stages]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "asr/decoding.h"
#include "asr/features.h"
#include "asr/model.h"
#include "asr/stage_timer.h"
#include "asr/transformer.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace {

using namespace hakowake::asr;
using namespace hakowake::asr::testing;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The stages' seconds summed since the counting was switched on, those with any time.
nlohmann::json stage_times() {
    nlohmann::json j = nlohmann::json::object();
    for (int i = 0; i < static_cast<int>(Stage::count); ++i)
        if (const double s = stage_seconds(static_cast<Stage>(i)); s > 0) j[stage_name(static_cast<Stage>(i))] = s;
    return j;
}

// One line per stage: its milliseconds per `unit` and its share of `total`.
void print_stages(const char* prefix, const nlohmann::json& stages, double total, double unit, const char* per) {
    double counted = 0;
    for (const auto& [name, seconds] : stages.items()) {
        counted += seconds.get<double>();
        std::printf("%s_%s: %.2f ms %s, %.1f %%\n", prefix, name.c_str(), seconds.get<double>() * 1000 / unit, per,
                    100 * seconds.get<double>() / total);
    }
    std::printf("%s_unaccounted: %.2f ms %s, %.1f %%\n", prefix, (total - counted) * 1000 / unit, per,
                100 * (total - counted) / total);
}

// Our side, in a child process: prints JSON as the reference's script does.
int run_engine(const std::string& model_dir, const std::string& wav, int threads, int batch, int tokens, int repeat,
               bool stages) {
    const std::vector<float> samples = read_wav(wav);
    LoadOptions lo;
    lo.threads = threads;
    const auto model = WhisperModel::load(model_dir, lo);
    const Model& m = detail::model_of(*model);
    const auto& fs = m.config.features;
    const int window = fs.frames_per_window();
    const std::size_t window_samples = static_cast<std::size_t>(fs.chunk_length) * fs.sampling_rate;
    const LogMel mel =
        log_mel(std::span<const float>(samples).first(std::min(samples.size(), window_samples)), fs, m.pool.get());
    const std::vector<float> features = window_features(mel, 0, std::min<std::int64_t>(mel.frames - 1, window), window);

    std::vector<float> encoded = encode(m, features);  // warming up
    double encoder = 1e30;
    nlohmann::json encoder_stages, decoder_stages;
    for (int i = 0; i < repeat; ++i) {
        stage_timing(stages && i == repeat - 1);
        const auto t = Clock::now();
        encoded = encode(m, features);
        const double seconds = seconds_since(t);
        encoder = std::min(encoder, seconds);
        if (stages && i == repeat - 1) {
            encoder_stages = stage_times();
            encoder_stages["all"] = seconds;  // the stages' own run
        }
    }

    std::vector<float> encoded_batch;
    for (int b = 0; b < batch; ++b) encoded_batch.insert(encoded_batch.end(), encoded.begin(), encoded.end());
    const std::vector<int> prompt = detail::batched_prompt(m, "ja", "");
    WindowDecodingOptions o;
    o.max_length = 2 * tokens;  // the batched decoding's limit is half of it: `tokens` new tokens
    o.suppress = {m.tokenizer.eot};
    o.return_no_speech_prob = false;
    const int capacity = static_cast<int>(prompt.size()) + tokens;
    BatchDecoderState state;
    double decoder = 1e30;
    std::size_t produced = 0;
    for (int i = 0; i < repeat + 1; ++i) {
        stage_timing(stages && i == repeat);
        const auto t = Clock::now();
        start_batch_decoding(m, encoded_batch, batch, capacity, state);
        const std::vector<WindowDecodingResult> results = greedy_decode_batch(m, state, prompt, o);
        const double seconds = seconds_since(t);
        produced = results.front().tokens.size();
        if (i > 0) decoder = std::min(decoder, seconds);  // the first warms up
        if (stages && i == repeat) {
            decoder_stages = stage_times();
            decoder_stages["all"] = seconds;
        }
    }
    stage_timing(false);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << nlohmann::json{{"encoder_seconds", encoder},
                                {"decoder_seconds", decoder},
                                {"tokens", produced},
                                {"batch", batch},
                                {"kernel", model->kernel_name()},
                                {"peak_rss_kb", usage.ru_maxrss},
                                {"encoder_stages", encoder_stages},
                                {"decoder_stages", decoder_stages}}
                     .dump()
              << std::endl;
    return 0;
}

int run_bench(int argc, char** argv) {
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int batch = 8, tokens = 100, repeat = 3;
    bool stages = false;
    std::string model, engine_wav;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stages") {
            stages = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "usage: " << argv[0]
                      << " [--threads T] [--batch B] [--tokens N] [--repeat R] [--model DIR]"
                         " [--stages]\n";
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--threads")
            threads = std::max(1, std::stoi(v));
        else if (a == "--batch")
            batch = std::max(1, std::stoi(v));
        else if (a == "--tokens")
            tokens = std::clamp(std::stoi(v), 8, 200);
        else if (a == "--repeat")
            repeat = std::max(1, std::stoi(v));
        else if (a == "--model")
            model = v;
        else if (a == "--engine-only")
            engine_wav = v;
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    if (!engine_wav.empty()) return run_engine(model, engine_wav, threads, batch, tokens, repeat, stages);

    TempDir dir;
    if (model.empty()) {
        model = (dir.path() / "small-shape").string();
        const auto t = Clock::now();
        run(quote(python().string()) + " " + quote((source_dir() / "scripts" / "make_small_shape_model.py").string()) +
            " " + quote(model_dir().string()) + " " + quote(model) + " >/dev/null");
        std::printf("made the small-shaped model in %.1f s\n", seconds_since(t));
    }
    // Half a minute of pink noise: the weights are random, so any sound does.
    const auto wav = dir.path() / "noise.wav";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'anoisesrc=c=pink:a=0.1:r=16000:seed=3' -t 30 -ac 1 "
        "-c:a pcm_s16le " +
        quote(wav.string()));
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string common = " --threads " + std::to_string(threads) + " --batch " + std::to_string(batch) +
                               " --tokens " + std::to_string(tokens) + " --repeat " + std::to_string(repeat);
    const std::string ours_only = stages ? " --stages" : "";
    const nlohmann::json ref = nlohmann::json::parse(
        run(quote(python().string()) + " " + quote((source_dir() / "bench" / "small_shape_reference.py").string()) +
            " " + quote(model) + " " + quote(wav.string()) + common));
    const nlohmann::json ours = nlohmann::json::parse(
        run(quote(self) + " --model " + quote(model) + common + ours_only + " --engine-only " + quote(wav.string())));

    const double enc_ours = ours["encoder_seconds"].get<double>() * 1000;
    const double enc_ref = ref["encoder_seconds"].get<double>() * 1000;
    const double tok_ours = ours["decoder_seconds"].get<double>() * 1000 / ours["tokens"].get<double>();
    const double tok_ref = ref["decoder_seconds"].get<double>() * 1000 / ref["tokens"].get<double>();
    const double mb_ours = ours["peak_rss_kb"].get<double>() / 1024;
    const double mb_ref = ref["peak_rss_kb"].get<double>() / 1024;
    std::printf("small's shape, %d threads, batch %d, %d tokens per sequence (ours %d, reference %d), kernels %s\n",
                threads, batch, tokens, ours["tokens"].get<int>(), ref["tokens"].get<int>(),
                ours["kernel"].get<std::string>().c_str());
    if (stages) {
        // Where our time goes: the encoder's window (the last of its runs), and the decoder's step
        // (the batch's start, its cross-attention keys and values, spread over the steps).
        for (const char* part : {"encoder", "decoder"}) {
            nlohmann::json stage = ours[std::string(part) + "_stages"];
            const double all = stage["all"].get<double>();
            stage.erase("all");
            const bool encoder = part[0] == 'e';
            print_stages(encoder ? "small_encoder_stage" : "small_decoder_stage", stage, all,
                         encoder ? 1.0 : ours["tokens"].get<double>(), encoder ? "per window" : "per step");
        }
    }
    std::printf("small_encoder_ms_per_window_ours: %.1f\n", enc_ours);
    std::printf("small_encoder_ms_per_window_reference: %.1f\n", enc_ref);
    std::printf("small_encoder_ratio: %.3f\n", enc_ours / enc_ref);
    std::printf("small_decoder_ms_per_token_ours: %.2f\n", tok_ours);
    std::printf("small_decoder_ms_per_token_reference: %.2f\n", tok_ref);
    std::printf("small_decoder_ratio: %.3f\n", tok_ours / tok_ref);
    std::printf("small_peak_memory_mb_ours: %.0f\n", mb_ours);
    std::printf("small_peak_memory_mb_reference: %.0f\n", mb_ref);
    std::printf("small_peak_memory_ratio: %.3f\n", mb_ours / mb_ref);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_asr_small_shape: %s\n", e.what());
    }
    return 1;
}
