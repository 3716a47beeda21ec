#pragma once
// Takes the links out of a mail body, drops those that cannot lead to a
// document and turns cloud-share links into direct download addresses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/mail_vocabulary.h"

namespace fiscora {

// Collects the href targets of the <a> elements of an HTML text, in document order.
class SimpleLinkParser {
public:
    // Throws std::runtime_error when the text cannot be parsed.
    void feed(std::string_view html);
    std::vector<std::string> links;
};

class LinkExtractor {
public:
    static std::vector<std::string> default_blocked_extensions();
    static std::vector<std::string> default_blocked_path_words();

    explicit LinkExtractor(const mail::MailSettings& settings = {});
    LinkExtractor(std::vector<std::string> blocked_extensions, std::vector<std::string> blocked_path_words,
                  std::vector<std::string> blocked_domains, mail::CloudShareHosts hosts = {});

    // Unique links of a body in order: the anchors of the HTML parts, else the
    // addresses written in the plain parts, else those in the HTML text.
    std::vector<std::string> extract_links_from_email_parts(const std::vector<mail::BodyPart>& parts) const;
    std::vector<std::string> filter_links_static(const std::vector<std::string>& links) const;
    std::vector<std::string> filter_links_blocklist(const std::vector<std::string>& links) const;
    // The direct download address of a Drive or OneDrive share link, or nothing.
    std::optional<std::string> resolve_cloud_link(const std::string& link) const;

    std::vector<std::string> blocked_extensions;
    std::vector<std::string> blocked_path_words;
    std::vector<std::string> blocked_domains;
    mail::CloudShareHosts hosts;
};

// The addresses written in a text, each without the punctuation that ends the
// sentence around it.
std::vector<std::string> find_url_texts(std::string_view text);

}  // namespace fiscora
