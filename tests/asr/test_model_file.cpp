// Loading model folders: the real model's binary layout, the same model rewritten with float32
// and with stored 8-bit weights, and damaged or incomplete folders, which must fail with
// ModelError (naming the fault) and never crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <utility>

#include "asr/decoding.h"
#include "asr/model.h"
#include "asr/model_file.h"
#include "asr/whisper.h"
#include "asr/whisper_internal.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

// Reads and writes model.bin as editable parts, so that the tests can build variants of a model
// and see how the reader and the loader take them. A file read from disk becomes a list of
// variables that own their bytes; a test changes or invents entries, write_model serialises them,
// and model_folder supplies the other files a load needs. Byte-level tests skip this and patch a
// raw copy of the file at computed offsets. Failures are compared as error text, and successful
// loads by the tokens they recognise. model_folder must run before anything is written into its
// folder, because it creates the directory.
struct Variable {
    VariableHeader header;
    std::vector<std::uint8_t> data;
};

struct ModelContents {
    ModelFileSummary summary;
    std::vector<Variable> variables;
};

ModelContents read_all(const std::filesystem::path& path) {
    ModelContents c;
    // The callback copies h.bytes bytes for each variable, so the entries own their values and can
    // be altered after the read has ended. The variables arrive in file order, which write_model
    // keeps.
    c.summary = read_model_file(path, [&](const VariableHeader& h, const std::uint8_t* data) {
        c.variables.push_back({h, std::vector<std::uint8_t>(data, data + h.bytes)});
    });
    return c;
}

// Writes model.bin in the layout CTranslate2's converter uses.
void write_model(const std::filesystem::path& path, const ModelContents& c) {
    std::ofstream out(path, std::ios::binary);
    // Numbers go out in the host's byte order; the patches and offsets in the damage tests assume
    // the low byte comes first.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto str = [&](const std::string& s) {
        // The stored length counts the terminating zero, and c_str() supplies that byte for the
        // write. "WhisperSpec" has 11 characters, so its length field is 12 and the whole string
        // takes 2 + 12 = 14 bytes.
        const std::uint16_t n = static_cast<std::uint16_t>(s.size() + 1);
        out.write(reinterpret_cast<const char*>(&n), 2);
        out.write(s.c_str(), n);
    };
    u32(c.summary.binary_version);
    str(c.summary.model_type);
    u32(c.summary.model_revision);
    // The count comes from the list and not from summary.variables, so tests may add or erase
    // variables without updating the summary.
    u32(static_cast<std::uint32_t>(c.variables.size()));
    for (const auto& v : c.variables) {
        str(v.header.name);
        out.put(static_cast<char>(v.header.shape.size()));
        // Each dimension takes 32 bits in the file, so a value above 0xFFFFFFFF would lose its
        // upper half here.
        for (auto d : v.header.shape) u32(static_cast<std::uint32_t>(d));
        out.put(static_cast<char>(v.header.dtype));
        // The declared size is the real size of the data, whatever header.bytes says.
        // HugeShapesAreRefused needs this: its variables have no data, so they declare 0 bytes
        // beside an enormous shape.
        u32(static_cast<std::uint32_t>(v.data.size()));
        out.write(reinterpret_cast<const char*>(v.data.data()), static_cast<std::streamsize>(v.data.size()));
    }
    u32(static_cast<std::uint32_t>(c.summary.aliases.size()));
    for (const auto& [alias, target] : c.summary.aliases) {
        str(alias);
        str(target);
    }
}

// A model folder in `dir` with the real config and vocabulary and the given model.bin bytes.
std::filesystem::path model_folder(const std::filesystem::path& dir, const std::string& name) {
    // The folder has no model.bin on return; each caller writes or links its own, or leaves it out
    // to test that case.
    auto folder = dir / name;
    std::filesystem::create_directories(folder);
    for (const char* f : {"config.json", "vocabulary.json", "tokenizer.json"})
        std::filesystem::copy_file(model_dir() / f, folder / f, std::filesystem::copy_options::overwrite_existing);
    return folder;
}

