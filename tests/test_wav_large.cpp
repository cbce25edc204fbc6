// A recording whose PCM passes 4 GiB, end to end with the real ffmpeg: the extracted WAV keeps
// every sample (RF64), its duration is read whole, and a cut past the 4 GiB mark works.
#include <QStorageInfo>

#include "core/audio/audio_io.h"
#include "core/cd_pack.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

class LargeWav : public TempDirTest {};

TEST_F(LargeWav, ExtractionPastFourGibKeepsItsEnd) {
    // 8 channels at 48 kHz pass 4 GiB after 93 minutes; the extraction needs 4.3 GB of disk.
    if (QStorageInfo(temp_.path()).bytesAvailable() < 10'000'000'000LL)
        GTEST_SKIP() << "less than 10 GB free in " << temp_.path().toStdString();
    // Ten seconds of 7.1 silence in FLAC, its packets repeated without re-encoding: a small file
    // that decodes to 5610 s.
    test::run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=7.1", "-t", "10", "-c:a", "flac", path("ten.flac")});
    test::run_ffmpeg({"-stream_loop", "560", "-i", path("ten.flac"), "-c", "copy", path("long.mka")});

    const QString wav = path("long.wav");
    extract_full_quality_audio(path("long.mka"), wav);
    EXPECT_NEAR(get_wav_duration(wav), 5610.0, 0.1);
    EXPECT_NEAR(get_audio_duration(wav), 5610.0, 0.1);

    // The tail, beyond what a 32-bit header can reach, is there and can be cut.
    cut_segment(wav, path("tail.wav"), 5595.0, 5605.0);
    QFile::remove(wav);
    EXPECT_NEAR(get_wav_duration(path("tail.wav")), 10.0, 0.01);
}

}  // namespace
