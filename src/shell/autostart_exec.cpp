#include "shell/autostart_exec.h"

#include "common/utf8.h"
#include "platform/error.h"
#include "platform/files.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr std::string_view kAutostartOption = "--autostarted";
constexpr std::string_view kEntryGroup = "Desktop Entry";
// The order matters: autostart_desktop_entry writes index 0 as Hidden= and index 1 as
// X-GNOME-Autostart-enabled=.
constexpr std::string_view kKeptKeys[] = {"Hidden", "X-GNOME-Autostart-enabled"};

// Characters that a desktop entry argument may hold only inside double quotes.
bool is_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// Inside double quotes these four need a backslash in front.
bool needs_quote_escape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// Undoes the escapes every string value of a desktop entry may carry.
std::optional<std::string> unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // The increment moves on to the escaped character; a backslash that ends the value has none,
    // so the value is malformed.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A launcher without files to open expands only %% (to %).
std::optional<std::string> expand_field_codes(std::string_view command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%') {
      out += command[i];
      continue;
    }
    // Both a single % at the end and a code such as %f are refused, while 100%% comes out as 100%.
    if (i + 1 == command.size() || command[i + 1] != '%') return std::nullopt;
    out += '%';
    ++i;
  }
  return out;
}

// Splits at spaces outside quotes and joins quoted and bare pieces that touch: a"b c"d is the
// single argument ab cd. Runs of spaces produce no empty arguments. A tab does not separate;
// outside quotes it is a reserved character and makes the command malformed.
std::optional<std::vector<std::string>> split_arguments(std::string_view command) {
  std::vector<std::string> argv;
  std::string current;
  bool in_argument = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ') {
      if (in_argument) argv.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument.
      current.clear();
      in_argument = false;
      continue;
    }
    // Set before the quote is examined, so that "" counts as an argument, though an empty one.
    in_argument = true;
    if (c != '"') {
      if (is_reserved(c)) return std::nullopt;
      current += c;
      continue;
    }
    // Starts after the opening quote and stops on the closing one, which the outer loop's
    // increment then steps over.
    for (++i;; ++i) {
      if (i == command.size()) return std::nullopt;
      c = command[i];
      if (c == '"') break;
      // Inside quotes these two must be escaped; only the branch below, after a backslash, lets
      // them through.
      if (c == '`' || c == '$') return std::nullopt;
      if (c == '\\') {
        if (++i == command.size() || !needs_quote_escape(command[i])) return std::nullopt;
        c = command[i];
      }
      current += c;
    }
  }
  if (in_argument) argv.push_back(std::move(current));
  return argv;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim_blanks(std::string_view text) {
  text = skip_blanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Both views point into the content being read, so they must be copied to outlive it.
struct EntryLine {
  std::string_view key;
  std::string_view value;
};

// Calls `visit` for each key line of the [Desktop Entry] group, in file order.
template <typename Visit>
void for_each_entry_key(std::string_view content, Visit visit) {
  // Key lines before the first group header are ignored; each header then switches this on or off.
  bool in_entry = false;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The last line may lack a line feed; then the whole rest is consumed, which ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = skip_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string_view header = trim_blanks(line);
      // The length test comes first because a lone [ would make size() - 2 wrap around.
      in_entry = header.size() >= 2 && header.back() == ']' &&
                 header.substr(1, header.size() - 2) == kEntryGroup;
      continue;
    }
    std::size_t equals = line.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    // Blanks around the '=' belong to the syntax; the rest of the line is the value.
    visit(EntryLine{trim_blanks(line.substr(0, equals)), skip_blanks(line.substr(equals + 1))});
  }
}

// A string value as a desktop entry stores it; `percent` doubles % as an
// Exec= value needs.
std::string escape_string_value(std::string_view text, bool percent) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '%':
        value += percent ? "%%" : "%";
        break;
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace

// Quotes first, then escapes the result as a string. For the path /a$b the quoting gives "/a\$b",
// and the string layer doubles the backslash: "/a\\$b". One backslash in the path therefore ends
// up as four. The option is added bare because it holds no reserved character.
std::string autostart_exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (needs_quote_escape(c)) quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value = escape_string_value(quoted, true);
  value += ' ';
  value += kAutostartOption;
  return value;
}

