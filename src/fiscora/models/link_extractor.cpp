/*
 * Pulls web addresses out of e-mail bodies, drops unwanted ones and turns cloud share pages into
 * direct download addresses. Extraction prefers the anchors of HTML parts, read through Gumbo, and
 * falls back to scanning raw text for addresses. The two filters and the cloud resolver work on
 * plain strings parsed with QUrl and call neither each other nor the extraction, so the caller
 * chains them. The filters return new lists in the input order, and the lists and host names held
 * by the extractor are read but not changed here.
 */
#include "fiscora/models/link_extractor.h"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <unordered_set>

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>
#include <gumbo.h>

#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

std::string lower(std::string_view text) { return text_utils::ascii_lower(text); }

bool contains_ci(std::string_view haystack, std::string_view needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Walks the tree depth first, so links come out in document order. Template nodes carry their data
// in `v.element` just as ordinary elements do; for text, comment and other nodes that union member
// is not the active one, hence the early return.
void collect_anchors(const GumboNode* node, std::vector<std::string>& out) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& element = node->v.element;
    if (element.tag == GUMBO_TAG_A) {
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            if (!text_utils::ascii_iequals(attribute->name, "href")) continue;
            // An `href` that is blank after trimming is dropped here. Relative, `mailto:` and
            // other non-web values still pass and are sorted out by the scheme check in
            // extract_links_from_email_parts.
            std::string value(text_utils::trim(attribute->value, text_utils::JSON_BLANKS));
            if (!value.empty()) out.push_back(std::move(value));
        }
    }
    for (unsigned i = 0; i < element.children.length; ++i)
        collect_anchors(static_cast<const GumboNode*>(element.children.data[i]), out);
}

// Four decimal groups in a private, loopback or link-local range.
bool is_private_ipv4_text(const std::string& host) {
    static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+)$)");
    std::smatch match;
    if (!std::regex_match(host, match, pattern)) return false;
    const std::string a = match[1], b = match[2];
    if (a == "127" || a == "10") return true;
    if ((a == "192" && b == "168") || (a == "169" && b == "254")) return true;
    if (a == "172" && b.size() <= 2) {
        const int second = std::stoi(b);
        return second >= 16 && second <= 31;
    }
    return false;
}

}  // namespace

// Appends to `links` without clearing it, so a parser fed twice holds the links of both texts. The
// tree is freed only after the values have been copied into strings, since the nodes belong to
// `output`.
void SimpleLinkParser::feed(std::string_view html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    if (!output) throw std::runtime_error("HTML could not be parsed");
    collect_anchors(output->root, links);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

std::vector<std::string> find_url_texts(std::string_view text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t http = text.find("http://", at);
        const std::size_t https = text.find("https://", at);
        const std::size_t start = std::min(http, https);
        if (start == std::string_view::npos) break;
        const std::size_t scheme_end = start + (start == https ? 8 : 7);
        std::size_t end = scheme_end;
        while (end < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[end]);
            if (c == '<' || c == '>' || c == '"' || c == ' ' || (c >= '\t' && c <= '\r')) break;
            ++end;
        }
        std::string url(text.substr(start, end - start));
        // Sentence punctuation after an address is not part of it; a closing
        // bracket or quote counts only with its partner inside the address.
        for (bool trimmed = true; trimmed && url.size() > scheme_end - start;) {
            // Set back to false on each round, so the loop ends at the first last character that
            // stays. The size condition of the loop keeps the scheme itself from being trimmed.
            trimmed = false;
            const char last = url.back();
            if (std::string_view(".,;:!?").find(last) != std::string_view::npos) {
                url.pop_back();
                trimmed = true;
                continue;
            }
            char partner = 0;
            if (last == ')') partner = '(';
            if (last == ']') partner = '[';
            if (last == '}') partner = '{';
            if (last == '\'') partner = '\'';
            if (!partner) continue;
            const auto opens = std::count(url.begin(), url.end() - 1, partner);
            const auto closes = partner == '\'' ? 0 : std::count(url.begin(), url.end() - 1, last);
            if (opens <= closes) {
                url.pop_back();
                trimmed = true;
            }
        }
        if (url.size() > scheme_end - start) found.push_back(std::move(url));
        // Continues from the untrimmed end, which always lies past the scheme, so the search moves
        // forward on every round.
        at = end;
    }
    return found;
}

