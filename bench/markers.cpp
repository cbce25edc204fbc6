// Chapter markers on a hard set: readings made with Open JTalk and made harder with ffmpeg (noise at
// several levels, tempo and pitch changes, reverberation, a low-bitrate MP3 round trip, a telephone
// band), headings in kanji and in digits, pauses of different lengths, chapters named in passing and a
// numbering that restarts where two books are joined. Ours (priming and recovery) against the
// reference (faster-whisper's batched pipeline, beam 1, voice filter, word times, int8, then the plain
// detection), and ours without recovery. Prints its figures last as "name: value". Recall is over the
// headings; precision over every detection, without the markers the run's warning names (unflagged),
// and with chapters named in passing that were detected where they were said counted as right
// (spoken); with more than one set, ours again set by set.
// The conditions come in sets: those the thresholds were chosen on (tuned), held-out ones
// (looked at once the thresholds stood), fresh ones with a third reading, made before the later
// changes to recovery and looked at only to measure them (until their misses were studied), unseen
// ones with a fourth reading alone, made after those changes, and other voices: the four readings in
// Open JTalk's voice changed in vocal tract, pitch, speed and intonation; a second draw of such voices
// (voices-2) was made after the misses of all the others had been studied, a third (voices-3),
// with a fifth reading of its own, after those of voices-2 had been, and a fourth (voices-4), with a
// sixth reading, after those of voices-3 had been; a fifth (voices-5), with a seventh reading paced
// as books are, before any rule was drawn from it.
//   bench_markers [--set tuned|held-out|fresh|unseen|voices|voices-2|voices-3|voices-4|voices-5|all
//                  | --condition NAME]
//                 [--conditions N] [--threads T] [--skip-reference] [--skip-plain] [--verbose]
//                 [--keep]   (--keep: the made audio stays, its folder printed)
//   bench_markers --paced [--keep]   (a 12-minute reading paced as books are: what the help costs there)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>

#include "core/audio/audio_io.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/marker_recovery.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/transcribe.h"

using namespace hakowake;

