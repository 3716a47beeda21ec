/*
 * Turns the records of a download job into JSON objects for whoever consumes the stream. Each
 * struct writes a fixed "type" tag next to its own fields, and the free to_json at the end picks
 * the right conversion for whichever record a DownloadEvent holds. The conversions only read their
 * struct and return a fresh object, so the same event can be converted repeatedly and the result
 * does not depend on the event staying alive.
 */
#include "fiscora/models/download_events.h"

namespace fiscora {

JsonObject InitEvent::to_json() const {
    return JsonObject{{"type", "init"}, {"mailbox", mailbox}, {"emails_to_process", emails_to_process}};
}

JsonObject ProgressEvent::to_json() const {
    return JsonObject{{"type", "progress"}, {"mailbox", mailbox}, {"email_id", email_id}, {"progress", progress},
                      {"total", total}};
}

JsonObject ProcessedEvent::to_json() const {
    return JsonObject{{"type", "processed"},
                      {"mailbox", mailbox},
                      {"email_id", email_id},
                      {"processed_emails", processed_emails},
                      {"json_file_onload", json_file_onload},
                      {"date_found_json", date_found_json}};
}

JsonObject DiscardedEvent::to_json() const {
    return JsonObject{{"type", "discarted"},
                      {"mailbox", mailbox},
                      {"email_id", email_id},
                      {"processed_emails", processed_emails},
                      {"json_file_onload", json_file_onload},
                      {"date_found_json", date_found_json},
                      {"message", message}};
}

JsonObject InfoEvent::to_json() const {
    return JsonObject{{"type", "info"}, {"message", message}, {"mailbox", mailbox}};
}

JsonObject ErrorEvent::to_json() const {
    // The optional keys are left out rather than written as null or false. A plain failure with no
    // mailbox gives just type and message, so a reader has to test whether "mailbox" and "fatal"
    // are present.
    JsonObject out{{"type", "error"}, {"message", message}};
    if (mailbox) out["mailbox"] = *mailbox;
    if (fatal) out["fatal"] = true;
    return out;
}

JsonObject FinishedEvent::to_json() const { return JsonObject{{"type", "finished"}, {"message", message}}; }

JsonObject ArchiveExtractedEvent::to_json() const {
    // The filename appears twice: at the top level, and inside message_context, where it
    // accompanies the message_key that names the text.
    return JsonObject{{"type", "archive_extracted"},
                      {"filename", filename},
                      {"mailbox", mailbox},
                      {"message_key", "archive_extracted_console"},
                      {"message_context", JsonObject{{"filename", filename}}}};
}

JsonObject ArchivePasswordEvent::to_json() const {
    return JsonObject{{"type", "archive_password"}, {"filename", filename}};
}

JsonObject ArchiveUnrarMissingEvent::to_json() const {
    return JsonObject{{"type", "archive_unrar_missing"},
                      {"filename", filename},
                      {"message_key", "unrar_missing_console"},
                      {"message_context", JsonObject{{"filename", filename}}}};
}

JsonObject PdfRecoveredEvent::to_json() const {
    return JsonObject{{"type", "pdf_recovered"},
                      {"filename", filename},
                      {"link", link},
                      {"mailbox", mailbox},
                      {"message_key", "pdf_recovered_console"},
                      {"message_context", JsonObject{{"filename", filename}}}};
}

JsonObject LinkErrorEvent::to_json() const {
    // "message" is present but null here; the details are carried by error_type, error_code and
    // error_context.
    return JsonObject{{"type", "link_error"}, {"error_type", error_type}, {"link", link},
                      {"sender", sender},     {"mailbox", mailbox},       {"error_code", error_code},
                      {"error_context", error_context}, {"message", nullptr}};
}

JsonObject to_json(const DownloadEvent& event) {
    // The generic lambda is compiled for every alternative of DownloadEvent, so a new kind added
    // to the variant without a to_json member fails to build instead of being dropped at run time.
    return std::visit([](const auto& e) { return e.to_json(); }, event);
}

}  // namespace fiscora
