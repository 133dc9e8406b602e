// Sound decisions and real playback. Playback goes to SDL's disk audio driver, so the samples the
// program played can be read back from a file; the fixtures are made at test time with sox, flac,
// lame and oggenc.

#include "notifications/sound.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BELVARRO_LEAK_CHECK 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define BELVARRO_LEAK_CHECK 1
#endif
#ifdef BELVARRO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The two callers the converter gate below lines up: armed by a test, counted as they come, and
// the step of their meeting (1: the first has seen the second come, 2: the second has answered,
// -1: the first went on alone).
std::atomic<bool> g_gate_armed{false};
std::atomic<int> g_gate_arrivals{0};
std::atomic<int> g_gate_step{0};

// Spins until `done()` or for at most 300 ms; answers whether `done()` came.
template <typename F>
bool spin_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
}

// The long sound's decoding, held in its middle: armed by a test, the tenth frame that libFLAC
// decodes waits there until the test says that the other sound has played, or for at most
// k_hold_bound, and records whether that came.
std::atomic<bool> g_hold_armed{false};
std::atomic<int> g_hold_frames{0};
std::atomic<bool> g_hold_reached{false};
std::atomic<bool> g_other_played{false};
std::atomic<bool> g_hold_saw_other{false};
constexpr auto k_hold_bound = std::chrono::seconds(20);

}  // namespace

