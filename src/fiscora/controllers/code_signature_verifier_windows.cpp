// Authenticode check of the staged updater: WinVerifyTrust for the signature
// and its chain, then the signer's subject compared with the running program's.
#include "fiscora/controllers/staged_updater.h"

#include <optional>

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace fiscora {
namespace {

// The signer's subject of a file whose signature verifies, or nothing.
std::optional<std::wstring> verified_signer(const std::filesystem::path& file, std::string& reason) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = file.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the certificates of the chain; the provider flag below leaves out
    // the root.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    // Keeps the verification state open so the signer can be read from it; it has to be closed
    // afterwards.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    std::optional<std::wstring> subject;
    if (status != ERROR_SUCCESS) {
        reason = "signature of " + file.string() + " does not verify (status " + std::to_string(status) + ")";
    } else if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
        // Index 0 is the first signer, not a countersigner, and certificate 0 of its chain is the
        // signer's own.
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert != nullptr && cert->pCert != nullptr) {
            wchar_t name[512] = {};
            // The returned length counts the closing null, so 1 means an empty name and is not
            // accepted as a subject.
            if (CertGetNameStringW(cert->pCert, CERT_NAME_RDN_TYPE, 0, nullptr, name, 512) > 1) subject = name;
        }
        if (!subject) reason = "no signer found in " + file.string();
    }
    // Needed after a failed check as well, to free the state. `subject` is a copy and stays valid
    // afterwards.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return subject;
}

// Both files must verify before their subjects are compared, and the comparison is exact. An
// unsigned running program therefore gives false even for a validly signed candidate. On false,
// `reason` tells which step failed.
class AuthenticodeVerifier final : public CodeSignatureVerifier {
public:
    bool same_valid_publisher(const std::filesystem::path& candidate, const std::filesystem::path& reference,
                              std::string& reason) override {
        const auto staged = verified_signer(candidate, reason);
        if (!staged) return false;
        const auto running = verified_signer(reference, reason);
        if (!running) return false;
        if (*staged != *running) {
            reason = "signed by another publisher than the running program";
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<CodeSignatureVerifier> system_code_signature_verifier() {
    return std::make_unique<AuthenticodeVerifier>();
}

}  // namespace fiscora
