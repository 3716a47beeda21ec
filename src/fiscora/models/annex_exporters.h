#pragma once
// Annex files: the semicolon text file the tax authority takes, the review
// workbook, and the opening of CSV files imported back into the editor.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fiscora/models/taxes_annexes_model.h"

namespace fiscora {

class BaseAnnexExporter {
public:
    virtual ~BaseAnnexExporter() = default;
    // Writes beside the target and renames when complete: a failure leaves
    // an earlier file as it was and no temporary file.
    virtual bool export_file(const std::vector<std::string>& headers, const std::vector<AnnexRow>& rows,
                             const std::filesystem::path& file_path, const TaxesAnnexesModel* model = nullptr) = 0;

    // Tests only: called after each row written; throwing makes the write fail.
    std::function<void(std::size_t rows_written)> after_row;
};

class CSVAnnexExporter : public BaseAnnexExporter {
public:
    bool export_file(const std::vector<std::string>& headers, const std::vector<AnnexRow>& rows,
                     const std::filesystem::path& file_path, const TaxesAnnexesModel* model = nullptr) override;
    // One line without its CR LF.
    static std::string format_line(const AnnexRow& row);
};

class XLSXAnnexExporter : public BaseAnnexExporter {
public:
    bool export_file(const std::vector<std::string>& headers, const std::vector<AnnexRow>& rows,
                     const std::filesystem::path& file_path, const TaxesAnnexesModel* model = nullptr) override;
};

// A decimal in plain fixed notation, all its places kept ("0.50", "1000").
std::string plain_decimal_text(const Decimal& value);

// The text of a CSV decoded from the encoding it opened in.
class AnnexCsvReader {
public:
    AnnexCsvReader(std::filesystem::path path, std::string encoding);
    // The whole text as UTF-8; throws std::runtime_error when a byte does not decode.
    std::string read() const;
    const std::string& encoding() const { return encoding_; }

private:
    std::filesystem::path path_;
    std::string encoding_;
};

// Decodes bytes in "utf-8", "utf-8-sig", "cp1252" or "iso-8859-1";
// throws std::runtime_error on a byte that does not decode. `limit` counts
// characters (0: all).
std::string decode_annex_text(const std::string& bytes, const std::string& encoding, std::size_t limit = 0);

}  // namespace fiscora