std::vector<char> model_bytes() {
    std::ifstream in(model_dir() / "model.bin", std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const char* data, size_t n) {
    // Opening this way empties an existing file first, so a shorter version leaves no tail of the
    // one before it.
    std::ofstream out(path, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(n));
}

// Returns an empty string when the load succeeds. A search for the expected words then finds
// nothing and the test fails, so callers need no separate check that an error occurred. Exceptions
// of other types are not caught here and fail the test too.
std::string load_error(const std::filesystem::path& folder) {
    try {
        WhisperModel::load(folder, {ComputeType::int8, 1});
    } catch (const ModelError& e) {
        return e.what();
    }
    return "";
}

TEST(ModelFile, ReadsTheRealModelsLayout) {
    const auto c = read_all(model_dir() / "model.bin");
    EXPECT_EQ(c.summary.binary_version, 6u);
    EXPECT_EQ(c.summary.model_type, "WhisperSpec");
    EXPECT_EQ(c.summary.variables, c.variables.size());
    // An assertion that ends the test, because the next check indexes the first alias.
    ASSERT_EQ(c.summary.aliases.size(), 1u);
    EXPECT_EQ(c.summary.aliases[0],
              std::make_pair(std::string("decoder/projection/weight"), std::string("decoder/embeddings/weight")));
    // These record that the two named variables were met; without them, a file lacking either
    // would pass by skipping its checks.
    bool conv1 = false, heads = false;
    for (const auto& v : c.variables) {
        EXPECT_EQ(v.header.bytes, static_cast<std::uint64_t>(v.header.elements()) * dtype_size(v.header.dtype));
        if (v.header.name == "encoder/conv1/weight") {
            conv1 = true;
            // The order is output channels, mel bands, kernel width, the same as the made-up model
            // uses for its first convolution.
            EXPECT_EQ(v.header.shape, (std::vector<std::int64_t>{512, 80, 3}));
            EXPECT_EQ(v.header.dtype, DType::f16);
        }
        if (v.header.name == "encoder/num_heads") {
            heads = true;
            // A scalar is stored with rank 0 and no dimensions. The byte check above covers it as
            // well, so elements() has to give 1 for an empty shape.
            EXPECT_TRUE(v.header.shape.empty());
        }
    }
    EXPECT_TRUE(conv1);
    EXPECT_TRUE(heads);
}

// Shapes whose element count overflows: a byte count that the count times the element size wraps
// round to is refused, as is a count beyond 64 signed bits before a zero dimension.
TEST(ModelFile, HugeShapesAreRefused) {
    TempDir dir;
    const auto path = dir.path() / "model.bin";
    // The largest dimension the 32-bit field can hold. Its square is 2^64 - 2^33 + 1, beyond the
    // signed limit of 2^63 - 1, although the zero that follows would bring the full product back
    // to 0.
    constexpr std::int64_t big = 0xFFFFFFFFLL;
    struct Case {
        std::vector<std::int64_t> shape;
        DType dtype;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{1LL << 31, 1LL << 31}, DType::f32, "declares 0 bytes"},     // 2^62 floats: 2^64 bytes, 0 in 64 bits
        {{1LL << 31, 1LL << 31, 2}, DType::f16, "impossible shape"},  // 2^63 halves: 2^64 bytes, 0 in 64 bits
        {{big, big, 0}, DType::i8, "impossible shape"},
    };
    for (const Case& c : cases) {
        ModelContents contents;
        contents.summary.binary_version = 6;
        contents.summary.model_type = "WhisperSpec";
        Variable v;
        v.header.name = "huge";
        v.header.shape = c.shape;
        v.header.dtype = c.dtype;
        contents.variables.push_back(v);
        write_model(path, contents);
        try {
            read_all(path);
            // Reached only if the read did not throw; the expected message tells which case it
            // was.
            ADD_FAILURE() << c.error << ": read";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(ModelFile, HalfPrecisionConversion) {
    EXPECT_EQ(half_to_float(0x3c00), 1.0f);
    EXPECT_EQ(half_to_float(0xc000), -2.0f);
    // Exponent field 30 and all ten mantissa bits set: 2^15 * (1 + 1023/1024) = 65504, the largest
    // finite half.
    EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
    // The largest subnormal: with an exponent field of 0 the mantissa counts steps of 2^-24 and
    // has no implied leading 1.
    EXPECT_EQ(half_to_float(0x03ff), std::ldexp(1023.0f, -24));
    EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
    EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
    // Negative zero compares equal to zero, so only the sign bit can show that the sign survived.
    EXPECT_EQ(std::signbit(half_to_float(0x8000)), true);
    // A bfloat16 is the upper half of a float32, so 0x3f80 stands for the bits 0x3f800000, which
    // are 1.0.
    EXPECT_EQ(bfloat16_to_float(0x3f80), 1.0f);
}

TEST(ModelFile, TruncatedFilesFailWithAClearError) {
    TempDir dir;
    // The cut 60 bytes from the end falls right before the alias count: 4 bytes for the count,
    // then two strings of 25 characters, each with a terminator and a 2-byte length, so 4 + 28 +
    // 28 = 60.
    const auto bytes = model_bytes();
    const auto folder = model_folder(dir.path(), "cut");
    // Cuts in the header, in a name, in the values of the first and of a middle variable, and
    // just before the aliases at the end.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{9}, size_t{40}, size_t{200}, bytes.size() / 2, bytes.size() - 60,
                       bytes.size() - 1}) {
        write_bytes(folder / "model.bin", bytes.data(), cut);
        const std::string error = load_error(folder);
        EXPECT_NE(error.find("truncated"), std::string::npos) << "cut at " << cut << ": " << error;
        EXPECT_NE(error.find("model.bin"), std::string::npos) << error;
    }
}

TEST(ModelFile, DamagedFilesFailWithAClearError) {
    TempDir dir;
    auto bytes = model_bytes();
    const auto folder = model_folder(dir.path(), "damaged");
    // The first variable's name starts at offset 4 + 2 + 12 ("WhisperSpec\0") + 4 + 4.
    const size_t name_at = 26;
    std::uint16_t name_length;
    std::memcpy(&name_length, bytes.data() + name_at, 2);
    // Steps over the length field and the name, whose terminator is already in name_length.
    const size_t rank_at = name_at + 2 + name_length;
    // Going through unsigned char keeps a byte above 127 from turning into a negative rank.
    const int rank = static_cast<unsigned char>(bytes[rank_at]);
    // One rank byte and 4 bytes per dimension come before the type. With rank 2 the type is at
    // rank_at + 9, and the byte count follows it directly.
    const size_t type_at = rank_at + 1 + 4 * static_cast<size_t>(rank);

    // Takes its bytes by value and replaces the same model.bin each time; every block starts from
    // a fresh copy of the intact file, so damage does not add up.
    auto expect_error = [&](std::vector<char> b, const std::string& what) {
        write_bytes(folder / "model.bin", b.data(), b.size());
        const std::string error = load_error(folder);
        EXPECT_NE(error.find(what), std::string::npos) << what << ": " << error;
    };
    {
        auto b = bytes;
        // Changes the low byte of the 32-bit version. The real value is 6, so the other three
        // bytes are 0 and the number reads as exactly 99.
        b[0] = 99;  // format version
        expect_error(b, "format version 99");
    }
    {
        auto b = bytes;
        b[type_at] = 9;  // element type
        expect_error(b, "unknown element type");
    }
    {
        auto b = bytes;
        // Flipping this bit moves the byte count by 16 either way, so it can no longer agree with
        // the shape and the type.
        b[type_at + 1] ^= 0x10;  // byte count
        expect_error(b, "declares");
    }
    {
        auto b = bytes;
        b[rank_at] = 40;  // rank
        expect_error(b, "rank");
    }
    {
        auto b = bytes;
        b.push_back('x');
        expect_error(b, "unexpected bytes");
    }
    {
        // A 16-bit integer matrix (CTranslate2's int16 type) is refused by name, not misread.
        auto b = bytes;
        size_t at = name_at;
        // Walks from variable to variable until it meets a float16 matrix. It relies on the model
        // having one, as there is no other way out of the loop.
        for (;;) {
            std::uint16_t len;
            std::memcpy(&len, b.data() + at, 2);
            const size_t r_at = at + 2 + len;
            const int r = static_cast<unsigned char>(b[r_at]);
            const size_t t_at = r_at + 1 + 4 * static_cast<size_t>(r);
            std::uint32_t n;
            std::memcpy(&n, b.data() + t_at + 1, 4);
            if (r == 2 && b[t_at] == static_cast<char>(DType::f16)) {
                // Both types take 2 bytes per element, so the byte count still fits the shape and
                // the type is the only thing left to object to.
                b[t_at] = static_cast<char>(DType::i16);
                break;
            }
            // The next variable starts after the type byte, the 4-byte count and the n bytes of
            // values, hence 5 + n.
            at = t_at + 5 + n;
        }
        expect_error(b, "holds int16 values");
    }
    {
        auto b = bytes;
        const char other[] = "OtherSpec";
        // The text starts at offset 6, after the version and the length. Nine characters are
        // replaced without a terminator, so the length of 12 still holds and the type reads
        // "OtherSpecec".
        std::memcpy(b.data() + 6, other, sizeof other - 1);  // the model type
        expect_error(b, "not a WhisperSpec");
    }
}

TEST(ModelFolder, MissingOrDamagedFilesFailWithAClearError) {
    TempDir dir;
    EXPECT_NE(load_error(dir.path() / "nowhere").find("does not exist"), std::string::npos);

    const auto no_bin = model_folder(dir.path(), "no_bin");
    EXPECT_NE(load_error(no_bin).find("cannot open"), std::string::npos);

    const auto no_config = model_folder(dir.path(), "no_config");
    std::filesystem::remove(no_config / "config.json");
    // A link gives the folder the intact model without copying it, so the missing config is the
    // only fault.
    std::filesystem::create_symlink(model_dir() / "model.bin", no_config / "model.bin");
    EXPECT_NE(load_error(no_config).find("config.json"), std::string::npos);

    const auto bad_config = model_folder(dir.path(), "bad_config");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the load.
    std::ofstream(bad_config / "config.json") << "{\"suppress_ids\": [1, 2";
    std::filesystem::create_symlink(model_dir() / "model.bin", bad_config / "model.bin");
    EXPECT_NE(load_error(bad_config).find("damaged"), std::string::npos);

    const auto short_vocab = model_folder(dir.path(), "short_vocab");
    // tokenizer.json alone is enough to load a vocabulary, so it has to go for the shortened list
    // to be the only one in the folder.
    std::filesystem::remove(short_vocab / "tokenizer.json");
    {
        const auto full = Tokenizer::load(model_dir());
        nlohmann::json pieces = nlohmann::json::array();
        // Leaves out the last piece, making the list one shorter than the model expects. Writing i
        // + 1 < size, not i < size - 1, avoids an unsigned wrap for an empty vocabulary.
        for (size_t i = 0; i + 1 < full.size(); ++i) pieces.push_back(full.piece(static_cast<int>(i)));
        std::ofstream(short_vocab / "vocabulary.json") << pieces.dump();
    }
    std::filesystem::create_symlink(model_dir() / "model.bin", short_vocab / "model.bin");
    EXPECT_NE(load_error(short_vocab).find("vocabulary"), std::string::npos);

    const auto mels = model_folder(dir.path(), "mels");
    // model_folder does not copy this file, so it is new here; 128 conflicts with the 80 input
    // bands of the model's first convolution.
    std::ofstream(mels / "preprocessor_config.json") << "{\"feature_size\": 128}";
    std::filesystem::create_symlink(model_dir() / "model.bin", mels / "model.bin");
    EXPECT_NE(load_error(mels).find("mel bands"), std::string::npos);
}

// The model rewritten with float32 values, and with 8-bit weights and scales stored the way
// CTranslate2's converter stores them (127 / max|row|, round half to even).
TEST(ModelFolder, StoredFloat32AndInt8WeightsLoadAsTheSameModel) {
    TempDir dir;
    const auto original = read_all(model_dir() / "model.bin");
    ModelContents as_f32 = original, as_i8;
    // Only the summary is copied, aliases included. The variables are added below from the float32
    // copy, and there are more of them, as each quantised matrix brings its scales.
    as_i8.summary = original.summary;
    for (auto& v : as_f32.variables) {
        // Variables of other types, such as the head count, stay as they are in both copies.
        if (v.header.dtype != DType::f16) continue;
        std::vector<std::uint8_t> f(static_cast<size_t>(v.header.elements()) * 4);
        for (std::int64_t i = 0; i < v.header.elements(); ++i) {
            std::uint16_t h;
            std::memcpy(&h, v.data.data() + i * 2, 2);
            const float x = half_to_float(h);
            std::memcpy(f.data() + i * 4, &x, 4);
        }
        v.data = std::move(f);
        v.header.dtype = DType::f32;
        v.header.bytes = v.data.size();
    }
    for (const auto& v : as_f32.variables) {
        const auto& name = v.header.name;
        // Picks the two-dimensional weights, the embeddings among them. Convolution weights,
        // biases, norms and position encodings stay float32 in the 8-bit copy too.
        const bool weight = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0 &&
                            name.find("conv") == std::string::npos && v.header.shape.size() == 2;
        if (!weight) {
            as_i8.variables.push_back(v);
            continue;
        }
        const std::int64_t rows = v.header.shape[0], cols = v.header.shape[1];
        Variable q{v.header, std::vector<std::uint8_t>(static_cast<size_t>(rows * cols))};
        q.header.dtype = DType::i8;
        q.header.bytes = q.data.size();
        // One float32 scale per row, stored under the weight's name plus "_scale". A matrix of
        // 51865 rows gets 51865 scales in 207460 bytes.
        Variable scale{{name + "_scale", DType::f32, {rows}, static_cast<std::uint64_t>(rows * 4)},
                       std::vector<std::uint8_t>(static_cast<size_t>(rows * 4))};
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* row = reinterpret_cast<const float*>(v.data.data()) + r * cols;
            // Writes the row's 8-bit values straight into q and returns the scale they were made
            // with. Rows are contiguous, so row r starts at element r * cols in both buffers.
            const float s = quantize_row(row, cols, reinterpret_cast<std::int8_t*>(q.data.data()) + r * cols);
            std::memcpy(scale.data.data() + r * 4, &s, 4);
        }
        as_i8.variables.push_back(std::move(q));
        as_i8.variables.push_back(std::move(scale));
    }
    const auto f32_folder = model_folder(dir.path(), "f32");
    write_model(f32_folder / "model.bin", as_f32);
    const auto i8_folder = model_folder(dir.path(), "i8");
    write_model(i8_folder / "model.bin", as_i8);

    // Recognition through each copy: identical to the float16 original in the same compute type.
    const auto wav = dir.path() / "speech.wav";
    synthesize("第一章。今日は朝から雨が降っていました。", wav);
    const auto samples = read_wav(wav);
    // Loads the folder anew for each call and joins the tokens of all segments into one list, so a
    // difference anywhere in the recording shows.
    auto transcript = [&](const std::filesystem::path& folder, ComputeType ct) {
        const auto model = WhisperModel::load(folder, {ct, 2});
        auto t = model->transcribe(samples);
        std::vector<int> tokens;
        while (auto s = t.next()) tokens.insert(tokens.end(), s->tokens.begin(), s->tokens.end());
        return tokens;
    };
    const auto original_int8 = transcript(model_dir(), ComputeType::int8);
    // Two empty results would compare equal, so an original that recognises nothing must stop the
    // test here.
    ASSERT_FALSE(original_int8.empty());
    EXPECT_EQ(transcript(i8_folder, ComputeType::int8), original_int8);
    EXPECT_EQ(transcript(f32_folder, ComputeType::int8), original_int8);
    const auto original_f32 = transcript(model_dir(), ComputeType::float32);
    ASSERT_FALSE(original_f32.empty());
    // Every half has an exact float32 value, so the wider copy loses nothing. The 8-bit copy is
    // not compared in float32, since its weights have been rounded.
    EXPECT_EQ(transcript(f32_folder, ComputeType::float32), original_f32);
}

