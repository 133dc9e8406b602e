#include "notifications/sound.h"

#include "common/log.h"
#include "platform/platform.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace belvarro::notifications {

namespace {

constexpr int k_frequency = 44100;
constexpr int k_output_channels = 2;
constexpr int k_buffer_frames = 1024;

// SDL has one audio device per process, so every sound shares the mixer: it is opened when the
// first sound starts and closed when the last one ends. Each sound holds its own mixer channel,
// so sounds play over each other and none waits for another to end.
class Mixer {
public:
    // Never destroyed: detached sound threads may still use it while the process exits.
    static Mixer& instance() {
        static Mixer* mixer = new Mixer;
        return *mixer;
    }

    // Opens the device for one more user; answers the device's error.
    Status acquire() {
        std::lock_guard guard(m_mutex);
        if (m_users == 0) {
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return Error(SDL_GetError());
            if (Mix_OpenAudio(k_frequency, AUDIO_F32SYS, k_output_channels, k_buffer_frames) != 0) {
                Error e(Mix_GetError());
                SDL_QuitSubSystem(SDL_INIT_AUDIO);
                return e;
            }
            int frequency = 0;
            Uint16 format = 0;
            int channels = 0;
            Mix_QuerySpec(&frequency, &format, &channels);
            m_format = format;
            m_frequency = frequency;
            m_busy.clear();
            Mix_AllocateChannels(0);
        }
        ++m_users;
        return {};
    }

    void release() {
        std::lock_guard guard(m_mutex);
        if (--m_users > 0) return;
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // A channel of the caller's own, added when every existing one is busy.
    Result<int> take_channel() {
        std::lock_guard guard(m_mutex);
        auto it = std::find(m_busy.begin(), m_busy.end(), false);
        if (it != m_busy.end()) {
            *it = true;
            return static_cast<int>(it - m_busy.begin());
        }
        const int wanted = static_cast<int>(m_busy.size()) + 1;
        if (Mix_AllocateChannels(wanted) != wanted) return Error(Mix_GetError());
        m_busy.push_back(true);
        return wanted - 1;
    }

    void give_back(int channel) {
        std::lock_guard guard(m_mutex);
        if (channel >= 0 && static_cast<std::size_t>(channel) < m_busy.size()) {
            m_busy[static_cast<std::size_t>(channel)] = false;
        }
    }

    Uint16 format() const { return m_format; }
    int frequency() const { return m_frequency; }

    // Held while a sound is decoded. The decoders share state in SDL and SDL_mixer that is set up
    // on first use without a lock of its own (SDL chooses its sample converters, reading the CPU's
    // features, on the first conversion of the process): two sounds decoded at once as the first of
    // a process lost one ("No conversion from source format to float available"). Decoding a
    // notification's sound takes milliseconds; the sounds still play over each other.
    std::mutex& decoding() { return m_decoding; }

private:
    std::mutex m_decoding;
    std::mutex m_mutex;
    int m_users = 0;
    Uint16 m_format = AUDIO_F32SYS;
    int m_frequency = k_frequency;
    std::vector<bool> m_busy;
};

struct MixerUser {
    ~MixerUser() { Mixer::instance().release(); }
};

struct ChannelHold {
    int channel;
    ~ChannelHold() { Mixer::instance().give_back(channel); }
};

// SDL keeps state per thread (the error text) and frees it by itself only on threads it made. Sounds
// play on threads of their own, so without this each one would leave that state behind.
struct SdlThreadState {
    ~SdlThreadState() { SDL_TLSCleanup(); }
};

struct ChunkDeleter {
    void operator()(Mix_Chunk* chunk) const { Mix_FreeChunk(chunk); }
};

struct SourceCloser {
    void operator()(SDL_RWops* source) const { SDL_RWclose(source); }
};

template <typename Sample>
void scale_samples(Mix_Chunk& chunk, float volume, double lo, double hi) {
    const std::size_t count = chunk.alen / sizeof(Sample);
    for (std::size_t i = 0; i < count; ++i) {
        Sample s;
        std::memcpy(&s, chunk.abuf + i * sizeof(Sample), sizeof(Sample));
        double v = static_cast<double>(s) * volume;
        if constexpr (std::is_integral_v<Sample>) v = std::clamp(std::round(v), lo, hi);
        s = static_cast<Sample>(v);
        std::memcpy(chunk.abuf + i * sizeof(Sample), &s, sizeof(Sample));
    }
}

// The volume is a plain amplitude factor, beyond the mixer's own 0..128 steps, so it is applied
// to the decoded samples themselves.
void apply_volume(Mix_Chunk& chunk, Uint16 format, float volume) {
    if (volume == 1.0f) return;
    switch (format) {
        case AUDIO_F32SYS: scale_samples<float>(chunk, volume, 0, 0); break;
        case AUDIO_S32SYS: scale_samples<int32_t>(chunk, volume, INT32_MIN, INT32_MAX); break;
        case AUDIO_S16SYS: scale_samples<int16_t>(chunk, volume, INT16_MIN, INT16_MAX); break;
        case AUDIO_S8: scale_samples<int8_t>(chunk, volume, INT8_MIN, INT8_MAX); break;
        default: Mix_VolumeChunk(&chunk, static_cast<int>(std::lround(volume * MIX_MAX_VOLUME)));
    }
}

}  // namespace

Status play_sound(const std::string& path, float volume) {
    SdlThreadState sdl_thread_state;  // first, so that it ends after the mixer's release
    Mixer& mixer = Mixer::instance();
    if (auto opened = mixer.acquire(); !opened) return opened;
    MixerUser user;

    auto channel = mixer.take_channel();
    if (!channel) return channel.error();
    ChannelHold hold{*channel};

    auto bytes = platform::read_file(path);
    if (!bytes) return bytes.error();

    // The decoder recognises the format from the content; the name plays no part.
    // The source is closed here, not by the loader: SDL_mixer leaves it open when a file is too
    // short to hold a header ("Couldn't read first 12 bytes of audio data").
    std::unique_ptr<SDL_RWops, SourceCloser> source(
        SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size())));
    if (!source) return Error(SDL_GetError());
    std::unique_ptr<Mix_Chunk, ChunkDeleter> chunk;
    {
        std::lock_guard decoding(mixer.decoding());
        chunk.reset(Mix_LoadWAV_RW(source.get(), 0));
    }
    source.reset();
    if (!chunk) return Error(Mix_GetError());

    apply_volume(*chunk, mixer.format(), volume);

    if (Mix_PlayChannel(*channel, chunk.get(), 0) < 0) return Error(Mix_GetError());
    while (Mix_Playing(*channel)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The mixer lets go of a chunk once it is in the device's buffer; give that buffer time to
    // play out before the device may close.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(2 * 1000 * k_buffer_frames / std::max(1, mixer.frequency())));
    return {};
}

