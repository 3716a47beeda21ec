#pragma once
// The first-page text reader of the download pipeline, on MuPDF. Kept out of
// fiscora_core: only the program and the tests that need it link MuPDF.
#include "fiscora/models/pdf_text_reader.h"

namespace fiscora {

class MuPdfTextReader final : public PdfTextReader {
public:
    std::string first_page_text(std::string_view pdf) const override;
};

}  // namespace fiscora
