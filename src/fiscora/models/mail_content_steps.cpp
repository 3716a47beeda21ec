/*
 * Turns what a mail carries into results for a download job: documents out of an archive, links
 * out of a body, and the file behind a link. Links pass the extractor's filters, then cloud
 * resolution, and are fetched one per call through a client built once from the mail settings.
 * Exceptions derived from std::exception are logged and turned into an archive problem, an empty
 * result or an error code, so a caller has to inspect the outcome rather than wait for a throw.
 */
#include "fiscora/models/mail_content_steps.h"

#include <QUrl>

#include "fiscora/models/utils_model.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

HttpClient::Settings link_http_settings(const mail::MailSettings& settings) {
    HttpClient::Settings http;
    http.connect_timeout = std::chrono::seconds(5);
    http.read_timeout = std::chrono::seconds(15);
    http.max_body_size = MailContentSteps::LINK_MAX_BYTES;
    http.follow_redirects = true;
    http.ca_file = settings.ca_file;
    // The callback lives on inside the client after this function returns, so it captures its own
    // copy of the policy; a reference to `settings` would tie the client to the caller's object.
    const mail::LinkAddressPolicy policy = settings.link_addresses;
    http.address_allowed = [policy](const std::string& address) { return policy.permits(address); };
    return http;
}

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test has to come first: with a longer tail the subtraction would wrap round and
    // substr would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string trim_name(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // Blanks and quotes go in any mix from both ends, so ` "a.pdf" ` gives a.pdf and a text of
    // nothing but quotes gives an empty name.
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\r' || c == '\n'; };
    while (begin < end && strip(text[begin])) ++begin;
    while (end > begin && strip(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> disposition_name(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    // The first piece that mentions "filename" decides: `attachment; filename="a.pdf"` is read as
    // "attachment", then as ` filename="a.pdf"`, which gives a.pdf. Without a further semicolon,
    // substr takes the whole remainder and the loop ends after it.
    while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        if (text_utils::ascii_lower(piece).find("filename") != std::string::npos) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            std::string name = trim_name(piece.substr(eq + 1));
            if (name.empty()) return std::nullopt;
            return name;
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest = rest.substr(semicolon + 1);
    }
}

}  // namespace

MailContentSteps::MailContentSteps(Logger& logger, const mail::MailSettings& settings)
    : logger_(logger), links_(settings), http_(link_http_settings(settings)) {}

CompressedOutcome MailContentSteps::_extract_dtes_from_compressed(const std::string& filename, std::string_view bytes) {
    CompressedOutcome outcome;
    try {
        outcome.files = extractor_.extract_dte_files(filename, bytes);
    } catch (const UnrarMissingError& missing) {
        logger_.warning("UnRAR missing for archive: " + missing.filename);
        ArchiveProblem problem{"archive_unrar_missing", missing.filename, "unrar_missing_console", {}};
        problem.message_context["filename"] = missing.filename;
        outcome.problem = std::move(problem);
    } catch (const std::exception& error) {
        const std::string text = text_utils::ascii_lower(error.what());
        // Either the type or the wording decides: an exception of another type whose text says
        // "Encrypted header" also counts as a password problem, thanks to the lower-casing above.
        if (dynamic_cast<const ArchivePasswordError*>(&error) || text.find("password") != std::string::npos ||
            text.find("encrypted") != std::string::npos) {
            logger_.warning("Password-protected archive detected: " + filename);
            outcome.problem = ArchiveProblem{"archive_password", filename, {}, {}};
        } else {
            // This case is told only by the log. The outcome goes back with neither files nor a
            // problem, just like an archive that yielded nothing.
            logger_.error("Error extracting compressed file " + filename + ": " + error.what());
        }
    }
    return outcome;
}

std::vector<std::string> MailContentSteps::_extract_links_from_email_body(const std::vector<mail::BodyPart>& parts) {
    try {
        std::vector<std::string> links =
            links_.filter_links_blocklist(links_.filter_links_static(links_.extract_links_from_email_parts(parts)));
        // A link without a direct form stays as it is, so the list keeps its length and order.
        for (auto& link : links)
            if (auto direct = links_.resolve_cloud_link(link)) link = std::move(*direct);
        return links;
    } catch (const std::exception& error) {
        logger_.error(std::string("Error extracting links from body: ") + error.what());
        // A throw while one link is resolved gives up the whole list, including the links already
        // replaced.
        return {};
    }
}