namespace {

const QString kSource = QString::fromUtf8(HAKOWAKE_SOURCE_DIR);

struct Part {
    const char* text;
    double pause_after = 1.0;
    ChapterNumber heading = -1;  // the number a heading announces; -1 for other speech
    ChapterNumber named = -1;    // the chapter a sentence names in passing, at its start; -1 for none
};

// A heading, or a chapter named in passing: a marker that was spoken.
struct Heading {
    double time = 0;  // where its speech begins
    ChapterNumber number = 0;
    bool passing = false;
};

// The readings. The first joins two books (the numbering restarts), headings in kanji; the second
// starts in the middle of a book, headings in digits; the third (fresh set only) opens with a
// preface, numbers past ten in kanji and short pauses; the fourth (unseen set only) mixes digits and
// kanji in one book; the fifth (the third draw of voices only) goes on past twelve, with the similar
// word and a chapter named in passing; the sixth (the fourth draw only) opens with a summary and goes
// on past twenty, in digits and then in kanji; the seventh (the fifth draw only) is paced as books
// are, a long pause before each heading and short ones between sentences, some headings followed by
// a title. All name chapters in passing.
std::vector<std::vector<Part>> readings() {
    return {
        {
            {"第一章。", 1.2, 1},
            {"春の朝、少年は駅へ向かった。", 0.8},
            {"空は青く、風はまだ冷たかった。", 1.5},
            {"第二章。", 0.9, 2},
            {"雨が降り出し、彼は小さな店で傘を買った。", 1.0},
            {"この物語の第三者である老人が、それを黙って見ていた。", 2.0},
            {"第三章。", 1.0, 3},
            {"夜になって、町はすっかり静かになった。", 0.7},
            {"第四章。", 1.4, 4},
            {"第二章で述べたように、少年は傘を持っていた。", 1.0, -1, 2},
            {"最後に彼は家へ帰った。", 3.0},
            {"第一章。", 1.0, 1},
            {"山の上の村には、古い寺があった。", 1.1},
            {"第二章。", 0.8, 2},
            {"和尚は毎朝、鐘を六回鳴らした。", 1.6},
            {"第三章。", 1.2, 3},
            {"冬が来ると、村は雪に埋もれた。", 1.0},
        },
        {
            {"第5章。", 1.0, 5},
            {"港には大きな船が泊まっていた。", 1.2},
            {"船長は第三者の意見を聞きたがった。", 1.8},
            {"第6章。", 0.8, 6},
            {"嵐の夜、船は岬の近くで止まった。", 1.0},
            {"第7章。", 1.5, 7},
            {"朝になると、海は嘘のように穏やかだった。", 0.9},
            {"第5章で述べたとおり、船長は慎重な人だった。", 1.2, -1, 5},
            {"第8章。", 1.0, 8},
            {"船はようやく南の島に着いた。", 1.0},
        },
        {
            {"はじめに。", 0.8},
            {"この本は、海辺の町で暮らす人々の記録である。", 1.5},
            {"第九章。", 1.0, 9},
            {"漁師たちは夜明け前に港を出た。", 0.9},
            {"網には銀色の魚がたくさんかかっていた。", 1.3},
            {"第十章。", 0.8, 10},
            {"第九章でも触れたが、この町の冬は厳しい。", 1.0, -1, 9},
            {"それでも子どもたちは浜で遊んだ。", 1.6},
            {"第十一章。", 1.2, 11},
            {"春の祭りには、遠くの村からも人が来た。", 0.8},
            {"第三者の目には、ただの騒ぎに見えたかもしれない。", 1.4},
            {"第十二章。", 0.9, 12},
            {"祭りが終わると、町はまた静かになった。", 1.0},
        },
        {
            {"第1章。", 1.0, 1},
            {"駅前の古い喫茶店は、朝七時に店を開ける。", 1.1},
            {"店主は毎朝、同じ歌を口ずさんでいた。", 1.4},
            {"第2章。", 0.7, 2},
            {"常連の客は、第三者の席にはけっして座らなかった。", 1.2},
            {"第3章。", 1.6, 3},
            {"第1章で書いたとおり、店は朝が早い。", 0.9, -1, 1},
            {"その日は珍しく、雪が積もっていた。", 1.0},
            {"第四章。", 1.1, 4},
            {"客の一人が、古い写真を持ってきた。", 0.8},
            {"写真には、若いころの店主が写っていた。", 1.5},
            {"第五章。", 0.9, 5},
            {"第二章の客が、また店に来た。", 1.2, -1, 2},
            {"第六章。", 1.3, 6},
            {"店は今も、同じ場所で開いている。", 0.9},
            {"第七章。", 0.8, 7},
            {"最後の客が帰ると、店主は静かに灯りを消した。", 1.0},
        },
        {
            {"第十三章。", 1.1, 13},
            {"古い灯台には、もう誰も住んでいなかった。", 0.9},
            {"少女は毎日、その灯台の下で本を読んだ。", 1.4},
            {"第十四章。", 0.7, 14},
            {"ある日、見知らぬ男が灯台の扉を開けた。", 1.0},
            {"男は第三者として、町の争いを見てきたという。", 1.5},
            {"第十五章。", 1.2, 15},
            {"第十三章で話した少女は、もう大人になっていた。", 1.0, -1, 13},
            {"彼女は男に、灯台の歴史を尋ねた。", 1.8},
            {"第十六章。", 0.9, 16},
            {"灯台に再び明かりがともったのは、冬の終わりだった。", 1.2},
        },
        {
            {"前の巻のあらすじ。", 0.9},
            {"姉と弟は、長い旅の末に北の町へ着いた。", 1.4},
            {"第21章。", 1.0, 21},
            {"町の広場では、毎週土曜に市が開かれる。", 0.8},
            {"弟は、古い地図を売る店を見つけた。", 1.3},
            {"第22章。", 0.9, 22},
            {"店の主人は第三者の立場から、二人に助言した。", 1.1},
            {"第二十三章。", 1.4, 23},
            {"第21章で見たように、市は朝早く終わる。", 1.0, -1, 21},
            {"二人は地図を手に、港へ向かった。", 1.6},
            {"第二十四章。", 0.8, 24},
            {"港では、南へ向かう船が待っていた。", 1.0},
        },
        {
            {"第一章、山の学校。", 1.0, 1},
            {"その学校は、峠を越えた先の小さな村にあった。", 0.5},
            {"生徒は全部で十二人、先生は一人だけだった。", 0.6},
            {"冬になると、雪で道が閉ざされることもあった。", 2.8},
            {"第二章。", 0.9, 2},
            {"春の遠足の日、子どもたちは川の上流を目指した。", 0.4},
            {"途中で見つけた鳥の巣を、みんなで静かに観察した。", 0.7},
            {"帰り道は、夕焼けで空が赤く染まっていた。", 3.2},
            {"第三章、嵐の夜。", 1.1, 3},
            {"夏の終わりに、大きな嵐が村を襲った。", 0.5},
            {"第一章で書いた峠の道は、土砂で埋まってしまった。", 0.6, -1, 1},
            {"村の人々は、交代で見張りを続けた。", 2.6},
            {"第四章。", 0.8, 4},
            {"秋には、村の畑で大根がたくさん採れた。", 0.5},
            {"先生は第三者の意見も聞いて、収穫祭の日を決めた。", 0.6},
            {"祭りの夜には、小さな舞台で劇が演じられた。", 3.0},
            {"第五章、手紙。", 1.2, 5},
            {"町の学校から、一通の手紙が届いた。", 0.4},
            {"合同で音楽会を開かないかという誘いだった。", 0.7},
            {"子どもたちは、毎日放課後に歌の練習をした。", 2.7},
            {"第六章。", 1.0, 6},
            {"音楽会の当日、バスは朝早く村を出発した。", 0.5},
            {"初めて見る大きなホールに、みんな驚いていた。", 0.6},
            {"歌い終わると、客席から大きな拍手が起こった。", 3.1},
            {"第七章。", 0.9, 7},
            {"冬休みが近づくと、先生は転勤のことを話した。", 0.5},
            {"教室は、しばらく誰も口をきかなかった。", 0.6},
            {"最後の日、子どもたちは先生に手作りの本を渡した。", 2.9},
            {"第八章、それから。", 1.0, 8},
            {"十年がたって、村の学校は閉じられることになった。", 0.5},
            {"卒業生たちは、最後にもう一度教室に集まった。", 0.6},
            {"黒板には、あの日の歌の題名が書かれていた。", 1.0},
        },
    };
}

// The readings a set uses: the first two for the older sets, the third for the fresh set too, the
// fourth alone for the unseen set, the first four for the voices, five for the third draw, six for
// the fourth, and the fourth and the seventh for the fifth.
bool reading_in_set(std::size_t reading, const char* set) {
    const std::string_view name = set;
    if (name == "unseen") return reading == 3;
    if (name == "fresh") return reading <= 2;
    if (name == "voices" || name == "voices-2") return reading <= 3;
    if (name == "voices-3") return reading <= 4;
    if (name == "voices-4") return reading <= 5;
    if (name == "voices-5") return reading == 3 || reading == 6;
    return reading <= 1;  // tuned, held-out
}

struct Condition {
    const char* name;
    // Applied to the clean 16 kHz reading: an ffmpeg filter chain, where NOISE(amplitude[,colour])
    // mixes in noise (pink unless named) and a trailing MP3(bitrate) makes a round trip through MP3.
    const char* filter;
    double time_scale = 1.0;  // heading times are multiplied by this
    const char* set = "tuned";
    // Options for Open JTalk that change the voice (vocal tract, pitch, speed, intonation); empty: its
    // own voice.
    const char* voice = "";
};

std::vector<Condition> conditions() {
    return {
        {"noise_light", "NOISE(0.03)"},
        {"noise_heavy", "NOISE(0.12)"},
        {"tempo_fast", "atempo=1.2,NOISE(0.04)", 1.0 / 1.2},
        {"pitch_reverb", "asetrate=16000*1.08,aresample=16000,atempo=1/1.08,aecho=0.8:0.6:60|120:0.35|0.25"},
        {"mp3_24k", "NOISE(0.04),MP3(24k)"},
        {"telephone", "highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000,NOISE(0.05)"},
        {"noise_mid_slow", "atempo=0.9,NOISE(0.07)", 1.0 / 0.9, "held-out"},
        {"room_brown", "aecho=0.8:0.7:40|90|150:0.4|0.3|0.2,NOISE(0.06,brown)", 1.0, "held-out"},
        {"white_noise", "NOISE(0.05,white)", 1.0, "held-out"},
        {"fast_1.35", "atempo=1.35,NOISE(0.04,white)", 1.0 / 1.35, "held-out"},
        {"slow_pitch_down", "asetrate=16000*0.94,aresample=16000,atempo=0.85/0.94,NOISE(0.05)", 1.0 / 0.85, "held-out"},
        {"mp3_16k_noisy", "NOISE(0.08,brown),MP3(16k)", 1.0, "held-out"},
        {"blue_mp3_32k", "NOISE(0.05,blue),MP3(32k)", 1.0, "fresh"},
        {"pink_fast_1.1", "atempo=1.1,NOISE(0.09)", 1.0 / 1.1, "fresh"},
        {"hall_echo", "aecho=0.8:0.8:200|350:0.4|0.3,NOISE(0.04)", 1.0, "fresh"},
        {"pitch_up_phone",
         "asetrate=16000*1.1,aresample=16000,atempo=1/1.1,highpass=f=300,lowpass=f=3400,NOISE(0.04,white)", 1.0,
         "fresh"},
        {"violet_slow_0.8", "atempo=0.8,NOISE(0.07,violet)", 1.0 / 0.8, "fresh"},
        {"muffled_mp3_24k", "lowpass=f=2500,NOISE(0.06,brown),MP3(24k)", 1.0, "fresh"},
        {"room_long_echo", "aecho=0.8:0.7:70|140|230|330:0.45|0.35|0.25|0.15,NOISE(0.03)", 1.0, "unseen"},
        {"deep_fast_1.25", "asetrate=16000*0.92,aresample=16000,atempo=1.25/0.92,NOISE(0.05)", 1.0 / 1.25, "unseen"},
        {"mp3_16k_white", "NOISE(0.04,white),MP3(16k)", 1.0, "unseen"},
        {"clipped_loud", "volume=12,NOISE(0.03)", 1.0, "unseen"},
        {"quiet_brown", "volume=0.2,NOISE(0.03,brown)", 1.0, "unseen"},
        {"phone_slow_0.9", "atempo=0.9,highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000,NOISE(0.06)",
         1.0 / 0.9, "unseen"},
        // Other voices: Open JTalk's voice with another vocal tract (all-pass constant), pitch, speed and
        // intonation, under noise or compression.
        {"voice_deep_slow", "NOISE(0.05)", 1.0, "voices", "-a 0.50 -fm -4 -r 0.9"},
        {"voice_high_fast", "NOISE(0.05,white)", 1.0, "voices", "-a 0.60 -fm 5 -r 1.2"},
        {"voice_flat_mp3", "NOISE(0.04,brown),MP3(32k)", 1.0, "voices", "-a 0.53 -fm 2 -jf 0.3"},
        {"voice_lively_room", "aecho=0.8:0.5:50|90:0.3|0.2,NOISE(0.04)", 1.0, "voices",
         "-a 0.58 -fm -2 -jf 1.6 -r 1.1"},
        // A second draw of voices and degradations, made after the misses of the sets above were
        // studied, to measure the rules drawn from them.
        {"voice_soft_mp3_24k", "NOISE(0.05,brown),MP3(24k)", 1.0, "voices-2", "-a 0.52 -fm 3 -r 1.05"},
        {"voice_low_phone", "highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000,NOISE(0.04)", 1.0, "voices-2",
         "-a 0.56 -fm -3 -r 0.95"},
        {"voice_quick_echo", "aecho=0.8:0.6:40|80:0.3|0.2,NOISE(0.05,white)", 1.0, "voices-2",
         "-a 0.54 -fm 1 -r 1.15 -jf 1.3"},
        {"voice_slow_noisy", "NOISE(0.09)", 1.0, "voices-2", "-a 0.57 -fm -1 -r 0.85"},
        // A third draw, with the fifth reading, made after the misses of voices-2 were studied.
        {"voice_bright_mp3_20k", "NOISE(0.04,white),MP3(20k)", 1.0, "voices-3", "-a 0.59 -fm 4 -jf 0.8"},
        {"voice_dark_room", "aecho=0.8:0.7:30|60|100:0.35|0.25|0.15,NOISE(0.05,brown)", 1.0, "voices-3",
         "-a 0.51 -fm -2 -r 1.1"},
        {"voice_fast_phone", "highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000,NOISE(0.05)", 1.0,
         "voices-3", "-a 0.55 -fm 2 -r 1.25"},
        {"voice_tempo_up", "atempo=1.15,NOISE(0.06)", 1.0 / 1.15, "voices-3", "-a 0.58 -fm -5 -r 0.9 -jf 1.2"},
        // A fourth, with the sixth reading, made before a rule drawn from the misses of voices-3 was
        // measured.
        {"voice_warm_hall", "aecho=0.8:0.7:120|240:0.35|0.25,NOISE(0.05)", 1.0, "voices-4", "-a 0.53 -fm -3 -r 0.95"},
        {"voice_thin_mp3_24k", "NOISE(0.05),MP3(24k)", 1.0, "voices-4", "-a 0.57 -fm 3 -jf 1.4"},
        {"voice_slow_phone", "highpass=f=300,lowpass=f=3400,aresample=8000,aresample=16000,NOISE(0.05,white)", 1.0,
         "voices-4", "-a 0.52 -r 0.85"},
        {"voice_brisk_brown", "asetrate=16000*1.04,aresample=16000,atempo=1/1.04,NOISE(0.07,brown)", 1.0, "voices-4",
         "-a 0.56 -fm -1 -r 1.2 -jf 0.6"},
        // A fifth, with the seventh reading (paced as books are: a long pause before each heading,
        // short ones between its sentences, some headings with a title), made before the misses of
        // readings not heard by this team were studied: light noise, and a fast reading in noise at
        // -35 dB.
        {"voice_plain_light", "NOISE(0.02)", 1.0, "voices-5", "-a 0.54 -fm 1 -jf 1.1"},
        {"voice_fast_1.1_quiet_noise", "atempo=1.1,NOISE(0.018,white)", 1.0 / 1.1, "voices-5",
         "-a 0.57 -fm -2 -r 1.05"},
        {"voice_high_mp3_32k", "NOISE(0.03,white),MP3(32k)", 1.0, "voices-5", "-a 0.60 -fm 7 -jf 1.3"},
        {"voice_low_small_room", "aecho=0.8:0.5:25|55:0.3|0.2,NOISE(0.03)", 1.0, "voices-5", "-a 0.50 -fm -4 -r 0.95"},
    };
}

void ffmpeg(const QStringList& args) {
    detail::run_ffmpeg(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                   QStringLiteral("-y")} +
                       args);
}

