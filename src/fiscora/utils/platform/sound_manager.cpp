/*
 * Plays a short notification sound by kind, either through the Windows message beep or by running
 * a player program on a sound file. A setup describes what a system offers, and the constructor
 * picks the player from it once. Playing then looks up the file for the kind and answers false
 * when something is missing or fails. The synchronous and asynchronous calls share this one
 * routine, and the free functions at the end use a single shared manager.
 */
#include "fiscora/utils/platform/sound_manager.h"

#include <iostream>
#include <thread>

#include "fiscora/utils/platform/child_process.h"

namespace fiscora {
namespace fs = std::filesystem;

// Held through a shared pointer and not changed after construction, so background threads can read
// it without a lock.
struct CrossPlatformSoundManager::State {
    SoundSetup setup;
    std::optional<fs::path> player;
};

namespace {

bool play(const CrossPlatformSoundManager::State& state, const std::string& kind) {
    try {
        // The beep needs neither player nor files, so it is decided before they are checked.
        if (state.setup.message_beep) return detail::windows_message_beep(kind);
        if (!state.player) return false;
        auto file = state.setup.files.find(kind);
        // An unknown kind falls back only where the setup names a fallback: on macOS it plays the
        // "success" sound, on Linux the answer is false.
        if (file == state.setup.files.end() && state.setup.fallback_kind) {
            file = state.setup.files.find(*state.setup.fallback_kind);
        }
        if (file == state.setup.files.end()) return false;
        std::error_code ec;
        if (!fs::exists(file->second, ec)) return false;
        platform::ChildOutcome outcome = platform::run_program(*state.player, {file->second.string()});
        if (outcome.ok) return true;
        std::cout << "Error reproduciendo sonido: " << outcome.error << std::endl;
    } catch (const std::exception& error) {
        std::cout << "Error reproduciendo sonido: " << error.what() << std::endl;
    }
    return false;
}

}  // namespace

SoundSetup SoundSetup::for_system(HostSystem system) {
    SoundSetup setup;
    switch (system) {
    case HostSystem::Windows:
        setup.message_beep = true;
        break;
    case HostSystem::MacOS:
        setup.players = {"/usr/bin/afplay"};
        setup.files = {{"success", "/System/Library/Sounds/Glass.aiff"},
                       {"error", "/System/Library/Sounds/Sosumi.aiff"},
                       {"warning", "/System/Library/Sounds/Tink.aiff"},
                       {"info", "/System/Library/Sounds/Pop.aiff"}};
        setup.fallback_kind = "success";
        break;
    case HostSystem::Linux:
        setup.players = {"/usr/bin/paplay", "/usr/bin/aplay"};
        setup.files = {{"success", "/usr/share/sounds/alsa/Front_Left.wav"},
                       {"error", "/usr/share/sounds/alsa/Front_Right.wav"},
                       {"warning", "/usr/share/sounds/alsa/Rear_Left.wav"},
                       {"info", "/usr/share/sounds/alsa/Rear_Right.wav"}};
        break;
    case HostSystem::Other:
        // No players and no beep are set, so sound_available is false and playing answers false.
        break;
    }
    return setup;
}

CrossPlatformSoundManager& CrossPlatformSoundManager::instance() {
    static CrossPlatformSoundManager manager;
    return manager;
}

CrossPlatformSoundManager::CrossPlatformSoundManager(const SoundSetup& setup) {
    auto state = std::make_shared<State>();
    state->setup = setup;
    // The order of the list is the order of preference: on Linux aplay is chosen only when paplay
    // does not exist. A player installed later is not noticed by this manager.
    for (const auto& player : setup.players) {
        std::error_code ec;
        if (fs::exists(player, ec)) {
            state->player = player;
            break;
        }
    }
    state_ = std::move(state);
}

bool CrossPlatformSoundManager::sound_available() const {
    return state_->setup.message_beep || state_->player.has_value();
}

bool CrossPlatformSoundManager::play_system_sound(const std::string& kind) const { return play(*state_, kind); }

std::shared_future<bool> CrossPlatformSoundManager::play_system_sound_async(const std::string& kind) const {
    // The promise is shared because the detached thread must keep it alive after this function has
    // returned. The caller may ignore the future, as one obtained from a promise does not block
    // when destroyed.
    auto promise = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> answer = promise->get_future().share();
    // The thread owns what it reads, so it may outlive this manager.
    std::thread([state = state_, kind, promise] { promise->set_value(play(*state, kind)); }).detach();
    return answer;
}

bool play_notification_sound(const std::string& kind) {
    return CrossPlatformSoundManager::instance().play_system_sound(kind);
}

std::shared_future<bool> play_notification_sound_async(const std::string& kind) {
    return CrossPlatformSoundManager::instance().play_system_sound_async(kind);
}

#if !defined(_WIN32)
// Lets the shared code link on other systems, where a setup that asks for the beep simply gets
// false.
bool detail::windows_message_beep(const std::string&) { return false; }
#endif

}  // namespace fiscora
