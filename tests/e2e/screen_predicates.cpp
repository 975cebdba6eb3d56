#include "tests/e2e/screen_predicates.h"

#include <regex>

namespace e2e {

// Out of the header, so that <regex>, slow to compile, is compiled once.
std::optional<Status> parseStatus(const std::string& line) {
    static const std::regex pattern(R"(^Speed: (\d+\.\d{6}) km/h Score: (\d+) $)");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) return std::nullopt;
    return Status{std::stod(match[1]), std::stoi(match[2]), match[1]};
}

}  // namespace e2e