// Entries are compared with the lower-case text from the last dot of the path, so each needs its
// leading dot and lower case.
std::vector<std::string> LinkExtractor::default_blocked_extensions() {
    return {".js",  ".bin", ".css", ".dll", ".dmg", ".exe", ".gif",  ".ico",  ".jpg",
            ".mp3", ".mp4", ".pkg", ".png", ".svg", ".jpeg", ".woff", ".zipx", ".woff2"};
}

// These are matched as substrings of the lower-case path and query, so "help" also blocks
// "/helpdesk". The entries must be lower case themselves.
std::vector<std::string> LinkExtractor::default_blocked_path_words() {
    return {"unsubscribe", "desuscribir", "optout",         "opt-out",       "privacy",        "privacidad",
            "terms",       "terminos",    "conditions",     "condiciones",   "help",           "ayuda",
            "support",     "soporte",     "contact",        "contacto",      "about",          "nosotros",
            "login",       "iniciar-sesion", "register",    "registro",      "reset-password", "recuperar-contrasena",
            "facebook",    "twitter",     "linkedin",       "instagram",     "youtube",        "tiktok"};
}

LinkExtractor::LinkExtractor(const mail::MailSettings& settings)
    : LinkExtractor(default_blocked_extensions(), default_blocked_path_words(), settings.blocked_domains,
                    settings.cloud_hosts) {}

LinkExtractor::LinkExtractor(std::vector<std::string> extensions, std::vector<std::string> path_words,
                             std::vector<std::string> domains, mail::CloudShareHosts cloud_hosts)
    : blocked_extensions(std::move(extensions)),
      blocked_path_words(std::move(path_words)),
      blocked_domains(std::move(domains)),
      hosts(std::move(cloud_hosts)) {}

// Tries three sources in turn, each only if the earlier ones gave no candidate: anchors of HTML
// parts, addresses in plain text parts, then addresses written in the HTML source. The result
// holds each http or https link once, in order of first appearance.
std::vector<std::string> LinkExtractor::extract_links_from_email_parts(const std::vector<mail::BodyPart>& parts) const {
    std::vector<std::string> candidates;
    for (const auto& part : parts) {
        // A substring test, because a content type may carry parameters or capitals, as in
        // "Text/HTML; charset=utf-8".
        if (!contains_ci(part.content_type, "html")) continue;
        try {
            // A new parser for each part, since feed appends. Its links are copied only after feed
            // returns, so a part that throws does not affect those gathered from the others.
            SimpleLinkParser parser;
            parser.feed(part.text);
            candidates.insert(candidates.end(), parser.links.begin(), parser.links.end());
        } catch (const std::exception&) {
            // a part that cannot be parsed adds nothing
        }
    }
    if (candidates.empty()) {
        for (const auto& part : parts)
            if (contains_ci(part.content_type, "plain")) {
                auto found = find_url_texts(part.text);
                candidates.insert(candidates.end(), found.begin(), found.end());
            }
    }
    if (candidates.empty()) {
        for (const auto& part : parts)
            if (contains_ci(part.content_type, "html")) {
                auto found = find_url_texts(part.text);
                candidates.insert(candidates.end(), found.begin(), found.end());
            }
    }
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (auto& link : candidates) {
        if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0) continue;
        // The set takes its own copy of the link first, so moving the string into the result
        // afterwards is fine. Comparison is exact: links differing only in case or in a trailing
        // slash both stay.
        if (seen.insert(link).second) unique.push_back(std::move(link));
    }
    return unique;
}