// libFLAC's decoding of one frame, with the hold above in front of it.
extern "C" int FLAC__stream_decoder_process_single(void* decoder) {
    using Process = int (*)(void*);
    static const auto flacs =
        reinterpret_cast<Process>(::dlsym(RTLD_NEXT, "FLAC__stream_decoder_process_single"));
    if (g_hold_armed.load() && ++g_hold_frames == 10) {
        g_hold_reached = true;
        const auto until = std::chrono::steady_clock::now() + k_hold_bound;
        while (!g_other_played.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_hold_saw_other = g_other_played.load();
    }
    return flacs(decoder);
}

// SDL chooses its sample converters (and reads the CPU's features for that) on the first
// conversion of the process, without a lock: two decodes that make their first conversion at once
// are the case that lost a sound. This stands in front of SDL's own SDL_BuildAudioCVT, which the
// decoders call for each conversion, and then calls it. Armed by a test, it holds the first two
// callers until both have come and each has seen the other running a moment ago, then lets both go
// at once; a caller that waits 300 ms for the other goes on alone (the other may be held
// elsewhere, behind the decoders' own lock).
extern "C" int SDL_BuildAudioCVT(SDL_AudioCVT* cvt, SDL_AudioFormat src_format, Uint8 src_channels, int src_rate,
                                 SDL_AudioFormat dst_format, Uint8 dst_channels, int dst_rate) {
    using Build = int (*)(SDL_AudioCVT*, SDL_AudioFormat, Uint8, int, SDL_AudioFormat, Uint8, int);
    static const auto sdls = reinterpret_cast<Build>(::dlsym(RTLD_NEXT, "SDL_BuildAudioCVT"));
    if (g_gate_armed.load()) {
        const int arrival = ++g_gate_arrivals;
        if (arrival == 1) {
            int idle = 0;
            if (!spin_until([] { return g_gate_arrivals.load() >= 2; })) {
                g_gate_step.compare_exchange_strong(idle, -1);
            } else {
                g_gate_step = 1;
                (void)spin_until([] { return g_gate_step.load() == 2; });
            }
        } else if (arrival == 2) {
            if (spin_until([] { return g_gate_step.load() != 0; }) && g_gate_step.load() == 1) g_gate_step = 2;
        }
    }
    return sdls(cvt, src_format, src_channels, src_rate, dst_format, dst_channels, dst_rate);
}

namespace belvarro::notifications {
namespace {

namespace fs = std::filesystem;

const char* k_test_title = "Test Notification";
const char* k_test_message = "This is a test notification from Home Assistant!";

class Sound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = fs::temp_directory_path() / ("belvarro-sound-" + std::to_string(::getpid()));
        fs::create_directories(s_dir);
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIODELAY", "0", 1);
        ::setenv("SDL_DISKAUDIOFILE", (s_dir / "discard.raw").c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    static fs::path path(const std::string& name) { return s_dir / name; }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    // A half-second 440 Hz stereo tone at amplitude 0.5, so that volume 1 does not clip.
    static fs::path tone_wav() {
        const fs::path wav = path("tone.wav");
        if (!fs::exists(wav)) {
            const std::string cmd = "sox -n -r 44100 -c 2 -b 16 '" + wav.string() +
                                    "' synth 0.5 sine 440 vol 0.5";
            if (!run(cmd)) return {};
        }
        return wav;
    }

    // The tone in another format, made from the WAV with the format's own encoder.
    static fs::path fixture(const std::string& format) {
        const fs::path wav = tone_wav();
        if (wav.empty()) return {};
        const fs::path out = path("tone." + format);
        if (fs::exists(out)) return out;
        std::string cmd;
        if (format == "wav") return wav;
        if (format == "flac") cmd = "flac -s -f -o '" + out.string() + "' '" + wav.string() + "'";
        if (format == "mp3") cmd = "lame --quiet '" + wav.string() + "' '" + out.string() + "'";
        if (format == "ogg") cmd = "oggenc -Q -o '" + out.string() + "' '" + wav.string() + "'";
        if (cmd.empty() || !run(cmd)) return {};
        return out;
    }

    // Plays `file` at `volume` into a fresh disk-audio file and answers the peak amplitude of
    // what was written (the mixer's output is 32-bit float).
    static std::optional<float> played_peak(const fs::path& file, float volume,
                                            const std::string& tag) {
        const fs::path out = path("out-" + tag + ".raw");
        ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        const Status played = play_sound(file.string(), volume);
        EXPECT_TRUE(played.ok()) << (played.ok() ? "" : played.error().message());
        if (!played.ok()) return std::nullopt;
        std::ifstream in(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        float peak = 0;
        for (std::size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
            float v;
            std::memcpy(&v, bytes.data() + i, sizeof v);
            peak = std::max(peak, std::fabs(v));
        }
        return peak;
    }

    testing::LogCapture logs;
    static inline fs::path s_dir;
};

TEST_F(Sound, MutedWinsOverEverythingAndLooksAtNoPath) {
    ASSERT_TRUE(play_notification_sound("T", "M", std::string("/nowhere/none.wav"), 1, true).ok());
    EXPECT_EQ(logs.messages(log::k_notifications),
              (std::vector<std::string>{"Notification requested: T - M (volume: 1, muted: true)",
                                        "Audio is muted, skipping sound playback"}));
}

TEST_F(Sound, NoPathPlaysNothing) {
    ASSERT_TRUE(play_notification_sound(k_test_title, k_test_message, std::nullopt, 1, false).ok());
    EXPECT_EQ(logs.messages(log::k_notifications),
              (std::vector<std::string>{
                  "Notification requested: Test Notification - This is a test notification from "
                  "Home Assistant! (volume: 1, muted: false)",
                  "No sound file provided for notification"}));
}

TEST_F(Sound, AMissingFileIsLoggedAndStartsNoThread) {
    const std::string missing = path("none.wav").string();
    ASSERT_TRUE(play_notification_sound("T", "M", missing, 0.75f, false).ok());
    EXPECT_EQ(logs.messages(log::k_notifications),
              (std::vector<std::string>{
                  "Notification requested: T - M (volume: 0.75, muted: false)",
                  "Attempting to play sound: " + missing + " (volume: 0.75)",
                  "Failed to play notification sound: Sound file not found: " + missing}));
    EXPECT_EQ(logs.records().back().level, log::Level::Error);
}

TEST_F(Sound, UndecodableFilesFailInTheirThread) {
    // Text named like an MP3, and a folder: both pass the existence check.
    const fs::path text = path("fake.mp3");
    std::ofstream(text) << "this is not audio at all, just words in a file\n";
    const fs::path folder = path("folder.wav");
    fs::create_directories(folder);

    for (const fs::path& p : {text, folder}) {
        logs.clear();
        ASSERT_TRUE(play_notification_sound("T", "M", p.string(), 1, false).ok());
        EXPECT_TRUE(logs.contains("Sound file exists at path: " + p.string()));
        EXPECT_TRUE(logs.contains("Sound playback initiated successfully"));
        ASSERT_TRUE(logs.wait_for_prefix("Error playing sound in thread: ")) << p;
        EXPECT_TRUE(logs.contains("Sound playback thread started for: " + p.string()));
        EXPECT_FALSE(logs.contains("Sound playback completed successfully"));
    }
}

TEST_F(Sound, ANotificationPlaysItsSoundOnItsOwnThread) {
    const fs::path wav = fixture("wav");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    ASSERT_TRUE(play_notification_sound("T", "M", wav.string(), 0.5f, false).ok());
    ASSERT_TRUE(logs.wait_for_prefix("Sound playback completed successfully"));
    const auto lines = logs.messages(log::k_notifications);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Sound playback initiated successfully"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Sound playback thread started for: " + wav.string()),
              1);
}

TEST_F(Sound, EveryFormatPlaysAndHalfVolumeIsHalfTheAmplitude) {
    for (const std::string format : {"wav", "flac", "mp3", "ogg"}) {
        const fs::path file = fixture(format);
        ASSERT_FALSE(file.empty()) << "could not encode the " << format << " fixture";
        const auto full = played_peak(file, 1.0f, format + "-full");
        const auto half = played_peak(file, 0.5f, format + "-half");
        ASSERT_TRUE(full && half) << format;
        EXPECT_GT(*full, 0.4f) << format << ": the tone did not play";
        EXPECT_LT(*full, 0.6f) << format;
        EXPECT_NEAR(*half / *full, 0.5f, 0.01f) << format;
    }
}

// Sounds share the one audio device; each holds a mixer channel of its own, so sounds that
// overlap both play to their end.
TEST_F(Sound, OverlappingSoundsBothPlayToTheirEnd) {
    const fs::path wav = fixture("wav");
    const fs::path ogg = fixture("ogg");
    ASSERT_FALSE(wav.empty() || ogg.empty()) << "could not make the fixtures";
    ::setenv("SDL_DISKAUDIOFILE", path("out-overlap.raw").c_str(), 1);
    Status first, second;
    std::thread a([&] { first = play_sound(wav.string(), 1); });
    std::thread b([&] { second = play_sound(ogg.string(), 1); });
    a.join();
    b.join();
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().message());
    EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().message());

    // The device was closed after the last sound: the next one opens it afresh.
    const auto peak = played_peak(wav, 1.0f, "after-overlap");
    ASSERT_TRUE(peak);
    EXPECT_GT(*peak, 0.4f);
}

