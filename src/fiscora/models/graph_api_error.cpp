/*
 * Builds the what() text in the base initializer, which runs before the strings are moved into the
 * members it reads.
 */
#include "fiscora/models/graph_api_error.h"

#include <fmt/format.h>

namespace fiscora {

GraphAPIError::GraphAPIError(int status, std::string code, std::string message, std::string inner)
    : std::runtime_error(fmt::format("Graph API {} [{}]: {}", status, code, message)),
      status_code(status),
      error_code(std::move(code)),
      error_message(std::move(message)),
      inner_code(std::move(inner)) {}

}  // namespace fiscora
