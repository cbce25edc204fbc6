#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/pipeline.h"
#include "support/test_support.h"

using namespace hakowake;

namespace {

TEST(FileStem, DropsTheLastExtensionOnlyAndKeepsLeadingDots) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"/rec/lecture.mp4", "lecture"}, {"/rec/a.b.wav", "a.b"},        {"/rec/講演 第1回.MP3", "講演 第1回"},
        {"/rec/noext", "noext"},         {"/rec/.mp3", ".mp3"},          {"/rec/..wav", "..wav"},
        {"/rec/.hidden.wav", ".hidden"}, {"/rec/trailing.", "trailing"}, {"relative/it's.ogg", "it's"},
    };
    for (const auto& [path, stem] : cases) {
        EXPECT_EQ(file_stem(path), stem) << path.toStdString();
        const QString name = path.mid(path.lastIndexOf('/') + 1);
        EXPECT_EQ(file_extension(path), name == stem ? QString() : name.mid(stem.size() + 1)) << path.toStdString();
    }
    EXPECT_EQ(file_extension("/rec/a.b.MP4"), "MP4");
}

// A name that is all extension must not make the input's own folder the output folder.
TEST(FileStem, OutputFoldersOfDotNamesLieBesideTheInput) {
    EXPECT_EQ(output_dir_for_video("/rec/.mp3"), "/rec/.mp3");
    EXPECT_EQ(output_dir_for_video("/rec/lecture.mp4"), "/rec/lecture");
    EXPECT_EQ(output_dir_for_combined({"/rec/.wav", "/rec/b.wav"}), "/rec/.wav_連結");
}

TEST(TemporaryPath, SitsInTheSameFolderAndKeepsTheExtension) {
    EXPECT_EQ(temporary_path_for("/out/CD1/01.wav"), "/out/CD1/.tmp_01.wav");
    EXPECT_EQ(temporary_path_for("/out/CD1/01.wav", "guidance_"), "/out/CD1/.tmp_guidance_01.wav");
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
        try {
            AtomicFile out(final_path);
            act(out);
        } catch (const OsError&) {
        } catch (const ProcessCancelled&) {
        }
        EXPECT_EQ(test::read_file(final_path), "old");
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
        write_file_atomically(path("ない/t.json"), "x", "書けません");
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_TRUE(e.message().startsWith("書けません: ")) << e.message().toStdString();
    }
    ASSERT_TRUE(QDir().mkdir(path("フォルダ")));
    EXPECT_THROW(write_file_atomically(path("フォルダ"), "x"), OsError);
    EXPECT_TRUE(QFileInfo(path("フォルダ")).isDir());
    EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