// The first two sounds of a process, started together, held at SDL's converter set-up so that
// both make the process's first conversion at the same instant (see SDL_BuildAudioCVT above).
// Run on its own it is one try in a fresh process; the case after it runs it in many.
TEST_F(Sound, TheFirstTwoSoundsOfAProcessStartedTogetherBothPlay) {
    const char* given = std::getenv("BELVARRO_SOUND_PAIR");
    const fs::path wav = given ? fs::path(given) : fixture("wav");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    ::setenv("SDL_DISKAUDIOFILE", path("out-pair.raw").c_str(), 1);
    g_gate_armed = true;
    Status first, second;
    std::thread a([&] { first = play_sound(wav.string(), 1); });
    std::thread b([&] { second = play_sound(wav.string(), 1); });
    a.join();
    b.join();
    g_gate_armed = false;
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().message());
    EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().message());
}

// The case above in fresh processes, a few at a time: each is a process whose first two
// conversions meet, so each shows whether a sound is lost.
TEST_F(Sound, TwoSoundsStartedTogetherBothPlayInEveryFreshProcess) {
    const fs::path wav = fixture("wav");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("BELVARRO_SOUND_PAIR=" + wav.string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    constexpr int k_processes = 32;
    constexpr int k_at_once = 4;
    const auto bound = std::chrono::seconds(30);
    int failed = 0;
    std::string first_failure;
    for (int started = 0; started < k_processes; started += k_at_once) {
        std::vector<std::pair<pid_t, fs::path>> children;
        for (int i = started; i < std::min(k_processes, started + k_at_once); ++i) {
            const fs::path out = path("pair-" + std::to_string(i) + ".txt");
            std::string filter = "--gtest_filter=Sound.TheFirstTwoSoundsOfAProcessStartedTogetherBothPlay";
            std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            pid_t pid = 0;
            const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0) << "could not start " << self;
            children.emplace_back(pid, out);
        }
        for (const auto& [pid, out] : children) {
            const auto until = std::chrono::steady_clock::now() + bound;
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "a child playing two sounds did not end within " << bound.count() << " s";
            }
            if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++failed;
                if (first_failure.empty()) {
                    std::ifstream in(out);
                    first_failure.assign(std::istreambuf_iterator<char>(in), {});
                }
            }
        }
    }
    EXPECT_EQ(failed, 0) << failed << " of " << k_processes << " processes lost a sound; the first said:\n"
                         << first_failure;
}

