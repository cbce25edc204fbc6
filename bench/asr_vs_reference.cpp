// Recognition speed, memory and accuracy of the speech engine against faster-whisper, both with the
// product's request: the voice filter, chunks of up to 30 s in batches of 8, greedy decoding
// without timestamp tokens, word times, 8-bit computation, the same model and thread count. The
// audio: Japanese readings made with Open JTalk from varied texts, with pauses, noise and music
// between the sentences, read plainly and under a hard set of conditions (noise at several
// levels, faster and slower tempo, higher and lower pitch, reverberation, a low-bitrate MP3 round
// trip, a telephone band), all made with ffmpeg filters. Each side runs in a process of its own,
// so that each one's peak memory is its own. The last lines are the figures:
//   time_ratio: ours / reference (recognition time, model loading excluded)
//   peak_memory_ratio: ours / reference (peak resident memory of the process)
//   cer_truth_ours, cer_truth_reference: character error rate against the spoken text (NFKC,
//     punctuation and spaces removed, numerals as digits)
//   cer: of our transcript against the reference's (information)
//   word_time_median_diff: median |our start - the reference's start| of the words both found
//   encoder_gops: 8-bit operations per second of the encoder's matrix products (in the encoder)
//   kernel_peak_gops: the same of the 8-bit kernel alone on a large product
//   loop_guard_fired: chunks in which our loop guard fired
//   loop_guard_recovered: of those, chunks that a fallback decoding replaced
// With --isa, each tier of the list in turn: our kernels forced to it, and the reference forced to
// the same with its own switch (CT2_FORCE_CPU_ISA: AVX2 for avx2 and avx_vnni, AVX512 for
// avx512_vnni and amx), on the same recording; the figures above then come once per tier with the
// tier's name appended (time_ratio_avx2, …) after a table of all tiers. A tier this processor
// lacks is refused before anything runs.
//
// With --stages, where our recognition time goes, stage by stage: stage_NAME (seconds, share).
//
//   bench_asr_vs_reference [--minutes N] [--threads T] [--repeat R] [--model DIR] [--keep DIR]
//                          [--isa avx2|avx_vnni|avx512_vnni|amx[,…]] [--stages]
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asr/kernels.h"
#include "asr/stage_timer.h"
#include "asr/transformer.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace {

using namespace hakowake::asr;
using namespace hakowake::asr::testing;

// Sentences of several kinds (stories, lectures, notices, news, instructions), numbers and
// chapter headings in kanji and in digits among them.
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
    "本日の東京の最高気温は二十八度で、平年より三度高くなる見込みです。",
    "明日は全国的に晴れますが、北海道では夕方から雨が降るでしょう。",
    "このお薬は一日三回、食後に二錠ずつ飲んでください。",
    "お客様にお知らせいたします。まもなく三番線に各駅停車が参ります。",
    "危険ですので、黄色い線の内側までお下がりください。",
    "彼女は静かに窓を開けて、遠くに見える海をしばらく眺めていた。",
    "その手紙には、十年前に別れた友人の名前が書かれていました。",
    "第6章。江戸時代の町人文化は、出版と芝居によって大きく花開きました。",
    "実験の結果、温度を十度上げると、反応の速さはおよそ二倍になりました。",
    "まず材料をすべて量り、小麦粉と砂糖をよく混ぜ合わせておきます。",
    "次に卵を一つずつ加え、なめらかになるまで泡立て器で混ぜてください。",
    "オーブンを百八十度に温めて、二十五分ほど焼いたら出来上がりです。",
    "第七章。少年は古い地図を手に、森の奥へと続く細い道を歩き始めた。",
    "鳥の声が聞こえなくなると、あたりは急に暗く、冷たくなってきた。",
    "この町の人口は、この二十年でおよそ一万二千人増えました。",
    "図書館の開館時間は、平日が午前九時から午後八時までです。",
    "第8章。経済の仕組みを理解するには、まず需要と供給の関係を知る必要があります。",
    "値段が上がれば買う人は減り、値段が下がれば買う人は増えます。",
    "姉は毎週日曜日に、近所の子どもたちにピアノを教えています。",
    "去年の夏休みには、家族で北海道を一週間かけて旅行しました。",
    "第九章。ついに二人は、長い旅の終わりに故郷の港へ帰り着いた。",
    "港には、帰りを待ちわびた人々が大勢集まっていた。",
    "以上で本日の説明を終わります。ご清聴ありがとうございました。",
    "第10章。最後に、これまでの話を三つの点にまとめておきましょう。",
};

