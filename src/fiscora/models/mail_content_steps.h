#pragma once
// The steps of a download job that turn what a message carries into files:
// opening archives and following links in its body. The mail clients' common
// base hands them its mail log and settings.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fiscora/models/compressed_extractor.h"
#include "fiscora/models/link_extractor.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/utils/http_client.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

// Why an archive gave nothing, for the job's event: "archive_password" or
// "archive_unrar_missing" (with its console text key and context).
struct ArchiveProblem {
    std::string event;
    std::string filename;
    std::string message_key;
    JsonObject message_context;
};

struct CompressedOutcome {
    std::vector<mail::NamedBytes> files;
    std::optional<ArchiveProblem> problem;
};

// Result of fetching one link: a name and bytes, or an error type
// ("protected", "inaccessible"), code and context.
struct LinkDownload {
    std::string name;
    std::optional<std::string> bytes;
    std::optional<std::string> error_type;
    std::optional<std::string> error_code;
    JsonObject error_context;

    bool failed() const { return error_code.has_value(); }
};

class MailContentSteps {
public:
    static constexpr std::size_t LINK_MAX_BYTES = 52428800;

    MailContentSteps(Logger& logger, const mail::MailSettings& settings);

    CompressedOutcome _extract_dtes_from_compressed(const std::string& filename, std::string_view bytes);
    std::vector<std::string> _extract_links_from_email_body(const std::vector<mail::BodyPart>& parts);
    LinkDownload _download_file_from_url(const std::string& link);

    CompressedExtractor& extractor() { return extractor_; }
    LinkExtractor& link_extractor() { return links_; }
    const HttpClient& http() const { return http_; }

    // Failed link requests are logged as warnings instead of at debug level.
    bool detailed_logs = false;

private:
    Logger& logger_;
    CompressedExtractor extractor_;
    LinkExtractor links_;
    HttpClient http_;
};

}  // namespace fiscora
