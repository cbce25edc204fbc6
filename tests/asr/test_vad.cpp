// The voice filter against the reference (faster-whisper's Silero VAD run by onnxruntime) on
// Japanese speech made with Open JTalk, with silence, noise and music between the readings:
// probabilities, speech spans under several option sets, the 30-second chunks, the way back
// from a chunk's time to the recording's; and damaged model files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "asr/onnx_reader.h"
#include "asr/vad.h"
#include "asr/whisper.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

std::filesystem::path vad_model() { return source_dir() / ".models" / "vad" / "silero_vad_v6.onnx"; }

// A stretch of non-speech at 16 kHz: "silence", "noise" (pink, quiet) or "music" (a chord that swells).
void make_gap(const std::string& kind, double seconds, const std::filesystem::path& out) {
    const std::string d = std::to_string(seconds);
    std::string source;
    if (kind == "silence")
        source = "anullsrc=r=16000:cl=mono:d=" + d;
    else if (kind == "noise")
        source = "anoisesrc=r=16000:c=pink:a=0.04:d=" + d;
    else
        source =
            "aevalsrc='0.15*(sin(2*PI*262*t)+sin(2*PI*330*t)+sin(2*PI*392*t))*(0.6+0.4*sin(2*PI*0.7*t))'"
            ":s=16000:d=" +
            d;
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + quote(source) + " -ac 1 -ar 16000 -c:a pcm_s16le " +
        quote(out.string()));
}

// Joins 16 kHz mono WAVs end to end.
void concat(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out) {
    std::string cmd = "ffmpeg -nostdin -loglevel error -y";
    std::string filter;
    for (size_t i = 0; i < parts.size(); ++i) {
        cmd += " -i " + quote(parts[i].string());
        filter += "[";
        filter += std::to_string(i);
        filter += ":a]";
    }
    filter += "concat=n=";
    filter += std::to_string(parts.size());
    filter += ":v=0:a=1[out]";
    run(cmd + " -filter_complex " + quote(filter) + " -map '[out]' -ar 16000 -ac 1 -c:a pcm_s16le " +
        quote(out.string()));
}

class Vad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // About 50 s: readings of 3 to 6 s, more than 30 s of speech in all, separated by
        // silence, noise and music of various lengths, one pause shorter than the filter's
        // shortest silence and one speech-free stretch of noise longer than a second.
        const char* const texts[] = {
            "第一章。駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
            "次回までに、教科書の五十ページから六十ページまでを読んでおいてください。",
            "電車の窓から見える景色は、季節によって大きく変わります。",
            "第二章。秋には山が赤や黄色に染まり、冬には雪で真っ白になります。",
            "おじいさんは毎朝早く起きて、畑で野菜を育てていました。",
            "第三章。その日の午後、町の広場には大勢の人が集まっていました。",
            "子どもたちは、公園の池で小さな魚を探して遊んでいました。",
            "夕方になると、空が赤く染まり、鳥たちが山へ帰っていきました。",
        };
        const std::pair<const char*, double> gaps[] = {{"silence", 1.5}, {"music", 2.5},   {"silence", 0.1},
                                                       {"noise", 2.0},   {"silence", 0.6}, {"music", 1.2},
                                                       {"noise", 0.8}};
        std::vector<std::filesystem::path> parts;
        for (size_t i = 0; i < std::size(texts); ++i) {
            std::string name = "speech";
            name += std::to_string(i);
            parts.push_back(dir_->path() / (name + ".wav"));
            synthesize(texts[i], parts.back());
            if (i < std::size(gaps)) {
                std::string gap = "gap";
                gap += std::to_string(i);
                parts.push_back(dir_->path() / (gap + ".wav"));
                make_gap(gaps[i].first, gaps[i].second, parts.back());
            }
        }
        wav_ = new std::filesystem::path(dir_->path() / "reading.wav");
        concat(parts, *wav_);
        samples_ = new std::vector<float>(read_wav(*wav_));
        reference_ = new nlohmann::json(reference("vad " + quote(wav_->string())));
        vad_ = new SileroVad(SileroVad::load(vad_model()));
    }
    static void TearDownTestSuite() {
        delete vad_;
        delete reference_;
        delete samples_;
        delete wav_;
        delete dir_;
    }

    static std::vector<SpeechSpan> spans_of(const nlohmann::json& ref) {
        std::vector<SpeechSpan> spans;
        for (const auto& s : ref["spans"])
            spans.push_back({s["start"].get<std::int64_t>(), s["end"].get<std::int64_t>()});
        return spans;
    }

    static std::string describe(const std::vector<SpeechSpan>& spans) {
        std::string out;
        for (const auto& s : spans) out += " [" + std::to_string(s.start) + ", " + std::to_string(s.end) + ")";
        return out;
    }

    static void expect_probabilities(const std::vector<float>& ours, const nlohmann::json& ref) {
        const auto& theirs = ref["probabilities"];
        ASSERT_EQ(ours.size(), theirs.size());
        double worst = 0;
        std::size_t worst_at = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const double d = std::abs(ours[i] - theirs[i].get<double>());
            if (d > worst) worst = d, worst_at = i;
        }
        std::printf("%zu windows, largest difference from the reference %.3g\n", ours.size(), worst);
        EXPECT_LE(worst, 1e-4) << "window " << worst_at << ": ours " << ours[worst_at] << ", reference "
                               << theirs[worst_at].get<double>();
    }

    static TempDir* dir_;
    static std::filesystem::path* wav_;
    static std::vector<float>* samples_;
    static nlohmann::json* reference_;
    static SileroVad* vad_;
};