// The conditions of the hard set, as ffmpeg filters over a section of the reading; noise is
// mixed in from a second input when `noise` is set. Noise has a fixed seed, so that every run
// hears the same audio and its figures can be compared with another run's.
struct Condition {
    const char* name;
    const char* filter;  // applied to the section (input [0:a]); empty: none
    const char* noise;   // an anoisesrc source mixed in, or empty
    bool mp3 = false;    // through MP3 at 16 kbit/s and back
};

const Condition kConditions[] = {
    {"clean", "", ""},
    {"noise_light", "", "anoisesrc=c=pink:a=0.02:r=16000:seed=11"},
    {"noise_medium", "", "anoisesrc=c=white:a=0.05:r=16000:seed=11"},
    {"noise_heavy", "", "anoisesrc=c=pink:a=0.12:r=16000:seed=11"},
    {"tempo_fast", "atempo=1.25", ""},
    {"tempo_slow", "atempo=0.85", ""},
    {"pitch_up", "asetrate=17600,aresample=16000,atempo=0.90909", ""},
    {"pitch_down", "asetrate=14400,aresample=16000,atempo=1.11111", ""},
    {"reverb", "aecho=0.8:0.7:40|90|160:0.5|0.35|0.2", ""},
    {"mp3_16k", "", "", true},
    {"telephone", "highpass=f=300,lowpass=f=3400,volume=1.5", "anoisesrc=c=white:a=0.01:r=16000:seed=11"},
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 8-bit multiply-adds of the encoder's matrix products in one window, times two.
double encoder_int8_ops(const Model& m) {
    double macs = 0;
    for (const auto& l : m.encoder_layers)
        macs += static_cast<double>(l.qkv.out * l.qkv.in + l.attention_out.out * l.attention_out.in +
                                    l.ffn_in.out * l.ffn_in.in + l.ffn_out.out * l.ffn_out.in);
    return 2 * macs * m.audio_ctx;
}

// The kernel tiers --isa names, with the reference's name for the same tier.
struct Tier {
    const char* name;
    Isa isa;
    const char* reference_isa;  // CT2_FORCE_CPU_ISA
};
constexpr Tier kTiers[] = {
    {"avx2", Isa::avx2, "AVX2"},
    {"avx_vnni", Isa::avx_vnni, "AVX2"},
    {"avx512_vnni", Isa::avx512_vnni, "AVX512"},
    {"amx", Isa::amx, "AVX512"},
};

const Tier* tier_named(const std::string& name) {
    for (const Tier& t : kTiers)
        if (name == t.name) return &t;
    return nullptr;
}

// The engine's side, run as a child process: prints JSON with the segments and figures.
int run_engine(const std::string& model_dir, const std::string& wav, int threads, const std::string& isa, bool stages) {
    if (!isa.empty() && !force_isa(tier_named(isa)->isa)) {
        std::cerr << "this processor cannot run the " << isa << " kernels\n";
        return 2;
    }
    const auto samples = read_wav(wav);
    const double t0 = now_seconds();
    LoadOptions lo;
    lo.threads = threads;
    const auto model = WhisperModel::load(model_dir, lo);
    const double t1 = now_seconds();
    BatchedOptions options;
    options.voice_filter_model = source_dir() / ".models" / "vad" / "silero_vad_v6.onnx";
    stage_timing(stages);
    auto transcription = model->transcribe_batched(samples, options);
    nlohmann::json segments = nlohmann::json::array();
    while (auto s = transcription.next()) {
        nlohmann::json words = nlohmann::json::array();
        for (const auto& w : s->words)
            words.push_back({{"start", w.start}, {"end", w.end}, {"word", w.text}, {"probability", w.probability}});
        segments.push_back({{"start", s->start}, {"end", s->end}, {"text", s->text}, {"words", words}});
    }
    const double t2 = now_seconds();
    const long rss = peak_rss_kb();
    nlohmann::json stage_times = nlohmann::json::object();
    for (int i = 0; stages && i < static_cast<int>(Stage::count); ++i)
        if (const double s = stage_seconds(static_cast<Stage>(i)); s > 0)
            stage_times[stage_name(static_cast<Stage>(i))] = s;
    stage_timing(false);

    // The encoder alone on the first 30 s, and the kernel alone on a product of the encoder's
    // feed-forward size, after the peak memory was read.
    const Model& m = detail::model_of(*model);
    const auto& fs = m.config.features;
    const std::size_t window_samples = static_cast<std::size_t>(fs.chunk_length) * fs.sampling_rate;
    const auto mel =
        log_mel(std::span<const float>(samples).first(std::min(samples.size(), window_samples)), fs, m.pool.get());
    const auto features = window_features(mel, 0, mel.frames - 1, fs.frames_per_window());
    encode(m, features);
    const int encoder_runs = 3;
    const double e0 = now_seconds();
    for (int i = 0; i < encoder_runs; ++i) encode(m, features);
    const double encoder_gops = encoder_int8_ops(m) * encoder_runs / (now_seconds() - e0) / 1e9;

    const std::int64_t rows = m.audio_ctx, in = m.d_model, out = std::int64_t{4} * m.d_model;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> q(-127, 127);
    std::vector<std::int8_t> weights(static_cast<std::size_t>(out * in));
    for (auto& w : weights) w = static_cast<std::int8_t>(q(rng));
    const std::vector<float> scales(static_cast<std::size_t>(out), 100.0f);
    const Int8Matrix w = pack_int8(weights.data(), scales.data(), out, in, m.isa);
    std::vector<float> x(static_cast<std::size_t>(rows * in)), y(static_cast<std::size_t>(rows * out));
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : x) v = u(rng);
    int8_linear(x.data(), rows, w, nullptr, y.data(), *m.pool);
    const int kernel_runs = 20;
    const double k0 = now_seconds();
    for (int i = 0; i < kernel_runs; ++i) int8_linear(x.data(), rows, w, nullptr, y.data(), *m.pool);
    const double kernel_gops = 2.0 * static_cast<double>(rows * in * out) * kernel_runs / (now_seconds() - k0) / 1e9;

    nlohmann::json result = {{"segments", segments},
                             {"load_seconds", t1 - t0},
                             {"transcribe_seconds", t2 - t1},
                             {"peak_rss_kb", rss},
                             {"kernel", model->kernel_name()},
                             {"loop_guard_fired", transcription.loop_guard_fired()},
                             {"loop_guard_recovered", transcription.loop_guard_recovered()},
                             {"encoder_gops", encoder_gops},
                             {"kernel_peak_gops", kernel_gops},
                             {"stages", stage_times}};
    std::cout << result.dump() << std::endl;
    return 0;
}