void write_wav16(const QString& path, const std::vector<float>& samples) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    auto u32 = [&](quint32 v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<quint32>(samples.size() * 2);
    f.write("RIFF");
    u32(36 + bytes);
    f.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    f.write("data");
    u32(bytes);
    for (float s : samples) {
        const auto v = static_cast<qint16>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        f.write(reinterpret_cast<const char*>(&v), 2);
    }
}

std::vector<float> speak(const QString& text, const QString& dir, int index, const QStringList& voice) {
    const QString txt = dir + QStringLiteral("/t%1.txt").arg(index);
    const QString voice_wav = dir + QStringLiteral("/v%1.wav").arg(index);
    const QString wav = dir + QStringLiteral("/s%1.wav").arg(index);
    QFile f(txt);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(text.toUtf8());
    f.close();
    const QStringList command =
        QStringList{QStringLiteral("open_jtalk"),
                    QStringLiteral("-x"),
                    QStringLiteral("/var/lib/mecab/dic/open-jtalk/naist-jdic"),
                    QStringLiteral("-m"),
                    QStringLiteral("/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice"),
                    QStringLiteral("-ow"),
                    voice_wav} +
        voice + QStringList{txt};
    const ProcessOutput out = detail::run_process(command);
    if (out.exit_code != 0) {
        std::fprintf(stderr, "open_jtalk failed\n");
        std::exit(2);
    }
    extract_whisper_audio(voice_wav, wav);
    return read_whisper_wav(wav);
}

