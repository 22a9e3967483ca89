#pragma once
// Which paths a start request may name at all, decided before anything is opened.
#include <string_view>

namespace lumenwick {

// A local absolute drive path ("C:\dir\core.exe", "/" also separates): no UNC path,
// no "\\.\", "\\?\" or "\??\" prefix, nothing relative or drive-relative ("C:x"), no
// colon after the drive (alternate data streams), no reserved device name (CON, NUL,
// AUX, PRN, COM1-9, LPT1-9, CONIN$, CONOUT$, with or without an extension), no empty
// component and none that ends in a dot or a space (so no "." or ".."), no wildcard.
bool core_path_allowed(std::string_view path) noexcept;

}  // namespace lumenwick
