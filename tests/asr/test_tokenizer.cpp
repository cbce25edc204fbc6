// The vocabulary and the decoding of tokens to text, against the reference's tokenizer
// (Hugging Face tokenizers, as faster-whisper uses it) on the real model's vocabulary.
#include <gtest/gtest.h>

#include <fstream>

#include "asr/tokenizer.h"
#include "asr/whisper.h"
#include "asr_test_util.h"

namespace hakowake::asr {
namespace {

using namespace hakowake::asr::testing;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Repair, ReplacesEachIllFormedPartOnce) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"\xE3\x81\x82", "\xE3\x81\x82"},  // あ
        {"\xE3\x81", kReplacement},        // a character cut short
        {"\xE3\x81"
         "a",
         kReplacement + "a"},                                          // cut short, then ASCII
        {"\xFF", kReplacement},                                        // never valid
        {"\x80\x80", kReplacement + kReplacement},                     // lone continuations
        {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement},  // overlong
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
        {"\xF0\x9F\x98"
         "x",
         kReplacement + "x"},                         // 3 of 4 bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // complete 4 bytes
        {"\xC3\xA9\xE3", "\xC3\xA9" + kReplacement},  // valid, then a cut lead
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

class Vocabulary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tokenizer_ = new Tokenizer(Tokenizer::load(model_dir())); }
    static void TearDownTestSuite() {
        delete tokenizer_;
        tokenizer_ = nullptr;
    }
    static Tokenizer* tokenizer_;
};
Tokenizer* Vocabulary::tokenizer_ = nullptr;

TEST_F(Vocabulary, FindsWhispersSpecialTokens) {
    const Tokenizer& t = *tokenizer_;
    EXPECT_EQ(t.size(), 51865u);
    EXPECT_EQ(t.piece(t.eot), "<|endoftext|>");
    EXPECT_EQ(t.sot, t.eot + 1);
    EXPECT_EQ(t.piece(t.transcribe), "<|transcribe|>");
    EXPECT_EQ(t.piece(t.no_timestamps), "<|notimestamps|>");
    EXPECT_EQ(t.piece(t.timestamp_begin), "<|0.00|>");
    EXPECT_EQ(t.piece(static_cast<int>(t.size()) - 1), "<|30.00|>");
    EXPECT_EQ(t.piece(t.no_speech), "<|nospeech|>");
    EXPECT_EQ(t.id("<|ja|>"), t.sot + 8);  // the eighth language: en zh de es ru ko fr ja
    EXPECT_EQ(t.id("<|not a token|>"), -1);
}