// Judges a link by path and query alone; the host plays no part, so "facebook" blocks a path or
// query containing it, not the site itself. Links QUrl cannot parse are kept.
std::vector<std::string> LinkExtractor::filter_links_static(const std::vector<std::string>& links) const {
    std::vector<std::string> kept;
    for (const auto& link : links) {
        const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
        if (!url.isValid()) {
            kept.push_back(link);
            continue;
        }
        const std::string path = lower(url.path().toStdString());
        bool blocked = false;
        // For "/img/Logo.PNG" the lowered path gives ".png", which is blocked. A dot in an earlier
        // folder, as in "/v1.2/file", gives ".2/file", which matches no default extension.
        if (const auto dot = path.rfind('.'); dot != std::string::npos) {
            const std::string extension = path.substr(dot);
            blocked = std::find(blocked_extensions.begin(), blocked_extensions.end(), extension) !=
                      blocked_extensions.end();
        }
        if (!blocked) {
            const std::string where = path + lower(url.query().toStdString());
            blocked = std::any_of(blocked_path_words.begin(), blocked_path_words.end(),
                                  [&](const std::string& word) { return where.find(word) != std::string::npos; });
        }
        if (!blocked) kept.push_back(link);
    }
    return kept;
}

// Drops links to local or private hosts and to the blocked domains. As in filter_links_static, a
// link that does not parse is kept.
std::vector<std::string> LinkExtractor::filter_links_blocklist(const std::vector<std::string>& links) const {
    std::vector<std::string> kept;
    for (const auto& link : links) {
        const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
        if (!url.isValid()) {
            kept.push_back(link);
            continue;
        }
        const std::string host = lower(url.host().toStdString());
        if (host == "localhost" || host == "127.0.0.1" || host == "::1" || ends_with(host, ".local") ||
            is_private_ipv4_text(host))
            continue;
        std::string location = lower(url.authority().toStdString());
        if (location.rfind("www.", 0) == 0) location.erase(0, 4);
        const bool blocked = std::any_of(blocked_domains.begin(), blocked_domains.end(), [&](const std::string& d) {
            const std::string domain = lower(d);
            // The added dot limits the match to real subdomains: with "example.com" listed,
            // "mail.example.com" is blocked but "myexample.com" is not.
            return location == domain || ends_with(location, "." + domain);
        });
        if (!blocked) kept.push_back(link);
    }
    return kept;
}

// Gives a direct download address for a Google Drive or OneDrive share link, and nullopt for other
// hosts, an unparsable link, a Drive link without a file id or an exception. Nothing is fetched;
// the address is built from the link text alone.
std::optional<std::string> LinkExtractor::resolve_cloud_link(const std::string& link) const {
    try {
        const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
        if (!url.isValid()) return std::nullopt;
        const std::string location = lower(url.authority().toStdString());
        // An unset host must be ruled out first, because searching for an empty string succeeds in
        // any text.
        auto has = [&](const std::string& host) { return !host.empty() && location.find(lower(host)) != std::string::npos; };
        if (has(hosts.google_drive)) {
            std::string id;
            // The path keeps its case, unlike the host, because file ids are case-sensitive.
            const std::string path = url.path().toStdString();
            if (const auto at = path.find("/file/d/"); at != std::string::npos) {
                // Skips the 8 characters of "/file/d/" and reads to the next slash or the end:
                // "/file/d/AbC1/view" gives "AbC1". Without an id there, the `id` query item is
                // used.
                const std::string rest = path.substr(at + 8);
                id = rest.substr(0, rest.find('/'));
            }
            if (id.empty()) {
                const QUrlQuery query(url);
                if (query.hasQueryItem(QStringLiteral("id")))
                    id = query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded).toStdString();
            }
            if (id.empty()) return std::nullopt;
            QUrl direct;
            direct.setScheme(QStringLiteral("https"));
            direct.setHost(QString::fromStdString(hosts.google_drive_download));
            direct.setPath(QStringLiteral("/uc"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("export"), QStringLiteral("download"));
            query.addQueryItem(QStringLiteral("id"), QString::fromStdString(id));
            direct.setQuery(query);
            return direct.toString(QUrl::FullyEncoded).toStdString();
        }
        if (has(hosts.onedrive_short) || has(hosts.onedrive_live)) {
            // The OneDrive shares interface takes the whole link as unpadded URL-safe base64 after
            // "u!". The replacements matter because a "/" left in the encoded text would split the
            // path of the new address.
            std::string encoded = QByteArray::fromStdString(link).toBase64().toStdString();
            std::replace(encoded.begin(), encoded.end(), '/', '_');
            std::replace(encoded.begin(), encoded.end(), '+', '-');
            while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
            return "https://" + hosts.onedrive_api + "/v1.0/shares/u!" + encoded + "/root/content";
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace fiscora
