#pragma once
// The libharu painter of the report kit, which also measures text for the layout
// pass. Helvetica and Helvetica-Bold (WinAnsi, not embedded, built-in metrics);
// a character outside WinAnsi is drawn in an embedded TrueType fallback through
// libharu's UTF-8 encoding, never replaced by "?".
#include <filesystem>
#include <memory>
#include <string>

#include "fiscora/models/reports/core/layout.h"

namespace fiscora::reports {

class HpdfPainter final : public Painter, public TextMeasurer {
public:
    HpdfPainter();
    ~HpdfPainter() override;
    HpdfPainter(const HpdfPainter&) = delete;
    HpdfPainter& operator=(const HpdfPainter&) = delete;

    double width(std::string_view text, FontWeight weight, double size) const override;

    void begin_page(double width, double height) override;
    void paint(const DisplayOp& op) override;
    void end_page() override;
    void save(const std::string& path) override;

    // The folder searched for LiberationSans-Regular.ttf and LiberationSans-Bold.ttf.
    static std::filesystem::path fallback_font_dir();

    struct Impl;  // public only so the C error callback can reach it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fiscora::reports
