/*
 * Runs the OAuth2 sign-in of mail accounts with PKCE and later renews their tokens. Building the
 * authorization address records the e-mail, state and nonce in the object; the code exchange then
 * sends the verifier made at construction, and validation compares the ID token with the recorded
 * nonce and e-mail. One object must therefore serve a whole sign-in, in that order. Validation
 * goes from local checks to the provider's discovery document and key set, then to signature and
 * claims. Renewal uses the same token request without ID token validation and can store the new
 * tokens for a business.
 */
#include "fiscora/models/oauth2_model.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <QString>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/http_client.h"

namespace fiscora {

// Owns the OpenSSL key and is shared through RsaPublicKeyPtr; copying the struct itself would free
// the key twice. Freeing a null key does nothing, so a half-built object can be dropped.
struct RsaPublicKey {
    EVP_PKEY* key = nullptr;
    std::string alg;  // the JWK's `alg`, empty when it names none
    ~RsaPublicKey() { EVP_PKEY_free(key); }
};

namespace {

constexpr std::string_view UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view ALPHANUMERIC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A uniform draw from [0, bound) (bound <= 256): bytes at or above the
// largest multiple of `bound` are thrown away, so no value is favoured.
unsigned uniform_below(unsigned bound) {
    // For the 66 characters of UNRESERVED, 256 % 66 is 58 and the limit 198: byte 197 gives index
    // 65, byte 200 is drawn again. A bound of 0 would divide by zero.
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("The secure random source failed");
        if (byte < limit) return byte % bound;
    }
}

// The alphabet needs 1 to 256 characters, the range uniform_below can serve.
std::string random_text(std::string_view alphabet, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out += alphabet[uniform_below(static_cast<unsigned>(alphabet.size()))];
    return out;
}

// Base64 with the URL-safe alphabet and no padding, as PKCE wants it: a 32-byte digest encodes to
// 44 characters, and 43 remain once the final = is cut.
std::string base64url_encode(const unsigned char* data, std::size_t size) {
    std::string text = base64::encode(data, size);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

// Strict inverse of base64url_encode: characters of the standard alphabet, padding and white space
// are refused before the text is translated for the ordinary decoder.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
    }
    // A single leftover character carries 6 bits, less than one byte, so that length cannot be
    // valid. Other lengths are padded: QUI becomes QUI= and decodes to AB.
    if (standard.size() % 4 == 1) return std::nullopt;
    while (standard.size() % 4 != 0) standard += '=';
    const auto decoded = base64::decode(standard);
    if (decoded.error != base64::DecodeError::none) return std::nullopt;
    return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

// Broken JSON and valid JSON of another kind both give nullopt, so callers handle one failure and
// no parser exception gets out.
std::optional<JsonObject> json_object_of(const std::string& text) {
    try {
        Json value = json_text::parse(text);
        if (value.is_object()) return std::move(value.as_object());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A missing member and one that is not a string look the same to the caller, which keeps wrongly
// typed provider data from throwing.
std::optional<std::string> text_member(const JsonObject& object, std::string_view key) {
    const Json* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// A JSON number as a whole number of seconds (fractions cut off).
std::optional<std::int64_t> whole_seconds(const Json& value) {
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.as_uint64());
    // The bound lies just under the largest int64 (about 9.22e18), because casting a double
    // outside the range is undefined. NaN and infinity are refused; 3599.9 becomes 3599.
    if (value.is_double() && std::isfinite(value.as_double()) && std::fabs(value.as_double()) < 9.2e18)
        return static_cast<std::int64_t>(value.as_double());
    return std::nullopt;
}

// Whole seconds from a number or from the text of an integer.
std::optional<std::int64_t> whole_seconds_lenient(const Json& value) {
    if (auto number = whole_seconds(value)) return number;
    if (!value.is_string()) return std::nullopt;
    const std::string text(value.as_string());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (begin == end) return std::nullopt;
    std::size_t i = begin;
    if (text[i] == '-' || text[i] == '+') ++i;
    if (i == end) return std::nullopt;
    // The digits are checked by hand because stoll would read 12abc as 12. A text such as 1.5 is
    // refused here, while one with too many digits makes stoll throw and ends as nullopt.
    for (std::size_t j = i; j < end; ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    try {
        return std::stoll(text.substr(begin, end - begin));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Folds beyond ASCII through Qt, so addresses that differ only in letter case compare equal.
std::string case_folded(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toStdString();
}

std::string bare_host(const std::string& address) {
    const auto scheme = address.find("://");
    return scheme == std::string::npos ? address : address.substr(scheme + 3);
}

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// Reads the bytes as an unsigned big-endian number, the form in which a JWK carries its modulus
// and exponent.
std::unique_ptr<BIGNUM, BignumFree> bignum_of(const std::string& bytes) {
    return std::unique_ptr<BIGNUM, BignumFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// verify_token returns this object in place of claims; validate_token recognises it by the boolean
// true under "error".
JsonObject verification_error(const std::string& description) {
    JsonObject out;
    out["error"] = true;
    out["error_description"] = description;
    return out;
}

}  // namespace

// The refresh_token key is written even without a value, as JSON null, so stored entries keep the
// same three fields.
JsonObject TokenTriple::to_json() const {
    JsonObject out;
    out["access_token"] = access_token;
    out["expires_at"] = expires_at;
    if (refresh_token) out["refresh_token"] = *refresh_token;
    else out["refresh_token"] = nullptr;
    return out;
}

// Takes over the service addresses and the CA file; the logger, clock and token writer keep their
// defaults.
OAuth2Model::Options OAuth2Model::Options::from(const mail::MailSettings& settings) {
    Options out;
    out.services = settings.services;
    out.ca_file = settings.ca_file;
    return out;
}

OAuth2Model::OAuth2Model(Session& session, std::string client_id, std::optional<std::string> client_secret,
                         TranslationsModel* texts)
    : OAuth2Model(session, std::move(client_id), std::move(client_secret), texts, Options{}) {}

// The verifier is made once per object, so the challenge in the address and the verifier sent with
// the code belong together. Using another object for the exchange would make the provider refuse
// it.
OAuth2Model::OAuth2Model(Session& session, std::string client_id, std::optional<std::string> client_secret,
                         TranslationsModel* texts, Options options)
    : session_(session),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      texts_(texts),
      options_(std::move(options)),
      redirect_uri_(session.REDIRECT_URI),
      code_verifier_(generate_code_verifier()) {
    logger_ = options_.logger ? options_.logger : std::make_shared<SimpleLogger>();
    HttpClient::Settings http;
    http.connect_timeout = std::chrono::seconds(5);
    http.read_timeout = std::chrono::seconds(15);
    http.ca_file = options_.ca_file;
    // A redirect is handed back and not followed, so the code, refresh token and client secret in
    // a form are not carried on to another address.
    http.follow_redirects = false;
    http_ = std::make_unique<HttpClient>(http);

    const auto& s = options_.services;
    // Two issuer spellings are accepted for Google, with and without the scheme; validate_token
    // compares them exactly.
    provider_endpoints_["Google"] = {s.google_accounts + "/.well-known/openid-configuration",
                                     s.google_accounts + "/o/oauth2/v2/auth", s.google_token + "/token",
                                     {s.google_accounts, bare_host(s.google_accounts)}};
    // The issuer names the account's tenant, so no fixed list fits; validate_token builds the
    // expected value from the tid claim.
    provider_endpoints_["Microsoft"] = {s.microsoft_login + "/common/v2.0/.well-known/openid-configuration",
                                        s.microsoft_login + "/common/oauth2/v2.0/authorize",
                                        s.microsoft_login + "/common/oauth2/v2.0/token",
                                        {}};
    provider_endpoints_["Yahoo"] = {s.yahoo_login + "/.well-known/openid-configuration",
                                    s.yahoo_login + "/oauth2/request_auth", s.yahoo_login + "/oauth2/get_token", {}};
}

OAuth2Model::~OAuth2Model() = default;

// A null texts_ means the shared store, which is looked up at each call.
std::string OAuth2Model::text(std::string_view key) const {
    TranslationsModel& store = texts_ != nullptr ? *texts_ : TranslationsModel::instance();
    return store.get_translation(key);
}

// Seconds since the Unix epoch. A clock given in the options takes precedence, so expiry can be
// worked out against a chosen time.
std::int64_t OAuth2Model::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives a pointer into the session's own JSON, or null when the provider has no object there. Use
// it at once: a change to OAUTH2_CLIENTS can leave it dangling.
const JsonObject* OAuth2Model::client_entry(std::string_view provider) const {
    if (!session_.OAUTH2_CLIENTS.is_object()) return nullptr;
    const Json* entry = session_.OAUTH2_CLIENTS.as_object().if_contains(provider);
    return entry != nullptr && entry->is_object() ? &entry->as_object() : nullptr;
}

std::string OAuth2Model::generate_code_verifier() {
    // PKCE allows 43 to 128 characters. The draw runs over 86 values, 0 to 85, so the sum covers
    // exactly that range.
    const std::size_t length = 43 + uniform_below(128 - 43 + 1);
    return random_text(UNRESERVED, length);
}

// The S256 method: the SHA-256 of the verifier's characters in base64url. It must stay in step
// with the code_challenge_method sent in the authorization address.
std::string OAuth2Model::code_challenge_of(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return base64url_encode(digest, size);
}

std::string OAuth2Model::generate_code_challenge() const { return code_challenge_of(code_verifier_); }

// Replaces the stored state, so a redirect belonging to an earlier address no longer matches. 32
// characters out of 62 give about 190 random bits.
std::string OAuth2Model::generate_state() {
    state_ = random_text(ALPHANUMERIC, 32);
    return *state_;
}

// The nonce goes out with the authorization request and should come back inside the signed ID
// token, where validate_token compares it.
std::string OAuth2Model::generate_nonce() {
    nonce_ = random_text(ALPHANUMERIC, 32);
    return *nonce_;
}

// Encodes byte by byte for a query or a form body: "a b&ñ" becomes a+b%26%C3%B1. The unsigned loop
// variable matters, since a negative char would index outside HEX.
std::string OAuth2Model::form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, const std::string& text) {
        for (const unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

// Starts a flow: it remembers the e-mail and draws a new state and nonce, so calling it again
// invalidates the address given before. An unknown provider throws OAuthError.
std::string OAuth2Model::get_authorization_url(std::string_view provider, const std::optional<std::string>& email) {
    email_ = email;
    const auto endpoints = provider_endpoints_.find(std::string(provider));
    if (endpoints == provider_endpoints_.end()) throw OAuthError("Unsupported provider");
    std::string scope;
    // The scopes are joined with single spaces. Items that are not strings are skipped, and a
    // provider without an entry gets an empty scope.
    if (const JsonObject* entry = client_entry(provider))
        if (const Json* scopes = entry->if_contains("scope"); scopes != nullptr && scopes->is_array())
            for (const Json& item : scopes->as_array())
                if (item.is_string()) {
                    if (!scope.empty()) scope += ' ';
                    scope += std::string(item.as_string());
                }
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"},
        {"client_id", client_id_},
        {"redirect_uri", provider == "Yahoo" ? std::string("oob") : redirect_uri_},
        {"scope", scope},
        {"state", generate_state()},
        {"code_challenge", generate_code_challenge()},
        {"code_challenge_method", "S256"},
        {"access_type", "offline"},
        {"prompt", "consent"},
        {"nonce", generate_nonce()},
    };
    // The hint names the expected account to the provider; whether the user really chose it is
    // settled later by the e-mail check in validate_token.
    if (email && !email->empty()) query.emplace_back("login_hint", *email);
    const std::string& base = endpoints->second.authorization;
    return base + (base.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
}

// Call it after get_authorization_url. Before that the state is empty, and a receiver built from
// it accepts no code.
std::map<std::string, std::string> OAuth2Model::get_params_pkce() const {
    return {{"code_verifier", code_verifier_}, {"state", state_.value_or("")}};
}

// One request for both grants: a given refresh token decides for renewal, and the code is then
// ignored. Failures throw OAuthError; success returns the provider's object, with an absolute
// expiry added when its lifetime can be read.
JsonObject OAuth2Model::access_token_fetch(std::string_view provider, const std::optional<std::string>& code,
                                           const std::optional<std::string>& refresh_token,
                                           const std::optional<std::string>& email) {
    const auto endpoints = provider_endpoints_.find(std::string(provider));
    if (endpoints == provider_endpoints_.end()) throw OAuthError("Unsupported provider");
    const bool microsoft = provider == "Microsoft";
    std::vector<std::pair<std::string, std::string>> form;
    if (refresh_token) {
        // Set for a renewal only; in a sign-in the e-mail recorded by get_authorization_url must
        // survive for validate_token.
        email_ = email;
        form = {{"grant_type", "refresh_token"}, {"client_id", client_id_}};
        // No client_secret is sent to Microsoft, in either grant; for the other providers a
        // missing secret goes out as an empty field.
        if (!microsoft) form.emplace_back("client_secret", client_secret_.value_or(""));
        form.emplace_back("refresh_token", *refresh_token);
    } else {
        // The verifier shows the provider that this exchange comes from whoever made the
        // challenge, so an intercepted code alone is not enough.
        form = {{"grant_type", "authorization_code"}, {"client_id", client_id_}, {"code_verifier", code_verifier_}};
        if (!microsoft) form.emplace_back("client_secret", client_secret_.value_or(""));
        form.emplace_back("code", code.value_or(""));
        form.emplace_back("redirect_uri", redirect_uri_);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = endpoints->second.token;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = form_encode(form);
    const HttpResponse response = http_->send(request);
    const std::string name(provider);
    // Time-outs and failed connections get their own wording, since there is no provider answer to
    // quote in those cases.
    if (!response.ok()) {
        std::string message;
        switch (response.failure) {
            case HttpFailure::timeout:
                message = "Token fetch request timed out for provider " + name + ": " + response.error;
                break;
            case HttpFailure::unreachable:
                message = "Connection error during token fetch for provider " + name + ": " + response.error;
                break;
            default: {
                std::string reason = response.error;
                // The provider's own error code helps; its other fields are not echoed.
                if (auto body = response.json(); body && body->is_object())
                    if (auto error = text_member(body->as_object(), "error")) reason += " (" + *error + ")";
                message = "Request error during token fetch for provider " + name + ": " + reason;
            }
        }
        logger_->error(message);
        throw OAuthError(message);
    }
    auto body = json_object_of(response.body);
    if (!body) throw OAuthError("The token answer is not a JSON object");
    // An error member counts as failure even in an otherwise successful answer, unless it is null.
    // Its code is quoted, while the rest of the body stays out of the message.
    if (const Json* error = body->if_contains("error"); error != nullptr && !error->is_null()) {
        const std::string code_text = error->is_string() ? std::string(error->as_string()) : "error";
        throw OAuthError("The token answer carries an error: " + code_text);
    }
    if (!text_member(*body, "access_token")) throw OAuthError("Missing access token in the token answer");
    // The lifetime is relative and loses its meaning once stored, so it is turned into a point in
    // time: 3600 at 1700000000 gives 1700003600. Numbers and integer texts are both read.
    if (const Json* expires_in = body->if_contains("expires_in")) {
        std::optional<double> seconds;
        if (auto whole = whole_seconds(*expires_in)) seconds = static_cast<double>(*whole);
        // Replaces the value whole_seconds cut off, so a fractional lifetime keeps its fraction.
        if (expires_in->is_double()) seconds = expires_in->as_double();
        if (!seconds && expires_in->is_string()) {
            if (auto whole = whole_seconds_lenient(*expires_in)) seconds = static_cast<double>(*whole);
        }
        if (seconds) {
            const double at = static_cast<double>(now()) + *seconds;
            // A whole result is stored as an integer and not as a double, so 1700003600 keeps its
            // plain form; 1700003599.5 stays a double.
            if (std::floor(at) == at) body->insert_or_assign("expires_at", static_cast<std::int64_t>(at));
            else body->insert_or_assign("expires_at", at);
        }
    }
    last_token_ = *body;
    return *body;
}

// Builds a public key from the modulus and exponent of a JWK. Another key type, a missing or
// undecodable number or an OpenSSL failure gives null.
RsaPublicKeyPtr OAuth2Model::rsa_key_from_jwk(const JsonObject& jwk) {
    if (text_member(jwk, "kty").value_or("") != "RSA") return nullptr;
    const auto n_text = text_member(jwk, "n");
    const auto e_text = text_member(jwk, "e");
    if (!n_text || !e_text) return nullptr;
    const auto n_bytes = base64url_decode(*n_text);
    const auto e_bytes = base64url_decode(*e_text);
    if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) return nullptr;
    auto n = bignum_of(*n_bytes);
    auto e = bignum_of(*e_bytes);
    if (!n || !e) return nullptr;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) return nullptr;
    OSSL_PARAM* params = nullptr;
    // The builder only refers to the numbers until the parameters are made, so n and e must live
    // past this step; the finished params no longer need the builder.
    if (OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
        params = OSSL_PARAM_BLD_to_param(builder);
    OSSL_PARAM_BLD_free(builder);
    if (params == nullptr) return nullptr;
    auto key = std::make_shared<RsaPublicKey>();
    // An alg that is not a string becomes "?", which verify_token refuses; leaving it empty would
    // pass for a key that names no algorithm.
    if (const Json* alg = jwk.if_contains("alg"); alg != nullptr)
        key->alg = alg->is_string() ? std::string(alg->as_string()) : std::string("?");
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The chain stops at the first failure, and the frees after it run either way, because both
    // accept null.
    const bool made = context != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
                      EVP_PKEY_fromdata(context, &key->key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    if (!made || key->key == nullptr) return nullptr;
    return key;
}

// Loads the key set at each call, without a cache, so a key the provider has just rotated in is
// found. Failures are logged and become null, which verify_token reports as a missing key.
RsaPublicKeyPtr OAuth2Model::get_jwk_from_uri(const std::string& jwks_uri, const std::string& kid) const {
    try {
        const HttpResponse response = http_->get(jwks_uri);
        if (!response.ok()) throw std::runtime_error(response.error);
        auto body = json_object_of(response.body);
        if (!body) throw std::runtime_error("The key set is not a JSON object");
        const Json* keys = body->if_contains("keys");
        if (keys == nullptr || !keys->is_array()) throw std::runtime_error("Key not found");
        for (const Json& item : keys->as_array()) {
            // An entry without a kid does not match, not even an empty one. The first entry that
            // matches decides: if it is unreadable, the search ends there.
            if (!item.is_object() || text_member(item.as_object(), "kid") != kid) continue;
            RsaPublicKeyPtr key = rsa_key_from_jwk(item.as_object());
            if (!key) throw std::runtime_error("The key is not a readable RSA key");
            return key;
        }
        throw std::runtime_error("Key not found");
    } catch (const std::exception& error) {
        logger_->error(std::string("Error fetching the JWK key: ") + error.what());
        return nullptr;
    }
}

// Returns the claims or a verification_error object, so test for "error" before using the result.
// The signature is checked before the claims are parsed, and expiry and audience come after it.
JsonObject OAuth2Model::verify_token(const std::string& id_token, const std::string& algorithm,
                                     const RsaPublicKeyPtr& key, const std::string& audience) const {
    if (!key || key->key == nullptr) return verification_error("JWK is missing");
    const std::string invalid = text("invalid_token");
    // Only RS256: a token must not choose a weaker check (none, HMAC keyed with the public key).
    if (algorithm != "RS256" || !(key->alg.empty() || key->alg == "RS256")) return verification_error(invalid);
    // Exactly two dots are required. In aaa.bbb.ccc they stand at 3 and 7, which gives the slices
    // (0, 3), (4, 3) and from 8 to the end.
    const auto first = id_token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : id_token.find('.', first + 1);
    if (second == std::string::npos || id_token.find('.', second + 1) != std::string::npos)
        return verification_error(invalid);
    const auto header_text = base64url_decode(std::string_view(id_token).substr(0, first));
    const auto payload_text = base64url_decode(std::string_view(id_token).substr(first + 1, second - first - 1));
    const auto signature = base64url_decode(std::string_view(id_token).substr(second + 1));
    if (!header_text || !payload_text || !signature || signature->empty()) return verification_error(invalid);
    const auto header = json_object_of(*header_text);
    // The algorithm argument comes from the caller, so the token's own header is held to RS256 as
    // well.
    if (!header || text_member(*header, "alg").value_or("") != "RS256") return verification_error(invalid);

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The signature covers the encoded header and payload as received, dot included; encoding the
    // decoded parts again could yield different bytes.
    const std::string signed_part = id_token.substr(0, second);
    const bool verified =
        context != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key->key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!verified) return verification_error(invalid);

    auto claims = json_object_of(*payload_text);
    if (!claims) return verification_error(invalid);
    if (const Json* exp = claims->if_contains("exp")) {
        const auto expiry = whole_seconds(*exp);
        if (!expiry) return verification_error(invalid);
        // The leeway allows for clocks that differ a little: the token is refused from exp +
        // LEEWAY_SECONDS onwards, that second included.
        if (*expiry + LEEWAY_SECONDS <= now()) return verification_error(text("token_expired"));
    }
    // The claim may be one string or an array; in an array a single entry equal to the audience is
    // enough, and items of other types are ignored.
    const Json* aud = claims->if_contains("aud");
    bool audience_ok = false;
    if (aud != nullptr && aud->is_string()) audience_ok = aud->as_string() == audience;
    else if (aud != nullptr && aud->is_array())
        for (const Json& item : aud->as_array()) audience_ok = audience_ok || (item.is_string() && item.as_string() == audience);
    if (!audience_ok) return verification_error(text("invalid_audience"));
    return std::move(*claims);
}

// Checks the answer of a sign-in and reduces it to the tokens worth keeping. It needs the nonce
// and e-mail left by get_authorization_url on this object. The first failing check ends it with a
// logged, translated message and no tokens.
TokenValidation OAuth2Model::validate_token(std::string_view provider, const JsonObject& token_set) {
    const auto fail = [&](const std::string& message) {
        logger_->error(message);
        return TokenValidation{std::nullopt, message};
    };
    const auto access_token = text_member(token_set, "access_token");
    if (!access_token || access_token->empty()) return fail(text("access_token_missing"));
    const std::int64_t current = now();
    std::optional<std::int64_t> expiry;
    // An absolute expires_at is preferred, and expires_in is counted from now only as a
    // substitute. With neither readable, the token counts as expired.
    if (const Json* at = token_set.if_contains("expires_at")) expiry = whole_seconds(*at);
    if (!expiry)
        if (const Json* in = token_set.if_contains("expires_in"))
            if (auto seconds = whole_seconds(*in)) expiry = current + *seconds;
    if (!expiry || *expiry < current) return fail(text("access_token_expired"));
    const auto id_token = text_member(token_set, "id_token");
    if (!id_token || id_token->empty()) return fail(text("id_token_missing"));

    // The header is read before the signature can be checked, because its kid says which key to
    // look for; verify_token later checks the same text under the signature.
    const auto dot = id_token->find('.');
    const auto header_text = dot == std::string::npos ? std::nullopt : base64url_decode(id_token->substr(0, dot));
    const auto header = header_text ? json_object_of(*header_text) : std::nullopt;
    if (!header) return fail(text("invalid_token"));

    const auto endpoints = provider_endpoints_.find(std::string(provider));
    if (endpoints == provider_endpoints_.end()) return fail(text("invalid_issuer"));

    std::string jwks_uri;
    {
        // The key set's address is asked from the provider at each validation, so it is not fixed
        // in the code. Time-out and connection failures get short suffixes.
        const HttpResponse response = http_->get(endpoints->second.discovery);
        std::string message = text("error_fetching_jwks_uri");
        if (response.failure == HttpFailure::timeout) return fail(message + " - Timeout");
        if (response.failure == HttpFailure::unreachable) return fail(message + " - Connection error");
        if (!response.ok()) return fail(message + " - " + response.error);
        const auto document = json_object_of(response.body);
        const auto uri = document ? text_member(*document, "jwks_uri") : std::nullopt;
        if (!uri || uri->empty()) return fail(message + " The discovery document names no jwks_uri");
        jwks_uri = *uri;
    }

    const RsaPublicKeyPtr key = get_jwk_from_uri(jwks_uri, text_member(*header, "kid").value_or(""));
    std::string audience;
    // The expected audience comes from the session's entry for the provider, not from the
    // client_id_ given to the constructor, so the two have to agree.
    if (const JsonObject* entry = client_entry(provider)) audience = text_member(*entry, "client_id").value_or("");
    JsonObject claims = verify_token(*id_token, text_member(*header, "alg").value_or(""), key, audience);
    if (const Json* error = claims.if_contains("error"); error != nullptr && error->is_bool() && error->as_bool())
        return fail(text_member(claims, "error_description").value_or(text("invalid_token")));

    // The nonce of our own authorization request, so a token of another flow is refused.
    if (!nonce_ || text_member(claims, "nonce") != nonce_) return fail(text("invalid_token"));

    if (case_folded(text_member(claims, "email").value_or("")) != case_folded(email_.value_or("")))
        return fail(text("email_mismatch"));

    const std::string issuer = text_member(claims, "iss").value_or("");
    bool issuer_ok = false;
    if (provider == "Microsoft") {
        const auto tenant = text_member(claims, "tid");
        // The expected issuer is the login address, the token's own tenant and /v2.0. A missing or
        // empty tid fails the check.
        issuer_ok = tenant && !tenant->empty() && issuer == options_.services.microsoft_login + "/" + *tenant + "/v2.0";
    } else {
        for (const auto& accepted : endpoints->second.issuers) issuer_ok = issuer_ok || issuer == accepted;
    }
    if (!issuer_ok) return fail(text("invalid_issuer"));

    TokenTriple triple{*access_token, *expiry, text_member(token_set, "refresh_token")};
    return TokenValidation{std::move(triple), text("valid_token")};
}

// Gives back the current token while it is valid and otherwise fetches a new one. Problems with
// the refresh token or the request come back as a failed outcome, not as an exception.
RenewalOutcome OAuth2Model::get_valid_access_token(const Json& expires_at, std::int64_t now_seconds,
                                                   const std::string& access_token,
                                                   const std::optional<std::string>& refresh_token,
                                                   std::string_view provider, const std::string& email_address,
                                                   const std::optional<Uint128>& business_id) {
    // A null expiry goes straight to renewal, and so does an unreadable one after a warning. The
    // expiry may also be the text of an integer.
    if (!expires_at.is_null()) {
        const auto whole = whole_seconds_lenient(expires_at);
        if (!whole) {
            const std::string shown = expires_at.is_string() ? std::string(expires_at.as_string())
                                                             : json_text::compact(expires_at);
            logger_->warning("Invalid expires_at value: " + shown + ". Assuming token is expired.");
        } else if (*whole > now_seconds) {
            return RenewalOutcome{true, "", TokenTriple{access_token, *whole, refresh_token}};
        }
    }
    if (!refresh_token || refresh_token->empty()) return RenewalOutcome{false, "Refresh token is missing", {}};
    JsonObject fresh;
    try {
        fresh = access_token_fetch(provider, std::nullopt, refresh_token, email_address);
    } catch (const std::exception& error) {
        logger_->error("Error fetching access token for " + UtilsModel::obfuscate_email(email_address) + ": " +
                       error.what());
        return RenewalOutcome{false, std::string("Error fetching access token: ") + error.what(), {}};
    }
    const auto new_access = text_member(fresh, "access_token");
    if (fresh.empty() || !new_access) return RenewalOutcome{false, "Error fetching access token", {}};
    // Zero stands for an unknown expiry and makes the next call renew again, since it is not later
    // than the present.
    std::int64_t new_expiry = 0;
    if (const Json* at = fresh.if_contains("expires_at"))
        if (auto whole = whole_seconds(*at)) new_expiry = *whole;
    // A provider may leave out the refresh token when renewing; the old one is then kept, as
    // losing it would force a new sign-in.
    auto new_refresh = text_member(fresh, "refresh_token");
    if (!new_refresh || new_refresh->empty()) new_refresh = refresh_token;
    TokenTriple triple{*new_access, new_expiry, new_refresh};
    // Without a business id the new tokens are only returned, and keeping them is up to the
    // caller. The writing happens outside the try block, so an exception from it reaches the
    // caller.
    if (business_id) {
        JsonObject fields = triple.to_json();
        // A writer given in the options takes the place of the business store; the tokens are not
        // written to both.
        if (options_.token_writer) {
            options_.token_writer(*business_id, email_address, fields);
        } else {
            JsonReaderBusinessModel(session_, texts_).update_email_access_token(*business_id, email_address, fields);
        }
    }
    return RenewalOutcome{true, "", std::move(triple)};
}

}  // namespace fiscora
