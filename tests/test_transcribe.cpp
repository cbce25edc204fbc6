// Recognition as the runs use it: the real base model on Open JTalk speech, the recogniser cache and
// its two messages, cancellation inside the CPU guard, empty and silent recordings.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <mutex>

#include "asr/whisper.h"
#include "core/audio/audio_io.h"
#include "core/build_config.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/model_cache_internal.h"
#include "core/recognition/transcribe.h"
#include "core/recognition/transcribe_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// QCoreApplication keeps references to argc and argv for as long as it lives, so they are statics
// beside it rather than locals. The object is built on the first call, and later calls return the
// same one.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "test_transcribe";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The priority and affinity calls the guard makes, recorded instead of done.
struct RecordedCpu {
    std::mutex mutex;
    // Both lists keep the calls in order, so back() is the setting in force at that moment.
    std::vector<std::uint32_t> priorities;
    std::vector<std::uint64_t> masks;
    static constexpr std::uint32_t kNormal = 0x20;
    static constexpr std::uint64_t kFull = 0xF;
    // Read through this at each call, so a test may change it after building the struct and the
    // guard sees the new value.
    std::uint64_t full = kFull;  // the processors the process may use before the guard

    // The lambdas hold a pointer to this struct, which must outlive every control made from it.
    // The setters take the mutex, which is not recursive, so a test must not hold it while the
    // guard may still change something.
    platform::CpuControl control() {
        platform::CpuControl c;
        c.get_priority_class = [] { return std::optional<std::uint32_t>(kNormal); };
        c.set_priority_class = [this](std::uint32_t p) {
            std::lock_guard lock(mutex);
            priorities.push_back(p);
            return true;
        };
        c.current_affinity = [this] { return std::optional<std::uint64_t>(full); };
        // The mask is only noted: current_affinity goes on answering with full, and the test
        // process keeps its real processors.
        c.set_process_affinity = [this](std::uint64_t m) {
            std::lock_guard lock(mutex);
            masks.push_back(m);
            return true;
        };
        c.seconds_since_last_input = [] { return std::optional<double>(1.0); };  // someone is at the keyboard
        return c;
    }
};

class TranscribeTest : public TempDirTest {
protected:
    static void SetUpTestSuite() { application(); }

    // Each test gets a cache folder of its own. The recogniser held in memory must go as well:
    // get_pipeline would hand back one loaded by an earlier test without looking into the new,
    // empty cache.
    void SetUp() override {
        saved_cache_home_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        detail::forget_recogniser();
    }
    // The CPU control set by a test captures that test's locals by reference, and those are gone
    // once its body ends. Clearing it here keeps the next test from calling into them.
    void TearDown() override {
        qputenv("XDG_CACHE_HOME", saved_cache_home_);
        detail::set_model_source_for_tests(std::nullopt);
        detail::set_cpu_control_for_tests({});
    }

    // The base model that setup assembles, placed into this test's cache as setup places it.
    void place_base_model() {
        const QString models = QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base");
        ASSERT_TRUE(QFileInfo::exists(models + "/model.bin")) << "scripts/setup.sh assembles the base model";
        // Only the parent folder is made, since the link itself takes the place of the model's
        // folder and cannot be created over an existing one.
        QDir().mkpath(QFileInfo(model_cache_dir("base")).path());
        ASSERT_TRUE(QFile::link(models, model_cache_dir("base")));
    }

    // Open JTalk speech as the 16 kHz recording recognition reads.
    QString speech(const QString& text, const QString& name) {
        // Speech and converted recording are two files, so the name must differ between calls
        // within one test.
        const QString voice = path(name + "_voice.wav");
        hakowake::test::speak_japanese(text, voice);
        QString wav = path(name + ".wav");
        extract_whisper_audio(voice, wav);
        return wav;
    }

    QByteArray saved_cache_home_;
};

TEST_F(TranscribeTest, DefaultModelSizeIsTheBuildSetting) {
    EXPECT_EQ(default_model_size(), QString::fromUtf8(HAKOWAKE_WHISPER_MODEL));
    EXPECT_FALSE(default_model_size().isEmpty());
}