TEST_F(Vocabulary, DecodesLikeTheReference) {
    const Tokenizer& t = *tokenizer_;
    // Transcripts of the tests' speech; Japanese characters spread over two or three byte-level
    // tokens; cuts inside a character; timestamps and special tokens, which decoding skips.
    std::vector<std::vector<int>> lists = {
        {50364, 3582, 9890, 96, 8083, 227, 220, 9206, 5142, 17527, 225, 11103, 25266, 104, 2474, 50726},
        {50726, 11906, 17783, 27746, 226, 35849, 38052, 9257, 11429, 8533, 46001, 2474, 220, 21030, 226, 50940},
        {3582, 9890, 96},
        {96, 8083},
        {227},
        {220, 220, 1543},
        {50258, 50266, 50359, 50363, 7536, 3384, 50257},
        {},
    };
    // Every token alone, over a stretch of the byte-level pieces and of the merged ones.
    for (int id = 0; id < 300; ++id) lists.push_back({id});
    for (int id = 30000; id < 30100; ++id) lists.push_back({id});
    TempDir dir;
    const auto file = dir.path() / "tokens.json";
    std::ofstream(file) << nlohmann::json(lists).dump();
    const auto expected = reference("decode " + quote(model_dir().string()) + " " + quote(file.string()));
    ASSERT_EQ(expected.size(), lists.size());
    for (size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(t.decode(lists[i]), expected[i].get<std::string>()) << "list " << i;
}

TEST_F(Vocabulary, EncodesLikeTheReference) {
    const Tokenizer t = Tokenizer::load(model_dir());
    // Japanese with numerals in kanji, Arabic and full-width digits; the pattern's corners:
    // contractions, runs of spaces before words and at the end, new lines, symbols, emoji, a
    // lone combining mark, half-width kana, and special tokens named in the text.
    const std::vector<std::string> texts = {
        "第一章、第二章、第三章。",
        "第3章 第１２章 第四十五章",
        "駅の近くにある図書館で、歴史の本を三冊借りて帰りました。",
        "Hello world, it's what they'd've said: 'quoted'   spaced  out  ",
        "line one\nline two\n\n  indented\ttab",
        "ｱｲｳｴｵ ー〜…「括弧」『二重』",
        "x\u0301 \xF0\x9F\x98\x80 emoji 😀😀 ⅠⅡⅢ ½",
        "<|ja|> a special token, <|not one|>, <|",
        " ",
        "",
    };
    TempDir dir;
    const auto file = dir.path() / "texts.json";
    std::ofstream(file) << nlohmann::json(texts).dump();
    const auto expected = reference("encode " + quote(model_dir().string()) + " " + quote(file.string()));
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(t.encode(texts[i]), expected[i].get<std::vector<int>>()) << texts[i];
        if (texts[i].find("<|ja|>") == std::string::npos) {
            EXPECT_EQ(t.decode(t.encode(texts[i])), texts[i]);
        }
    }
    // A folder without tokenizer.json reads its vocabulary but cannot encode.
    const auto txt_dir = dir.path() / "only-vocabulary";
    std::filesystem::create_directories(txt_dir);
    std::filesystem::copy_file(model_dir() / "vocabulary.json", txt_dir / "vocabulary.json");
    EXPECT_THROW(Tokenizer::load(txt_dir).encode("テキスト"), ModelError);
}

TEST(VocabularyFiles, ReadsEveryFormAndRejectsDamage) {
    TempDir dir;
    const auto from_json = Tokenizer::load(model_dir());
    // vocabulary.txt alone, and tokenizer.json alone, give the same pieces.
    const auto txt_dir = dir.path() / "txt";
    std::filesystem::create_directories(txt_dir);
    {
        std::ofstream out(txt_dir / "vocabulary.txt", std::ios::binary);
        for (size_t i = 0; i < from_json.size(); ++i) out << from_json.piece(static_cast<int>(i)) << "\n";
    }
    const auto from_txt = Tokenizer::load(txt_dir);
    const auto tok_dir = dir.path() / "tok";
    std::filesystem::create_directories(tok_dir);
    std::filesystem::copy_file(model_dir() / "tokenizer.json", tok_dir / "tokenizer.json");
    const auto from_tokenizer = Tokenizer::load(tok_dir);
    ASSERT_EQ(from_txt.size(), from_json.size());
    ASSERT_EQ(from_tokenizer.size(), from_json.size());
    for (size_t i = 0; i < from_json.size(); ++i) {
        ASSERT_EQ(from_txt.piece(static_cast<int>(i)), from_json.piece(static_cast<int>(i))) << i;
        ASSERT_EQ(from_tokenizer.piece(static_cast<int>(i)), from_json.piece(static_cast<int>(i))) << i;
    }

    const auto empty_dir = dir.path() / "empty";
    std::filesystem::create_directories(empty_dir);
    EXPECT_THROW(Tokenizer::load(empty_dir), ModelError);
    const auto bad_dir = dir.path() / "bad";
    std::filesystem::create_directories(bad_dir);
    std::ofstream(bad_dir / "vocabulary.json") << "[\"a\", \"b\"";
    EXPECT_THROW(Tokenizer::load(bad_dir), ModelError);
    std::ofstream(bad_dir / "vocabulary.json") << "[\"a\", \"b\"]";
    EXPECT_THROW(Tokenizer::load(bad_dir), ModelError);  // no special tokens
}

}  // namespace
}  // namespace hakowake::asr
