#include "core_process/verified_candidate_win.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "caller/file_access_win.hpp"
#include "core_process/core_hold_win.hpp"
#include "core_process/core_location_win.hpp"
#include "core_process/core_path.hpp"
#include "core_process/file_digest_win.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

class VerifiedCandidate final : public CoreCandidate {
 public:
  // Inspects the path at once: only a path that core_path_allowed accepts, on a fixed drive.
  VerifiedCandidate(CoreSlot& slot, std::string path, HANDLE caller_token, std::string owner, bool owner_admin)
      : slot_(slot),
        path_(std::move(path)),
        caller_token_(caller_token),
        owner_(std::move(owner)),
        owner_admin_(owner_admin) {
    if (core_path_allowed(path_) && on_fixed_drive(path_)) elements_ = inspect_core_path(path_);
  }
  Result<void> check_location() override { return elements_ ? check_core_location(*elements_) : Result<void>(); }
  DataOpen open_data() override {
    if (!elements_) return DataOpen::Failed;
    // Nothing of a file the caller could not read is told, its digest included; judged
    // on the inspected file's descriptor, before its data is opened.
    if (!caller_checked_ && !caller_may_read(caller_token_, elements_->back().handle.get())) return DataOpen::Failed;
    caller_checked_ = true;
    switch (hold_.take(*elements_)) {
      case HoldResult::Held:
        return DataOpen::Opened;
      case HoldResult::Busy:
        return DataOpen::Busy;
      default:
        return DataOpen::Failed;
    }
  }
  std::string busy_text() override {
    const std::wstring* folder = elements_ ? hold_.busy_folder(*elements_) : nullptr;
    return folder ? folder_in_use_text(win::to_utf8(*folder)) : std::string();
  }
  std::string digest() override { return file_digest_hex(hold_.file()); }
  Result<std::uint64_t> launch(const std::string& arg) override {
    return slot_.launch(path_, arg, hold_.file(), owner_, owner_admin_);
  }

 private:
  CoreSlot& slot_;
  std::string path_;
  HANDLE caller_token_;
  std::string owner_;
  bool owner_admin_;
  std::optional<std::vector<PathElement>> elements_;  // inspected first, then held in that order
  CoreHold hold_;
  bool caller_checked_ = false;
};

}  // namespace

OpenCandidate verified_candidates(CoreSlot& slot, HANDLE caller_token, std::string owner,
                                  bool owner_is_administrator) {
  return [&slot, caller_token, owner = std::move(owner), owner_is_administrator](const std::string& path) {
    return std::make_unique<VerifiedCandidate>(slot, path, caller_token, owner, owner_is_administrator);
  };
}


}  // namespace lumenwick