TEST_F(TranscribeTest, WithoutNetworkTheNoticeComesThenTheFailure) {
    // A repository that cannot be reached, and checksums pinned so that a transfer is attempted.
    detail::DownloadSettings unreachable;
    // Nothing is expected to listen on this loopback port, so the attempt fails on this machine
    // without depending on an outside network.
    unreachable.repository = "https://127.0.0.1:1/{size}/{file}";
    detail::set_model_source_for_tests(detail::ModelSource{unreachable, [](const QString&) {
                                                               return std::vector<detail::PinnedModelFile>{
                                                                   {"config.json", QByteArray(64, 'a')},
                                                                   {"model.bin", QByteArray(64, 'b')}};
                                                           }});
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached, so the second run says it again
        QStringList reports;
        try {
            detail::get_pipeline("base", [&](const QString& line) { reports << line; });
            FAIL();
        } catch (const OperationFailure& e) {
            EXPECT_EQ(e.message(), model_download_failed_message());
            // The line above ties the exception to the shared function; this one pins the wording
            // the user reads.
            EXPECT_EQ(e.message(),
                      "音声認識AIモデルのダウンロードに失敗しました。初回起動時のみインターネット接続が必要です。"
                      "接続を確認してから、もう一度実行してください。");
            // The address appears in the detail and not in the message, whose full text is fixed
            // above.
            EXPECT_TRUE(error_detail(e).contains("127.0.0.1:1")) << error_detail(e).toStdString();
        }
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(
            reports[0],
            "初回のみ、音声認識AIモデル(数百MBあります)をダウンロードします。ネット環境によっては数分かかりますが、"
            "故障ではありません。完了するまでそのままお待ちください...");
        // The failed attempt leaves neither a loaded recogniser nor a partial download, so the
        // next round starts from the same state as the first.
        EXPECT_TRUE(detail::loaded_model_size().isEmpty());
        EXPECT_TRUE(hakowake::test::entries_with_prefix(model_cache_dir("base"), ".tmp_").isEmpty());
    }
}

// No model source is set here, so the built-in one applies. The user sees the same message as for
// a lost connection; only the detail, which speaks of checksums, tells the two apart. The notice
// has already been given by then.
TEST_F(TranscribeTest, TheInstallationsRepositoryIsRefusedForUncheckedFiles) {
    QStringList reports;
    try {
        detail::get_pipeline("base", [&](const QString& line) { reports << line; });
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_EQ(e.message(), model_download_failed_message());
        EXPECT_TRUE(error_detail(e).contains("チェックサム")) << error_detail(e).toStdString();
    }
    EXPECT_EQ(reports, QStringList{first_download_notice()});
}

TEST_F(TranscribeTest, DamagedCachedModelNamesItsFolder) {
    const QString dir = model_cache_dir("base");
    const QString models = QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base");
    ASSERT_TRUE(QDir().mkpath(dir));
    // The files are copied rather than linked as in place_base_model: writing model.bin through
    // that link would overwrite the shared model.
    for (const char* f : {"config.json", "vocabulary.json", "tokenizer.json"})
        ASSERT_TRUE(QFile::copy(models + "/" + f, dir + "/" + f));
    hakowake::test::write_file(dir + "/model.bin", "not a model");
    QStringList reports;
    try {
        detail::get_pipeline("base", [&](const QString& line) { reports << line; });
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().startsWith("音声認識AIモデルを読み込めません")) << e.message().toStdString();
        // The newline is part of the check: the folder must end its line, so a longer path that
        // merely begins with it does not pass.
        EXPECT_TRUE(e.message().contains(dir + "\n")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("model.bin")) << e.message().toStdString();  // the engine's detail
    }
    EXPECT_TRUE(reports.isEmpty());  // it was cached: no download notice
}