TempDir* Vad::dir_ = nullptr;
std::filesystem::path* Vad::wav_ = nullptr;
std::vector<float>* Vad::samples_ = nullptr;
nlohmann::json* Vad::reference_ = nullptr;
SileroVad* Vad::vad_ = nullptr;

TEST_F(Vad, ProbabilitiesMatchTheReference) {
    const auto probabilities = vad_->speech_probabilities(*samples_);
    expect_probabilities(probabilities, *reference_);
    // The audio has both: speech is found and the music and noise are not.
    const auto speech = std::count_if(probabilities.begin(), probabilities.end(), [](float p) { return p >= 0.5f; });
    EXPECT_GT(speech, static_cast<long>(probabilities.size() / 2));
    EXPECT_LT(speech, static_cast<long>(probabilities.size() * 9 / 10));
}

TEST_F(Vad, SpansAndChunksMatchTheReference) {
    const auto spans = get_speech_timestamps(*samples_, *vad_);
    const auto expected = spans_of(*reference_);
    ASSERT_EQ(describe(spans), describe(expected));
    ASSERT_GE(spans.size(), 5u);

    const auto chunks = merge_speech_chunks(spans);
    const auto& theirs = (*reference_)["chunks"];
    ASSERT_EQ(chunks.size(), theirs.size());
    ASSERT_GE(chunks.size(), 2u) << "the test audio must hold more than 30 s of speech";
    std::size_t spans_seen = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const auto& c = chunks[i];
        EXPECT_DOUBLE_EQ(static_cast<double>(c.start) / 16000, theirs[i]["offset"].get<double>());
        EXPECT_DOUBLE_EQ(static_cast<double>(c.end - c.start) / 16000, theirs[i]["duration"].get<double>());
        EXPECT_LE(c.end - c.start, 30 * 16000);
        const auto audio = collect_chunk_audio(*samples_, c);
        ASSERT_EQ(static_cast<std::int64_t>(audio.size()), theirs[i]["samples"].get<std::int64_t>());
        double sum = 0;
        for (float v : audio) sum += v;
        EXPECT_NEAR(sum, theirs[i]["checksum"].get<double>(), 1e-6);
        for (const auto& s : c.spans) {
            ASSERT_LT(spans_seen, spans.size());
            EXPECT_EQ(s.start, spans[spans_seen].start);
            EXPECT_EQ(s.end, spans[spans_seen].end);
            ++spans_seen;
        }
    }
    EXPECT_EQ(spans_seen, spans.size()) << "every span in exactly one chunk, in order";
}

