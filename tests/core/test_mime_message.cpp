// Messages split through GMime: encoded attachment names, archives, body
// text in its declared charset and attached messages.
#include <gtest/gtest.h>

#include "fiscora/models/mime_message.h"

using namespace fiscora;

namespace {

// The outer parts are a text, a document, an archive, an image, an empty document and an attached
// message with parts of its own. The subject and the first file name are RFC 2047 encoded words.
// In the text, =FA is ú only when read as ISO-8859-1, and the \xff in the inner HTML is not valid
// UTF-8.
const char* MESSAGE =
    "From: Facturas <facturas@prov.example>\r\n"
    "Subject: =?UTF-8?B?RmFjdHVyYSDDsQ==?=\r\n"
    "Date: Tue, 04 Mar 2025 10:11:12 -0600\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Adjunto factura n=FAm. 5\r\n"
    "--b1\r\n"
    "Content-Type: application/json\r\n"
    "Content-Disposition: attachment; filename=\"=?UTF-8?B?ZmFjdHVyYSDDsS5qc29u?=\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "eyJhIjoxfQ==\r\n"
    "--b1\r\n"
    "Content-Type: application/zip\r\n"
    "Content-Disposition: attachment; filename=\"dtes.zip\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n"
    "--b1\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: attachment; filename=\"logo.png\"\r\n"
    "\r\n"
    "png\r\n"
    "--b1\r\n"
    "Content-Type: application/json\r\n"
    "Content-Disposition: attachment; filename=\"vacio.json\"\r\n"
    "\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: otro@prov.example\r\n"
    "Subject: reenviado\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b2\"\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>hola \xff</p>\r\n"
    "--b2\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"interno.json\"\r\n"
    "\r\n"
    "{\"b\":2}\r\n"
    "--b2--\r\n"
    "\r\n"
    "--b1--\r\n";

TEST(MimeMessage, SplitsAttachmentsArchivesAndBodies) {
    const auto message = MimeMessage::parse(MESSAGE);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header("From"), "Facturas <facturas@prov.example>");
    // header() gives the raw value, with encoded words left as they are. A header that is absent
    // gives an empty result, not an empty string.
    EXPECT_EQ(message->header("Subject"), "=?UTF-8?B?RmFjdHVyYSDDsQ==?=");
    EXPECT_FALSE(message->header("X-None"));

    const MessageParts parts = message->split();
    // Of the five named attachments besides the archive's own list, the image is dropped for its
    // type and "vacio.json" for having no bytes.
    ASSERT_EQ(parts.documents.size(), 2u);
    // Names are decoded first and then put in upper case, including the Ñ.
    EXPECT_EQ(parts.documents[0].name, "FACTURAÑ.JSON");
    EXPECT_EQ(parts.documents[0].bytes, "{\"a\":1}");
    EXPECT_EQ(parts.documents[1].name, "INTERNO.JSON") << "attached message walked";
    EXPECT_EQ(parts.documents[1].bytes, "{\"b\":2}");
    ASSERT_EQ(parts.archives.size(), 1u);
    EXPECT_EQ(parts.archives[0].name, "DTES.ZIP");
    EXPECT_EQ(parts.archives[0].bytes.substr(0, 4), "PK\x05\x06");

    // The attached message adds its body after the outer one, so a single message can give several
    // body parts.
    ASSERT_EQ(parts.body_parts.size(), 2u);
    EXPECT_EQ(parts.body_parts[0].content_type, "text/plain");
    EXPECT_EQ(parts.body_parts[0].text, "Adjunto factura núm. 5");
    EXPECT_EQ(parts.body_parts[1].content_type, "text/html");
    EXPECT_EQ(parts.body_parts[1].text, "<p>hola \xEF\xBF\xBD</p>") << "undecodable UTF-8 replaced";
}

TEST(MimeMessage, AttachmentNamesAreMadeSafe) {
    MessageParts parts;
    // The blanks around the name, the leading "../" and the characters : * ? are removed and the
    // rest is put in upper case, leaving AB.PDF. The other two calls add nothing: one has a type
    // that is not kept, the other has no bytes.
    parts.add_attachment("  ../a:b*?.pdf ", "x");
    parts.add_attachment("nota.docx", "x");
    parts.add_attachment("vacio.pdf", "");
    ASSERT_EQ(parts.documents.size(), 1u);
    EXPECT_EQ(parts.documents[0].name, "AB.PDF");
    EXPECT_TRUE(parts.archives.empty());
}

}  // namespace
