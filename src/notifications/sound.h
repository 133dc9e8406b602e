#pragma once

// Notification sounds. `play_notification_sound` decides and logs on the caller's task and returns
// at once; each sound then plays on a detached thread of its own (WAV, FLAC, Ogg Vorbis or MP3,
// recognised from the content, never from the file name).

#include "common/result.h"

#include <optional>
#include <string>

namespace belvarro::notifications {

// Always succeeds: a muted profile, a missing path or file, and a failed playback show only in
// the log. `volume` is a linear amplitude factor applied as given (1 as recorded, 0.5 half, 0
// silent).
Status play_notification_sound(const std::string& title, const std::string& message,
                               const std::optional<std::string>& sound_path, float volume,
                               bool muted);

// The detached thread's body: plays and logs the outcome.
void sound_playback_thread(std::string path, float volume);

// Plays one file to its end on the default output, blocking the calling thread meanwhile. SDL's
// state for the calling thread is freed before it returns, so any thread may play.
Status play_sound(const std::string& path, float volume);

}  // namespace belvarro::notifications