TEST_F(TranscribeTest, RealSpeechWithProgressPieceByPieceAndTheModelLoadedOnce) {
    place_base_model();
    const QString wav = speech("第一章。吾輩は猫である。名前はまだ無い。", "speech");
    std::vector<std::pair<double, double>> progress;
    QStringList reports;
    const Transcript t = transcribe(
        wav, "base", [&](double done, double total) { progress.emplace_back(done, total); }, nullptr,
        [&](const QString& line) { reports << line; }, true);
    EXPECT_TRUE(reports.isEmpty());  // cached: no notice
    ASSERT_FALSE(t.segments.empty());
    // One sample is 1/16000 s, so the duration must come from the number of samples read, not from
    // where the last segment ends.
    EXPECT_NEAR(t.duration, read_whisper_wav(wav).size() / 16000.0, 1e-9);
    // Progress in seconds of the recording, step by step (the voice filter's pass, then each piece
    // of each chunk), rising to the whole recording.
    ASSERT_GE(progress.size(), 4u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].second, t.duration);
        if (i > 0) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_GT(progress.front().first, 0.0);
    // The first report must come within the first 2% of the recording, for example before 0.1 s of
    // a 5 s one. Reporting only after a whole chunk would fail here.
    EXPECT_LT(progress.front().first, 0.02 * t.duration);
    EXPECT_DOUBLE_EQ(progress.back().first, t.duration);
    QString text;
    // Not reset between segments, so word starts must keep their order across the whole recording
    // and not just within one segment.
    double previous_start = 0;
    for (const TranscriptSegment& s : t.segments) {
        text += s.text;
        // Word times, in order, inside their segment.
        ASSERT_FALSE(s.words.empty()) << s.text.toStdString();
        for (const TranscriptWord& w : s.words) {
            EXPECT_GE(w.start, previous_start);
            EXPECT_LE(w.start, w.end);
            // Word times may lie up to half a second outside their segment on either side.
            EXPECT_GE(w.start, s.start - 0.5);
            EXPECT_LE(w.end, s.end + 0.5);
            EXPECT_FALSE(w.text.isEmpty());
            previous_start = w.start;
        }
    }
    EXPECT_TRUE(text.contains("猫")) << text.toStdString();
    EXPECT_EQ(detail::loaded_model_size(), "base");

    // A second recording with the same size reuses the loaded recogniser and says nothing.
    const auto first = detail::get_pipeline("base");
    const QString empty = path("empty.wav");
    // Zero seconds gives a WAV without samples, which must come back as an empty transcript and
    // not as an error.
    hakowake::test::make_audio(empty, "anullsrc=r=16000:cl=mono", 0, 16000, 1);
    const Transcript none = transcribe(empty, "base", {}, nullptr, [&](const QString& line) { reports << line; });
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(detail::get_pipeline("base"), first);
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(TranscribeTest, SilentRecordingGivesAnEmptyTranscript) {
    place_base_model();
    const QString silent = path("silent.wav");
    hakowake::test::make_audio(silent, "anullsrc=r=16000:cl=mono", 3, 16000, 1);
    // Starts at 0, so the last check also fails if progress is not reported at all.
    double reached = 0;
    const Transcript t = transcribe(silent, "base", [&](double done, double) { reached = done; });
    EXPECT_TRUE(t.segments.empty());
    EXPECT_NEAR(t.duration, 3.0, 0.01);
    EXPECT_DOUBLE_EQ(reached, t.duration);  // nothing to recognise is the whole work done
}