struct Section {
    std::string condition;
    double start = 0;  // seconds in the whole recording
    double end = 0;
    std::string truth;
};

// The recording: the sentences in sections, each section under one condition, between them pauses of
// silence, music or noise, for at least `minutes`.
struct Recording {
    std::vector<float> samples;
    std::vector<Section> sections;
};

Recording make_recording(const std::filesystem::path& dir, double minutes) {
    const auto scratch = dir / "scratch.wav";
    std::vector<std::vector<float>> sentences;
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        std::string name = "s";  // appended, not "s" + ...: GCC 12 warns falsely (-Wrestrict) there
        name += std::to_string(i);
        const auto wav = dir / (name + ".wav");
        synthesize(kTexts[i], wav);
        sentences.push_back(read_wav(wav));
    }
    // Between sentences: pauses of 0.3 to 3 s, now and then music or noise instead.
    const auto music = lavfi_samples(
        "aevalsrc=0.05*sin(2*PI*(220+55*floor(mod(t*4\\,8)))*t)+0.04*sin(2*PI*330*t)+0.03*sin(2*PI*(440+110*floor(mod("
        "t*2\\,4)))*t):s=16000",
        4.0, scratch);
    const auto noise = lavfi_samples("anoisesrc=c=brown:a=0.05:r=16000:seed=11", 4.0, scratch);
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> pause(0.3, 3.0);
    std::uniform_int_distribution<int> filler(0, 5);

    std::vector<float> all;
    std::vector<Section> sections;
    std::size_t next_sentence = 0;
    // Every condition at least once, and at least the minutes asked for.
    for (std::size_t c = 0; c < std::size(kConditions) || static_cast<double>(all.size()) / 16000 < minutes * 60; ++c) {
        const Condition& cond = kConditions[c % std::size(kConditions)];
        std::vector<float> section;
        std::string truth;
        for (int k = 0; k < 8; ++k) {
            const std::size_t si = next_sentence++ % sentences.size();
            section.insert(section.end(), sentences[si].begin(), sentences[si].end());
            truth += kTexts[si];
            const int kind = filler(rng);
            const auto gap = static_cast<std::size_t>(pause(rng) * 16000);
            if (kind == 0) {
                section.insert(section.end(), music.begin(),
                               music.begin() + static_cast<std::ptrdiff_t>(std::min(gap + 16000, music.size())));
            } else if (kind == 1) {
                section.insert(section.end(), noise.begin(),
                               noise.begin() + static_cast<std::ptrdiff_t>(std::min(gap + 16000, noise.size())));
            } else {
                section.insert(section.end(), gap, 0.0f);
            }
        }
        const auto plain = dir / "section.wav";
        const auto made = dir / "made.wav";
        write_wav(plain, section);
        std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + quote(plain.string());
        std::string graph = "[0:a]";
        graph += *cond.filter ? cond.filter : "anull";
        if (*cond.noise) {
            cmd += " -f lavfi -i " + quote(cond.noise);
            graph += "[v];[v][1:a]amix=inputs=2:duration=first:normalize=0";
        }
        graph += "[out]";
        if (cond.mp3) {
            const auto mp3 = dir / "section.mp3";
            run(cmd + " -filter_complex " + quote(graph) + " -map '[out]' -ac 1 -c:a libmp3lame -b:a 16k " +
                quote(mp3.string()));
            run("ffmpeg -nostdin -loglevel error -y -i " + quote(mp3.string()) + " -ar 16000 -ac 1 -c:a pcm_s16le " +
                quote(made.string()));
        } else {
            run(cmd + " -filter_complex " + quote(graph) + " -map '[out]' -ar 16000 -ac 1 -c:a pcm_s16le " +
                quote(made.string()));
        }
        const auto processed = read_wav(made);
        Section s;
        s.condition = cond.name;
        s.start = static_cast<double>(all.size()) / 16000;
        all.insert(all.end(), processed.begin(), processed.end());
        s.end = static_cast<double>(all.size()) / 16000;
        s.truth = truth;
        sections.push_back(std::move(s));
    }
    return {std::move(all), std::move(sections)};
}

