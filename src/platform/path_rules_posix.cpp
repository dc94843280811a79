/*
 * Copies the bytes as they are, without checking that they are valid UTF-8.
 */
#include "platform/path_rules.h"

namespace korvel::platform {

std::string fold_path_text(std::string_view utf8) { return std::string(utf8); }

}  // namespace korvel::platform
