// fontdock entry point: command line, data root, then the service.
#include "server/server.hpp"
#include "server/utils/text.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  // A write to a connection the peer closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"", "vellox-service"};
  std::uint16_t http_port = 26062;
  std::uint16_t https_port = 26262;
  app.add_option("-p,--http-port", http_port, "HTTP 端口号")->envname("HTTP_PORT")->capture_default_str();
  app.add_option("-s,--https-port", https_port, "HTTPS 端口号")->envname("HTTPS_PORT")->capture_default_str();
  app.set_version_flag("-V,--version", "vellox-service 0.0.0");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::cerr << "Failed to get current directory: " << ec.message() << "\n";
    return 1;
  }
  // The data root is one level above the working directory (the root stays the root).
  auto root = cwd.has_relative_path() ? cwd.parent_path() : cwd;
  if (!fontdock::utils::is_valid_utf8(root.native())) {
    std::cerr << "Failed to get current directory: the path is not valid UTF-8\n";
    return 1;
  }
  return fontdock::run({"prod", "mac", root.string(), http_port, https_port});
}
