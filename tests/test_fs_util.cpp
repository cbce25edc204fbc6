/*
 * Checks the file-name helpers by table and the atomic file writer on a real temporary folder. The
 * table part covers splitting a name into stem and extension, deriving output folders, building
 * temporary names, and cutting a name to a limit in bytes or UTF-16 units. The disk part relies on
 * the temporary name being repeatable: a test can plant a stale temporary before an AtomicFile is
 * built, or clear away what one left behind. The order of use there is construct, write to
 * temp_path(), commit; a run that ends earlier must leave the old file as it was.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <tuple>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runs/output_folders.h"
#include "support/test_support.h"

using namespace hakowake;

namespace {

TEST(FileStem, DropsTheLastExtensionOnlyAndKeepsLeadingDots) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"/rec/lecture.mp4", "lecture"}, {"/rec/a.b.wav", "a.b"},        {"/rec/講演 第1回.MP3", "講演 第1回"},
        {"/rec/noext", "noext"},         {"/rec/.mp3", ".mp3"},          {"/rec/..wav", "..wav"},
        {"/rec/.hidden.wav", ".hidden"}, {"/rec/trailing.", "trailing"}, {"relative/it's.ogg", "it's"},
    };
    // The expected extension is worked out from the stem: "a.b" has 3 characters, so mid(4) of
    // "a.b.wav" gives "wav". A name equal to its stem has no extension, and "trailing." gives an
    // empty one because nothing follows the dot.
    for (const auto& [path, stem] : cases) {
        EXPECT_EQ(file_stem(path), stem) << path.toStdString();
        const QString name = path.mid(path.lastIndexOf('/') + 1);
        EXPECT_EQ(file_extension(path), name == stem ? QString() : name.mid(stem.size() + 1)) << path.toStdString();
    }
    // The extension keeps its case, so code that compares extensions has to fold it first.
    EXPECT_EQ(file_extension("/rec/a.b.MP4"), "MP4");
}

// A name that is all extension must not make the input's own folder the output folder.
TEST(FileStem, OutputFoldersOfDotNamesLieBesideTheInput) {
    EXPECT_EQ(output_dir_for_video("/rec/.mp3"), "/rec/.mp3");
    EXPECT_EQ(output_dir_for_video("/rec/lecture.mp4"), "/rec/lecture");
    // A joined run is named after its first input; ".wav" counts whole as the stem, so the suffix
    // is added to it.
    EXPECT_EQ(output_dir_for_combined({"/rec/.wav", "/rec/b.wav"}), "/rec/.wav_連結");
}

TEST(TemporaryPath, ShortSameForTheSameNameAndInTheSameFolder) {
    const QString long_name = QString(80, QChar(u'長')) + ".wav";  // 244 bytes
    const QRegularExpression form("^\\.tmp_(guidance_)?[0-9a-f]{16}(\\.[A-Za-z0-9]+)?$");
    const std::vector<std::tuple<QString, QString, QString>> cases = {
        // final path, kind, extension of the temporary
        {"/out/CD1/01.wav", "", ".wav"},        {"/out/CD1/01.wav", "guidance_", ".wav"},
        {"/out/CD1/" + long_name, "", ".wav"},  {"/out/CD1/01 " + long_name, "guidance_", ".wav"},
        {"/out/model.bin", "", ".bin"},         {"/out/noext", "", ""},
        {"/out/a." + QString(17, 'x'), "", ""},  // an extension too long to keep
    };
    QSet<QString> seen;
    for (const auto& [final_path, kind, ending] : cases) {
        const QString temp = temporary_path_for(final_path, kind);
        const QString name = QFileInfo(temp).fileName();
        EXPECT_EQ(QFileInfo(temp).path(), QFileInfo(final_path).path()) << temp.toStdString();
        EXPECT_TRUE(form.match(name).hasMatch()) << name.toStdString();
        EXPECT_TRUE(name.startsWith(".tmp_" + kind)) << name.toStdString();
        // Without an extension, the leading dot of ".tmp_" must also be the last dot of the name.
        EXPECT_TRUE(ending.isEmpty() ? name.lastIndexOf('.') == 0 : name.endsWith(ending)) << name.toStdString();
        // 5 bytes for ".tmp_", 9 for "guidance_", 16 hex digits and 17 for an extension with its
        // dot: 47 at most, however long the final name is. The 17-letter extension would need 18
        // and is dropped.
        EXPECT_LE(name.toUtf8().size(), 5 + 9 + 16 + 17) << name.toStdString();
        EXPECT_EQ(temporary_path_for(final_path, kind), temp);  // found again when stale
        seen.insert(temp);
    }
    // The rows differ in path or kind, so two rows sharing a temporary name would make the set
    // smaller than the table.
    EXPECT_EQ(seen.size(), static_cast<qsizetype>(cases.size()));
    EXPECT_NE(temporary_path_for("/out/CD1/01.wav"), temporary_path_for("/out/CD1/02.wav"));
}

TEST(FitFileName, OnlyTheStemGivesWayOnWholeCharacters) {
    const QString a253(249, 'a');                                 // with ".mp3" a 253-byte name
    const QString kana = QString(84, u'あ');                      // 252 bytes, 84 UTF-16 units
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // 4 bytes, a surrogate pair
    struct Case {
        const char* what;
        QString head, stem, tail;
        NameRule rule;
        qsizetype limit;
        QString expected;
    };
    // The room for the stem is the limit less head and tail. "_続き2.wav" takes 1 + 3 + 3 + 1 + 4 =
    // 12 bytes, so 255 - 3 - 12 leaves 240 letters. With a limit of 13 and ".wav" there are 9
    // bytes: "ab" and one emoji take 6, a second emoji would make 10.
    const std::vector<Case> cases = {
        {"fits: untouched", "01 ", "曲", "_続き.wav", NameRule::utf8_bytes, 255, "01 曲_続き.wav"},
        {"exactly at the limit", "", QString(251, 'b'), ".wav", NameRule::utf8_bytes, 255, QString(251, 'b') + ".wav"},
        {"ASCII cut by bytes", "01 ", a253, ".wav", NameRule::utf8_bytes, 255, "01 " + QString(248, 'a') + ".wav"},
        {"continuation kept", "01 ", a253, "_続き2.wav", NameRule::utf8_bytes, 255,
         "01 " + QString(240, 'a') + "_続き2.wav"},
        {"duplicate kept", "", a253, "_重複2.wav", NameRule::utf8_bytes, 255, QString(243, 'a') + "_重複2.wav"},
        // 255 - 3 - 4 = 248 bytes of room: 82 characters (246 bytes), never 2 bytes of the 83rd.
        {"3-byte characters at the boundary", "01 ", kana, ".wav", NameRule::utf8_bytes, 255,
         "01 " + QString(82, u'あ') + ".wav"},
        {"4-byte character never split", "", "ab" + emoji + emoji, ".wav", NameRule::utf8_bytes, 13,
         "ab" + emoji + ".wav"},
        {"4-byte character dropped whole", "", "ab" + emoji, ".wav", NameRule::utf8_bytes, 9, "ab.wav"},
        // "か" + U+3099 is one character (が) of 6 bytes: dropped whole, never turned into "か".
        {"a character with its combining mark", "", QString::fromUtf8("か\xE3\x82\x99か"), ".wav", NameRule::utf8_bytes,
         9, ".wav"},
        {"UTF-16 counts units, not bytes", "01 ", kana, ".wav", NameRule::utf16_units, 255, "01 " + kana + ".wav"},
        {"UTF-16 cut by units", "", QString(300, u'あ'), "_連結", NameRule::utf16_units, 255,
         QString(252, u'あ') + "_連結"},
        {"surrogate pair never split", "", "abc" + emoji + emoji, ".wav", NameRule::utf16_units, 10,
         "abc" + emoji + ".wav"},
        {"surrogate pair dropped whole", "", "abcd" + emoji, ".wav", NameRule::utf16_units, 9, "abcd.wav"},
        {"no room at all", "01 ", "abc", ".wav", NameRule::utf8_bytes, 5, "01 .wav"},
    };
    for (const Case& c : cases) {
        const QString got = fit_file_name(c.head, c.stem, c.tail, c.rule, c.limit);
        EXPECT_EQ(got, c.expected) << c.what;
        // Head and tail are kept even when they alone pass the limit: "01 " and ".wav" make 7
        // bytes against 5 in the last row, so that row is exempt from the length check.
        if (name_length(c.head + c.tail, c.rule) <= c.limit) {
            EXPECT_LE(name_length(got, c.rule), c.limit) << c.what;
        }
    }
    EXPECT_EQ(name_length(emoji, NameRule::utf8_bytes), 4);
    EXPECT_EQ(name_length(emoji, NameRule::utf16_units), 2);
}

TEST(FitFileName, WarningNamesBothAndTheLimit) {
    EXPECT_EQ(shortened_name_warning("長い名前.wav", "長.wav", NameRule::utf8_bytes),
              "名前が長すぎる(ファイル名は255バイトまで)ため、「長い名前.wav」を「長.wav」に縮めました。");
    EXPECT_TRUE(shortened_name_warning("a", "b", NameRule::utf16_units).contains("255文字まで"));
}

class AtomicFileTest : public test::TempDirTest {
protected:
    QStringList leftovers() const { return test::entries_with_prefix(temp_.path(), ".tmp_"); }
};

TEST_F(AtomicFileTest, CommitMovesTheTemporaryOntoTheFinalName) {
    const QString final_path = path("結果.wav");
    test::write_file(final_path, "old");
    test::write_file(temporary_path_for(final_path), "stale from an interrupted run");
    {
        AtomicFile out(final_path);
        EXPECT_FALSE(QFileInfo::exists(out.temp_path()));  // the stale one is gone
        test::write_file(out.temp_path(), "new content");
        EXPECT_EQ(test::read_file(final_path), "old");
        // "new content" is 11 bytes, the size given to commit. Up to this call the final name
        // still holds the old text.
        out.commit(11);
    }
    EXPECT_EQ(test::read_file(final_path), "new content");
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(AtomicFileTest, EveryOtherWayOutRemovesTheTemporaryAndKeepsTheOldFile) {
    const QString final_path = path("結果.wav");
    test::write_file(final_path, "old");
    const std::vector<std::pair<const char*, std::function<void(AtomicFile&)>>> cases = {
        {"left without commit", [](AtomicFile& out) { test::write_file(out.temp_path(), "half"); }},
        {"an error while writing",
         [](AtomicFile& out) {
             test::write_file(out.temp_path(), "half");
             throw ProcessCancelled();
         }},
        {"a short file",
         [](AtomicFile& out) {
             test::write_file(out.temp_path(), "short");
             out.commit(100);
         }},
        {"nothing written", [](AtomicFile& out) { out.commit(); }},
        {"a folder written",
         [](AtomicFile& out) {
             ASSERT_TRUE(QDir().mkpath(out.temp_path()));
             out.commit();
         }},
    };
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        // The AtomicFile lives inside the try block, so its destructor has run, by normal exit or
        // by unwinding, before the checks below. An exception of a third type would escape and
        // fail the test.
        try {
            AtomicFile out(final_path);
            act(out);
        } catch (const OsError&) {
        } catch (const ProcessCancelled&) {
        }
        EXPECT_EQ(test::read_file(final_path), "old");
        // This has to come before the leftovers check, because the folder case leaves a ".tmp_"
        // entry. In the other cases there is nothing to remove and the failed rmdir is ignored.
        QDir().rmdir(temporary_path_for(final_path));  // a folder is never removed as a file
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(AtomicFileTest, WriteFileAtomicallyReplacesOrFailsCleanly) {
    const QString file = path("t.json");
    write_file_atomically(file, "first");
    write_file_atomically(file, "second, longer");
    EXPECT_EQ(test::read_file(file), "second, longer");
    EXPECT_TRUE(leftovers().isEmpty());

    try {
        // The parent folder does not exist, so the write has to fail, and the caller's text must
        // lead the error message.
        write_file_atomically(path("ない/t.json"), "x", "書けません");
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_TRUE(e.message().startsWith("書けません: ")) << e.message().toStdString();
    }
    ASSERT_TRUE(QDir().mkdir(path("フォルダ")));
    // A folder already standing under the target name makes the write fail; it must stay a folder,
    // and no temporary may remain beside it.
    EXPECT_THROW(write_file_atomically(path("フォルダ"), "x"), OsError);
    EXPECT_TRUE(QFileInfo(path("フォルダ")).isDir());
    EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