TEST_F(TranscribeTest, CancelDuringRecognitionRestoresPriorityAndAffinity) {
    place_base_model();
    const QString wav = speech("第一章。吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。", "cancel");
    RecordedCpu cpu;
    // Every control handed out records into the same cpu, so the calls that enter the guard and
    // those that leave it end up in one list.
    detail::set_cpu_control_for_tests([&] { return cpu.control(); });
    CancelEvent cancel;
    int segments_seen = 0;
    EXPECT_THROW(transcribe(
                     wav, "base",
                     [&](double, double) {
                         // Counts progress reports, not segments. The first one sets the cancel
                         // event, and the count of 1 checked below shows that no further report
                         // follows it.
                         ++segments_seen;
                         // The guard is in force while recognition runs.
                         std::lock_guard lock(cpu.mutex);
                         EXPECT_EQ(cpu.priorities.back(), platform::detail::below_normal_priority_class);
                         EXPECT_NE(cpu.masks.back(), RecordedCpu::kFull);
                         cancel.set();
                     },
                     &cancel),
                 ProcessCancelled);
    EXPECT_EQ(segments_seen, 1);
    std::lock_guard lock(cpu.mutex);
    ASSERT_FALSE(cpu.priorities.empty());
    // The last recorded calls must put back what the control reported at the start: priority 0x20
    // and mask 0xF.
    EXPECT_EQ(cpu.priorities.back(), RecordedCpu::kNormal);
    EXPECT_EQ(cpu.masks.back(), RecordedCpu::kFull);
}

// On two processors the guard leaves one to the user; the model's second thread then rests, for two
// threads on one processor would wait on each other at every step. Both work again afterwards.
TEST_F(TranscribeTest, TheModelWorksOnNoMoreThreadsThanTheGuardLeavesProcessors) {
    place_base_model();
    const QString wav = speech("第一章。吾輩は猫である。名前はまだ無い。", "threads");
    // Loaded beforehand to get hold of the instance that transcribe will use for the same size;
    // its thread count can then be watched from the progress callback.
    const std::shared_ptr<const asr::WhisperModel> model = detail::get_pipeline("base");
    if (model->threads() < 2) GTEST_SKIP() << "one thread already";
    RecordedCpu cpu;
    // Two processors, bits 0 and 1. The guard gives up one of them, which leaves mask 0x1 and
    // therefore one active thread.
    cpu.full = 0x3;
    detail::set_cpu_control_for_tests([&] { return cpu.control(); });
    int seen_restricted = 0;
    transcribe(wav, "base", [&](double, double) {
        std::lock_guard lock(cpu.mutex);
        // A failed ASSERT returns from this lambda only, not from the test; the recognition around
        // it carries on.
        ASSERT_FALSE(cpu.masks.empty());
        EXPECT_EQ(cpu.masks.back(), 0x1u);
        EXPECT_EQ(model->active_threads(), 1);
        ++seen_restricted;
    });
    // Without at least one report the checks inside the callback would not have run, and the test
    // would pass without having looked.
    EXPECT_GE(seen_restricted, 1);
    EXPECT_EQ(cpu.masks.back(), 0x3u);
    EXPECT_EQ(model->active_threads(), model->threads());
}

TEST_F(TranscribeTest, MissingVoiceFilterWeightsAreNamed) {
    place_base_model();
    const QString silent = path("silent.wav");
    hakowake::test::make_audio(silent, "anullsrc=r=16000:cl=mono", 1, 16000, 1);
    // The model is in place, so what is missing can only be the filter's weights. They are needed
    // even for a silent recording, because the filter is what finds the silence.
    set_resource_dir_override(path("no-resources"));
    try {
        transcribe(silent, "base");
        ADD_FAILURE();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().contains(path("no-resources") + "/vad/silero_vad_v6.onnx"))
            << e.message().toStdString();
    }
    // TearDown does not reset this override, so it is cleared here; otherwise later tests would
    // look for their resources in a folder that does not exist.
    set_resource_dir_override({});
}

TEST_F(TranscribeTest, WrongFormatFailsBeforeAnyRecognition) {
    // With the model in the cache, the failure cannot be that of a download, which is an
    // OperationFailure too.
    place_base_model();
    const QString stereo = path("stereo.wav");
    hakowake::test::make_audio(stereo, "sine", 1, 44100, 2);
    RecordedCpu cpu;
    detail::set_cpu_control_for_tests([&] { return cpu.control(); });
    EXPECT_THROW(transcribe(stereo, "base"), OperationFailure);
    EXPECT_TRUE(cpu.priorities.empty());  // the guard was never entered
}

}  // namespace
