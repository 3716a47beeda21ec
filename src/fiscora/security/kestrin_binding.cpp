/*
 * Loads a shared library at the first call that needs it, resolves its C functions into one table
 * and wraps them in C++ calls that give JSON, plain values or exceptions. The load state lives in
 * a single mutex-guarded object; a call copies the table out under the lock and runs the operation
 * after releasing it. Status and text then pass through one function that frees the text and turns
 * the status into a value or a throw. In the other direction, the library receives a small table
 * of host functions for asking about the environment and platform. A failed load is remembered,
 * not retried, until the test reset.
 */
#include "fiscora/security/kestrin_binding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <QLibrary>
#include <QString>

#include "fiscora/utils/env_utils.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/platform/platform_config_manager.h"
#include "fiscora/utils/platform/runtime_paths.h"
#include "kestrin/kestrin_abi.h"

namespace fiscora::kestrin {
namespace {

constexpr const char* LOGGER_NAME = "fiscora.security.kestrin_binding";
// The module writes under this name; registering it here first gives it the program's outputs.
constexpr const char* MODULE_LOGGER_NAME = "kestrin";

// Copied by value to each caller, so a reset cannot change the table under a running call. The
// pointers in such a copy stay usable only because the libraries are never unloaded.
struct Operations {
    kestrin_free_fn free_text = nullptr;
    kestrin_flag_fn taxes_api_config = nullptr;
    kestrin_flag_fn link_extractor_api_config = nullptr;
    kestrin_noarg_fn oauth_clients = nullptr;
    kestrin_release_fn fetch_latest_release_info = nullptr;
    kestrin_flag_fn resolve_use_production = nullptr;
    kestrin_detail_fn format_api_detail = nullptr;
    kestrin_noarg_fn application_id = nullptr;
};

// The mutex guards the other fields. It is not recursive, so code that holds it must not call a
// function here that locks it again.
struct Binding {
    std::mutex mutex;
    // Set before the outcome is known. Together with an empty operations it means the load failed,
    // as opposed to never tried.
    bool attempted = false;
    std::optional<Operations> operations;  // set once loaded
    std::string load_error;
    std::optional<std::filesystem::path> path_override;
    // Replaced as a whole, never edited in place: a host function that has taken its own pointer
    // keeps a consistent set of call-backs even if a test installs another meanwhile.
    std::shared_ptr<const HostCallbacks> callbacks_override;
    bool updates_missing_logged = false;
    // Loaded libraries stay loaded for the life of the process.
    std::vector<std::unique_ptr<QLibrary>> libraries;
};

Binding& binding() {
    static Binding instance;
    return instance;
}

std::shared_ptr<const HostCallbacks> callbacks_override() {
    std::lock_guard lock(binding().mutex);
    return binding().callbacks_override;
}

// --- the host functions handed to the module -----------------------------

long write_text(const std::string& text, char* buffer, size_t capacity) {
    // Copies what fits and adds no terminator, yet returns the full length, so a result above the
    // capacity tells the caller the text was cut: "windows" into 4 bytes writes "wind" and returns
    // 7.
    std::memcpy(buffer, text.data(), std::min(capacity, text.size()));
    return static_cast<long>(text.size());
}

int host_is_dev_environment(void*) {
    try {
        auto hooks = callbacks_override();
        if (hooks) return hooks->is_dev_environment() ? 1 : 0;
        return EnvUtils::is_dev_environment() ? 1 : 0;
    } catch (...) {
        // Keeps the failure apart from the two real answers, 0 and 1.
        return -1;
    }
}

// A text answer for the module: the installed call-back's, else the system's;
// -1 when either raises (no exception crosses the C boundary).
long host_text(std::function<std::string()> HostCallbacks::*hook, std::string (*system_answer)(),
               char* buffer, size_t capacity) {
    try {
        // Looked up at each call rather than at load time, so call-backs installed after the load
        // still take effect. An installed set that lacks this one raises when called and so ends
        // in -1.
        auto hooks = callbacks_override();
        return write_text(hooks ? ((*hooks).*hook)() : system_answer(), buffer, capacity);
    } catch (...) {
        return -1;
    }
}

long host_release_platform(void*, char* buffer, size_t capacity) {
    return host_text(
        &HostCallbacks::get_release_platform, [] { return PlatformConfigManager::get_release_platform(); },
        buffer, capacity);
}

long host_machine_architecture(void*, char* buffer, size_t capacity) {
    return host_text(&HostCallbacks::get_machine_architecture, &PlatformConfigManager::get_machine_architecture,
                     buffer, capacity);
}

// Without installed call-backs all three entries are filled; with them, a call-back left empty
// becomes a null entry, which lets a test offer an incomplete host. The hooks come as a parameter
// because the caller already holds the mutex, which callbacks_override() would lock again.
KestrinHost host_table(const std::shared_ptr<const HostCallbacks>& hooks) {
    KestrinHost host{};
    host.abi_version = KESTRIN_ABI_VERSION;
    host.context = nullptr;
    host.is_dev_environment = (!hooks || hooks->is_dev_environment) ? &host_is_dev_environment : nullptr;
    host.get_release_platform =
        (!hooks || hooks->get_release_platform) ? &host_release_platform : nullptr;
    host.get_machine_architecture =
        (!hooks || hooks->get_machine_architecture) ? &host_machine_architecture : nullptr;
    return host;
}

// --- loading ----------------------------------------------------------------

template <typename T>
bool take(QLibrary& library, const char* name, T& target) {
    target = reinterpret_cast<T>(library.resolve(name));
    return target != nullptr;
}

// Called with the binding's mutex held.
void load_locked(Binding& state) {
    state.attempted = true;
    auto library = std::make_unique<QLibrary>();
    if (state.path_override) {
        library->setFileName(QString::fromStdString(state.path_override->string()));
    } else {
        // By name from the program's folder; QLibrary adds the platform's prefix and suffix.
        library->setFileName(
            QString::fromStdString((runtime::program_folder() / "kestrin").string()));
    }
    if (!library->load()) {
        state.load_error = library->errorString().toStdString();
        return;
    }
    Operations ops;
    kestrin_load_fn load = nullptr;
    // The chain stops at the first name that does not resolve, so the library's error text below
    // belongs to that name.
    const bool complete =
        take(*library, "kestrin_load", load) && take(*library, "kestrin_free", ops.free_text) &&
        take(*library, "kestrin_get_taxes_api_config", ops.taxes_api_config) &&
        take(*library, "kestrin_get_link_extractor_api_config", ops.link_extractor_api_config) &&
        take(*library, "kestrin_get_oauth_clients", ops.oauth_clients) &&
        take(*library, "kestrin_fetch_latest_release_info", ops.fetch_latest_release_info) &&
        take(*library, "kestrin_resolve_use_production", ops.resolve_use_production) &&
        take(*library, "kestrin_format_api_detail", ops.format_api_detail) &&
        take(*library, "kestrin_get_application_id", ops.application_id);
    if (!complete) {
        // The error text has to be read before the next line moves the library away.
        state.load_error = "an operation is missing: " + library->errorString().toStdString();
        state.libraries.push_back(std::move(library));
        return;
    }
    fiscora::get_logger(MODULE_LOGGER_NAME);
    const KestrinHost host = host_table(state.callbacks_override);
    char* out = nullptr;
    const int status = load(&host, &out);
    std::string message = out ? out : "";
    // The message is copied first and the module's buffer released here, ahead of the status
    // check, so accepting and refusing both free it.
    ops.free_text(out);
    state.libraries.push_back(std::move(library));
    if (status != KESTRIN_OK) {
        state.load_error = "the module refused to load: " + message;
        return;
    }
    // Published only after every name resolved and the module accepted the host, so callers see a
    // complete table or none.
    state.operations = ops;
    state.load_error.clear();
}

// Holding the lock across the load makes threads that arrive together wait for one attempt and
// share its result. Later calls return the stored outcome, so a failure is logged at debug level
// once.
std::optional<Operations> bound_operations() {
    auto& state = binding();
    std::lock_guard lock(state.mutex);
    if (!state.attempted) {
        load_locked(state);
        if (!state.operations)
            SPDLOG_LOGGER_DEBUG(get_logger(LOGGER_NAME), "kestrin could not be loaded: {}",
                                state.load_error);
    }
    return state.operations;
}

Operations require_operations() {
    auto ops = bound_operations();
    if (!ops) {
        // Locks anew for the error text; bound_operations() has released the mutex by now.
        std::lock_guard lock(binding().mutex);
        throw KestrinMissing("kestrin cannot be loaded: " + binding().load_error);
    }
    return *ops;
}

// --- calls ------------------------------------------------------------------

int flag_value(std::optional<bool> use_production) {
    // No preference is its own value, distinct from false: it leaves the choice to the module,
    // while false asks for development.
    if (!use_production) return KESTRIN_ENV_DEFAULT;
    return *use_production ? KESTRIN_ENV_PRODUCTION : KESTRIN_ENV_DEVELOPMENT;
}

// Takes the module's answer: JSON text on success, else the matching exception.
Json take_answer(const Operations& ops, int status, char* out) {
    // The copy must come before the release, and the release before the switch, since several
    // branches throw.
    std::string text = out ? out : "";
    ops.free_text(out);
    switch (status) {
        case KESTRIN_OK: {
            std::string error;
            if (auto value = json_text::try_parse(text, &error)) return *value;
            throw KestrinError("kestrin gave an answer that is not JSON: " + error);
        }
        case KESTRIN_ARGUMENT_ERROR: {
            auto detail = json_text::try_parse(text);
            // The raw text stands in for the message until a better one is found. An answer of
            // {"argument":"x"} gives argument "x" with the whole JSON as message; text that is not
            // a JSON object gives an empty argument.
            std::string argument, message = text;
            if (detail && detail->is_object()) {
                const auto& object = detail->as_object();
                if (auto* a = object.if_contains("argument"); a && a->is_string())
                    argument = std::string(a->get_string());
                if (auto* m = object.if_contains("message"); m && m->is_string())
                    message = std::string(m->get_string());
            }
            throw KestrinArgumentError(argument, message);
        }
        case KESTRIN_NOT_LOADED:
            throw KestrinMissing(text);
        default:
            throw KestrinError(text.empty() ? "kestrin operation failed" : text);
    }
}

// The member pointer picks the operation, so loading, calling and answer handling are written once
// for all operations of this signature.
Json call_flag(kestrin_flag_fn Operations::*member, std::optional<bool> use_production) {
    const Operations ops = require_operations();
    char* out = nullptr;
    const int status = (ops.*member)(flag_value(use_production), &out);
    return take_answer(ops, status, out);
}

Json call_noarg(kestrin_noarg_fn Operations::*member) {
    const Operations ops = require_operations();
    char* out = nullptr;
    const int status = (ops.*member)(&out);
    return take_answer(ops, status, out);
}

std::optional<std::string> optional_text(const Json& value) {
    if (value.is_string()) return std::string(value.get_string());
    return std::nullopt;
}

}  // namespace

Json get_oauth_clients() { return call_noarg(&Operations::oauth_clients); }

Json get_taxes_api_config(std::optional<bool> use_production) {
    return call_flag(&Operations::taxes_api_config, use_production);
}

Json get_link_extractor_api_config(std::optional<bool> use_production) {
    return call_flag(&Operations::link_extractor_api_config, use_production);
}

ReleaseLookup fetch_latest_release_info(const std::string& application_name,
                                        std::optional<bool> use_production) {
    auto ops = bound_operations();
    // An absent module is reported as a result here, not thrown as in the other operations.
    // Failures of a loaded module still throw from take_answer.
    if (!ops) return {std::nullopt, std::string("error_kestrin_missing"), std::string("server")};
    char* out = nullptr;
    const int status = ops->fetch_latest_release_info(application_name.c_str(),
                                                      flag_value(use_production), &out);
    const Json answer = take_answer(*ops, status, out);
    // The expected answer is an array of release, error key and error type. A null release stays
    // unset, and an error entry that is not text counts as absent.
    const auto* triple = answer.if_array();
    if (!triple || triple->size() != 3)
        throw KestrinError("kestrin gave a release answer of another form");
    ReleaseLookup lookup;
    if (!(*triple)[0].is_null()) lookup.release = (*triple)[0];
    lookup.error_key = optional_text((*triple)[1]);
    lookup.error_type = optional_text((*triple)[2]);
    return lookup;
}

bool bind_release_lookup() {
    if (bound_operations()) return true;
    bool first = false;
    {
        // Testing and setting the flag under one lock lets a single thread see it unset, so the
        // error is logged once however many callers find the module absent.
        std::lock_guard lock(binding().mutex);
        first = !binding().updates_missing_logged;
        binding().updates_missing_logged = true;
    }
    if (first)
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER_NAME), "CRITICAL: Kestrin missing. Updates check will fail.");
    return false;
}

