#pragma once
// OAuth 2.0 / OpenID Connect client of the mail accounts that sign in with
// "OAuth2" ("Google", "Microsoft", "Yahoo"): authorization address with PKCE,
// state, nonce and login hint; code and refresh-token grants; ID-token checks
// (RS256 only); renewal of an expired access token, stored in the business
// record. Every call is synchronous on the caller's thread; one object serves
// one sign-in flow or one mail client.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;
class Logger;
class HttpClient;

// An RSA public key read from a JWK (OpenSSL inside).
struct RsaPublicKey;
using RsaPublicKeyPtr = std::shared_ptr<const RsaPublicKey>;

// A token request that gave no token set (the text never holds a secret).
class OAuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OAuthProviderEndpoints {
    std::string discovery;
    std::string authorization;
    std::string token;
    std::vector<std::string> issuers;  // accepted ID-token issuers (Microsoft: checked per tenant)
};

// What the sign-in stores in the account and what renewal returns and stores.
struct TokenTriple {
    std::string access_token;
    std::int64_t expires_at = 0;
    std::optional<std::string> refresh_token;

    JsonObject to_json() const;  // refresh_token null when there is none
};

struct TokenValidation {
    std::optional<TokenTriple> triple;  // nothing on failure
    std::string message;
};

struct RenewalOutcome {
    bool ok = false;
    std::string message;  // empty on success
    TokenTriple triple;   // meaningful only when ok
};

class OAuth2Model {
public:
    static constexpr std::int64_t LEEWAY_SECONDS = 30;

    // Writes a renewed triple into the business record (business id, address, fields).
    using TokenWriter = std::function<void(const Uint128&, const std::string&, const JsonObject&)>;

    struct Options {
        mail::ServiceAddresses services = mail::ServiceAddresses::from_environment();
        std::optional<std::filesystem::path> ca_file;
        // Seconds since the epoch; tests fix it.
        std::function<std::int64_t()> clock;
        // Null: a SimpleLogger on the mail log.
        std::shared_ptr<Logger> logger;
        // Null: JsonReaderBusinessModel::update_email_access_token on the session.
        TokenWriter token_writer;

        // The service addresses and CA file of the mail settings.
        static Options from(const mail::MailSettings& settings);
    };

    // `texts` may be null (the mail clients never translate).
    OAuth2Model(Session& session, std::string client_id, std::optional<std::string> client_secret,
                TranslationsModel* texts = nullptr);
    OAuth2Model(Session& session, std::string client_id, std::optional<std::string> client_secret,
                TranslationsModel* texts, Options options);
    ~OAuth2Model();

    OAuth2Model(const OAuth2Model&) = delete;
    OAuth2Model& operator=(const OAuth2Model&) = delete;

    // 43-128 characters of the 66 unreserved ones (RFC 7636).
    static std::string generate_code_verifier();
    // S256 challenge of `verifier`.
    static std::string code_challenge_of(std::string_view verifier);
    std::string generate_code_challenge() const;
    // 32 letters and digits; also stored as `state`.
    std::string generate_state();
    // 32 letters and digits; also stored, the ID token's `nonce` must equal it.
    std::string generate_nonce();

    std::string get_authorization_url(std::string_view provider, const std::optional<std::string>& email);
    // {"code_verifier": ..., "state": ...} for the redirect receiver.
    std::map<std::string, std::string> get_params_pkce() const;

    // The token set (the answer with `expires_at` added); throws OAuthError on every failure.
    JsonObject access_token_fetch(std::string_view provider, const std::optional<std::string>& code,
                                  const std::optional<std::string>& refresh_token = std::nullopt,
                                  const std::optional<std::string>& email = std::nullopt);

    // The RSA public key of `kid` at `jwks_uri`, or null.
    RsaPublicKeyPtr get_jwk_from_uri(const std::string& jwks_uri, const std::string& kid) const;
    // The key of a JWK object: RSA with `n` and `e`; else null. Its `alg` is
    // kept: a key for anything but RS256 verifies nothing.
    static RsaPublicKeyPtr rsa_key_from_jwk(const JsonObject& jwk);
    // The claims, or {"error": true, "error_description": ...}. RS256 only.
    JsonObject verify_token(const std::string& id_token, const std::string& algorithm, const RsaPublicKeyPtr& key,
                            const std::string& audience) const;

    TokenValidation validate_token(std::string_view provider, const JsonObject& token_set);

    // `expires_at` null when not given; text or number otherwise.
    RenewalOutcome get_valid_access_token(const Json& expires_at, std::int64_t now, const std::string& access_token,
                                          const std::optional<std::string>& refresh_token, std::string_view provider,
                                          const std::string& email_address,
                                          const std::optional<Uint128>& business_id);

    const std::string& client_id() const { return client_id_; }
    const std::string& redirect_uri() const { return redirect_uri_; }
    const std::string& code_verifier() const { return code_verifier_; }
    const std::optional<std::string>& state() const { return state_; }
    const std::optional<std::string>& email() const { return email_; }
    const std::optional<JsonObject>& last_token() const { return last_token_; }
    const std::map<std::string, OAuthProviderEndpoints>& provider_endpoints() const { return provider_endpoints_; }

    // application/x-www-form-urlencoded: letters, digits and "-._~" as they are,
    // a blank as "+", every other byte as %XX.
    static std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

private:
    std::string text(std::string_view key) const;
    std::int64_t now() const;
    const JsonObject* client_entry(std::string_view provider) const;

    Session& session_;
    std::string client_id_;
    std::optional<std::string> client_secret_;
    TranslationsModel* texts_;
    Options options_;
    std::shared_ptr<Logger> logger_;
    std::unique_ptr<HttpClient> http_;
    std::string redirect_uri_;
    std::string code_verifier_;
    std::optional<std::string> state_;
    std::optional<std::string> nonce_;
    std::optional<std::string> email_;
    std::optional<JsonObject> last_token_;
    std::map<std::string, OAuthProviderEndpoints> provider_endpoints_;
};

}  // namespace fiscora
