#include "notifications/sound.h"

#include "common/log.h"
#include "platform/platform.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <climits>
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
        // SDL reads the CPU's features into a cache of its own and chooses its sample converters
        // from them on the first conversion of the process, without a lock: a conversion made
        // meanwhile on another thread found a half-filled cache, and so no converter ("No
        // conversion from source format to float available"). One conversion made here, before
        // any sound is decoded, makes that choice once; later conversions only read what it chose.
        std::call_once(m_converters_chosen, [] {
            SDL_AudioCVT cvt;
            (void)SDL_BuildAudioCVT(&cvt, AUDIO_S16SYS, 1, k_frequency, AUDIO_F32SYS,
                                    k_output_channels, k_frequency);
        });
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
            m_channels = channels;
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
    int channels() const { return m_channels; }

    // Held while SDL_mixer's own music decoders decode a sound (the formats libsndfile does not
    // read). SDL_mixer sets those decoders up on their first use after the device opened, without
    // a lock; and it decodes with the device locked, so such sounds went one at a time anyway.
    std::mutex& music_decoders() { return m_music_decoders; }

private:
    std::once_flag m_converters_chosen;
    std::mutex m_music_decoders;
    std::mutex m_mutex;
    int m_users = 0;
    Uint16 m_format = AUDIO_F32SYS;
    int m_frequency = k_frequency;
    int m_channels = k_output_channels;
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

using Chunk = std::unique_ptr<Mix_Chunk, ChunkDeleter>;

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// libsndfile's reader over the file's bytes in memory.
struct MemoryReader {
    const std::string& bytes;
    sf_count_t position = 0;

    static MemoryReader& of(void* user) { return *static_cast<MemoryReader*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); }
    static sf_count_t tell(void* user) { return of(user).position; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemoryReader& r = of(user);
        const sf_count_t size = length(user);
        const sf_count_t base = whence == SEEK_CUR ? r.position : whence == SEEK_END ? size : 0;
        if (offset < -base || offset > size - base) return -1;
        r.position = base + offset;
        return r.position;
    }
    static sf_count_t read(void* out, sf_count_t count, void* user) {
        MemoryReader& r = of(user);
        const sf_count_t n = std::clamp<sf_count_t>(length(user) - r.position, 0, count);
        std::memcpy(out, r.bytes.data() + r.position, static_cast<std::size_t>(n));
        r.position += n;
        return n;
    }
};

// SDL_mixer decodes what is not WAV, AIFF or VOC with the audio device locked from the first sample
// to the last: while a long MP3 or FLAC was decoded, no other sound could start and the ones playing
// stopped. libsndfile decodes those here instead, beside the other sounds and the device, and SDL
// converts the samples to the mixer's format as SDL_mixer would. An empty chunk: libsndfile does
// not read this content.
Result<Chunk> decode_beside_the_device(const std::string& bytes, const Mixer& mixer) {
    MemoryReader reader{bytes};
    SF_VIRTUAL_IO io{&MemoryReader::length, &MemoryReader::seek, &MemoryReader::read, nullptr,
                     &MemoryReader::tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &reader));
    if (!file) return Chunk{};

    // SDL converts at most INT_MAX bytes at once.
    constexpr std::size_t k_most_bytes = INT_MAX;
    std::vector<float> samples;
    constexpr sf_count_t k_block_frames = 4096;
    const auto channels = static_cast<std::size_t>(std::max(info.channels, 1));
    if (info.frames > 0 &&
        static_cast<std::size_t>(info.frames) <= k_most_bytes / sizeof(float) / channels) {
        samples.reserve(static_cast<std::size_t>(info.frames) * channels);
    }
    for (;;) {
        const std::size_t have = samples.size();
        if ((have + k_block_frames * channels) * sizeof(float) > k_most_bytes) {
            return Error("The sound is too long to play");
        }
        samples.resize(have + k_block_frames * channels);
        const sf_count_t got = sf_readf_float(file.get(), samples.data() + have, k_block_frames);
        samples.resize(have + static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels);
        if (got <= 0) break;
    }
    if (samples.empty()) {
        const int error = sf_error(file.get());
        return Error(error != SF_ERR_NO_ERROR ? sf_error_number(error) : "No audio data");
    }

    SDL_AudioCVT cvt;
    if (SDL_BuildAudioCVT(&cvt, AUDIO_F32SYS, static_cast<Uint8>(std::clamp(info.channels, 0, 255)),
                          info.samplerate, mixer.format(), static_cast<Uint8>(mixer.channels()),
                          mixer.frequency()) < 0) {
        return Error(SDL_GetError());
    }
    const std::size_t length = samples.size() * sizeof(float);
    if (length > k_most_bytes / static_cast<std::size_t>(std::max(cvt.len_mult, 1))) {
        return Error("The sound is too long to play");
    }
    cvt.len = static_cast<int>(length);
    cvt.buf = static_cast<Uint8*>(SDL_malloc(length * static_cast<std::size_t>(cvt.len_mult)));
    if (!cvt.buf) return Error("Out of memory");
    std::memcpy(cvt.buf, samples.data(), length);
    samples = {};
    if (SDL_ConvertAudio(&cvt) < 0) {
        SDL_free(cvt.buf);
        return Error(SDL_GetError());
    }
    Chunk chunk(Mix_QuickLoad_RAW(cvt.buf, static_cast<Uint32>(cvt.len_cvt)));
    if (!chunk) {
        SDL_free(cvt.buf);
        return Error(Mix_GetError());
    }
    chunk->allocated = 1;  // the chunk owns the samples: Mix_FreeChunk frees them
    return chunk;
}

// Whether SDL_mixer reads the content with SDL's own readers, which leave the device alone; it
// tells them apart by these first four bytes too.
bool read_by_sdl(const std::string& bytes) {
    if (bytes.size() < 4) return true;
    const std::string_view magic(bytes.data(), 4);
    return magic == "RIFF" || magic == "WAVE" || magic == "FORM" || magic == "Crea";
}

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

    // The decoders recognise the format from the content; the name plays no part.
    const bool by_sdl = read_by_sdl(*bytes);
    Chunk chunk;
    if (!by_sdl) {
        auto decoded = decode_beside_the_device(*bytes, mixer);
        if (!decoded) return decoded.error();
        chunk = std::move(*decoded);
    }
    if (!chunk) {
        // The source is closed here, not by the loader: SDL_mixer leaves it open when a file is too
        // short to hold a header ("Couldn't read first 12 bytes of audio data").
        std::unique_ptr<SDL_RWops, SourceCloser> source(
            SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size())));
        if (!source) return Error(SDL_GetError());
        std::unique_lock music(mixer.music_decoders(), std::defer_lock);
        if (!by_sdl) music.lock();
        chunk.reset(Mix_LoadWAV_RW(source.get(), 0));
        if (!chunk) return Error(Mix_GetError());
    }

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