// A long sound is decoded whole before it plays; a short one started meanwhile neither waits for
// that decoding nor holds up the ones playing. The long one's decoding is held in its middle (see
// FLAC__stream_decoder_process_single above) until the short one has played to its end.
TEST_F(Sound, AShortSoundPlaysWhileALongOneIsStillBeingDecoded) {
    const fs::path wav = fixture("wav");
    const fs::path flac = path("long.flac");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    ASSERT_TRUE(run("sox -n -r 44100 -c 2 -b 16 '" + flac.string() + "' synth 30 sine 330 vol 0.5"))
        << "sox could not make the 30 s FLAC";
    ::setenv("SDL_DISKAUDIOFILE", path("out-long-short.raw").c_str(), 1);
    // The disk driver writes silence as fast as it can while the device is open and nothing plays;
    // a pause per buffer keeps the file small while the long sound's decoding is held.
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);
    g_hold_armed = true;
    Status long_played, short_played;
    std::thread long_sound([&] { long_played = play_sound(flac.string(), 1); });
    const auto until = std::chrono::steady_clock::now() + k_hold_bound;
    while (!g_hold_reached.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool reached = g_hold_reached.load();
    if (reached) {
        std::thread short_sound([&] { short_played = play_sound(wav.string(), 1); });
        short_sound.join();
    }
    g_other_played = true;
    long_sound.join();
    g_hold_armed = false;
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);

    ASSERT_TRUE(reached) << "the FLAC's decoding did not reach its tenth frame within "
                         << k_hold_bound.count() << " s";
    EXPECT_TRUE(g_hold_saw_other.load()) << "the short sound did not play while the long one was "
                                            "being decoded (waited "
                                         << k_hold_bound.count() << " s)";
    EXPECT_TRUE(long_played.ok()) << (long_played.ok() ? "" : long_played.error().message());
    EXPECT_TRUE(short_played.ok()) << (short_played.ok() ? "" : short_played.error().message());
}

// SDL keeps state for each thread that calls it (its error text) and frees it only on threads it
// made: a sound's thread that ended left it behind, once per sound, for the life of the process.
// And a file too short for a header left its reader open. The leak check sees these, and whatever
// a decoder keeps (the FLAC goes through libsndfile), only in a build with AddressSanitizer;
// elsewhere the sounds just play or fail.
TEST_F(Sound, ThreadsThatPlayedLeaveNothingOfSdlBehind) {
    const fs::path wav = fixture("wav");
    const fs::path flac = fixture("flac");
    ASSERT_FALSE(wav.empty() || flac.empty()) << "could not make the fixtures";
    const fs::path text = path("not-audio.wav");
    std::ofstream(text) << "not audio";
    ::setenv("SDL_DISKAUDIOFILE", path("out-threads.raw").c_str(), 1);
    for (const fs::path& file : {wav, flac, text, path("missing.wav")}) {
        std::thread([&] { (void)play_sound(file.string(), 1); }).join();
    }
#ifdef BELVARRO_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory left behind (report above)";
#endif
}

TEST_F(Sound, TheFormatComesFromTheContentNotTheName) {
    const fs::path wav = fixture("wav");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    const fs::path alarm = path("alarm.mp3");
    fs::copy_file(wav, alarm, fs::copy_options::overwrite_existing);
    const auto peak = played_peak(alarm, 1.0f, "alarm");
    ASSERT_TRUE(peak);
    EXPECT_GT(*peak, 0.4f);
}

TEST_F(Sound, ZeroVolumePlaysSilently) {
    const fs::path wav = fixture("wav");
    ASSERT_FALSE(wav.empty()) << "sox could not make the fixture";
    const auto peak = played_peak(wav, 0.0f, "silent");
    ASSERT_TRUE(peak);
    EXPECT_EQ(*peak, 0.0f);
}

TEST_F(Sound, PlaySoundReportsTheSystemsAndTheDecodersErrors) {
    const Status missing = play_sound(path("gone.ogg").string(), 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    const fs::path text = path("words.ogg");
    std::ofstream(text) << "OggS but not really an ogg stream";
    const Status undecodable = play_sound(text.string(), 1);
    ASSERT_FALSE(undecodable.ok());
    EXPECT_FALSE(undecodable.error().message().empty());
}

}  // namespace
}  // namespace belvarro::notifications