// The clean reading and where the speech of each heading, and of each sentence naming a chapter in
// passing, begins.
std::pair<std::vector<float>, std::vector<Heading>> make_reading(const std::vector<Part>& parts, const QString& dir,
                                                                 const QStringList& voice = {}) {
    std::vector<float> all(8000, 0.0f);  // half a second of lead-in
    std::vector<Heading> headings;
    int index = 0;
    for (const Part& p : parts) {
        const std::vector<float> clip = speak(QString::fromUtf8(p.text), dir, index++, voice);
        if (p.heading >= 0 || p.named >= 0) {
            std::size_t onset = 0;
            while (onset < clip.size() && std::fabs(clip[onset]) < 0.02f) ++onset;
            const double time = static_cast<double>(all.size() + onset) / 16000.0;
            headings.push_back(p.heading >= 0 ? Heading{time, p.heading} : Heading{time, p.named, true});
        }
        all.insert(all.end(), clip.begin(), clip.end());
        all.insert(all.end(), static_cast<std::size_t>(p.pause_after * 16000), 0.0f);
    }
    return {all, headings};
}

void degrade(const QString& clean, const Condition& c, const QString& out, const QString& dir) {
    QString chain = QString::fromUtf8(c.filter);
    const qsizetype mp3_at = chain.indexOf(QStringLiteral(",MP3("));
    const bool mp3 = mp3_at >= 0;
    QString bitrate;
    if (mp3) {
        bitrate = chain.mid(mp3_at + 5, chain.indexOf(QLatin1Char(')'), mp3_at) - mp3_at - 5);
        chain.truncate(mp3_at);
    }
    QStringList inputs{QStringLiteral("-i"), clean};
    const qsizetype n = chain.indexOf(QStringLiteral("NOISE("));
    QString graph;
    if (n >= 0) {
        const qsizetype close = chain.indexOf(QLatin1Char(')'), n);
        const QStringList noise = chain.mid(n + 6, close - n - 6).split(QLatin1Char(','));
        const QString amp = noise.value(0);
        const QString colour = noise.size() > 1 ? noise[1] : QStringLiteral("pink");
        QString before = chain.left(n);
        QString after = chain.mid(close + 1);
        if (before.endsWith(QLatin1Char(','))) before.chop(1);
        if (after.startsWith(QLatin1Char(','))) after.remove(0, 1);
        inputs << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
               << QStringLiteral("anoisesrc=color=%1:seed=7:amplitude=%2:r=16000").arg(colour, amp);
        graph = QStringLiteral("[0]%1[a];[a][1]amix=inputs=2:duration=first:normalize=0%2")
                    .arg(before.isEmpty() ? QStringLiteral("anull") : before,
                         after.isEmpty() ? QString() : QStringLiteral(",") + after);
    } else {
        graph = QStringLiteral("[0]%1").arg(chain);
    }
    const QString target = mp3 ? dir + QStringLiteral("/lossy.mp3") : out;
    QStringList args = inputs;
    args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-ac") << QStringLiteral("1");
    if (mp3)
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a") << bitrate;
    else
        args << QStringLiteral("-ar") << QStringLiteral("16000") << QStringLiteral("-c:a")
             << QStringLiteral("pcm_s16le");
    args << target;
    ffmpeg(args);
    if (mp3) extract_whisper_audio(target, out);
}

