#pragma once
// Promotion of a staged updater program: the outside updater may leave a new
// "updater_staged.exe" in `_internal/assets` under the program folder on
// Windows; it replaces "updater.exe" only when its code signature is valid
// and names the same publisher as the running program's.
#include <filesystem>
#include <memory>
#include <string>

#include "fiscora/utils/platform/host_system.h"

namespace fiscora {

// The operating system's check of a file's code signature.
class CodeSignatureVerifier {
public:
    virtual ~CodeSignatureVerifier() = default;
    // True only when `candidate` carries a valid signature and its signer is
    // the signer of `reference`; otherwise false with the reason in `reason`.
    virtual bool same_valid_publisher(const std::filesystem::path& candidate, const std::filesystem::path& reference,
                                      std::string& reason) = 0;
};

// The system's verifier: Authenticode on Windows; nothing on other systems.
std::unique_ptr<CodeSignatureVerifier> system_code_signature_verifier();

enum class StagedUpdaterPromotion { not_windows, nothing_staged, rejected, promoted, failed };

// On Windows (`system`), moves `program_folder`/_internal/assets/updater_staged.exe
// over `program_folder`/updater.exe when `verifier` accepts it against
// `running_program`. Logs each step (logger "fiscora.main"); never raises.
StagedUpdaterPromotion promote_staged_updater(HostSystem system, const std::filesystem::path& program_folder,
                                              const std::filesystem::path& running_program,
                                              CodeSignatureVerifier* verifier);

}  // namespace fiscora