std::string autostart_try_exec_value(std::string_view program) {
  std::string value = escape_string_value(program, false);
  // Leading blanks of a value belong to the syntax, unless escaped.
  std::size_t blanks = 0;
  while (blanks < value.size() && value[blanks] == ' ') ++blanks;
  // Only spaces need this, since escape_string_value has already turned a tab into \t. A path
  // starting with two spaces is stored as \s\s and the rest.
  std::string escaped;
  for (std::size_t i = 0; i < blanks; ++i) escaped += "\\s";
  return escaped + value.substr(blanks);
}

// Takes the layers off in the reverse of the order in which autostart_exec_value put them on.
// "/a\\$b" --autostarted becomes "/a\$b" --autostarted after unescaping, and splitting yields /a$b
// and --autostarted. Splitting first would misread the doubled backslashes.
std::optional<std::vector<std::string>> parse_exec_argv(std::string_view value) {
  auto unescaped = unescape_string_value(value);
  if (!unescaped) return std::nullopt;
  auto expanded = expand_field_codes(*unescaped);
  if (!expanded) return std::nullopt;
  return split_arguments(*expanded);
}

std::optional<std::string> desktop_entry_value(std::string_view content, std::string_view key) {
  // An empty value, as in a bare Exec=, gives an empty string; nothing is returned only when the
  // key is absent.
  std::optional<std::string> value;
  // A repeated key counts with its last value, as desktops read it.
  for_each_entry_key(content, [&](const EntryLine& line) {
    if (line.key == key) value = std::string(line.value);
  });
  return value;
}

std::optional<std::string> desktop_entry_exec(std::string_view content) {
  return desktop_entry_value(content, "Exec");
}

// Both values go in as given, so they must already be escaped. The kept values are copied in their
// stored form and need no escaping either, which means an entry the user turned off with
// Hidden=true stays off after a rewrite.
std::string autostart_desktop_entry(std::string_view exec_value, std::string_view try_exec_value,
                                    std::optional<std::string_view> old_content) {
  // Runs parallel to kKeptKeys; a slot left empty means the old file had no such line.
  std::optional<std::string> kept[std::size(kKeptKeys)];
  if (old_content) {
    for_each_entry_key(*old_content, [&](const EntryLine& line) {
      for (std::size_t i = 0; i < std::size(kKeptKeys); ++i) {
        if (line.key == kKeptKeys[i]) kept[i] = std::string(line.value);
      }
    });
  }
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Korvel\n"
      "Comment=Korvel — shared SSH for humans and AI agents\n"
      "Exec=";
  content.append(exec_value);
  // Once the program is gone (its package removed, its folder deleted) the
  // session skips the entry instead of failing to start it at every login.
  content += "\nTryExec=";
  content.append(try_exec_value);
  content +=
      "\n"
      "Icon=korvel\n"
      "Terminal=false\n";
  // Hidden= is written only if it was there before, whereas the GNOME key is always written and
  // defaults to true.
  if (kept[0]) content += "Hidden=" + *kept[0] + "\n";
  content += "X-GNOME-Autostart-enabled=" + kept[1].value_or("true") + "\n";
  return content;
}

void register_autostart_in(const std::filesystem::path& program,
                           const std::filesystem::path& desktop_file) {
  // A desktop entry is UTF-8 text, and the session runs its Exec= bytes as
  // they stand: a path whose name is not UTF-8 cannot be written there, and
  // one with U+FFFD in its place would name nothing.
  const std::optional<std::string> exact = path_to_text_exact(program);
  if (!exact) {
    append_log_line("not registering Korvel to start at login: " + path_to_text(program) +
                    " is not UTF-8, which a desktop entry cannot hold");
    return;
  }
  const std::string& text = *exact;
  const std::string exec = autostart_exec_value(text);
  const std::string try_exec = autostart_try_exec_value(text);
  if (!platform::create_directories(desktop_file.parent_path())) return;
  std::optional<std::string> old_content = platform::read_file(desktop_file);
  if (old_content && desktop_entry_exec(*old_content) == exec &&
      desktop_entry_value(*old_content, "TryExec") == try_exec) {
    return;
  }
  std::optional<std::string_view> old_view;
  if (old_content) old_view = *old_content;
  if (platform::write_file_atomically(desktop_file,
                                      autostart_desktop_entry(exec, try_exec, old_view))) {
    append_log_line("registered Korvel to start at login");
  } else {
    append_log_line("could not register autostart: " +
                    platform::os_error_text(platform::last_os_error()));
  }
}

}  // namespace korvel