LinkDownload MailContentSteps::_download_file_from_url(const std::string& link) {
    LinkDownload result;
    try {
        HttpRequest request;
        request.url = link;
        const HttpResponse response = http_.send(request);

        // `too_large` is left out on purpose of this test: it has its own error code further down,
        // once the name and the status have been looked at.
        const bool request_failed = response.failure == HttpFailure::unreachable ||
                                    response.failure == HttpFailure::timeout ||
                                    response.failure == HttpFailure::request_error ||
                                    response.failure == HttpFailure::bad_body;
        if (request_failed) {
            // Without an answer there is no status to report, so 500 stands in and the link counts
            // as "inaccessible".
            const long status = response.answered() ? response.status : 500;
            result.error_type = (status == 401 || status == 403) ? "protected" : "inaccessible";
            result.error_code = "link_error_http_error";
            result.error_context["status_code"] = status;
            const std::string line = "Error downloading from URL " + link + ": " + response.error;
            if (detailed_logs)
                logger_.warning(line);
            else
                logger_.debug(line);
            return result;
        }

        const std::string content_type = text_utils::ascii_lower(response.header("Content-Type").value_or(""));
        std::string name;
        if (auto given = disposition_name(response.header("Content-Disposition"))) {
            name = *given;
        } else {
            // The path holds no query, so ".../docs/a%20b.pdf?x=1" gives "a b.pdf". With no "/"
            // lastIndexOf returns -1 and the whole path is taken; a path ending in "/" gives an
            // empty name, which the fallback below replaces.
            const QUrl url(QString::fromStdString(link));
            const QString path = url.path(QUrl::FullyDecoded);
            name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toStdString();
        }
        // Upper case is needed for the suffix test below, whose kinds are written in upper case.
        name = text_utils::ascii_upper(UtilsModel::sanitize_string(name, false, true));
        if (name.empty()) {
            // Nothing usable in the answer or the link: name it by its kind.
            name = content_type.find("json") != std::string::npos  ? "DTE.JSON"
                   : content_type.find("pdf") != std::string::npos ? "DTE.PDF"
                                                                   : "DOWNLOADED_FILE";
        }
        static constexpr std::string_view KINDS[] = {".7Z", ".PDF", ".RAR", ".ZIP", ".JSON"};
        const bool known = std::any_of(std::begin(KINDS), std::end(KINDS), [&](std::string_view e) { return ends_with(name, e); });
        // A name without a known suffix borrows one from the content type: "FACTURA" sent as
        // "application/pdf" becomes "FACTURA.PDF". The bare "DOWNLOADED_FILE" fallback goes
        // through here as well.
        if (!known) {
            if (content_type.find("json") != std::string::npos) {
                name += ".JSON";
            } else if (content_type.find("pdf") != std::string::npos) {
                name += ".PDF";
            } else if (content_type.find("zip") != std::string::npos) {
                name += ".ZIP";
            } else {
                // The kind is settled before the status is looked at, so a 404 with an HTML page
                // and no known suffix is reported as invalid content, not as an HTTP error.
                result.error_type = "inaccessible";
                result.error_code = "link_error_invalid_content";
                result.error_context["content_type"] = content_type;
                return result;
            }
        }
        result.name = name;

        if (response.status >= 400) {
            result.error_type = (response.status == 401 || response.status == 403) ? "protected" : "inaccessible";
            result.error_code = "link_error_http_error";
            result.error_context["status_code"] = response.status;
            return result;
        }
        // Accepted or empty answers are no failure, yet carry no file: `bytes` stays unset and
        // failed() is false, so callers have to test `bytes` too.
        if (response.status == 202 || response.status == 204) return result;
        // This has to precede the copy of the body, or a download cut off at the limit could pass
        // for a complete file.
        if (response.failure == HttpFailure::too_large) {
            logger_.warning("File at " + link + " exceeded local RAM limits (>" + std::to_string(LINK_MAX_BYTES) +
                            " bytes).");
            result.error_type = "inaccessible";
            result.error_code = "link_error_file_too_large";
            return result;
        }
        result.bytes = response.body;
        return result;
    } catch (const std::exception& error) {
        logger_.error("Unhandled error downloading from URL " + link + ": " + error.what(), true);
        // A fresh result is returned so that a name set before the throw does not travel with the
        // error.
        LinkDownload failed;
        failed.error_type = "inaccessible";
        failed.error_code = "link_error_unavailable";
        return failed;
    }
}

}  // namespace fiscora