std::string application_id() {
    const Json value = call_noarg(&Operations::application_id);
    // An answer of another type gives the empty text, but an absent module still throws.
    return value.is_string() ? std::string(value.get_string()) : std::string();
}

bool resolve_use_production(std::optional<bool> use_production) {
    const Json value = call_flag(&Operations::resolve_use_production, use_production);
    if (!value.is_bool()) throw KestrinError("kestrin gave an environment that is not a flag");
    return value.get_bool();
}

std::optional<std::string> format_api_detail(const std::optional<Json>& detail) {
    const Operations ops = require_operations();
    const std::string text = detail ? json_text::compact(*detail) : std::string();
    char* out = nullptr;
    // A null pointer says there is no detail at all, which differs from a detail that is JSON null
    // and goes over as text.
    const int status = ops.format_api_detail(detail ? text.c_str() : nullptr, &out);
    return optional_text(take_answer(ops, status, out));
}

// Not a passive query: the first call performs the load.
bool is_available() { return bound_operations().has_value(); }

// Read only while loading, so it has no effect once a load was attempted. Call reset_for_tests()
// first and then set the path, because the reset clears it too.
void set_library_path_for_tests(const std::filesystem::path& path) {
    std::lock_guard lock(binding().mutex);
    binding().path_override = path;
}

void set_host_callbacks_for_tests(const HostCallbacks& callbacks) {
    std::lock_guard lock(binding().mutex);
    binding().callbacks_override = std::make_shared<const HostCallbacks>(callbacks);
}

// Makes the next call load again and drops both overrides. The library list is left alone on
// purpose: tables already copied out still point into those libraries.
void reset_for_tests() {
    auto& state = binding();
    std::lock_guard lock(state.mutex);
    state.attempted = false;
    state.operations.reset();
    state.load_error.clear();
    state.path_override.reset();
    state.callbacks_override.reset();
    state.updates_missing_logged = false;
}

}  // namespace fiscora::kestrin
