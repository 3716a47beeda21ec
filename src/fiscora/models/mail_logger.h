#pragma once
// The mail reader's own log, "email_reader.log": the download job and the mail
// clients write there and never to the program log. Every message is masked
// (e-mail addresses) before it is written.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/source_location.h"

namespace spdlog {
class logger;
}

namespace fiscora {

class Logger {
public:
    virtual ~Logger() = default;
    virtual void info(std::string_view text, SourceLocation where = SourceLocation::current()) = 0;
    virtual void warning(std::string_view text, SourceLocation where = SourceLocation::current()) = 0;
    // With `with_trace`, the exception being handled (if any) follows the message.
    virtual void error(std::string_view text, bool with_trace = false,
                       SourceLocation where = SourceLocation::current()) = 0;
    virtual void debug(std::string_view text, SourceLocation where = SourceLocation::current()) = 0;
};

class SimpleLogger final : public Logger {
public:
    static constexpr const char* FILE_NAME = "email_reader.log";

    // `folder` replaces the mail log folder (tests).
    explicit SimpleLogger(std::string name = "email_reader", std::optional<std::filesystem::path> folder = {});

    // `logs` of the project folder from the source tree; packaged, the program's log folder.
    static std::filesystem::path default_folder();

    void info(std::string_view text, SourceLocation where = SourceLocation::current()) override;
    void warning(std::string_view text, SourceLocation where = SourceLocation::current()) override;
    void error(std::string_view text, bool with_trace = false,
               SourceLocation where = SourceLocation::current()) override;
    void debug(std::string_view text, SourceLocation where = SourceLocation::current()) override;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace fiscora
