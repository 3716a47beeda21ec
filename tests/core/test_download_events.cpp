// The download stream's records: keys in their fixed order, as the consumer reads them.
#include <gtest/gtest.h>

#include "fiscora/models/download_events.h"

using namespace fiscora;

// The comparison is between texts, not parsed values, so a renamed key, another order or an added
// space fails. Type names are matched letter for letter as well, "discarted" included.
TEST(DownloadEvents, RecordsKeepTheirKeysAndOrder) {
    // Fields that are not set are treated in two ways. The ArchiveUnrarMissingEvent, built from a
    // file name alone, has no mailbox key at all, while the LinkErrorEvent without a message still
    // writes "message":null. The archive and PDF records repeat the file name inside
    // message_context, next to the message_key it belongs to.
    const std::pair<DownloadEvent, const char*> cases[] = {
        {InitEvent{"INBOX", 4}, R"({"type":"init","mailbox":"INBOX","emails_to_process":4})"},
        {ProgressEvent{"INBOX", "17", 2, 4}, R"({"type":"progress","mailbox":"INBOX","email_id":"17","progress":2,"total":4})"},
        {DiscardedEvent{"INBOX", "17", 2, JsonObject{{"status", "DTE_TYPE_INACTIVE"}}, "2025-03-04 10:11:12", "m"},
         R"({"type":"discarted","mailbox":"INBOX","email_id":"17","processed_emails":2,)"
         R"("json_file_onload":{"status":"DTE_TYPE_INACTIVE"},"date_found_json":"2025-03-04 10:11:12","message":"m"})"},
        {ErrorEvent{"x", std::string("INBOX")}, R"({"type":"error","message":"x","mailbox":"INBOX"})"},
        {ArchiveExtractedEvent{"DTES.ZIP", "INBOX"},
         R"({"type":"archive_extracted","filename":"DTES.ZIP","mailbox":"INBOX","message_key":"archive_extracted_console","message_context":{"filename":"DTES.ZIP"}})"},
        {ArchiveUnrarMissingEvent{"A.RAR"},
         R"({"type":"archive_unrar_missing","filename":"A.RAR","message_key":"unrar_missing_console","message_context":{"filename":"A.RAR"}})"},
        {PdfRecoveredEvent{"A.PDF", "https://h/a.pdf", "INBOX"},
         R"({"type":"pdf_recovered","filename":"A.PDF","link":"https://h/a.pdf","mailbox":"INBOX","message_key":"pdf_recovered_console","message_context":{"filename":"A.PDF"}})"},
        {LinkErrorEvent{"inaccessible", "https://h/a.pdf", "f@p.example", "INBOX", "link_error_http_error",
                        JsonObject{{"status_code", 404}}},
         R"({"type":"link_error","error_type":"inaccessible","link":"https://h/a.pdf","sender":"f@p.example","mailbox":"INBOX","error_code":"link_error_http_error","error_context":{"status_code":404},"message":null})"},
    };
    // The expected side is a plain character pointer, and the comparison with the compacted string
    // is by content.
    for (const auto& [event, expected] : cases) EXPECT_EQ(json_text::compact(to_json(event)), expected);
}
