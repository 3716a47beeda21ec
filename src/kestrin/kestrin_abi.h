#ifndef KESTRIN_ABI_H
#define KESTRIN_ABI_H
/* C interface of the kestrin module. Values cross it as UTF-8 JSON text that
 * the module allocates and the caller releases with kestrin_free. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KESTRIN_EXPORT __declspec(dllexport)
#else
#define KESTRIN_EXPORT __attribute__((visibility("default")))
#endif

/* Tri-state environment flag. Any other value is an argument error. */
#define KESTRIN_ENV_DEFAULT (-1)
#define KESTRIN_ENV_DEVELOPMENT 0
#define KESTRIN_ENV_PRODUCTION 1

/* Status of every operation. With KESTRIN_OK *out holds the answer as JSON
 * text; with an error it holds the message (for KESTRIN_ARGUMENT_ERROR the
 * JSON object {"argument": name, "message": text}). */
#define KESTRIN_OK 0
#define KESTRIN_ARGUMENT_ERROR 1
#define KESTRIN_FAILURE 2
#define KESTRIN_NOT_LOADED 3

#define KESTRIN_ABI_VERSION 1

/* Host functions. A text call-back writes at most `capacity` bytes (no
 * terminator needed) and returns the full length, or a negative value on
 * failure; a longer answer is asked for again with a larger buffer.
 * is_dev_environment answers 1 (development), 0 (production), negative on failure. */
typedef struct KestrinHost {
    int abi_version;
    void* context;
    int (*is_dev_environment)(void* context);
    long (*get_release_platform)(void* context, char* buffer, size_t capacity);
    long (*get_machine_architecture)(void* context, char* buffer, size_t capacity);
} KestrinHost;

typedef int (*kestrin_load_fn)(const KestrinHost* host, char** out);
typedef void (*kestrin_free_fn)(char* text);
typedef int (*kestrin_flag_fn)(int use_production, char** out);
typedef int (*kestrin_noarg_fn)(char** out);
typedef int (*kestrin_release_fn)(const char* application_name, int use_production, char** out);
typedef int (*kestrin_detail_fn)(const char* detail_json, char** out);

/* Binds the host and reads the settings; refuses (KESTRIN_NOT_LOADED) when a
 * call-back is missing. Until it succeeds every operation answers KESTRIN_NOT_LOADED. */
KESTRIN_EXPORT int kestrin_load(const KestrinHost* host, char** out);
KESTRIN_EXPORT void kestrin_free(char* text);

/* Service configurations and the OAuth client table (JSON objects). */
KESTRIN_EXPORT int kestrin_get_taxes_api_config(int use_production, char** out);
KESTRIN_EXPORT int kestrin_get_link_extractor_api_config(int use_production, char** out);
KESTRIN_EXPORT int kestrin_get_oauth_clients(char** out);

/* Latest-release lookup: a JSON array [release or null, error key or null,
 * error type or null]. A failure of the host's platform or architecture
 * call-back answers KESTRIN_FAILURE. */
KESTRIN_EXPORT int kestrin_fetch_latest_release_info(const char* application_name,
                                                     int use_production, char** out);

/* The settled environment (JSON true for production). */
KESTRIN_EXPORT int kestrin_resolve_use_production(int use_production, char** out);

/* One line from an error detail given as JSON text (NULL: no detail):
 * a JSON string, or null for nothing. */
KESTRIN_EXPORT int kestrin_format_api_detail(const char* detail_json, char** out);

/* The application identifier setting (a JSON string). */
KESTRIN_EXPORT int kestrin_get_application_id(char** out);

#ifdef __cplusplus
}
#endif

#endif