Transcript reference_transcript(const QString& wav, int threads, double& seconds) {
    QProcess process;
    process.start(kSource + QStringLiteral("/.venv/bin/python"),
                  {kSource + QStringLiteral("/tests/asr/reference_transcribe.py"), QStringLiteral("batched"),
                   kSource + QStringLiteral("/.models/whisper-base"), wav, QStringLiteral("--threads"),
                   QString::number(threads)});
    process.waitForFinished(-1);
    if (process.exitCode() != 0) {
        std::fprintf(stderr, "reference failed: %s\n", process.readAllStandardError().constData());
        std::exit(2);
    }
    const QJsonObject o = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    seconds = o.value(QStringLiteral("transcribe_seconds")).toDouble();
    Transcript t;
    t.duration = o.value(QStringLiteral("duration")).toDouble();
    for (const auto& sv : o.value(QStringLiteral("segments")).toArray()) {
        const QJsonObject s = sv.toObject();
        TranscriptSegment seg{s.value(QStringLiteral("start")).toDouble(),
                              s.value(QStringLiteral("end")).toDouble(),
                              s.value(QStringLiteral("text")).toString(),
                              {}};
        for (const auto& wv : s.value(QStringLiteral("words")).toArray()) {
            const QJsonObject w = wv.toObject();
            seg.words.push_back({w.value(QStringLiteral("start")).toDouble(), w.value(QStringLiteral("end")).toDouble(),
                                 w.value(QStringLiteral("word")).toString()});
        }
        t.segments.push_back(seg);
    }
    return t;
}

struct Tally {
    int headings = 0;
    int detections = 0;
    int correct = 0;
    int flagged = 0;           // detections the run's order warning names
    int flagged_correct = 0;   // of those, true headings
    int spoken_correct = 0;    // detections of a heading or of a chapter named in passing
    int placed_unflagged = 0;  // detections the warning does not name that lie at a heading, whatever their number
    std::vector<double> errors;
    double recognition_seconds = 0;
    double recovery_seconds = 0;

