// Recognition speed, memory and agreement of the speech engine against faster-whisper: the same
// few minutes of Japanese speech (made with Open JTalk), the same model, 8-bit computation and
// thread count, greedy decoding with timestamps, no voice filter. Each side runs in a process
// of its own, so that each one's peak memory is its own. The last lines are the figures:
//   time_ratio: ours / reference (recognition time, model loading excluded)
//   peak_memory_ratio: ours / reference (peak resident memory of the process)
//   cer: character error rate of our transcript against the reference's
//
//   bench_asr_vs_reference [--minutes N] [--threads T] [--repeat R] [--model DIR]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "asr/whisper.h"
#include "asr_test_util.h"

namespace {

using namespace hakowake::asr;
using hakowake::asr::testing::quote;

// Readings with chapter markers, as the product meets them; spoken one after another with pauses.
const char* const kTexts[] = {
    "第一章。今日は朝から雨が降っていましたが、午後になって晴れてきました。",
    "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
    "第2章。この講義では、日本の近代文学について、代表的な作品を読みながら考えます。",
    "次回までに、教科書の五十ページから六十ページまでを読んでおいてください。",
    "第三章。山の上の小さな村に、一人のおじいさんが住んでいました。",
    "おじいさんは毎朝早く起きて、畑で野菜を育てていました。",
    "第4章。電車の窓から見える景色は、季節によって大きく変わります。",
    "秋には山が赤や黄色に染まり、冬には雪で真っ白になります。",
    "第五章。新しい町に引っ越してから、毎日近くの公園を散歩しています。",
    "公園には大きな池があって、たくさんの鳥が集まってきます。",
    "第十二章。会議の資料は、明日の朝までに皆さんにお送りします。",
    "ご質問がありましたら、いつでも事務局までご連絡ください。",
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The engine's side, run as a child process: prints JSON with the segments and figures.
int run_engine(const std::string& model_dir, const std::string& wav, int threads) {
    const auto samples = hakowake::asr::testing::read_wav(wav);
    const double t0 = now_seconds();
    LoadOptions lo;
    lo.threads = threads;
    const auto model = WhisperModel::load(model_dir, lo);
    const double t1 = now_seconds();
    RecognitionOptions ro;
    auto transcription = model->transcribe(samples, ro);
    nlohmann::json segments = nlohmann::json::array();
    while (auto s = transcription.next()) {
        segments.push_back({{"start", s->start}, {"end", s->end}, {"text", s->text}});
    }
    const double t2 = now_seconds();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    nlohmann::json out = {{"segments", segments},
                          {"load_seconds", t1 - t0},
                          {"transcribe_seconds", t2 - t1},
                          {"peak_rss_kb", usage.ru_maxrss},
                          {"kernel", model->kernel_name()}};
    std::cout << out.dump() << std::endl;
    return 0;
}

std::string joined_text(const nlohmann::json& result) {
    std::string text;
    for (const auto& s : result["segments"]) text += s["text"].get<std::string>();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 3;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int repeat = 1;
    std::string model_dir = (hakowake::asr::testing::model_dir()).string();
    std::string engine_wav;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--minutes") minutes = std::stod(value());
        else if (a == "--threads") threads = std::stoi(value());
        else if (a == "--repeat") repeat = std::max(1, std::stoi(value()));
        else if (a == "--model") model_dir = value();
        else if (a == "--engine-only") engine_wav = value();
        else {
            std::cerr << "usage: " << argv[0] << " [--minutes N] [--threads T] [--repeat R] [--model DIR]\n";
            return 2;
        }
    }
    if (!engine_wav.empty()) return run_engine(model_dir, engine_wav, threads);

    hakowake::asr::testing::TempDir dir;
    // Speech: the texts in turn, 1 s apart, until the length asked for.
    std::vector<std::filesystem::path> sentences;
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        std::string name = "s";  // appended, not "s" + ...: GCC 12 warns falsely (-Wrestrict) there
        name += std::to_string(i);
        sentences.push_back(dir.path() / (name + ".wav"));
        hakowake::asr::testing::synthesize(kTexts[i], sentences.back());
    }
    std::vector<std::filesystem::path> parts;
    double total = 0;
    for (std::size_t i = 0; total < minutes * 60; ++i) {
        const auto& p = sentences[i % sentences.size()];
        parts.push_back(p);
        total += static_cast<double>(hakowake::asr::testing::read_wav(p).size()) / 16000.0 + 1.0;
    }
    const auto wav = dir.path() / "speech.wav";
    hakowake::asr::testing::concat_with_silence(parts, 1.0, wav);
    const double audio_seconds = static_cast<double>(hakowake::asr::testing::read_wav(wav).size()) / 16000.0;
    std::printf("audio: %.1f s of speech, model %s, %d threads\n", audio_seconds, model_dir.c_str(), threads);

    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    nlohmann::json ours, ref;
    double ours_time = 1e30, ref_time = 1e30;
    long ours_rss = 0, ref_rss = 0;
    for (int r = 0; r < repeat; ++r) {
        // Alternate the two so that the machine's other load falls on both alike.
        ref = hakowake::asr::testing::reference("transcribe " + quote(model_dir) + " " + quote(wav.string()) +
                                               " --threads " + std::to_string(threads));
        ours = nlohmann::json::parse(hakowake::asr::testing::run(quote(self) + " --model " + quote(model_dir) +
                                                                 " --threads " + std::to_string(threads) +
                                                                 " --engine-only " + quote(wav.string())));
        ref_time = std::min(ref_time, ref["transcribe_seconds"].get<double>());
        ours_time = std::min(ours_time, ours["transcribe_seconds"].get<double>());
        ref_rss = std::max(ref_rss, ref["peak_rss_kb"].get<long>());
        ours_rss = std::max(ours_rss, ours["peak_rss_kb"].get<long>());
        std::printf("run %d: reference %.2f s (load %.2f s), ours %.2f s (load %.2f s, kernels %s)\n", r + 1,
                    ref["transcribe_seconds"].get<double>(), ref["load_seconds"].get<double>(),
                    ours["transcribe_seconds"].get<double>(), ours["load_seconds"].get<double>(),
                    ours["kernel"].get<std::string>().c_str());
    }
    const std::string ref_text = joined_text(ref), our_text = joined_text(ours);
    const double cer = hakowake::asr::testing::character_error_rate(ref_text, our_text);
    std::printf("segments: reference %zu, ours %zu\n", ref["segments"].size(), ours["segments"].size());
    std::printf("reference text: %s\nour text:       %s\n", ref_text.c_str(), our_text.c_str());
    std::printf("peak memory: reference %.1f MB, ours %.1f MB\n", ref_rss / 1024.0, ours_rss / 1024.0);
    std::printf("speed: reference %.1fx real time, ours %.1fx real time\n", audio_seconds / ref_time,
                audio_seconds / ours_time);
    std::printf("time_ratio: %.3f\n", ours_time / ref_time);
    std::printf("peak_memory_ratio: %.3f\n", static_cast<double>(ours_rss) / static_cast<double>(ref_rss));
    std::printf("cer: %.4f\n", cer);
    return 0;
}
