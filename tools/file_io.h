// File reading and all-or-nothing file writing for the tool.
#pragma once

#include <string>

namespace thulcara::tool {

/// Reads the whole file at path into content (out). On failure returns false
/// and sets error (out) to a sentence naming the file.
[[nodiscard]] bool readTextFile(const std::string& path, std::string& content, std::string& error);

/// Writes content to path through a temporary file in the same directory,
/// renamed over path only once it is complete, so path is either left as it
/// was or holds all of content. On failure the temporary file is removed,
/// false is returned and error (out) names the file.
[[nodiscard]] bool writeFileAtomically(const std::string& path, const std::string& content,
                                       std::string& error);

}  // namespace thulcara::tool