    // `truth`: the headings, and the chapters named in passing; `flagged`: the detections the run
    // names in its warning on markers out of order.
    void add(const std::vector<Heading>& truth, const std::vector<ChapterMarker>& found,
             const std::vector<ChapterMarker>& named = {}) {
        detections += static_cast<int>(found.size());
        std::vector<bool> used(found.size(), false);
        auto match = [&](const Heading& h) {
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (used[i] || found[i].number != h.number || std::fabs(found[i].time - h.time) > 0.5) continue;
                used[i] = true;
                return i;
            }
            return found.size();
        };
        for (const Heading& h : truth) {
            if (h.passing) continue;
            ++headings;
            const std::size_t i = match(h);
            if (i == found.size()) continue;
            ++correct;
            errors.push_back(std::fabs(found[i].time - h.time));
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (std::find(named.begin(), named.end(), found[i]) == named.end()) continue;
            ++flagged;
            if (used[i]) ++flagged_correct;
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (std::find(named.begin(), named.end(), found[i]) != named.end()) continue;
            if (std::any_of(truth.begin(), truth.end(),
                            [&](const Heading& h) { return !h.passing && std::fabs(found[i].time - h.time) <= 0.5; }))
                ++placed_unflagged;
        }
        for (const Heading& h : truth)
            if (h.passing) match(h);
        spoken_correct += static_cast<int>(std::count(used.begin(), used.end(), true));
    }
    double recall() const { return headings ? double(correct) / headings : 0; }
    double precision() const { return detections ? double(correct) / detections : 1; }
    // A chapter named in passing and detected with its number where it was said counts as right: the
    // marker was spoken, and detecting it is what the detection of markers asks.
    double precision_spoken() const { return detections ? double(spoken_correct) / detections : 1; }
    // The markers the run's warning names left out: what a user who follows the warnings keeps.
    double precision_unflagged() const {
        const int kept = detections - flagged;
        return kept ? double(correct - flagged_correct) / kept : 1;
    }
    // The same with a detection at a heading counted as right whatever its number: where the files
    // are cut, apart from what they are called.
    double precision_unflagged_placed() const {
        const int kept = detections - flagged;
        return kept ? double(placed_unflagged) / kept : 1;
    }
    double median_error() const {
        if (errors.empty()) return NAN;
        std::vector<double> e = errors;
        std::sort(e.begin(), e.end());
        return e.size() % 2 ? e[e.size() / 2] : (e[e.size() / 2 - 1] + e[e.size() / 2]) / 2;
    }
};

QString describe(const std::vector<ChapterMarker>& found) {
    QStringList parts;
    for (const ChapterMarker& m : found) parts << QStringLiteral("%1@%2").arg(m.number).arg(m.time, 0, 'f', 2);
    return parts.join(QLatin1Char(' '));
}

// Recognition of `wav` as a run makes it: with the marker help for the default template, its report in
// `report`, or without any help when `report` is null. Timed from the call to the transcript.
struct Timed {
    Transcript transcript;
    double seconds = 0;
};
Timed recognise(const QString& wav, RecoveryReport* report) {
    TranscribeOptions options;
    if (report) {
        options.chapter_template = default_chapter_template();
        options.recovery_report = report;
    } else {
        options.marker_recovery = false;
    }
    QElapsedTimer timer;
    timer.start();
    Timed timed{transcribe(wav, QStringLiteral("base"), {}, nullptr, {}, false, options)};
    timed.seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    return timed;
}

// A reading paced as books are: four chapters of about three minutes, their sentences taken from the
// readings above (none naming a chapter), with light noise. Recognised without help and with it,
// alternately, twice each, so that both meet the same load; prints what the help costs there.
void measure_paced(const QString& dir, bool verbose) {
    std::vector<const char*> sentences;
    for (const auto& reading : readings())
        for (const Part& p : reading)
            if (p.heading < 0 && !QString::fromUtf8(p.text).contains(QStringLiteral("第"))) sentences.push_back(p.text);
    const char* const headings_said[] = {"第一章。", "第二章。", "第三章。", "第四章。"};
    std::vector<Part> parts;
    for (int chapter = 1; chapter <= 4; ++chapter) {
        parts.push_back({headings_said[chapter - 1], 1.2, chapter});
        for (int k = 0; k < 40; ++k)
            parts.push_back(
                {sentences[static_cast<std::size_t>(k * 7 + chapter) % sentences.size()], 0.5 + 0.1 * (k % 7)});
    }
    const auto [samples, headings] = make_reading(parts, dir);
    const QString clean = dir + QStringLiteral("/clean.wav");
    write_wav16(clean, samples);
    const QString wav = dir + QStringLiteral("/paced.wav");
    degrade(clean, conditions().front(), wav, dir);

    Tally helped;
    double plain_seconds = 0, helped_seconds = 0, recovery_seconds = 0;
    for (int round = 0; round < 2; ++round) {
        plain_seconds += recognise(wav, nullptr).seconds;
        RecoveryReport report;
        const Timed ours = recognise(wav, &report);
        helped_seconds += ours.seconds;
        recovery_seconds += report.seconds;
        if (round == 0) {
            const std::vector<TranscriptSegment>& segments = ours.transcript.segments;
            const auto found = detect_chapter_boundaries(segments);
            helped.add(headings, found, markers_named_in_warnings(segments, DEFAULT_PATTERN));
            std::fprintf(stderr,
                         "paced reading: ours %s (%d openings glanced at, %d scored whole, %d markers verified; "
                         "%.1f s + %.1f s)\n",
                         qPrintable(describe(found)), report.openings_glanced, report.openings_scored,
                         report.markers_verified, ours.seconds - report.seconds, report.seconds);
            if (verbose)
                for (const QString& line : report.trace) std::fprintf(stderr, "    %s\n", qPrintable(line));
        }
    }
    std::printf("paced_minutes: %.1f\n", static_cast<double>(samples.size()) / 16000.0 / 60.0);
    std::printf("paced_marker_recall: %.3f\n", helped.recall());
    std::printf("paced_marker_precision: %.3f\n", helped.precision());
    std::printf("paced_recovery_time_share: %.3f\n",
                recovery_seconds / std::max(1e-9, helped_seconds - recovery_seconds));
    std::printf("paced_primed_and_recovered_vs_plain_time: %.3f\n", helped_seconds / std::max(1e-9, plain_seconds));
}

