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
          // A definition updates what was there: keys present overwrite,
          // absent keys keep earlier values. It is decoded into a copy so
          // that a bad definition leaves the member intact.
          M merged = member;
          err = core::FromJsonInto(json, merged);
          if (!err) member = std::move(merged);
        };
        (one(f), ...);
      },
      JsonFields());
  // The caller names the module in its own error text.
  if (err) return err;
  return found;
}

}  // namespace corvane::types
