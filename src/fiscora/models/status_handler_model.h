#pragma once
// The registry of result codes: turns a code such as "ERROR_SIGNATURE" into
// what a person sees (short and long text in the current language, category,
// severity, help page address).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

class TranslationsModel;

enum class StatusSeverity { SUCCESS, INFO, WARNING, ERROR };
enum class StatusCategory { VALIDATION, FORMAT, SYSTEM, SKIPPED };

// "success", "info", "warning", "error".
std::string_view to_string(StatusSeverity severity);
// "validation", "format", "system", "skipped".
std::string_view to_string(StatusCategory category);

// Categories and severities are kept as their texts so callers compare plain texts.
struct StatusInfo {
    std::string code;
    std::string short_description;
    std::string long_description;
    std::string category;
    std::string severity = "error";
    std::optional<std::string> help_url;

    bool operator==(const StatusInfo&) const = default;
};

// Codes in registry order with their records.
using StatusList = std::vector<StatusInfo>;

// The documentation site's base address for help pages (a setting, empty by
// default): the value given here, else the FISCORA_DOCS_BASE_URL environment
// variable. Without a base address no code has a help page.
void set_help_base_url(std::optional<std::string> base_url);
std::string help_base_url();

// Opens a web address in the system's browser; true when it was handed over.
using UrlOpener = std::function<bool(const std::string& url)>;

class DTEStatusHandler {
public:
    // All texts are read now, in the store's current language.
    explicit DTEStatusHandler(const TranslationsModel& translation_model);

    std::optional<StatusInfo> get_status_info(std::string_view code) const;
    std::string get_short_description(std::string_view code) const;
    std::string get_long_description(std::string_view code) const;
    std::string get_severity(std::string_view code) const;
    std::string get_category(std::string_view code) const;
    // True when the help page was handed to the default browser.
    bool open_help_url(std::string_view code) const;
    StatusList get_all_statuses_by_category(std::string_view category) const;
    StatusList get_all_statuses_by_severity(std::string_view severity) const;

    const StatusList& statuses() const { return statuses_; }

    // Tests replace the browser hand-off (nothing: the system's file-opening service).
    void set_url_opener_for_tests(UrlOpener opener) { opener_ = std::move(opener); }

private:
    const StatusInfo* _find(std::string_view code) const;

    const TranslationsModel* translation_model_;
    StatusList statuses_;
    std::map<std::string, std::size_t, std::less<>> index_;
    UrlOpener opener_;
};

class StatusHandlerModel {
public:
    // Starts with one registry, kind "dte".
    explicit StatusHandlerModel(const TranslationsModel& translation_model);

    std::shared_ptr<DTEStatusHandler> get_handler(std::string_view kind) const;
    void add_handler(std::string_view kind, std::shared_ptr<DTEStatusHandler> handler);

    std::optional<StatusInfo> get_status_info(std::string_view code, std::string_view kind = "dte") const;
    std::string get_short_description(std::string_view code, std::string_view kind = "dte") const;
    std::string get_long_description(std::string_view code, std::string_view kind = "dte") const;
    bool open_help_url(std::string_view code, std::string_view kind = "dte") const;

private:
    const TranslationsModel* translation_model_;
    std::map<std::string, std::shared_ptr<DTEStatusHandler>, std::less<>> handlers_;
};

}  // namespace fiscora