void sound_playback_thread(std::string path, float volume) {
    log::info(log::k_notifications, "Sound playback thread started for: {}", path);
    if (auto played = play_sound(path, volume); !played) {
        log::error(log::k_notifications, "Error playing sound in thread: {}",
                   played.error().message());
    } else {
        log::info(log::k_notifications, "Sound playback completed successfully");
    }
}

Status play_notification_sound(const std::string& title, const std::string& message,
                               const std::optional<std::string>& sound_path, float volume,
                               bool muted) {
    log::info(log::k_notifications, "Notification requested: {} - {} (volume: {}, muted: {})",
              title, message, volume, muted);
    if (muted) {
        log::info(log::k_notifications, "Audio is muted, skipping sound playback");
        return {};
    }
    if (!sound_path) {
        log::info(log::k_notifications, "No sound file provided for notification");
        return {};
    }
    const std::string& path = *sound_path;
    log::info(log::k_notifications, "Attempting to play sound: {} (volume: {})", path, volume);

    // Only the entry's existence counts here; a folder of that name fails later, in the thread.
    std::error_code metadata_error;
    (void)std::filesystem::status(path, metadata_error);
    if (metadata_error) {
        log::error(log::k_notifications, "Failed to play notification sound: {}{}",
                   "Sound file not found: ", path);
        return {};
    }
    log::info(log::k_notifications, "Sound file exists at path: {}", path);

    try {
        std::thread(sound_playback_thread, path, volume).detach();
    } catch (const std::system_error& e) {
        // The notification itself has been shown; only its sound is lost.
        log::error(log::k_notifications, "Failed to play notification sound: {}{}",
                   "Failed to start sound playback thread: ", e.what());
        return {};
    }
    log::info(log::k_notifications, "Sound playback initiated successfully");
    return {};
}

}  // namespace belvarro::notifications
