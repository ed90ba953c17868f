// Pieces of the control API server shared with its platform files and tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace gui {

// The embedded control panel file of that base name (generated at build time).
std::string_view EmbeddedFile(std::string_view name, bool* ok);
// Opens the system's privacy settings for a permission that is not granted.
void OpenPermissionPane(const std::string& kind);
// The (allow, control) pair of a decision text; anything unknown denies.
std::pair<bool, bool> DecisionFlags(std::string_view decision);
// An error text without the verifier's package prefix.
std::string StripAuthPrefix(std::string text);

}  // namespace gui
