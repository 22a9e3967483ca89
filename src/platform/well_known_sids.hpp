#pragma once
// The well-known SIDs the service's rules name, in text form: one home, so that
// every rule and test means the same account by the same constant.
#include <string_view>

namespace lumenwick {

inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr std::string_view TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view INTERACTIVE_SID = "S-1-5-4";
inline constexpr std::string_view SERVICE_SID = "S-1-5-6";
inline constexpr std::string_view NETWORK_SID = "S-1-5-2";
inline constexpr std::string_view BATCH_SID = "S-1-5-3";

}  // namespace lumenwick