// The texts through tests/asr/truth_text.py.
std::vector<std::string> normalised(const std::vector<std::string>& texts, const std::filesystem::path& dir) {
    const auto file = dir / "texts.json";
    std::ofstream(file) << nlohmann::json(texts).dump();
    const auto out = nlohmann::json::parse(run(quote(python().string()) + " " +
                                               quote((source_dir() / "tests" / "asr" / "truth_text.py").string()) +
                                               " " + quote(file.string())));
    return out.get<std::vector<std::string>>();
}

// The text said between two times: the words that start there (a chunk of 30 s spans sections).
std::string text_between(const nlohmann::json& result, double from, double to) {
    std::string text;
    for (const auto& s : result["segments"]) {
        if (s["words"].empty()) {
            const double start = s["start"].get<double>();
            if (start >= from && start < to) text += s["text"].get<std::string>();
            continue;
        }
        for (const auto& w : s["words"]) {
            const double start = w["start"].get<double>();
            if (start >= from && start < to) text += w["word"].get<std::string>();
        }
    }
    return text;
}

// Word starts of both sides, paired along the longest common subsequence of their word texts.
std::vector<double> word_start_differences(const nlohmann::json& ours, const nlohmann::json& ref) {
    struct W {
        std::string text;
        double start;
    };
    auto words_of = [](const nlohmann::json& r) {
        std::vector<W> out;
        for (const auto& s : r["segments"])
            for (const auto& w : s["words"]) out.push_back({w["word"].get<std::string>(), w["start"].get<double>()});
        return out;
    };
    const auto a = words_of(ours), b = words_of(ref);
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::uint16_t>> l(n + 1, std::vector<std::uint16_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            l[i][j] = a[i].text == b[j].text ? static_cast<std::uint16_t>(l[i + 1][j + 1] + 1)
                                             : std::max(l[i + 1][j], l[i][j + 1]);
    std::vector<double> diffs;
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (a[i].text == b[j].text) {
            diffs.push_back(std::abs(a[i].start - b[j].start));
            ++i;
            ++j;
        } else if (l[i + 1][j] >= l[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return diffs;
}

double median(std::vector<double> v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What one tier (or the processor's own choice) measured.
struct Measured {
    explicit Measured(std::string name) : tier(std::move(name)) {}
    std::string tier;  // empty: no tier forced
    nlohmann::json ours, ref;
    double ours_time = 1e30, ref_time = 1e30;
    long ours_rss = 0, ref_rss = 0;
};

void report(const Measured& m, const std::vector<Section>& sections, double audio_seconds,
            const std::filesystem::path& dir);

int run_bench(int argc, char** argv) {
    double minutes = 10;
    std::vector<std::string> tiers;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int repeat = 1;
    std::string model_dir = hakowake::asr::testing::model_dir().string();
    std::string engine_wav;
    std::string keep;
    bool stages = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stages") {
            stages = true;
            continue;
        }
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--minutes")
            minutes = std::stod(value());
        else if (a == "--threads")
            threads = std::stoi(value());
        else if (a == "--repeat")
            repeat = std::max(1, std::stoi(value()));
        else if (a == "--model")
            model_dir = value();
        else if (a == "--keep")
            keep = value();
        else if (a == "--engine-only")
            engine_wav = value();
        else if (a == "--isa") {
            const std::string list = value();
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                tiers.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--minutes N] [--threads T] [--repeat R] [--model DIR] [--keep DIR]"
                         " [--isa avx2|avx_vnni|avx512_vnni|amx[,...]] [--stages]\n";
            return 2;
        }
    }
    for (const std::string& t : tiers) {
        const Tier* tier = tier_named(t);
        if (!tier) {
            std::cerr << "bench_asr_vs_reference: no kernel tier \"" << t
                      << "\"; the tiers are avx2, avx_vnni, avx512_vnni, amx\n";
            return 2;
        }
        if (!isa_supported(tier->isa)) {
            std::string can;
            for (const Tier& k : kTiers)
                if (isa_supported(k.isa)) can += std::string(can.empty() ? "" : ", ") + k.name;
            std::cerr << "bench_asr_vs_reference: this processor lacks the " << t << " tier (its best is "
                      << isa_name(detect_isa()) << "); it can run: " << (can.empty() ? "none" : can) << "\n";
            return 2;
        }
    }
    if (!engine_wav.empty())
        return run_engine(model_dir, engine_wav, threads, tiers.empty() ? "" : tiers.front(), stages);
    if (tiers.size() > 1 && !keep.empty()) std::cerr << "--keep keeps the recording, the same for every tier\n";

    TempDir dir;
    auto [all, sections] = make_recording(dir.path(), minutes);
    const auto wav = dir.path() / "speech.wav";
    write_wav(wav, all);
    if (!keep.empty())
        std::filesystem::copy_file(wav, std::filesystem::path(keep) / "speech.wav",
                                   std::filesystem::copy_options::overwrite_existing);
    const double audio_seconds = static_cast<double>(all.size()) / 16000;
    all = {};
    std::printf("audio: %.1f s in %zu sections, model %s, %d threads\n", audio_seconds, sections.size(),
                model_dir.c_str(), threads);
    std::fflush(stdout);

    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<Measured> measured;
    if (tiers.empty()) tiers.emplace_back();
    for (const std::string& tier : tiers) {
        Measured& m = measured.emplace_back(tier);
        const std::string reference_env =
            tier.empty() ? std::string() : std::string("CT2_FORCE_CPU_ISA=") + tier_named(tier)->reference_isa + " ";
        const std::string isa_argument = tier.empty() ? std::string() : " --isa " + tier;
        for (int r = 0; r < repeat; ++r) {
            // Alternate the two so that the machine's other load falls on both alike.
            const nlohmann::json ref = nlohmann::json::parse(
                run(reference_env + quote(python().string()) + " " + quote(reference_script().string()) + " batched " +
                    quote(model_dir) + " " + quote(wav.string()) + " --threads " + std::to_string(threads)));
            const nlohmann::json ours = nlohmann::json::parse(
                run(quote(self) + " --model " + quote(model_dir) + " --threads " + std::to_string(threads) +
                    isa_argument + (stages ? " --stages" : "") + " --engine-only " + quote(wav.string())));
            if (ref["transcribe_seconds"].get<double>() < m.ref_time) m.ref = ref;
            if (ours["transcribe_seconds"].get<double>() < m.ours_time) m.ours = ours;
            m.ref_time = std::min(m.ref_time, ref["transcribe_seconds"].get<double>());
            m.ours_time = std::min(m.ours_time, ours["transcribe_seconds"].get<double>());
            m.ref_rss = std::max(m.ref_rss, ref["peak_rss_kb"].get<long>());
            m.ours_rss = std::max(m.ours_rss, ours["peak_rss_kb"].get<long>());
            std::printf("%s%srun %d: reference %.2f s (load %.2f s), ours %.2f s (load %.2f s, kernels %s)\n",
                        tier.c_str(), tier.empty() ? "" : ": ", r + 1, ref["transcribe_seconds"].get<double>(),
                        ref["load_seconds"].get<double>(), ours["transcribe_seconds"].get<double>(),
                        ours["load_seconds"].get<double>(), ours["kernel"].get<std::string>().c_str());
            std::fflush(stdout);
        }
    }
    if (measured.size() > 1) {
        std::printf("%-12s %9s %9s %6s %8s %8s %6s %8s %8s\n", "tier", "ours_s", "ref_s", "time", "ours_MB", "ref_MB",
                    "memory", "cer_ours", "cer_ref");
        for (const Measured& m : measured) {
            std::string truth_all;
            for (const auto& s : sections) truth_all += s.truth;
            const auto norm =
                normalised({truth_all, text_between(m.ours, -1, 1e30), text_between(m.ref, -1, 1e30)}, dir.path());
            std::printf("%-12s %9.2f %9.2f %6.3f %8.1f %8.1f %6.3f %8.4f %8.4f\n", m.tier.c_str(), m.ours_time,
                        m.ref_time, m.ours_time / m.ref_time, static_cast<double>(m.ours_rss) / 1024.0,
                        static_cast<double>(m.ref_rss) / 1024.0,
                        static_cast<double>(m.ours_rss) / static_cast<double>(m.ref_rss),
                        character_error_rate(norm[0], norm[1]), character_error_rate(norm[0], norm[2]));
        }
    }
    for (const Measured& m : measured) report(m, sections, audio_seconds, dir.path());
    return 0;
}

// The figures of one tier, named with the tier appended when one was forced.
void report(const Measured& m, const std::vector<Section>& sections, double audio_seconds,
            const std::filesystem::path& dir) {
    const nlohmann::json& ours = m.ours;
    const nlohmann::json& ref = m.ref;
    const double ours_time = m.ours_time, ref_time = m.ref_time;
    const long ours_rss = m.ours_rss, ref_rss = m.ref_rss;
    const std::string suffix = m.tier.empty() ? std::string() : "_" + m.tier;
    const char* tail = suffix.c_str();
    if (!m.tier.empty()) std::printf("--- %s (reference %s)\n", m.tier.c_str(), tier_named(m.tier)->reference_isa);

    // Texts: the whole, then each section's (segments by their start).
    std::vector<std::string> texts;
    std::string truth_all;
    for (const auto& s : sections) truth_all += s.truth;
    texts.push_back(truth_all);
    texts.push_back(text_between(ours, -1, 1e30));
    texts.push_back(text_between(ref, -1, 1e30));
    for (const auto& s : sections) {
        texts.push_back(s.truth);
        texts.push_back(text_between(ours, s.start, s.end));
        texts.push_back(text_between(ref, s.start, s.end));
    }
    const auto norm = normalised(texts, dir);
    std::printf("%-14s %8s %8s\n", "condition", "ours", "ref");
    std::map<std::string, std::array<double, 3>> by_condition;  // edits ours, edits ref, truth length
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& t = norm[3 + 3 * i];
        const double len = static_cast<double>(code_points(t).size());
        auto& acc = by_condition[sections[i].condition];
        acc[0] += character_error_rate(t, norm[4 + 3 * i]) * len;
        acc[1] += character_error_rate(t, norm[5 + 3 * i]) * len;
        acc[2] += len;
    }
    for (const auto& [name, acc] : by_condition)
        std::printf("%-14s %8.4f %8.4f\n", name.c_str(), acc[0] / acc[2], acc[1] / acc[2]);
    const auto diffs = word_start_differences(ours, ref);
    std::size_t ref_words = 0;
    for (const auto& s : ref["segments"]) ref_words += s["words"].size();
    std::printf("segments: reference %zu, ours %zu; words paired %zu of the reference's %zu\n", ref["segments"].size(),
                ours["segments"].size(), diffs.size(), ref_words);
    std::printf("peak memory: reference %.1f MB, ours %.1f MB\n", static_cast<double>(ref_rss) / 1024.0,
                static_cast<double>(ours_rss) / 1024.0);
    std::printf("speed: reference %.1fx real time, ours %.1fx real time\n", audio_seconds / ref_time,
                audio_seconds / ours_time);
    if (ours.contains("stages") && !ours["stages"].empty()) {
        // Our recognition time by stage; what no stage holds is the batching, the segments' texts
        // and the waits between the stages.
        double counted = 0;
        for (const auto& [name, seconds] : ours["stages"].items()) {
            counted += seconds.get<double>();
            std::printf("stage_%s%s: %.2f s, %.1f %%\n", name.c_str(), tail, seconds.get<double>(),
                        100 * seconds.get<double>() / ours_time);
        }
        std::printf("stage_unaccounted%s: %.2f s, %.1f %%\n", tail, ours_time - counted,
                    100 * (ours_time - counted) / ours_time);
    }
    std::printf("time_ratio%s: %.3f\n", tail, ours_time / ref_time);
    std::printf("peak_memory_ratio%s: %.3f\n", tail, static_cast<double>(ours_rss) / static_cast<double>(ref_rss));
    std::printf("cer_truth_ours%s: %.4f\n", tail, character_error_rate(norm[0], norm[1]));
    std::printf("cer_truth_reference%s: %.4f\n", tail, character_error_rate(norm[0], norm[2]));
    std::printf("cer%s: %.4f\n", tail, character_error_rate(norm[2], norm[1]));
    std::printf("word_time_median_diff%s: %.3f\n", tail, median(diffs));
    std::printf("encoder_gops%s: %.1f\n", tail, ours["encoder_gops"].get<double>());
    std::printf("kernel_peak_gops%s: %.1f\n", tail, ours["kernel_peak_gops"].get<double>());
    std::printf("loop_guard_fired%s: %d\n", tail, ours["loop_guard_fired"].get<int>());
    std::printf("loop_guard_recovered%s: %d\n", tail, ours["loop_guard_recovered"].get<int>());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_asr_vs_reference: %s\n", e.what());
    }
    return 1;
}