TEST_F(Vad, TimesMapBackToTheRecordingAsTheReferenceMaps) {
    const SpeechTimestampsMap map(spans_of(*reference_));
    const auto& probes = (*reference_)["probes"];
    ASSERT_GE(probes.size(), 10u);
    for (const auto& p : probes) {
        const double t = p["time"].get<double>();
        SCOPED_TRACE("time " + std::to_string(t));
        EXPECT_EQ(map.chunk_index(t), p["index"].get<std::size_t>());
        EXPECT_EQ(map.chunk_index(t, true), p["end_index"].get<std::size_t>());
        EXPECT_EQ(map.original_time(t), p["original"].get<double>());
        EXPECT_EQ(map.original_time(t, true), p["original_end"].get<double>());
    }
    const auto& words = (*reference_)["words"];
    ASSERT_GE(words.size(), 5u);
    for (const auto& w : words) {
        const auto [start, end] = map.original_word_times(w["start"].get<double>(), w["end"].get<double>());
        EXPECT_EQ(start, w["original_start"].get<double>());
        EXPECT_EQ(end, w["original_end"].get<double>());
        EXPECT_LT(end - start, 0.41) << "a word's times stay in one span";
    }
}

// Other option sets drive every branch of the span search (splitting over-long speech at a
// pause or bluntly, dropping short speech, other padding) on the same probabilities.
TEST_F(Vad, OtherOptionsGiveTheReferenceSpans) {
    struct Case {
        const char* json;
        VadOptions options;
    };
    const Case cases[] = {
        {R"({})", {0.5f, -1, 0, std::numeric_limits<float>::infinity(), 2000, 400}},
        {R"({"max_speech_duration_s": 3.5, "min_silence_duration_ms": 160})", {0.5f, -1, 0, 3.5f, 160, 400}},
        {R"({"max_speech_duration_s": 2, "min_silence_duration_ms": 500, "speech_pad_ms": 30})",
         {0.5f, -1, 0, 2.0f, 500, 30}},
        {R"({"threshold": 0.7, "neg_threshold": 0.6, "min_speech_duration_ms": 1500, "speech_pad_ms": 100,
             "min_silence_duration_ms": 100})",
         {0.7f, 0.6f, 1500, std::numeric_limits<float>::infinity(), 100, 100}},
    };
    const auto probabilities = vad_->speech_probabilities(*samples_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto ref = reference("vad " + quote(wav_->string()) + " --options " + quote(c.json));
        const auto ours =
            speech_timestamps_from_probabilities(probabilities, static_cast<std::int64_t>(samples_->size()), c.options);
        EXPECT_EQ(describe(ours), describe(spans_of(ref)));
    }
}

// Input of no samples, of less than a window, of exactly one window (which the reference pads
// with a whole window of zeros) and one ending within the last 64 samples of a window (which the
// reference hides from the network).
TEST_F(Vad, ShortAndOddLengthsMatchTheReference) {
    const std::size_t lengths[] = {0, 300, 512, std::size_t{512} * 40 + 500, std::size_t{512} * 61};
    for (std::size_t n : lengths) {
        SCOPED_TRACE("samples " + std::to_string(n));
        // Speech from the middle of the reading, so that the last samples matter.
        const auto from = static_cast<std::ptrdiff_t>(samples_->size() / 3);
        const std::vector<float> part(samples_->begin() + from,
                                      samples_->begin() + from + static_cast<std::ptrdiff_t>(n));
        const auto wav = dir_->path() / "part.wav";
        write_wav(wav, part);
        const auto ref = reference("vad " + quote(wav.string()));
        const auto probabilities = vad_->speech_probabilities(part);
        EXPECT_EQ(probabilities.size(), n / 512 + 1);
        expect_probabilities(probabilities, ref);
        const auto spans = get_speech_timestamps(part, *vad_);
        EXPECT_EQ(describe(spans), describe(spans_of(ref)));
        const auto chunks = merge_speech_chunks(spans);
        ASSERT_EQ(chunks.size(), ref["chunks"].size());
        EXPECT_EQ(chunks.back().end - chunks.back().start, ref["chunks"].back()["samples"].get<std::int64_t>());
    }
}

