#include "bridge/api/account_client.h"

namespace corvane::bridge::api {

OutputAdmission& OutputAdmission::operator=(OutputAdmission&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void OutputAdmission::Release() {
  if (auto fn = std::exchange(release_, nullptr)) fn();
}

}  // namespace corvane::bridge::api
