/*
 * Takes one snapshot of the environment variables and works out the data directory from it,
 * creating nothing on disk. A variable set to empty text stays present in the snapshot, except
 * HOME. The XDG and home values count only when they begin with a slash, so a relative one falls
 * through to the next choice.
 */
#include "cli/environment.h"

#include <cstdlib>

#include "paths/unicode_text.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;

OptText env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !paths::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

OptText home_variable() {
  if (auto home = env_text("HOME"); home && !home->empty()) return home;
  return std::nullopt;
}

}  // namespace

Environment Environment::from_variables() {
  Environment env;
  env.data_dir = env_text("TARV_DATA_DIR");
  env.log_path = env_text("TARV_LOG_PATH");
  env.relay_url = env_text("TARV_RELAY_URL");
  env.xdg_data_home = env_text("XDG_DATA_HOME");
  env.xdg_runtime_dir = env_text("XDG_RUNTIME_DIR");
  env.home = home_variable();
  env.log_filter = env_text("SPDLOG_LEVEL");
  return env;
}

// Repeats the test of data_home's first branch; if the two drift apart, a run could skip the home
// look-up its data directory depends on.
bool Environment::needs_home() const {
  return !data_dir && !(xdg_data_home && !xdg_data_home->empty() && (*xdg_data_home)[0] == '/');
}

std::optional<fs::path> data_home(const Environment& env) {
  if (env.xdg_data_home && !env.xdg_data_home->empty() && (*env.xdg_data_home)[0] == '/')
    return fs::path(*env.xdg_data_home);
  if (env.home && !env.home->empty() && (*env.home)[0] == '/') return fs::path(*env.home) / ".local" / "share";
  return std::nullopt;
}

Result<fs::path> resolve_data_dir(const Environment& env) {
  if (env.data_dir) {
    fs::path dir(*env.data_dir);
    std::error_code ec;
    // An empty TARV_DATA_DIR means the working directory. Run in /srv, "a/../b" becomes /srv/b by
    // text alone, without following links.
    auto absolute = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
    return ec ? dir : absolute.lexically_normal();
  }
  if (auto home = data_home(env)) return *home / "tarv";
  // A folder under /tmp could be made by another user first and then hold our trust list and
  // control socket; only a folder that belongs to this user will do.
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() && (*env.xdg_runtime_dir)[0] == '/')
    return fs::path(*env.xdg_runtime_dir) / "tarv";
  return fail("no data directory: set TARV_DATA_DIR, XDG_DATA_HOME or HOME");
}

}  // namespace tarv::cli
