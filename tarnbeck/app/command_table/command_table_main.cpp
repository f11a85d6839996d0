// Writes the router's command table as JSON, for the page's tests to check
// the page's command port against: the build runs it into its own folder, so
// the page is always checked against the table the program was built with.
//
//   command_table OUT.json
//
// {"commands":[{"name":…,"mode":"sync"|"async","args":[{"key":…,"type":…,"optional":…}]}]}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnbeck/app/command_router.hpp"

namespace {

using tarnbeck::app::ArgType;

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::kText: return "text";
    case ArgType::kOptionalText: return "optional text";
    case ArgType::kOptionalInteger: return "optional integer";
    case ArgType::kRecord: return "record";
    case ArgType::kOptionalRecord: return "optional record";
  }
  return "unknown";
}

bool is_optional(ArgType type) {
  return type == ArgType::kOptionalText || type == ArgType::kOptionalInteger || type == ArgType::kOptionalRecord;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: command_table OUT.json\n");
    return 2;
  }
  nlohmann::json commands = nlohmann::json::array();
  for (const tarnbeck::app::CommandSpec& spec : tarnbeck::app::kCommands) {
    nlohmann::json args = nlohmann::json::array();
    for (const tarnbeck::app::CommandArg& arg : spec.args) {
      args.push_back({{"key", arg.key}, {"type", type_name(arg.type)}, {"optional", is_optional(arg.type)}});
    }
    commands.push_back({{"name", spec.name},
                        {"mode", spec.mode == tarnbeck::app::CommandMode::kSync ? "sync" : "async"},
                        {"args", std::move(args)}});
  }
  const std::string text =
      nlohmann::json{{"commands", std::move(commands)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    const int error = errno;
    std::fprintf(stderr, "command_table: cannot write %s: %s (os error %d)\n", argv[1], std::strerror(error), error);
    return 1;
  }
  return 0;
}
