/*
 * Turns document status codes into display texts, a category, a severity and a help address. The
 * constructor of DTEStatusHandler resolves each row of a fixed table once, against the
 * translations and the help base address, into a list plus an index from code to list position;
 * later queries only read these. StatusHandlerModel sits in front, picks a handler by kind and
 * supplies its own answers when there is none. Since texts and addresses are resolved at
 * construction, set_help_base_url has to be called before a handler is built to affect it.
 */
#include "fiscora/models/status_handler_model.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include <QString>

#include "fiscora/models/translations_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/file_manager.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {

std::string_view to_string(StatusSeverity severity) {
    switch (severity) {
        case StatusSeverity::SUCCESS: return "success";
        case StatusSeverity::INFO: return "info";
        case StatusSeverity::WARNING: return "warning";
        case StatusSeverity::ERROR: return "error";
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer; it is
    // then reported as an error.
    return "error";
}

std::string_view to_string(StatusCategory category) {
    switch (category) {
        case StatusCategory::VALIDATION: return "validation";
        case StatusCategory::FORMAT: return "format";
        case StatusCategory::SYSTEM: return "system";
        case StatusCategory::SKIPPED: return "skipped";
    }
    return "system";
}

namespace {

// Guards g_base_url, which is shared by the whole process.
std::mutex g_base_url_mutex;
// Nothing means "ask the environment"; an empty string is a set value and turns help addresses
// off.
std::optional<std::string> g_base_url;

// The views point at string literals, which live as long as the program. Rows are filled by
// position, so the order of the fields must match REGISTRY, and a row with fallback texts must
// give its help path first, even if empty.
struct Entry {
    std::string_view code;
    StatusCategory category;
    StatusSeverity severity;
    std::string_view short_key;
    std::string_view long_key;
    std::string_view help_path;  // empty: no help page
    // Used only when the text store lacks the key; a null pointer means none.
    const char* short_fallback = nullptr;
    const char* long_fallback = nullptr;
};

using C = StatusCategory;
using S = StatusSeverity;

// Row order becomes the order of the category and severity lists. Each code is written wholly in
// upper or wholly in lower case, which _find relies on: a mixed-case code would be found only by
// its exact spelling.
const Entry REGISTRY[] = {
    {"SUCCESS", C::VALIDATION, S::SUCCESS, "success", "dte_valid", ""},
    {"ERROR_ENVIRONMENT", C::VALIDATION, S::ERROR, "dte_in_test_environment",
     "dte_in_test_environment_long", "/errors/environment"},
    {"ERROR_SIGNATURE", C::VALIDATION, S::ERROR, "invalid_digital_signature",
     "invalid_digital_signature_long", "/errors/signature"},
    {"ERROR_RECEPTION_STAMP", C::VALIDATION, S::ERROR, "dte_missing_reception_stamp",
     "dte_missing_reception_stamp_long", "/errors/reception-stamp"},
    {"ERROR_DUPLICATE_PERIOD", C::VALIDATION, S::ERROR, "dte_duplicate_in_other_period",
     "dte_duplicate_in_other_period_long", "/errors/duplicate-period"},
    {"ERROR_MOVE_FAILED", C::SYSTEM, S::ERROR, "dte_move_failed", "dte_move_failed_long",
     "/errors/move-failed"},
    {"ERROR_ROLLBACK_MOVE", C::SYSTEM, S::WARNING, "dte_rollback_move", "dte_rollback_move_long",
     "/errors/rollback-move"},
    {"ERROR_PROCESSING_DOCUMENT", C::SYSTEM, S::ERROR, "dte_processing_error",
     "dte_processing_error_long", "/errors/processing-error", "Error al procesar el documento",
     "Ocurrió un error inesperado al procesar y guardar la información del documento DTE."},
    {"ERROR_INVALID_DATA", C::FORMAT, S::ERROR, "dte_invalid_structure",
     "dte_invalid_structure_long", "/errors/invalid-data"},
    {"DTE_TYPE_INACTIVE", C::VALIDATION, S::INFO, "dte_type_inactive", "dte_type_inactive_long",
     "/errors/dte-type-inactive"},
    {"DTE_PROTECTED", C::VALIDATION, S::INFO, "dte_protected", "dte_protected_long",
     "/errors/dte-protected"},
    {"DTE_NOT_BELONG", C::VALIDATION, S::INFO, "dte_not_belong_to_contributor",
     "dte_not_belong_to_contributor_long", "/errors/dte-not-business"},
    {"DTE_TRANSITIONAL", C::VALIDATION, S::WARNING, "dte_transitional_status",
     "dte_transitional_status_long", "/errors/transitional-status"},
    {"PERIOD_LOCKED", C::VALIDATION, S::WARNING, "period_locked", "period_locked_long",
     "/errors/period-locked"},
    {"DTE_EVENT_UNSUPPORTED", C::SKIPPED, S::WARNING, "dte_event_unsupported",
     "dte_event_unsupported_long", "/errors/event-unsupported", "Tipo de evento no soportado",
     "Este tipo de evento DTE no es compatible actualmente con la aplicación. Se añadirá soporte "
     "en una versión futura."},
    {"NOT_CONSULTED", C::SYSTEM, S::INFO, "not_consulted", "not_consulted_long", "",
     "No Consultado", "El documento no ha sido consultado en el Ministerio de Hacienda."},
    {"invalidated", C::VALIDATION, S::INFO, "invalidated", "invalidated_long", "",
     "Invalidación o Anulación", "El documento ha sido invalidado."},
    {"adjusted", C::VALIDATION, S::INFO, "adjusted", "adjusted_long", "",
     "Ajustado por Nota de Crédito/Débito", "El documento ha sido ajustado."},
    {"returned", C::VALIDATION, S::INFO, "returned", "returned_long", "", "Retornado",
     "El documento ha sido afectado por un evento de retorno."},
    {"rejected", C::VALIDATION, S::ERROR, "rejected", "rejected_long", "", "Rechazado",
     "El documento fue rechazado."},
};

// A null fallback is passed on as empty text, because building a string_view from a null pointer
// is undefined.
std::string lookup(const TranslationsModel& model, std::string_view key, const char* fallback) {
    return model.get_translation(key, {}, std::string_view(fallback ? fallback : ""));
}

// Goes through QString so that letters outside ASCII change case too, which a byte-by-byte
// conversion of UTF-8 would not do. The size is passed because a view need not end in a zero byte.
std::string upper(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
}

std::string lower(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

bool open_with_system(const std::string& url) { return platform::open_url(url); }

}  // namespace

// Passing nothing brings back the environment variable as the source.
void set_help_base_url(std::optional<std::string> base_url) {
    std::lock_guard lock(g_base_url_mutex);
    g_base_url = std::move(base_url);
}

std::string help_base_url() {
    {
        // The value is copied out while the lock is held; the inner block releases it before the
        // environment is read.
        std::lock_guard lock(g_base_url_mutex);
        if (g_base_url) return *g_base_url;
    }
    const char* env = std::getenv("FISCORA_DOCS_BASE_URL");
    return env ? std::string(env) : std::string();
}

DTEStatusHandler::DTEStatusHandler(const TranslationsModel& translation_model)
    : translation_model_(&translation_model), opener_(open_with_system) {
    // Help paths begin with a slash, so trailing slashes are cut off the base: "/docs//" becomes
    // "/docs" and gives "/docs/errors/signature". A base made only of slashes ends up empty and
    // yields no help addresses.
    std::string base = help_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const Entry& e : REGISTRY) {
        StatusInfo info;
        info.code = std::string(e.code);
        info.short_description = lookup(translation_model, e.short_key, e.short_fallback);
        info.long_description = lookup(translation_model, e.long_key, e.long_fallback);
        info.category = std::string(to_string(e.category));
        info.severity = std::string(to_string(e.severity));
        // Otherwise help_url stays unset, which open_help_url answers with false.
        if (!e.help_path.empty() && !base.empty()) info.help_url = base + std::string(e.help_path);
        // The size before the push is the position this entry is about to take. The code must also
        // be copied into the index before info is moved from.
        index_.emplace(info.code, statuses_.size());
        statuses_.push_back(std::move(info));
    }
}

// Tries the code as given, then in upper case, then in lower case. "error_signature" matches on
// the second try, "Invalidated" on the third, since its upper-case form is not in the table. The
// pointer leads into statuses_, so it must not outlive the handler; null means unknown or empty.
const StatusInfo* DTEStatusHandler::_find(std::string_view code) const {
    if (code.empty()) return nullptr;
    if (auto it = index_.find(code); it != index_.end()) return &statuses_[it->second];
    if (auto it = index_.find(upper(code)); it != index_.end()) return &statuses_[it->second];
    if (auto it = index_.find(lower(code)); it != index_.end()) return &statuses_[it->second];
    return nullptr;
}

// Hands out a copy, so the result does not depend on the handler's lifetime.
std::optional<StatusInfo> DTEStatusHandler::get_status_info(std::string_view code) const {
    if (const StatusInfo* info = _find(code)) return *info;
    return std::nullopt;
}

// An unknown code is returned unchanged, so there is still something to display.
std::string DTEStatusHandler::get_short_description(std::string_view code) const {
    const StatusInfo* info = _find(code);
    return info ? info->short_description : std::string(code);
}

std::string DTEStatusHandler::get_long_description(std::string_view code) const {
    if (const StatusInfo* info = _find(code)) return info->long_description;
    return text_format::fill("No detailed information found for code: {status_code}",
                             {{"status_code", std::string(code)}});
}

// Unknown codes count as "error", so they are not mistaken for a harmless status.
std::string DTEStatusHandler::get_severity(std::string_view code) const {
    const StatusInfo* info = _find(code);
    return info ? info->severity : std::string(to_string(StatusSeverity::ERROR));
}

std::string DTEStatusHandler::get_category(std::string_view code) const {
    const StatusInfo* info = _find(code);
    return info ? info->category : std::string(to_string(StatusCategory::SYSTEM));
}

bool DTEStatusHandler::open_help_url(std::string_view code) const {
    const StatusInfo* info = _find(code);
    // Covers an unknown code, a status without a help page, a handler built with no base address,
    // and an empty opener, which would throw if called.
    if (info == nullptr || !info->help_url || info->help_url->empty() || !opener_) return false;
    try {
        return opener_(*info->help_url);
    } catch (const std::exception& e) {
        // Exceptions derived from std::exception end here as a log line and false; the caller sees
        // a failed opening, not an exception.
        auto log = get_logger("fiscora.models.status_handler_model");
        SPDLOG_LOGGER_WARN(log, "Could not open help page {}: {}", *info->help_url, e.what());
        return false;
    }
}

// The comparison is exact, with no case folding as in _find: "system" gives four entries, "System"
// gives an empty list. The entries are copies in table order.
StatusList DTEStatusHandler::get_all_statuses_by_category(std::string_view category) const {
    StatusList out;
    for (const StatusInfo& info : statuses_)
        if (info.category == category) out.push_back(info);
    return out;
}

// Matches the lower-case names that to_string gives, such as "warning"; an unknown name gives an
// empty list.
StatusList DTEStatusHandler::get_all_statuses_by_severity(std::string_view severity) const {
    StatusList out;
    for (const StatusInfo& info : statuses_)
        if (info.severity == severity) out.push_back(info);
    return out;
}

StatusHandlerModel::StatusHandlerModel(const TranslationsModel& translation_model)
    : translation_model_(&translation_model) {
    handlers_.emplace("dte", std::make_shared<DTEStatusHandler>(translation_model));
}

// Null for an unknown kind. The shared pointer keeps the handler alive for the caller even if
// add_handler replaces it meanwhile.
std::shared_ptr<DTEStatusHandler> StatusHandlerModel::get_handler(std::string_view kind) const {
    auto it = handlers_.find(kind);
    return it == handlers_.end() ? nullptr : it->second;
}

// Replaces a handler already registered for the kind, "dte" included. A null handler makes the
// kind behave as unknown, because the callers below test the pointer they get.
void StatusHandlerModel::add_handler(std::string_view kind, std::shared_ptr<DTEStatusHandler> handler) {
    handlers_[std::string(kind)] = std::move(handler);
}

// Nothing can mean either an unknown kind or a code the handler does not know.
std::optional<StatusInfo> StatusHandlerModel::get_status_info(std::string_view code,
                                                              std::string_view kind) const {
    auto handler = get_handler(kind);
    return handler ? handler->get_status_info(code) : std::nullopt;
}

std::string StatusHandlerModel::get_short_description(std::string_view code, std::string_view kind) const {
    auto handler = get_handler(kind);
    return handler ? handler->get_short_description(code) : std::string(code);
}

// The sentence below answers only for a missing handler; with one present, an unknown code gets
// the handler's own sentence.
std::string StatusHandlerModel::get_long_description(std::string_view code, std::string_view kind) const {
    if (auto handler = get_handler(kind)) return handler->get_long_description(code);
    return text_format::fill("No se encontró información para: {status_code}",
                             {{"status_code", std::string(code)}});
}

bool StatusHandlerModel::open_help_url(std::string_view code, std::string_view kind) const {
    auto handler = get_handler(kind);
    return handler ? handler->open_help_url(code) : false;
}

}  // namespace fiscora
