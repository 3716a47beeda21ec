#pragma once
// std::source_location where the standard library offers it. libstdc++ hides
// it from compilers without __builtin_source_location (clang before 15), so
// those get a stand-in of the same shape built on the older builtins.
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace fiscora {
using SourceLocation = std::source_location;
}  // namespace fiscora

#else
#include <cstdint>

namespace fiscora {

class SourceLocation {
public:
    // The builtins in the default arguments are taken at the caller's site.
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }

    constexpr SourceLocation() noexcept = default;
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
};

}  // namespace fiscora

#endif
