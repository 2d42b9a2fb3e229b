/*
 * Turns directive text into a list of target and level pairs and answers whether an event passes.
 * Parsing splits at commas, trims each piece and keeps the readable ones in written order; that
 * order matters later, because it breaks ties between directives with the same target. The list
 * does not change after construction, so the const queries need no lock.
 */
#include "core/log/level_filter.h"

#include <cctype>
#include <utility>

namespace kestro::log {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Targets are module paths and crate-like names: letters, digits, "_", ":", "-" and ".".
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) != 0 || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The level of a directive: a level name or "off".
bool parse_directive_level(std::string_view text, std::optional<Level>& out) {
  // The return value says whether the text was readable, since an empty out is itself a valid
  // result meaning "off". No level name has three letters, so other text of that length simply
  // fails in parse_level.
  if (text.size() == 3) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") {
      out = std::nullopt;
      return true;
    }
  }
  const auto level = parse_level(text);
  if (!level) return false;
  out = level;
  return true;
}

}  // namespace

LevelFilter::LevelFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

std::optional<Directive> LevelFilter::parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  Directive directive;
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (!parse_directive_level(text, directive.level)) return std::nullopt;
    return directive;
  }
  const auto target = trim(text.substr(0, equals));
  const auto level = trim(text.substr(equals + 1));
  // The split was at the first "=", so a second one can only be in the level part: "a=b=info" is
  // rejected here.
  if (level.find('=') != std::string_view::npos) return std::nullopt;
  if (!valid_target(target)) return std::nullopt;
  if (!parse_directive_level(level, directive.level)) return std::nullopt;
  directive.target = std::string(target);
  return directive;
}

LevelFilter LevelFilter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma the count is npos and substr takes the whole remainder, so the last piece is
    // read before the loop ends.
    if (auto directive = parse_directive(text.substr(0, comma))) {
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return LevelFilter(std::move(directives));
}

// With "info,hyper=off", an Info event for "hyper::client" matches both directives; the longer
// "hyper" decides and, having no level, rejects it. A bare level has an empty target, which is a
// prefix of everything.
bool LevelFilter::enabled(Level level, std::string_view target) const {
  const Directive* deciding = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // Using >= rather than > lets the later of two equally long matches win.
    if (deciding == nullptr || directive.target.size() >= deciding->target.size()) {
      deciding = &directive;
    }
  }
  return deciding != nullptr && deciding->level.has_value() && level >= *deciding->level;
}

std::optional<Level> LevelFilter::max_level() const {
  std::optional<Level> most_verbose;
  for (const auto& directive : directives_) {
    // Less severe levels compare lower, so this keeps the minimum; "off" directives contribute
    // nothing.
    if (directive.level && (!most_verbose || *directive.level < *most_verbose)) {
      most_verbose = directive.level;
    }
  }
  return most_verbose;
}

std::string LevelFilter::to_string() const {
  std::string text;
  for (const auto& directive : directives_) {
    // Each directive writes at least a level word, so the text is empty only before the first one.
    if (!text.empty()) text += ',';
    if (!directive.target.empty()) {
      text += directive.target;
      text += '=';
    }
    if (directive.level) {
      // The log:: qualifier is needed because the member to_string hides the namespace function.
      for (char c : log::to_string(*directive.level)) {
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    } else {
      text += "off";
    }
  }
  return text;
}

}  // namespace kestro::log
