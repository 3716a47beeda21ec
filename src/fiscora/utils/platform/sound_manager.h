#pragma once
// Notification sounds: the message beep on Windows, the system sounds played
// with afplay on macOS, the ALSA test sounds played with paplay or aplay on
// Linux. Playing never throws; without a player every sound answers false.
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fiscora/utils/platform/host_system.h"

namespace fiscora {

// Where a system's sounds come from.
struct SoundSetup {
    bool message_beep = false;                           // Windows: the system's beeps
    std::vector<std::filesystem::path> players;          // the first that exists plays
    std::map<std::string, std::filesystem::path> files;  // sound kind to sound file
    std::optional<std::string> fallback_kind;            // kind played for unknown kinds

    static SoundSetup for_system(HostSystem system);
};

class CrossPlatformSoundManager {
public:
    // The one manager of the process (module functions below use it).
    static CrossPlatformSoundManager& instance();

    // The player is chosen here, once.
    explicit CrossPlatformSoundManager(const SoundSetup& setup = SoundSetup::for_system(current_host_system()));

    bool sound_available() const;

    // Plays "success", "error", "warning", "info" (on Windows also "question")
    // and waits until it ends: true when a sound was played, false when there
    // is none. Errors print "Error reproduciendo sonido: ..." and answer false.
    bool play_system_sound(const std::string& kind = "success") const;

    // Plays on a detached background thread and answers at once; the future
    // holds the answer of play_system_sound.
    std::shared_future<bool> play_system_sound_async(const std::string& kind = "success") const;

    struct State;

private:
    std::shared_ptr<const State> state_;
};

bool play_notification_sound(const std::string& kind = "success");
std::shared_future<bool> play_notification_sound_async(const std::string& kind = "success");

namespace detail {
// The Windows message beep for a sound kind (sound_manager_windows.cpp).
bool windows_message_beep(const std::string& kind);
}  // namespace detail

}  // namespace fiscora
