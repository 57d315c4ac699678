#include "corvane/types/scheduler_config.h"

namespace corvane::types {

core::Result<bool> SchedulerJSDefineConfig::SetModule(std::string_view module, std::string_view json) {
  bool found = false;
  core::Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (found || field.name != module) return;
          found = true;
          auto& member = this->*(field.member);
          using M = std::remove_cvref_t<decltype(member)>;
          // Keys present overwrite, absent keys keep earlier values; decode
          // into a copy so a bad definition leaves the member intact.
          M fresh = member;
          err = core::FromJsonInto(json, fresh);
          if (!err) member = std::move(fresh);
        };
        (one(f), ...);
      },
      JsonFields());
  if (err) return err;
  return found;
}

}  // namespace corvane::types
