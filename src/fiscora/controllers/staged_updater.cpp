/*
 * Replaces the updater program with a staged copy once the signature check accepts it. The steps
 * run in a fixed order: system test, presence test, signature check, removal of the old program,
 * rename. Each early end has its own result value, and exceptions from the file steps or the
 * verifier become failed.
 */
#include "fiscora/controllers/staged_updater.h"

#include <exception>

#include "fiscora/utils/logging_utils.h"

namespace fiscora {

#if !defined(_WIN32)
std::unique_ptr<CodeSignatureVerifier> system_code_signature_verifier() { return nullptr; }
#endif

StagedUpdaterPromotion promote_staged_updater(HostSystem system, const std::filesystem::path& program_folder,
                                              const std::filesystem::path& running_program,
                                              CodeSignatureVerifier* verifier) {
    namespace fs = std::filesystem;
    if (system != HostSystem::Windows) return StagedUpdaterPromotion::not_windows;
    const auto log = get_logger("fiscora.main");
    try {
        const fs::path staged = program_folder / "_internal" / "assets" / "updater_staged.exe";
        if (!fs::exists(staged)) return StagedUpdaterPromotion::nothing_staged;
        std::string reason = "no signature verification on this system";
        // A missing verifier counts as a refusal, and the reason set above is then the one logged.
        // The staged file stays where it is, so a later call checks it again.
        if (verifier == nullptr || !verifier->same_valid_publisher(staged, running_program, reason)) {
            SPDLOG_LOGGER_ERROR(log, "Staged updater {} was not promoted: {}", staged.string(), reason);
            return StagedUpdaterPromotion::rejected;
        }
        SPDLOG_LOGGER_INFO(log, "Promoting staged updater {}", staged.string());
        const fs::path target = program_folder / "updater.exe";
        if (fs::exists(target)) {
            SPDLOG_LOGGER_INFO(log, "Removing old updater {}", target.string());
            // If the old program cannot be removed, remove throws and the rename is not reached,
            // so the staged file is kept.
            fs::remove(target);
        }
        fs::rename(staged, target);
        SPDLOG_LOGGER_INFO(log, "Staged updater promoted to {}", target.string());
        return StagedUpdaterPromotion::promoted;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(log, "Could not promote the staged updater: {}", error.what());
        return StagedUpdaterPromotion::failed;
    }
}

}  // namespace fiscora
