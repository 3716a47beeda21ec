#pragma once
// MIME messages read through GMime. Kept free of Qt headers (GMime's headers
// clash with Qt's keywords).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/mail_vocabulary.h"

namespace fiscora {

// What a message carries for the pipeline.
struct MessageParts {
    std::vector<mail::NamedBytes> documents;
    std::vector<mail::NamedBytes> archives;
    std::vector<mail::BodyPart> body_parts;

    // The name in Unicode upper case, made safe for a file name; filed as
    // document or archive by its extension; other names and empty bytes are dropped.
    void add_attachment(std::string_view name, std::string bytes);
};

class MimeMessage {
public:
    // Nothing when the bytes are not a message.
    static std::optional<MimeMessage> parse(std::string_view bytes);

    MimeMessage(MimeMessage&&) noexcept;
    MimeMessage& operator=(MimeMessage&&) noexcept;
    ~MimeMessage();

    // The raw (undecoded) value of the first header of that name.
    std::optional<std::string> header(std::string_view name) const;

    // Every part in walk order (attached messages walked too).
    MessageParts split() const;

private:
    struct Impl;
    explicit MimeMessage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// MIME encoded words decoded and joined; "" for ""; the raw text when decoding fails.
std::string decode_mime_words(std::string_view raw);

}  // namespace fiscora