// What collect_chunks does at its edges: nothing to join gives one empty chunk; a span longer
// than the limit on its own closes the (still empty) chunk before it.
TEST(VadChunks, EdgesAsTheReferenceJoins) {
    const std::int64_t second = 16000;
    const auto none = merge_speech_chunks({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].start, 0);
    EXPECT_EQ(none[0].end, 0);
    EXPECT_TRUE(none[0].spans.empty());

    const auto chunks =
        merge_speech_chunks({{second, second * 32}, {second * 33, second * 40}, {second * 41, second * 70}}, 30);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].end - chunks[0].start, 0);
    EXPECT_EQ(chunks[1].start, 0);
    EXPECT_EQ(chunks[1].end, second * 31);
    EXPECT_EQ(chunks[2].start, second * 31);
    EXPECT_EQ(chunks[2].end, second * 38);
    EXPECT_EQ(chunks[3].start, second * 38);
    EXPECT_EQ(chunks[3].end, second * 67);

    // Joining up to exactly the limit stays one chunk.
    const auto exact = merge_speech_chunks({{0, second * 10}, {second * 12, second * 32}}, 30);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].end, second * 30);
    EXPECT_EQ(exact[0].spans.size(), 2u);
}

TEST(VadRounding, AsPythonRoundsToHundredths) {
    EXPECT_EQ(detail::round_decimal(1.005, 2), 1.0);  // 1.005 is a little below 1.005
    EXPECT_EQ(detail::round_decimal(2.675, 2), 2.67);
    EXPECT_EQ(detail::round_decimal(0.125, 2), 0.12);  // an exact tie goes to even
    EXPECT_EQ(detail::round_decimal(0.375, 2), 0.38);
    EXPECT_EQ(detail::round_decimal(12.3456, 2), 12.35);
}

// A tensor whose values sit in the field of another element type (floats declared, integers
// stored) is refused: the reader's caller would otherwise get no values for the shape it checked.
TEST(OnnxReader, ValuesOfAnotherTypeAreRefused) {
    // A model whose graph holds one initializer "b" of shape [1]: `values` are its type and data fields.
    auto field = [](std::uint8_t key, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out = {key, static_cast<std::uint8_t>(body.size())};
        for (std::uint8_t b : body) out.push_back(b);
        return out;
    };
    auto model = [&](std::initializer_list<std::uint8_t> values) {
        std::vector<std::uint8_t> tensor = {0x08, 0x01, 0x42, 0x01, 'b'};  // dims [1], name "b"
        for (std::uint8_t b : values) tensor.push_back(b);
        std::vector<std::uint8_t> bytes = {0x08, 0x08};                              // format version 8
        for (std::uint8_t b : field(0x3a, field(0x2a, tensor))) bytes.push_back(b);  // graph (7), initializer (5)
        return bytes;
    };
    const auto float_data = model({0x10, 0x01, 0x25, 0x00, 0x00, 0x80, 0x3f});  // float32, float_data 1.0
    const OnnxModel good = parse_onnx(float_data.data(), float_data.size(), "good");
    ASSERT_EQ(good.graph.initializers.size(), 1u);
    EXPECT_EQ(good.graph.initializers[0].floats, std::vector<float>{1.0f});
    const auto int_data = model({0x10, 0x07, 0x38, 0x05});  // int64, int64_data 5
    EXPECT_EQ(parse_onnx(int_data.data(), int_data.size(), "good").graph.initializers[0].ints,
              std::vector<std::int64_t>{5});

    // An element type the reader does not convert (bool) keeps its shape only, whatever values it carries.
    const auto bool_data = model({0x10, 0x09, 0x28, 0x01, 0x28, 0x00});  // bool, int32_data 1, 0
    const OnnxModel flagged = parse_onnx(bool_data.data(), bool_data.size(), "good");
    const OnnxTensor& flag = flagged.graph.initializers.at(0);
    EXPECT_EQ(flag.dims, std::vector<std::int64_t>{1});
    EXPECT_TRUE(flag.ints.empty() && flag.floats.empty());

    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused = {
        {"float32 with int64_data", model({0x10, 0x01, 0x38, 0x05})},
        {"float32 with int32_data", model({0x10, 0x01, 0x28, 0x05})},
        {"int64 with float_data", model({0x10, 0x07, 0x25, 0x00, 0x00, 0x80, 0x3f})},
        {"float64 with an empty packed float_data and int64_data", model({0x10, 0x0b, 0x22, 0x00, 0x38, 0x05})},
    };
    for (const auto& [what, bytes] : refused) {
        try {
            parse_onnx(bytes.data(), bytes.size(), "damaged.onnx");
            ADD_FAILURE() << what << ": read";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("another type"), std::string::npos) << what << ": " << e.what();
        }
    }
}

