/*
 * Picks the collector's socket path by trying three rules in order, where an empty result passes
 * the turn to the next, and records which rule won.
 */
#include "socket_path.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {
namespace {

std::optional<std::string> explicit_socket(EnvLookup env) {
  const std::optional<std::string_view> value = env_text("QUORVANE_SOCKET", env);
  // White space alone names no socket anyone meant; the next rule decides.
  if (!value || !has_non_white_space(*value)) return std::nullopt;
  // The view points into storage the lookup returned, so the path is copied out to own its bytes.
  return std::string(*value);
}

std::optional<std::string> runtime_dir_socket(EnvLookup env) {
  const std::optional<std::string_view> dir = env_text("XDG_RUNTIME_DIR", env);
  if (!dir) return std::nullopt;
  std::string path(*dir);
  path += "/quorvane.sock";
  return path;
}

std::string per_user_socket(UidLookup real_uid) {
  std::string path = "/tmp/quorvane-";
  path += std::to_string(real_uid());
  path += ".sock";
  return path;
}

}  // namespace

SocketPath resolve_socket_path(EnvLookup env, UidLookup real_uid) {
  if (std::optional<std::string> path = explicit_socket(env)) {
    return {std::move(*path), PathRule::explicit_socket};
  }
  if (std::optional<std::string> path = runtime_dir_socket(env)) {
    return {std::move(*path), PathRule::runtime_dir};
  }
  // Only this rule value makes shared_directory() true, and the user id is looked up only here:
  // 1000 gives "/tmp/quorvane-1000.sock".
  return {per_user_socket(real_uid), PathRule::per_user_fallback};
}

}  // namespace quorvane
