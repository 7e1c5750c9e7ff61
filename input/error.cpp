/*
 * Gives an InputError its readable text by visiting the variant with one overload per kind of
 * error.
 */
#include "input/error.hpp"

#include <string>

namespace tarnwick::input {
namespace {

struct Text {
  std::string operator()(const InputError::Protocol& e) const {
    return "protocol error: " + e.error.message();
  }
  std::string operator()(const InputError::PermissionDenied& e) const {
    return "input permission denied: " + e.message;
  }
  std::string operator()(const InputError::UnmappedKey& e) const {
    return "unmapped key code: " + e.code;
  }
  std::string operator()(const InputError::DisplayNotFound& e) const {
    return "display not found: " + std::to_string(e.display_id);
  }
  std::string operator()(const InputError::Platform& e) const {
    return "platform input error: " + e.message;
  }
  std::string operator()(const InputError::Unsupported& e) const {
    return "unsupported input: " + e.message;
  }
};

}  // namespace

// std::visit needs a Text overload for every alternative, so adding a kind to the variant without
// one stops the build here.
std::string InputError::message() const { return std::visit(Text{}, v_); }

}  // namespace tarnwick::input
