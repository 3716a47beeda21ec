/*
 * Reads a mail message with GMime and sorts its contents for the pipeline. The bytes are parsed
 * into a tree kept behind the pimpl; splitting walks that tree depth first, where named leaves
 * become attachments and unnamed plain or HTML text becomes body parts in UTF-8. GMime's C objects
 * are released by small owners or explicit g_free calls, and results leave as copies in standard
 * strings. Parsing and word decoding both initialise the library first, so callers need no set-up.
 */
#include "fiscora/models/mime_message.h"

#include <gmime/gmime.h>

#include <mutex>

#include "fiscora/models/email_client_base.h"
#include "fiscora/models/utils_model.h"

namespace fiscora {

namespace {

// GMime must be initialised before other calls to it; call_once keeps this to one run even when
// several threads arrive together.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference and drops it on scope exit. Copying is deleted because two owners
// would release the same reference twice.
template <class T>
struct GObjectRef {
    T* p = nullptr;
    explicit GObjectRef(T* ptr = nullptr) : p(ptr) {}
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
};

// Unicode-aware, so año.pdf becomes AÑO.PDF; the extension tables are therefore compared in upper
// case.
std::string utf8_upper(const std::string& text) {
    gchar* up = g_utf8_strup(text.c_str(), static_cast<gssize>(text.size()));
    if (up == nullptr) return text;
    std::string out(up);
    g_free(up);
    return out;
}

// Compares tails: for A.ZIP (5 bytes) and .ZIP (4) the comparison starts at offset 1. The size
// test comes first because a shorter name would make that offset wrap around.
bool ends_with_any(const std::string& upper_name, const std::string_view* begin, const std::string_view* end) {
    for (auto it = begin; it != end; ++it)
        if (upper_name.size() >= it->size() && upper_name.compare(upper_name.size() - it->size(), it->size(), *it) == 0)
            return true;
    return false;
}

// The decoded payload of a leaf part.
std::string part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    // The wrapper undoes the transfer encoding while writing. The memory stream owns the byte
    // array, so the result is copied out before mem is released.
    GObjectRef<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.p);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// Text bytes in `charset` as UTF-8; invalid input gets U+FFFD.
std::string to_utf8(const std::string& bytes, const char* charset) {
    std::string from = charset != nullptr && *charset ? charset : "UTF-8";
    if (g_ascii_strcasecmp(from.c_str(), "utf-8") != 0 && g_ascii_strcasecmp(from.c_str(), "utf8") != 0) {
        gsize written = 0;
        gchar* converted = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                                   from.c_str(), "\xEF\xBF\xBD", nullptr, &written, nullptr);
        if (converted != nullptr) {
            std::string out(converted, written);
            g_free(converted);
            return out;
        }
    }
    // Reached for UTF-8 input and also when the conversion fails, for example on an unknown
    // charset; the original bytes are then repaired as if they were UTF-8.
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

void walk(GMimeObject* object, MessageParts& parts);

void visit_leaf(GMimeObject* object, MessageParts& parts) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message is opened and its parts join the outer message's lists, so a
        // document inside a forwarded mail is found too.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) walk(g_mime_message_get_mime_part(inner), parts);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    const char* filename = g_mime_part_get_filename(part);
    // The name is tested before the type: a text/plain part called notes.txt goes to
    // add_attachment and does not become a body.
    if (filename != nullptr && *filename) {
        parts.add_attachment(decode_mime_words(filename), part_bytes(part));
        return;
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return;
    gchar* mime = g_mime_content_type_get_mime_type(type);
    const std::string content_type = mime ? mime : "";
    g_free(mime);
    if (content_type != "text/plain" && content_type != "text/html") return;
    parts.body_parts.push_back({content_type, to_utf8(part_bytes(part), g_mime_content_type_get_parameter(type, "charset"))});
}

void walk(GMimeObject* object, MessageParts& parts) {
    if (object == nullptr) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multi = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multi);
        for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multi, i), parts);
        return;
    }
    visit_leaf(object, parts);
}

}  // namespace

void MessageParts::add_attachment(std::string_view name, std::string bytes) {
    if (bytes.empty()) return;
    const std::string safe = UtilsModel::sanitize_string(utf8_upper(std::string(name)), false, true);
    if (safe.empty()) return;
    // Archives are tested first, so an extension present in both tables files the attachment as an
    // archive.
    if (ends_with_any(safe, std::begin(mail::ARCHIVE_EXTENSIONS), std::end(mail::ARCHIVE_EXTENSIONS)))
        archives.push_back({safe, std::move(bytes)});
    else if (ends_with_any(safe, std::begin(mail::SUPPORTED_FILE_EXTENSIONS), std::end(mail::SUPPORTED_FILE_EXTENSIONS)))
        documents.push_back({safe, std::move(bytes)});
}

struct MimeMessage::Impl {
    GMimeMessage* message = nullptr;
    ~Impl() {
        if (message) g_object_unref(message);
    }
};

MimeMessage::MimeMessage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from message
// holds no Impl and may only be assigned to or destroyed.
MimeMessage::MimeMessage(MimeMessage&&) noexcept = default;
MimeMessage& MimeMessage::operator=(MimeMessage&&) noexcept = default;
MimeMessage::~MimeMessage() = default;

std::optional<MimeMessage> MimeMessage::parse(std::string_view bytes) {
    ensure_gmime();
    GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GMimeMessage* message = g_mime_parser_construct_message(parser.p, nullptr);
    if (message == nullptr) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    // The parsed message arrives with one reference, which Impl takes over and releases.
    impl->message = message;
    return MimeMessage(std::move(impl));
}

std::optional<std::string> MimeMessage::header(std::string_view name) const {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(impl_->message));
    GMimeHeader* header = g_mime_header_list_get_header(headers, std::string(name).c_str());
    // A missing header gives nullopt, while one that is present without a value gives an empty
    // string.
    if (header == nullptr) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(header);
    if (raw == nullptr) return std::string();
    std::string out(raw);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    while (!out.empty() && (out.front() == ' ' || out.front() == '\t')) out.erase(out.begin());
    return out;
}

MessageParts MimeMessage::split() const {
    MessageParts parts;
    walk(g_mime_message_get_mime_part(impl_->message), parts);
    return parts;
}

std::string decode_mime_words(std::string_view raw) {
    if (raw.empty()) return {};
    ensure_gmime();
    // The C function needs a terminating zero byte, which a view does not promise, hence the copy.
    const std::string text(raw);
    char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str());
    if (decoded == nullptr) return text;
    std::string out(decoded);
    g_free(decoded);
    return out;
}

std::string EmailClientBase::decode_mime_header(std::string_view raw) { return decode_mime_words(raw); }

}  // namespace fiscora
