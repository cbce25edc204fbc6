// The cut of a chapter goes into the pause before its heading: the decision on loudness frames, and
// the chapter files of a run whose recogniser placed a heading late.
#include <gtest/gtest.h>

#include "core/audio/heading_cut.h"
#include "core/runs/recording_runs.h"
#include "support/test_support.h"

using namespace hakowake;

namespace {

// Loudness frames: (count, dB) runs in order.
std::vector<double> frames(const std::vector<std::pair<int, double>>& runs) {
    std::vector<double> out;
    for (const auto& [count, db] : runs) out.insert(out.end(), static_cast<std::size_t>(count), db);
    return out;
}

TEST(CutBeforeHeading, Table) {
    // Speech for a second, a pause of half a second, the heading from 11.5 s (window from 10 s).
    const std::vector<double> paused = frames({{100, -20}, {50, -70}, {60, -18}});
    const struct {
        const char* name;
        std::vector<double> levels;
        double marker;
        double cut;
    } cases[] = {
        {"heading placed late", paused, 11.55, 11.25},
        {"heading placed early, in the pause", paused, 11.40, 11.25},
        {"heading placed right", paused, 11.50, 11.25},
        {"a long pause keeps a quarter second", frames({{20, -20}, {150, -70}, {40, -18}}), 11.72, 11.45},
        {"a short pause halves", frames({{100, -20}, {10, -70}, {60, -18}}), 11.12, 11.05},
        {"a breath is no pause", frames({{100, -20}, {5, -70}, {60, -18}}), 11.10, 11.10},
        {"no contrast", frames({{210, -20}}), 11.50, 11.50},
        {"speech long before the time: no pause near", frames({{20, -70}, {190, -20}}), 11.50, 11.50},
    };
    for (const auto& c : cases) EXPECT_NEAR(cut_before_heading(c.levels, 10.0, c.marker), c.cut, 1e-9) << c.name;
}

class HeadingCutRun : public test::TempDirTest {};

// A heading the recogniser placed 60 ms into its first sound: the chapter opens with silence after its
// lead silence, and the chapter before ends in the pause, without a fragment of the heading.
TEST_F(HeadingCutRun, ChapterFilesStartAndEndInThePause) {
    const QString input = path("reading.wav");
    const QString graph = QStringLiteral(
        "[0:a]aformat=sample_rates=44100:channel_layouts=stereo[a];"
        "[2:a]aformat=sample_rates=44100:channel_layouts=stereo[c];[a][1:a][c]concat=n=3:v=0:a=1");
    test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", "-f", "lavfi", "-i",
                      "anullsrc=r=44100:cl=stereo:d=1", "-f", "lavfi", "-i", "sine=frequency=500:duration=3",
                      "-filter_complex", graph, "-c:a", "pcm_s16le", input});
    Transcript t;
    t.duration = 7.0;
    t.segments.push_back({0.1, 1.0, "第1章", {{0.1, 1.0, "第1章"}}});
    t.segments.push_back({4.06, 5.0, "第2章", {{4.06, 5.0, "第2章"}}});
    ReadingOptions options;
    options.recognizer = [t](auto&&...) { return t; };
    RunContext context;
    context.temp_root = path("");
    process_video(input, options, context);
    // Chapter 2: 2 s of lead silence, then still the pause for a moment, then the heading.
    EXPECT_LT(test::max_volume_db(path("reading/2.wav"), 0.0, 2.15), -80.0);
    EXPECT_GT(test::max_volume_db(path("reading/2.wav"), 2.3, 0.5), -30.0);
    const double length_1 = get_wav_duration(path("reading/1.wav"));
    EXPECT_LT(test::max_volume_db(path("reading/1.wav"), length_1 - 0.2, 0.2), -80.0);
    EXPECT_NEAR(length_1, 2.0 + 3.75, 0.05);
}

}  // namespace
