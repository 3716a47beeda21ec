#pragma once
// Reads the plain text of a PDF's first page, so that a PDF can be paired
// with the DTE whose generation code it shows. The MuPDF reader lives in its
// own library (fiscora_pdf); tests hand in their own.
#include <string>
#include <string_view>

namespace fiscora {

class PdfTextReader {
public:
    virtual ~PdfTextReader() = default;
    // std::runtime_error when the bytes do not open as a PDF or it has no page.
    virtual std::string first_page_text(std::string_view pdf) const = 0;
};

}  // namespace fiscora
