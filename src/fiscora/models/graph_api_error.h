#pragma once
// A structured error answer of Microsoft Graph.
#include <stdexcept>
#include <string>

namespace fiscora {

class GraphAPIError : public std::runtime_error {
public:
    GraphAPIError(int status_code, std::string error_code, std::string error_message, std::string inner_code = {});

    int status_code;
    std::string error_code;
    std::string error_message;
    std::string inner_code;
};

}  // namespace fiscora