// The figures, one per line as "name: value", last.
void print_figures(const std::vector<Condition>& chosen, const Tally& ours, const Tally& plain, const Tally& reference,
                   const std::map<QString, Tally>& ours_by_set, bool with_plain, bool with_reference) {
    QStringList names;
    for (const Condition& c : chosen) names << QString::fromLatin1(c.name);
    std::printf("conditions: %s\n", qPrintable(names.join(QLatin1Char(' '))));
    std::printf("headings: %d\n", ours.headings);
    if (with_plain) {
        std::printf("ours_no_recovery_marker_recall: %.3f\n", plain.recall());
        std::printf("ours_no_recovery_marker_precision: %.3f\n", plain.precision());
        std::printf("ours_no_recovery_marker_time_median_error: %.3f\n", plain.median_error());
    }
    if (with_reference) {
        std::printf("reference_marker_recall: %.3f\n", reference.recall());
        std::printf("reference_marker_precision: %.3f\n", reference.precision());
        // Our warning on markers out of order, applied to the reference's transcript for comparison.
        std::printf("reference_marker_precision_unflagged: %.3f\n", reference.precision_unflagged());
        std::printf("reference_marker_precision_spoken: %.3f\n", reference.precision_spoken());
        std::printf("reference_marker_time_median_error: %.3f\n", reference.median_error());
    }
    std::printf("ours_marker_recall: %.3f\n", ours.recall());
    // Every detected marker counts, those the run's warning names included: the chapter files as cut.
    std::printf("ours_marker_precision: %.3f\n", ours.precision());
    // The markers named in the run's warning on markers out of order left out.
    std::printf("ours_marker_precision_unflagged: %.3f\n", ours.precision_unflagged());
    // The same with a marker at a heading counted as right whatever number it was heard with.
    std::printf("ours_marker_precision_unflagged_placed: %.3f\n", ours.precision_unflagged_placed());
    // Chapters named in passing and detected where they were said count as right.
    std::printf("ours_marker_precision_spoken: %.3f\n", ours.precision_spoken());
    std::printf("ours_markers_named: %d (true headings among them: %d)\n", ours.flagged, ours.flagged_correct);
    std::printf("ours_marker_time_median_error: %.3f\n", ours.median_error());
    if (ours_by_set.size() > 1)
        for (const auto& [name, tally] : ours_by_set)
            std::printf(
                "ours_set_%s: headings %d recall %.3f precision %.3f unflagged %.3f placed %.3f spoken %.3f "
                "recovery_time_share %.3f\n",
                qPrintable(name), tally.headings, tally.recall(), tally.precision(), tally.precision_unflagged(),
                tally.precision_unflagged_placed(), tally.precision_spoken(),
                tally.recovery_seconds / std::max(1e-9, tally.recognition_seconds));
    std::printf("ours_recognition_seconds: %.1f\n", ours.recognition_seconds);
    std::printf("recovery_time_share: %.3f\n", ours.recovery_seconds / std::max(1e-9, ours.recognition_seconds));
    if (with_plain) {
        std::printf("ours_no_recovery_seconds: %.1f\n", plain.recognition_seconds);
        std::printf("primed_and_recovered_vs_plain_time: %.3f\n",
                    (ours.recognition_seconds + ours.recovery_seconds) / std::max(1e-9, plain.recognition_seconds));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int condition_count = 1000;
    int threads = 2;
    QString set = QStringLiteral("tuned");
    QString only;  // one condition by its name
    bool with_reference = true, with_plain = true, verbose = false, keep = false, paced = false;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString value = i + 1 < args.size() ? args[i + 1] : QString();
        if (args[i] == QStringLiteral("--conditions")) condition_count = value.toInt();
        if (args[i] == QStringLiteral("--threads")) threads = value.toInt();
        if (args[i] == QStringLiteral("--set")) set = value;
        if (args[i] == QStringLiteral("--condition")) only = value;
        if (args[i] == QStringLiteral("--skip-reference")) with_reference = false;
        if (args[i] == QStringLiteral("--skip-plain")) with_plain = false;
        if (args[i] == QStringLiteral("--verbose")) verbose = true;
        if (args[i] == QStringLiteral("--keep")) keep = true;
        if (args[i] == QStringLiteral("--paced")) paced = true;
    }
    std::vector<Condition> chosen;
    for (const Condition& c : conditions()) {
        const bool wanted = only.isEmpty() ? set == QStringLiteral("all") || set == QString::fromLatin1(c.set)
                                           : only == QString::fromLatin1(c.name);
        if (wanted && static_cast<int>(chosen.size()) < condition_count) chosen.push_back(c);
    }

    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    if (keep) std::fprintf(stderr, "audio kept in %s\n", qPrintable(dir.path()));
    // The base model placed in a cache of this run, as setup places it.
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    QDir().mkpath(QFileInfo(model_cache_dir(QStringLiteral("base"))).path());
    QFile::link(kSource + QStringLiteral("/.models/whisper-base"), model_cache_dir(QStringLiteral("base")));

    // The model loaded before anything is timed.
    detail::get_pipeline(QStringLiteral("base"));
    if (paced) {
        const QString pdir = dir.filePath(QStringLiteral("paced"));
        QDir().mkpath(pdir);
        measure_paced(pdir, verbose);
        return 0;
    }

    Tally ours, plain, reference;
    std::map<QString, Tally> ours_by_set;  // ours again, set by set
    const auto all_readings = readings();
    for (std::size_t r = 0; r < all_readings.size(); ++r) {
        std::vector<Condition> for_reading;
        for (const Condition& c : chosen)
            if (reading_in_set(r, c.set)) for_reading.push_back(c);
        if (for_reading.empty()) continue;
        const QString rdir = dir.filePath(QStringLiteral("r%1").arg(r));
        // The clean reading in each voice the conditions ask for, made once.
        std::map<QString, std::pair<QString, std::vector<Heading>>> clean_readings;
        for (const Condition& cond : for_reading) {
            const QString voice = QString::fromLatin1(cond.voice);
            if (clean_readings.count(voice)) continue;
            const QString vdir = voice.isEmpty() ? rdir : rdir + QStringLiteral("/voice_%1").arg(clean_readings.size());
            QDir().mkpath(vdir);
            const auto [samples, headings] =
                make_reading(all_readings[r], vdir, voice.split(QLatin1Char(' '), Qt::SkipEmptyParts));
            write_wav16(vdir + QStringLiteral("/clean.wav"), samples);
            clean_readings[voice] = {vdir + QStringLiteral("/clean.wav"), headings};
        }
        for (const Condition& cond : for_reading) {
            const auto& [clean, headings] = clean_readings.at(QString::fromLatin1(cond.voice));
            const QString wav = rdir + QStringLiteral("/%1.wav").arg(QString::fromLatin1(cond.name));
            degrade(clean, cond, wav, rdir);
            std::vector<Heading> truth = headings;
            for (Heading& h : truth) h.time *= cond.time_scale;
            QStringList truth_text, passing_text;
            for (const Heading& h : truth)
                (h.passing ? passing_text : truth_text) << QStringLiteral("%1@%2").arg(h.number).arg(h.time, 0, 'f', 2);
            std::fprintf(stderr, "reading %zu %-16s truth %s (in passing %s)\n", r, cond.name,
                         qPrintable(truth_text.join(QLatin1Char(' '))),
                         qPrintable(passing_text.join(QLatin1Char(' '))));

            RecoveryReport report;
            const auto [t_ours, ours_seconds] = recognise(wav, &report);
            const auto found_ours = detect_chapter_boundaries(t_ours.segments);
            const auto named_ours = markers_named_in_warnings(t_ours.segments, DEFAULT_PATTERN);
            for (Tally* tally : {&ours, &ours_by_set[QString::fromLatin1(cond.set)]}) {
                tally->add(truth, found_ours, named_ours);
                tally->recovery_seconds += report.seconds;
                tally->recognition_seconds += ours_seconds - report.seconds;
            }
            std::fprintf(stderr,
                         "  ours  %s (named %s; recovered %d of %d openings (%d scored whole), corrected %d of %d "
                         "verified, %.1f s + %.1f s)\n",
                         qPrintable(describe(found_ours)), qPrintable(describe(named_ours)), report.markers_recovered,
                         report.openings_glanced, report.openings_scored, report.markers_corrected,
                         report.markers_verified, ours_seconds - report.seconds, report.seconds);
            if (verbose) {
                for (const QString& line : report.trace) std::fprintf(stderr, "    %s\n", qPrintable(line));
                QString text;
                for (const TranscriptSegment& s : t_ours.segments)
                    text += QStringLiteral("[%1]").arg(s.start, 0, 'f', 1) + s.text;
                std::fprintf(stderr, "    text %s\n", qPrintable(text));
            }

            if (with_plain) {
                const auto [t_plain, plain_seconds] = recognise(wav, nullptr);
                plain.recognition_seconds += plain_seconds;
                const auto found_plain = detect_chapter_boundaries(t_plain.segments);
                plain.add(truth, found_plain);
                std::fprintf(stderr, "  plain %s (%.1f s)\n", qPrintable(describe(found_plain)), plain_seconds);
            }
            if (with_reference) {
                double ref_seconds = 0;
                const Transcript t_ref = reference_transcript(wav, threads, ref_seconds);
                reference.recognition_seconds += ref_seconds;
                const auto found_ref = detect_chapter_boundaries(t_ref.segments);
                reference.add(truth, found_ref, markers_named_in_warnings(t_ref.segments, DEFAULT_PATTERN));
                std::fprintf(stderr, "  ref   %s\n", qPrintable(describe(found_ref)));
            }
        }
    }

    print_figures(chosen, ours, plain, reference, ours_by_set, with_plain, with_reference);
    return 0;
}