// A damaged model file is refused with ModelError naming the file, whatever the damage; it never
// crashes the program or yields a filter.
TEST(VadModelFile, DamagedFilesAreRefused) {
    TempDir dir;
    std::ifstream in(vad_model(), std::ios::binary);
    const std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 100000u);
    const auto path = dir.path() / "silero_vad_v6.onnx";
    auto write = [&](const std::vector<char>& bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    auto expect_refused = [&](const std::string& what) {
        SCOPED_TRACE(what);
        try {
            SileroVad::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    };

    write(good);
    EXPECT_NO_THROW(SileroVad::load(path));

    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, good.size() / 3,
                          good.size() / 2, good.size() - 100, good.size() - 1}) {
        write(std::vector<char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        expect_refused("cut to " + std::to_string(n) + " bytes");
    }
    std::mt19937 rng(12);
    std::vector<char> garbage(5000);
    for (auto& c : garbage) c = static_cast<char>(rng());
    write(garbage);
    expect_refused("random bytes");
    write(std::vector<char>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
    expect_refused("a WAV header");
    std::filesystem::remove(path);
    expect_refused("missing");

    // Another network: the first convolution's weights with a different shape (the count of
    // its dimensions' elements kept, so the file itself stays well formed).
    {
        std::vector<char> bytes = good;
        const std::string name = "encoder.conv_layers.0.weight";
        const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
        ASSERT_NE(at, bytes.end());
        const auto other_name = "encoder.conv_layers.0.weighs";
        std::copy(other_name, other_name + name.size(), at);
        write(bytes);
        expect_refused("weights missing");
    }

    // The graph's length claims more bytes than the file holds.
    {
        std::vector<char> bytes = good;
        const std::string producer = "pytorch";
        auto at = std::search(bytes.begin(), bytes.end(), producer.begin(), producer.end());
        ASSERT_NE(at, bytes.end());
        at = std::find(at, bytes.end(), ':');  // the graph's key (field 7, length-delimited)
        ASSERT_NE(at, bytes.end());
        at[1] = static_cast<char>(0xff);
        at[2] = static_cast<char>(0xff);
        at[3] = static_cast<char>(0x7f);
        write(bytes);
        expect_refused("graph too long");
    }
    // The LSTM's cell count changed from 128 (varint 0x80 0x01) to 64.
    {
        std::vector<char> bytes = good;
        const std::string name = "hidden_size";
        auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
        ASSERT_NE(at, bytes.end());
        at += static_cast<std::ptrdiff_t>(name.size());
        ASSERT_EQ(at[0], 0x18);  // field 3 (the integer), varint
        ASSERT_EQ(static_cast<unsigned char>(at[1]), 0x80u);
        at[1] = static_cast<char>(0xc0);
        at[2] = static_cast<char>(0x00);
        write(bytes);
        expect_refused("64 cells");
    }

    // Bytes changed anywhere, mostly in the structure around the weights: refused with the
    // file's name, or (where only weight values or unused names changed) a filter that works.
    std::uniform_int_distribution<std::size_t> anywhere(0, good.size() - 1);
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<char> bytes = good;
        const std::size_t p = trial % 3 == 0   ? anywhere(rng)
                              : trial % 3 == 1 ? rng() % 3200
                                               : good.size() - 1 - rng() % 2000;
        bytes[p] = static_cast<char>(bytes[p] ^ (1 + rng() % 255));
        write(bytes);
        try {
            const auto vad = SileroVad::load(path);
            for (float v : vad.speech_probabilities(std::vector<float>(2000, 0.1f))) EXPECT_TRUE(v >= 0 && v <= 1);
        } catch (const ModelError& e) {
            ++refused;
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_GT(refused, 10);
}

}  // namespace
}  // namespace hakowake::asr
