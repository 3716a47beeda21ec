#pragma once
// The records a download job streams to its consumer, one struct per kind,
// and the consumer's cancel flag.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "fiscora/utils/json_text.h"

namespace fiscora {

// A mailbox (or a search phase of it) starts.
struct InitEvent {
    std::string mailbox;
    long long emails_to_process = 0;
    JsonObject to_json() const;
};

// One message is being walked (or was skipped).
struct ProgressEvent {
    std::string mailbox;
    std::string email_id;
    long long progress = 0;
    long long total = 0;
    JsonObject to_json() const;
};

// A result that stays in the results (SUCCESS or a validation error).
struct ProcessedEvent {
    std::string mailbox;
    std::string email_id;
    long long processed_emails = 0;
    JsonObject json_file_onload;
    std::string date_found_json;
    JsonObject to_json() const;
};

// A result left out: not the business's, type disabled, event unsupported.
struct DiscardedEvent {
    std::string mailbox;
    std::string email_id;
    long long processed_emails = 0;
    JsonObject json_file_onload;
    std::string date_found_json;
    std::string message;
    JsonObject to_json() const;
};

struct InfoEvent {
    std::string message;
    std::string mailbox;
    JsonObject to_json() const;
};

// A failure of a mailbox or message; without a mailbox it is the job's fatal one.
struct ErrorEvent {
    std::string message;
    std::optional<std::string> mailbox;
    bool fatal = false;
    JsonObject to_json() const;
};

struct FinishedEvent {
    std::string message;
    JsonObject to_json() const;
};

struct ArchiveExtractedEvent {
    std::string filename;
    std::string mailbox;
    JsonObject to_json() const;
};

struct ArchivePasswordEvent {
    std::string filename;
    JsonObject to_json() const;
};

struct ArchiveUnrarMissingEvent {
    std::string filename;
    JsonObject to_json() const;
};

struct PdfRecoveredEvent {
    std::string filename;
    std::string link;
    std::string mailbox;
    JsonObject to_json() const;
};

struct LinkErrorEvent {
    std::string error_type;  // "protected" or "inaccessible"
    std::string link;
    std::string sender;
    std::string mailbox;
    std::string error_code;
    JsonObject error_context;
    JsonObject to_json() const;
};

using DownloadEvent =
    std::variant<InitEvent, ProgressEvent, ProcessedEvent, DiscardedEvent, InfoEvent, ErrorEvent, FinishedEvent,
                 ArchiveExtractedEvent, ArchivePasswordEvent, ArchiveUnrarMissingEvent, PdfRecoveredEvent,
                 LinkErrorEvent>;

JsonObject to_json(const DownloadEvent& event);

// Returns false to stop the job.
using DownloadSink = std::function<bool(const DownloadEvent&)>;

// Held set by the consumer while the job may go on; cleared to cancel.
class CancelFlag {
public:
    explicit CancelFlag(bool set = true) : set_(set) {}
    void set() { set_.store(true); }
    void clear() { set_.store(false); }
    bool is_set() const { return set_.load(); }

private:
    std::atomic<bool> set_;
};

}  // namespace fiscora