// Another size of Whisper (width 192 in 3 heads, 2 encoder and 3 decoder layers, feed-forward
// 384), made up with random weights and written in the converter's layout: our float32
// recognition gives the reference's tokens and times on it, so nothing is tied to one size.
TEST(ModelFolder, AnotherModelSizeMatchesTheReference) {
    TempDir dir;
    const auto folder = model_folder(dir.path(), "other_size");
    const std::int64_t d = 192, ff = 384, mels = 80, vocab = 51865;
    // The fixed seed repeats the same weights on each run with the same standard library. All
    // tensors draw from this one generator, so adding, removing or reordering calls to add changes
    // every tensor that follows.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ModelContents c;
    c.summary.binary_version = 6;
    c.summary.model_type = "WhisperSpec";
    c.summary.model_revision = 3;
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0.0f) {
        Variable v;
        v.header.name = name;
        v.header.dtype = DType::f16;
        v.header.shape = std::move(shape);
        // Shape and type must be set before this, as the element count and the byte size follow
        // from them.
        const std::int64_t n = v.header.elements();
        v.header.bytes = static_cast<std::uint64_t>(n) * 2;
        v.data.resize(v.header.bytes);
        for (std::int64_t i = 0; i < n; ++i) {
            // float -> half by rounding through the bit pattern (values stay well inside range).
            const float x = offset + scale * normal(rng);
            std::uint32_t bits;
            std::memcpy(&bits, &x, 4);
            const std::uint32_t sign = (bits >> 16) & 0x8000u;
            // Changes the exponent bias from 127 to 15. For -0.75 the field 126 becomes 14, the
            // sign gives 0x8000 and the mantissa 0x200, which together make 0xBA00.
            const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
            std::uint16_t h = static_cast<std::uint16_t>(sign);
            // The low 13 mantissa bits are dropped, which cuts toward zero. An exponent outside 1
            // to 30 leaves a signed zero, so values smaller than 2^-14 vanish.
            if (exp > 0 && exp < 31) h = static_cast<std::uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3ff));
            std::memcpy(v.data.data() + i * 2, &h, 2);
        }
        c.variables.push_back(std::move(v));
    };
    // The shape stays empty, which marks a scalar. For an 8-bit type only the first byte of value
    // is copied, which holds the small numbers used here when the low byte comes first.
    auto add_scalar = [&](const std::string& name, std::int16_t value, DType type = DType::i16) {
        Variable v;
        v.header.name = name;
        v.header.dtype = type;
        v.header.bytes = dtype_size(type);
        v.data.resize(v.header.bytes);
        std::memcpy(v.data.data(), &value, v.header.bytes);
        c.variables.push_back(std::move(v));
    };
    auto norm = [&](const std::string& scope) {
        add(scope + "/beta", {d}, 0.02f);
        // Gains are centred on 1 and offsets on 0, so the random norms stay close to neutral.
        add(scope + "/gamma", {d}, 0.05f, 1.0f);
    };
    auto linear = [&](const std::string& scope, std::int64_t out, std::int64_t in) {
        add(scope + "/bias", {out}, 0.02f);
        // The weight is stored as output rows by input columns. Dividing by the root of the input
        // width, about 0.072 for 192, keeps the size of the values roughly level from layer to
        // layer.
        add(scope + "/weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    };
    // The decoder's flags as the converter writes them for Whisper; without them the reference
    // would fall back to its general transformer's defaults (scaled embeddings, for one).
    add_scalar("decoder/activation", 3, DType::i8);  // GELU
    for (const char* flag : {"decoder/alibi", "decoder/alibi_use_positive_positions", "decoder/scale_alibi",
                             "decoder/scale_embeddings", "decoder/start_from_zero_embedding"})
        add_scalar(flag, 0, DType::i8);
    add_scalar("decoder/pre_norm", 1, DType::i8);
    add_scalar("decoder/num_heads", 3);
    add("decoder/embeddings/weight", {vocab, d}, 0.5f);
    for (int l = 0; l < 3; ++l) {
        const std::string s = "decoder/layer_" + std::to_string(l);
        norm(s + "/attention/layer_norm");
        add(s + "/attention/linear_0/bias", {d}, 0.02f);
        add(s + "/attention/linear_0/weight", {d, d}, 1.0f / std::sqrt(static_cast<float>(d)));
        // Attention over the encoder's output packs keys and values into one matrix, hence 2 * d
        // rows. Self-attention below packs queries, keys and values, hence 3 * d, or 576 by 192.
        linear(s + "/attention/linear_1", 2 * d, d);
        linear(s + "/attention/linear_2", d, d);
        norm(s + "/ffn/layer_norm");
        linear(s + "/ffn/linear_0", ff, d);
        linear(s + "/ffn/linear_1", d, ff);
        norm(s + "/self_attention/layer_norm");
        linear(s + "/self_attention/linear_0", 3 * d, d);
        linear(s + "/self_attention/linear_1", d, d);
    }
    norm("decoder/layer_norm");
    add("decoder/position_encodings/encodings", {448, d}, 0.1f);
    add("encoder/conv1/bias", {d}, 0.02f);
    add("encoder/conv1/weight", {d, mels, 3}, 0.1f);
    add("encoder/conv2/bias", {d}, 0.02f);
    add("encoder/conv2/weight", {d, d, 3}, 0.05f);
    for (int l = 0; l < 2; ++l) {
        const std::string s = "encoder/layer_" + std::to_string(l);
        norm(s + "/ffn/layer_norm");
        linear(s + "/ffn/linear_0", ff, d);
        linear(s + "/ffn/linear_1", d, ff);
        norm(s + "/self_attention/layer_norm");
        linear(s + "/self_attention/linear_0", 3 * d, d);
        linear(s + "/self_attention/linear_1", d, d);
    }
    norm("encoder/layer_norm");
    // The head count is stored once each for encoder and decoder; 3 must divide the width and
    // gives 64 values per head.
    add_scalar("encoder/num_heads", 3);
    add("encoder/position_encodings/encodings", {1500, d}, 0.1f);
    c.summary.aliases = {{"decoder/projection/weight", "decoder/embeddings/weight"}};
    // The writer stores equal tensors once and aliases the others to it: a layer's norm, a bias and a
    // weight each shared by two layers.
    for (const std::string& name :
         {std::string("/self_attention/layer_norm/gamma"), std::string("/self_attention/layer_norm/beta"),
          std::string("/ffn/linear_1/bias"), std::string("/ffn/linear_0/weight")}) {
        const std::string shared = "encoder/layer_1" + name;
        // The tensor is removed from layer 1 and its name then points to the one in layer 0, which
        // must stay stored. Both layers have equal shapes, so the shared tensor fits.
        std::erase_if(c.variables, [&shared](const Variable& v) { return v.header.name == shared; });
        c.summary.aliases.emplace_back(shared, "encoder/layer_0" + name);
    }
    write_model(folder / "model.bin", c);

    const auto wav = dir.path() / "speech.wav";
    synthesize("第2章。駅の近くにある図書館で、本を借りました。", wav);
    const auto model = WhisperModel::load(folder, {ComputeType::float32, 2});
    EXPECT_EQ(detail::model_of(*model).d_model, d);
    EXPECT_EQ(detail::model_of(*model).decoder_layers.size(), 3u);
    // Random weights repeat one token to the end of the window; the reference (greedy, no
    // fallback) keeps that, so our loop guard is off for the comparison.
    RecognitionOptions as_reference;
    as_reference.loop_guard = false;
    auto t = model->transcribe(read_wav(wav), as_reference);
    // The reference reads the same folder and recording, so this must come after write_model and
    // synthesize.
    const auto ref = reference("transcribe " + quote(folder.string()) + " " + quote(wav.string()) +
                               " --threads 2 --compute-type float32");
    const auto& segs = ref["segments"];
    size_t i = 0;
    while (auto s = t.next()) {
        // Stops before the index runs past the reference's segments when ours has more; the count
        // after the loop catches the opposite case.
        ASSERT_LT(i, segs.size());
        EXPECT_EQ(s->tokens, segs[i]["tokens"].get<std::vector<int>>()) << "segment " << i;
        EXPECT_NEAR(s->start, segs[i]["start"].get<double>(), 1e-9);
        EXPECT_NEAR(s->end, segs[i]["end"].get<double>(), 1e-9);
        ++i;
    }
    EXPECT_EQ(i, segs.size());

    // The same looping model with the guard on (a real loop, not a made-up token list): the guard
    // fires; the window is decoded again at the fallback temperatures, and what is kept either
    // came from a retry without a loop or is the first decoding cut after the phrase.
    RecognitionOptions guarded;
    // The first temperature of 0 repeats the greedy decoding that loops; the other two are there
    // for the retries.
    guarded.temperatures = {0.0f, 0.5f, 1.0f};
    auto g = model->transcribe(read_wav(wav), guarded);
    std::vector<std::vector<int>> kept;
    while (auto s = g.next()) kept.push_back(s->tokens);
    EXPECT_GE(g.loop_guard_fired(), 1);
    for (const auto& tokens : kept) {
        EXPECT_EQ(loop_cut_length(tokens), 0u);
        // Without a recovered retry the kept tokens are the first decoding cut short, so they must
        // be fewer than the reference's uncut list.
        if (g.loop_guard_recovered() == 0) {
            EXPECT_LT(tokens.size(), segs[0]["tokens"].size());
        }
    }
    std::cout << "loop guard fired " << g.loop_guard_fired() << ", recovered " << g.loop_guard_recovered() << "\n";
}

TEST(ModelFolder, LoadsWithTheModelsDimensions) {
    const auto model = WhisperModel::load(model_dir(), {ComputeType::int8, 1});
    // The reference points into the loaded model, which must stay alive while m is used.
    const Model& m = detail::model_of(*model);
    EXPECT_EQ(m.d_model, 512);
    EXPECT_EQ(m.encoder_layers.size(), 6u);
    EXPECT_EQ(m.decoder_layers.size(), 6u);
    EXPECT_EQ(m.encoder_heads, 8);
    EXPECT_EQ(m.audio_ctx, 1500);
    EXPECT_EQ(m.text_ctx, 448);
    EXPECT_TRUE(model->multilingual());
    EXPECT_EQ(m.embeddings, m.projection);  // the file aliases them
    EXPECT_FALSE(m.config.alignment_heads.empty());
    EXPECT_FALSE(m.config.lang_ids.empty());
    // 8-bit weights: about a quarter of the float16 file's size is saved again.
    EXPECT_LT(model->weight_bytes(), std::filesystem::file_size(model_dir() / "model.bin") * 6 / 10);
}

}  // namespace
}  // namespace hakowake::asr
